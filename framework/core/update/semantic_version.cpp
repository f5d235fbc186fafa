/*
 * Parses semantic versions and orders them. parse splits off build metadata after '+' and checks
 * it without keeping it, then pre-release identifiers after the first '-', then exactly three
 * numeric core parts, and keeps the full text. compare orders by major, minor and patch, then by
 * the pre-release identifiers, so build metadata never affects the order.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "framework/update.hpp"

namespace fw::update {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_identifier(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// "a..b" gives "a", "" and "b", and an empty text gives a single empty part; callers refuse empty
// parts.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // "0" is accepted and "01" is not.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // A number too big for 64 bits, such as twenty nines, fails here with result_out_of_range.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // With no leading zeros, the shorter number is the smaller: "9" comes before "10".
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A numeric identifier ranks below an alphanumeric one.
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    const auto refuse = [&] { return err("\"" + std::string(text) + "\" is not a semantic version"); };
    std::string_view rest = text;
    // For "1.0.0-rc.1+build.5" the metadata "build.5" is checked and dropped, leaving
    // "1.0.0-rc.1".
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(plus + 1)))
            if (!is_identifier(part)) return refuse();
        rest = rest.substr(0, plus);
    }
    SemanticVersion version;
    // Only the first dash splits, so pre-release identifiers may contain dashes, as in
    // "1.0.0-x-y".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(dash + 1))) {
            // Numeric pre-release identifiers follow the same rules as core numbers: "01" is
            // refused.
            if (!is_identifier(part) || (all_digits(part) && !number(part))) return refuse();
            version.prerelease.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3) return refuse();
    auto major = number(core[0]);
    auto minor = number(core[1]);
    auto patch = number(core[2]);
    if (!major || !minor || !patch) return refuse();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    version.text = std::string(text);
    return version;
}

int compare(const SemanticVersion& a, const SemanticVersion& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A release outranks its pre-releases.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() == b.prerelease.empty()) return 0;
        return a.prerelease.empty() ? 1 : -1;
    }
    // Identifiers are compared pairwise over the shared length.
    const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
    }
    if (a.prerelease.size() == b.prerelease.size()) return 0;
    // When all shared identifiers are equal, the longer list ranks higher: "1.0.0-alpha" comes
    // before "1.0.0-alpha.1".
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace fw::update

/*
 * Decides whether a speech transcript begins with the wake phrase and, if so, returns what follows
 * it. The text is first made valid UTF-8 and trimmed, then lower-cased for matching, while the
 * command is cut from the trimmed original so it keeps its case. Matching tries, in order, the
 * exact "hey yix" prefix forms, the bare phrase with an end mark, a run-together spelling, and
 * finally a greeting-like or article first word followed by a wake-name-like second word. Every
 * walk over the text goes by code points through next_code_point, so no cut splits a multi-byte
 * character.
 */
#include "services/wake_word.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavrin::services {
namespace {

// Each prefix is eight ASCII bytes, so kPrefixLength must stay equal to their length; matching one
// leaves the comma or space after the name behind.
constexpr std::string_view kTwoWordPrefixes[] = {"hey yix,", "hey yix "};
// Only these exact whole texts count here; other endings such as "hey yix?" are caught by the
// two-word check, with no command.
constexpr std::string_view kWholePhraseForms[] = {"hey yix", "hey yix.", "hey yix!"};
constexpr std::size_t kPrefixLength = 8;

// One code point of valid or invalid UTF-8; an ill-formed sequence reads as U+FFFD.
UChar32 next_code_point(std::string_view text, std::size_t& offset) {
    // U8_NEXT always moves index past at least one byte, even on ill-formed input, so every
    // caller's loop advances; it reports ill-formed input with a negative c.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto index = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    offset = static_cast<std::size_t>(index);
    return c < 0 ? 0xFFFD : c;
}

// Rewrites ill-formed UTF-8 so that every later step may walk the text by code points.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const UChar32 c = next_code_point(text, offset);
        // A genuine U+FFFD in the input is copied as its own three bytes; any other FFFD result is
        // an ill-formed run, written as one U+FFFD, so a lone 0xC3 before "a" becomes EF BF BD
        // then "a".
        if (c == 0xFFFD && !(offset - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(start, offset - start));
        }
    }
    return out;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool is_ascii_punctuation(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

std::string_view trim_leading_white_space(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t next = offset;
        if (!is_white_space(next_code_point(text, next))) break;
        offset = next;
    }
    return text.substr(offset);
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_leading_white_space(text);
    // Walk forward, remembering where the last non-white character ends.
    std::size_t end = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const UChar32 c = next_code_point(text, offset);
        if (!is_white_space(c)) end = offset;
    }
    return text.substr(0, end);
}

std::string_view trim_ascii_punctuation(std::string_view word) {
    while (!word.empty() && is_ascii_punctuation(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && is_ascii_punctuation(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    return word;
}

// Full default lower-casing, with the final-sigma rule and no language tailoring.
std::string to_lower(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps Turkish or Lithuanian rules out, so "I" always becomes "i"; the result
    // may differ in length from the input, which is why cuts are made in the original.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// The first `limit` words, split at runs of white space.
std::vector<std::string_view> leading_words(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> words;
    std::size_t offset = 0;
    // npos between words. (An optional here sets off a false maybe-uninitialized warning in
    // GCC's optimised builds.)
    constexpr std::size_t kNoWord = std::string_view::npos;
    std::size_t word_start = kNoWord;
    // Stops once limit words are found, so a long transcript is not scanned to its end; a word
    // still open when the text ends is added last.
    while (offset < text.size() && words.size() < limit) {
        const std::size_t start = offset;
        const UChar32 c = next_code_point(text, offset);
        if (is_white_space(c)) {
            if (word_start != kNoWord) words.push_back(text.substr(word_start, start - word_start));
            word_start = kNoWord;
        } else if (word_start == kNoWord) {
            word_start = start;
        }
    }
    if (word_start != kNoWord && words.size() < limit) words.push_back(text.substr(word_start));
    return words;
}

template <std::size_t N>
bool is_listed(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::size_t offset = 0;
    while (offset < text.size()) out.push_back(static_cast<char32_t>(next_code_point(text, offset)));
    return out;
}

bool is_greeting_like(std::string_view lowered) {
    // Distance one also admits forms such as "hy" or "heyy" beyond the listed spellings.
    return is_listed(lowered, kWakeGreetingSpellings) || levenshtein_distance(lowered, kWakeGreeting) <= 1;
}

}  // namespace

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    const std::u32string left = code_points(a);
    const std::u32string right = code_points(b);
    if (left.empty()) return right.size();
    if (right.empty()) return left.size();
    // Two rows of the edit table suffice: previous holds row i-1 and current row i, swapped after
    // each row, so the answer ends in previous. "yix" to "six" is 1, while "yix" to "xiy" is 2,
    // since swapping is not one edit.
    std::vector<std::size_t> previous(right.size() + 1);
    std::vector<std::size_t> current(right.size() + 1);
    for (std::size_t j = 0; j <= right.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= left.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
            current[j] = std::min({current[j - 1] + 1, previous[j] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[right.size()];
}

bool is_wake_name_like(std::string_view word) {
    const std::string lowered = to_lower(word);
    // The common-word list is checked before the distance test, so "six" is refused although one
    // edit away, while "yex" is accepted.
    if (is_listed(std::string_view(lowered), kWakeWordSpellings)) return true;
    if (is_listed(std::string_view(lowered), kCommonWordsNearToken)) return false;
    return levenshtein_distance(lowered, kWakeToken) < 2;
}

std::optional<std::string> strip_leading_words(std::string_view text, std::size_t count) {
    if (count == 0) return std::nullopt;
    std::size_t ended = 0;
    bool in_word = false;
    std::size_t offset = 0;
    std::optional<std::size_t> cut;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const bool white = is_white_space(next_code_point(text, offset));
        // A word ends at the first white space after non-white text, so leading blanks count for
        // nothing; if the text ends inside the count-th word there is no cut and so no command.
        if (white && in_word && ++ended == count) {
            cut = start;
            break;
        }
        in_word = !white;
    }
    if (!cut) return std::nullopt;

    std::string_view rest = trim_leading_white_space(text.substr(*cut));
    while (!rest.empty() && (rest.front() == ',' || rest.front() == '.')) rest.remove_prefix(1);
    rest = trim_leading_white_space(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

WakePhraseResult detect_wake_phrase(std::string_view transcript) {
    const std::string text = valid_utf8(transcript);
    // t is the trimmed original and lowered only its lower-cased copy, used for matching alone.
    const std::string_view t = trim_white_space(text);
    if (t.empty()) return {};
    const std::string l = to_lower(t);
    const std::string_view lowered(l);

    if (lowered.size() >= kPrefixLength) {
        for (const std::string_view prefix : kTwoWordPrefixes) {
            if (!lowered.starts_with(prefix)) continue;
            // Cut after eight characters of t, never inside a multi-byte one.
            std::size_t offset = 0;
            // Advances eight code points of t, matching the eight ASCII characters just found in
            // lowered, so "Hey Yix, Open it" returns "Open it".
            for (std::size_t i = 0; i < kPrefixLength && offset < t.size(); ++i) next_code_point(t, offset);
            const std::string_view command = trim_white_space(t.substr(offset));
            if (command.empty()) return {true, std::nullopt};
            return {true, std::string(command)};
        }
    }

    if (std::find(std::begin(kWholePhraseForms), std::end(kWholePhraseForms), lowered) != std::end(kWholePhraseForms)) {
        return {true, std::nullopt};
    }

    // Words come from lowered with ASCII punctuation trimmed, so "Hey, yicks! open" matches
    // through "hey" and "yicks".
    const std::vector<std::string_view> words = leading_words(lowered, 2);
    const std::string_view first = words.empty() ? std::string_view{} : trim_ascii_punctuation(words[0]);
    // A run-together spelling with nothing after it, such as "Heyyix", is detected with no
    // command.
    if (is_listed(first, kWakeOneWordSpellings)) return {true, strip_leading_words(t, 1)};
    if (words.size() < 2) return {};

    const std::string_view second = trim_ascii_punctuation(words[1]);
    const bool greeting = is_greeting_like(first);
    // The article "a" also counts as a first word; the common-word list keeps dictation such as "a
    // fix for ..." from matching.
    if ((greeting || first == kWakeArticle) && is_wake_name_like(second)) return {true, strip_leading_words(t, 2)};
    return {};
}

}  // namespace tavrin::services

/*
 * Reads .env files and loads their variables into the process environment. parse_dotenv walks the
 * text line by line, skips blank and # lines, allows an export prefix, checks the name, and hands
 * the rest to parse_value. Single-quoted values are taken literally, double-quoted ones take
 * escapes, and unquoted ones may end in a comment. A later duplicate key replaces an earlier one.
 * load_dotenv searches from a start folder up to the root for the first .env file, parses all of
 * it before setting anything, and skips the names the filter rejects.
 */
#include "framework/env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace fw::env {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

// What may follow a closing quote: nothing but blanks and an optional comment.
bool only_comment_left(std::string_view rest) {
    rest = trim(rest);
    return rest.empty() || rest.front() == '#';
}

// The value part of one line, after the "="; an error's message is the reason alone.
Result<std::string> parse_value(std::string_view raw) {
    std::string_view value = trim(raw);
    if (value.empty()) return std::string();

    // Single quotes take no escapes, so 'a#b\n' yields exactly those characters.
    if (value.front() == '\'') {
        auto close = value.find('\'', 1);
        if (close == std::string_view::npos) return err("unterminated single-quoted value");
        // "'x' # note" is accepted, while "'x'y" is an error.
        if (!only_comment_left(value.substr(close + 1))) return err("unexpected text after the closing quote");
        return std::string(value.substr(1, close - 1));
    }

    if (value.front() == '"') {
        std::string out;
        for (std::size_t i = 1; i < value.size(); ++i) {
            char c = value[i];
            if (c == '"') {
                if (!only_comment_left(value.substr(i + 1))) {
                    return err("unexpected text after the closing quote");
                }
                return out;
            }
            if (c == '\\' && i + 1 < value.size()) {
                char next = value[++i];
                switch (next) {
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    // "\q" stays as the two characters backslash and q.
                    default:
                        // Unknown escapes stay as written.
                        out += '\\';
                        out += next;
                }
                continue;
            }
            out += c;
        }
        return err("unterminated double-quoted value");
    }

    // Unquoted: a "#" after a blank starts a comment.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && is_blank(raw[i - 1])) {
            raw = raw.substr(0, i);
            break;
        }
    }
    return std::string(trim(raw));
}

}  // namespace

Result<std::map<std::string, std::string>> parse_dotenv(const std::string& text) {
    std::map<std::string, std::string> values;
    std::string_view rest(text);
    std::size_t line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Handles CRLF files by dropping the carriage return that is left before each newline.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        auto fail = [&](const std::string& reason) -> Result<std::map<std::string, std::string>> {
            return err("error parsing .env line " + std::to_string(line_number) + ": " + reason);
        };

        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // "export FOO=1" becomes "FOO=1", while "exportFOO=1" and "export=1" keep "export" as part
        // of the name.
        if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim(line.substr(6));

        auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail("expected KEY=VALUE");
        std::string_view key = trim(line.substr(0, equals));
        if (key.empty()) return fail("missing variable name before \"=\"");
        if (!is_key_start(key.front())) return fail("invalid variable name \"" + std::string(key) + "\"");
        for (char c : key) {
            if (!is_key_char(c)) return fail("invalid variable name \"" + std::string(key) + "\"");
        }

        auto value = parse_value(line.substr(equals + 1));
        if (!value) return fail(value.error());
        // std::map assignment lets a repeated key's last line win.
        values[std::string(key)] = std::move(value).value();
    }
    return values;
}

Result<LoadedDotenv> load_dotenv(const NameFilter& accept, const std::filesystem::path& start) {
    std::error_code ec;
    // Normalizing removes "." and ".." so parent_path climbs real folder names.
    fs::path dir = fs::absolute(start, ec);
    if (ec) return err("cannot resolve " + start.string() + ": " + ec.message());
    dir = dir.lexically_normal();

    for (;;) {
        fs::path candidate = dir / ".env";
        // Any error in checking the path makes the candidate count as absent, and the search goes
        // on upward.
        if (fs::is_regular_file(candidate, ec)) {
            std::ifstream in(candidate, std::ios::binary);
            if (!in.is_open()) return err("failed to read " + candidate.string());
            std::ostringstream text;
            text << in.rdbuf();
            if (in.bad()) return err("failed to read " + candidate.string());
            auto parsed = parse_dotenv(text.str());
            if (!parsed) return err(candidate.string() + ": " + parsed.error());
            LoadedDotenv loaded{candidate, {}};
            for (const auto& [key, value] : parsed.value()) {
                // An empty filter accepts every name, and rejected names are listed but never set.
                if (accept && !accept(key)) {
                    loaded.ignored.push_back(key);
                    continue;
                }
                // A variable that is already set always wins over the file.
                ::setenv(key.c_str(), value.c_str(), 0);
            }
            return loaded;
        }
        // The root has no relative path, so the loop stops right after checking the root's own
        // .env.
        if (!dir.has_relative_path()) break;  // the root
        dir = dir.parent_path();
    }
    return err("path not found: no .env file in " + start.string() + " or any folder above it");
}

// Uses no filter and keeps only the file's path, dropping the ignored list.
Result<std::filesystem::path> load_dotenv(const std::filesystem::path& start) {
    auto loaded = load_dotenv(NameFilter(), start);
    if (!loaded) return loaded.failure();
    return loaded.value().path;
}

std::optional<std::string> get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, and a set but empty one gives an empty string.
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace fw::env

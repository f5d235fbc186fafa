#pragma once
// Tells a spoken command ("hey yix, ...") from plain dictation, and cuts out the command.
// Speech recognition rarely writes the phrase cleanly, so close spellings count too.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::services {

inline constexpr std::string_view kWakeGreeting = "hey";
inline constexpr std::string_view kWakeToken = "yix";
inline constexpr std::string_view kWakeArticle = "a";

// Lower case, compared as whole words after lower-casing.
inline constexpr std::array<std::string_view, 5> kWakeGreetingSpellings = {"hey", "hay", "hei", "he", "heya"};
// The greeting and the wake word run together into one word.
inline constexpr std::array<std::string_view, 7> kWakeOneWordSpellings = {"heyyix",  "hayyix",  "heyyicks", "heyyiks",
                                                                          "heyyics", "heyicks", "hayyicks"};
// The token and the sound-alikes that recognisers write for it; those one edit away from
// the token are accepted anyway and need no entry. "yikes" is left out: it is a word people say.
inline constexpr std::array<std::string_view, 7> kWakeWordSpellings = {"yix",   "yicks", "yiks", "yics",
                                                                       "yeeks", "icks",  "jicks"};
// Ordinary words one edit from the token: dictation such as "A fix for ..." or "Her six
// children ..." is not a command, so these never count as the wake word by distance.
inline constexpr std::array<std::string_view, 8> kCommonWordsNearToken = {"six", "fix", "mix", "nix",
                                                                          "pix", "tix", "yin", "yip"};

struct WakePhraseResult {
    bool detected = false;
    // The text after the phrase in the transcript's own case; never set when not detected.
    std::optional<std::string> command;

    bool operator==(const WakePhraseResult&) const = default;
};

// Pure: no state, no log, never fails. Invalid UTF-8 is read as U+FFFD.
WakePhraseResult detect_wake_phrase(std::string_view transcript);

// Whether one word counts as the wake word: a listed spelling, or at most one edit from "yix"
// without being one of the common words near it.
bool is_wake_name_like(std::string_view word);

// Edit distance counted on code points (insert, delete, substitute; no transposition).
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// The text after the first `count` words of an already trimmed text, without the blanks,
// commas and full stops that directly follow them; absent when nothing is left.
std::optional<std::string> strip_leading_words(std::string_view text, std::size_t count);

}  // namespace tavrin::services

/*
 * Checks the wake-phrase detector against transcripts: detect_wake_phrase reports whether a
 * transcript opens with a greeting and the wake word, and cuts off what follows as the command.
 * is_wake_name_like judges the second word, and strip_leading_words cuts the text. The name test
 * accepts a listed spelling or a word one edit from kWakeToken, but not the words in
 * kCommonWordsNearToken. levenshtein_distance counts those edits over code points, and words are
 * compared without regard to case. A table of phrase cases runs as a parameterised suite, and
 * separate tests cover the spelling lists, the distance, the stripping, case folding and invalid
 * UTF-8.
 */
#include "services/wake_word.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::services {
namespace {

struct PhraseCase {
    const char* transcript;
    bool detected;
    // Empty when the phrase stands alone or only white space follows it; otherwise the text after
    // the phrase keeps its own case and inner spacing.
    std::optional<std::string> command;
};

// Lets gtest print a failing case as its quoted transcript instead of a dump of the struct's
// bytes.
void PrintTo(const PhraseCase& c, std::ostream* os) { *os << '"' << c.transcript << '"'; }

class DetectWakePhrase : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(DetectWakePhrase, FindsThePhraseAndCutsTheCommand) {
    const PhraseCase& c = GetParam();
    const WakePhraseResult result = detect_wake_phrase(c.transcript);
    EXPECT_EQ(result.detected, c.detected);
    EXPECT_EQ(result.command, c.command);
}

// Rows group by the rule they pin down. A comma right after "Hey yix" goes with the phrase, while
// any other mark stays in the command, as ",add a task" shows. Where the words carry their own
// punctuation, one leading run of commas and stops is dropped, so " , , do it" keeps ", do it".
// Greetings count within one edit of "hey" ("Hi" is two), but the article allows "A" and not "An".
// The phrase must open the transcript: a leading quote is passed over, a leading "..." is not.
const PhraseCase kPhraseCases[] = {
    // Nothing to look at.
    {"", false, std::nullopt},
    {" \t\r\n ", false, std::nullopt},
    {"\u3000\u00A0", false, std::nullopt},
    // The phrase alone, in any case and with its closing marks.
    {"Hey yix", true, std::nullopt},
    {"hey yix.", true, std::nullopt},
    {"HEY YIX!", true, std::nullopt},
    {"Hey yix,", true, std::nullopt},
    {"  hey yix  ", true, std::nullopt},
    // The two-word prefix: only white space is trimmed from the command.
    {"Hey yix, add a task for tomorrow", true, "add a task for tomorrow"},
    {"HEY YIX, ADD A TASK", true, "ADD A TASK"},
    {"Hey yix ,add a task", true, ",add a task"},
    {"Hey yix, , do it", true, ", do it"},
    {"Hey yix,   \t", true, std::nullopt},
    {"Hey yix, crée une tâche", true, "crée une tâche"},
    {"hey yix, 日本語で", true, "日本語で"},
    // Word tests: punctuation around the two words, the leading run of commas and stops.
    {"Hey, yix. Send the report.", true, "Send the report."},
    {"Hey yix? Create a task", true, "Create a task"},
    {"Hey yix... create a task", true, "create a task"},
    {"\"Hey yix\" do it", true, "do it"},
    {"Hey, yix ,., do it", true, "do it"},
    {"Hey, yix , , do it", true, ", do it"},
    {"Hey yix. , , do it", true, ", do it"},
    {"Hey yix., ,do it", true, "do it"},
    {"Hey yix\u00A0do it", true, "do it"},
    {"Hey\u2003yix\u3000do  it", true, "do  it"},
    {"Hey yix\tdo it", true, "do it"},
    // Greeting spellings, greetings one edit away, the article.
    {"Hay yix", true, std::nullopt},
    {"Hei yix, open mail", true, "open mail"},
    {"He yix open mail", true, "open mail"},
    {"Heya yix open mail", true, "open mail"},
    {"Heh yix do it", true, "do it"},
    {"Hex yix do it", true, "do it"},
    {"Hi yix do it", false, std::nullopt},
    {"Hello yix do it", false, std::nullopt},
    {"A yix, do it", true, "do it"},
    {"a, yix do it", true, "do it"},
    {"An yix do it", false, std::nullopt},
    // Wake-word spellings and words one edit away.
    {"hey yicks do it", true, "do it"},
    {"hey yikes, do it", false, std::nullopt},
    {"hey Jicks do it", true, "do it"},
    {"hey yax do it", true, "do it"},
    {"hey ix do it", true, "do it"},
    {"hey yixx do it", true, "do it"},
    {"hey yoxx do it", false, std::nullopt},
    {"hey six do it", false, std::nullopt},
    {"hey there", false, std::nullopt},
    // The one-word phrase.
    {"Heyyix", true, std::nullopt},
    {"heyyicks, do it", true, "do it"},
    {"HAYYIX. Do it.", true, "Do it."},
    // Not a command.
    {"Hey", false, std::nullopt},
    {"Yix, do it", false, std::nullopt},
    {"... hey yix do it", false, std::nullopt},
    {"I said hey yix do it", false, std::nullopt},
    {"hey, can you yix", false, std::nullopt},
};

// Each row becomes its own test, and PrintTo puts the transcript in the failure output.
INSTANTIATE_TEST_SUITE_P(Transcripts, DetectWakePhrase, ::testing::ValuesIn(kPhraseCases));

// Walks the three exported spelling lists, so a spelling added to any of them is checked in every
// form the detector accepts.
TEST(WakeWord, EveryListedSpellingIsAccepted) {
    for (const std::string_view word : kWakeOneWordSpellings) {
        const std::string alone(word);
        // A one-word spelling alone is detected with no command; followed by ", do it" it gives
        // "do it", because the comma is dropped.
        EXPECT_EQ(detect_wake_phrase(alone), (WakePhraseResult{true, std::nullopt})) << alone;
        EXPECT_EQ(detect_wake_phrase(alone + ", do it"), (WakePhraseResult{true, "do it"})) << alone;
        // size() counts bytes, not code points, so these bounds hold on the UTF-8 length of each
        // spelling.
        EXPECT_GE(word.size(), 6u);
        EXPECT_LE(word.size(), 9u);
    }
    for (const std::string_view greeting : kWakeGreetingSpellings) {
        // Every greeting spelling must work ahead of the plain token.
        EXPECT_EQ(detect_wake_phrase(std::string(greeting) + " yix do it"), (WakePhraseResult{true, "do it"}))
            << greeting;
    }
    for (const std::string_view word : kWakeWordSpellings) {
        // Each wake-word spelling passes the name test on its own, as well as inside a full phrase
        // after "Hey".
        EXPECT_TRUE(is_wake_name_like(word)) << word;
        EXPECT_EQ(detect_wake_phrase("Hey " + std::string(word) + " do it"), (WakePhraseResult{true, "do it"})) << word;
        EXPECT_GE(word.size(), 3u);
        EXPECT_LE(word.size(), 6u);
    }
}

// Ordinary sentences that begin like the phrase stay dictation, beside the command forms the
// distance rule is there for.
TEST(WakeWord, CommonWordsNearTheTokenStayDictation) {
    // Each sentence opens with a word near a greeting or near the token and goes on with common
    // words such as "fix", "six" or "nix"; none may be taken as a command.
    for (const char* dictation :
         {"A fix for the login bug is deployed.", "A mix of rice and beans", "Her six children are at school",
          "Hey, fix this before Friday", "He yin and yang", "Hey six people came by", "A pix of the harbour",
          "Hey nix that idea", "He yip yapped all night", "Yikes, that was close", "Hey yikes that hurts",
          "Hey tix are sold out", "A six-pack of water"}) {
        EXPECT_EQ(detect_wake_phrase(dictation), (WakePhraseResult{false, std::nullopt})) << dictation;
    }
    struct Command {
        const char* transcript;
        std::optional<std::string> command;
    };
    // Once a real token has opened the phrase, the same common words may start the command, as
    // "six reminders" and "fix the login bug" show.
    for (const Command& c :
         {Command{"Hey yix, fix the login bug", "fix the login bug"}, Command{"Hey yix six reminders", "six reminders"},
          Command{"A yix, mix the playlist", "mix the playlist"}, Command{"Hey jix open mail", "open mail"},
          Command{"Hey yex open mail", "open mail"}, Command{"Hay yicks, call mom", "call mom"},
          Command{"He yiks do it", "do it"}, Command{"Hey ix do it", "do it"}, Command{"heyyix, do it", "do it"},
          Command{"Hey yix", std::nullopt}}) {
        EXPECT_EQ(detect_wake_phrase(c.transcript), (WakePhraseResult{true, c.command})) << c.transcript;
    }
    // Every listed common word is exactly one edit from the token yet fails the name test, which
    // is what keeps the dictation above out.
    for (const std::string_view word : kCommonWordsNearToken) {
        EXPECT_EQ(levenshtein_distance(word, kWakeToken), 1u) << word;
        EXPECT_FALSE(is_wake_name_like(word)) << word;
    }
}

TEST(WakeWord, WakeNameIsAListedSpellingOrOneEditAway) {
    struct Case {
        const char* word;
        bool like;
    };
    // Case does not matter, so "YIX" passes while "Six" and "FIX" fail like their lower-case
    // forms. "yÏx" lower-cases to one substitution away, and "yixs" and "ix" are one insertion and
    // one deletion. The empty string, "x", "yoxx", "yaks" and "yikes" are neither listed nor one
    // edit away.
    for (const Case& c :
         {Case{"yix", true}, Case{"YIX", true}, Case{"Yicks", true}, Case{"yiks", true}, Case{"jix", true},
          Case{"yex", true}, Case{"ix", true}, Case{"yixs", true}, Case{"yÏx", true}, Case{"", false}, Case{"x", false},
          Case{"yoxx", false}, Case{"yaks", false}, Case{"hey", false}, Case{"yikes", false}, Case{"Six", false},
          Case{"FIX", false}, Case{"yin", false}}) {
        EXPECT_EQ(is_wake_name_like(c.word), c.like) << '"' << c.word << '"';
    }
}

// Distance counts inserted, deleted and substituted code points; each pair is checked in both
// orders, since the result must not depend on it.
TEST(WakeWord, LevenshteinCountsCodePoints) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    // "kitten" to "sitting" is two substitutions and one insertion. "ab" to "ba" costs two,
    // because a swap is not one edit. "héy" to "hey" is one even though "é" takes two bytes, and
    // the emoji against "x" is a single substitution.
    for (const Case& c :
         {Case{"", "hey", 3}, Case{"hey", "", 3}, Case{"", "", 0}, Case{"he", "hey", 1}, Case{"hi", "hey", 2},
          Case{"hey", "hey", 0}, Case{"kitten", "sitting", 3}, Case{"ab", "ba", 2},  // no transposition
          Case{"héy", "hey", 1}, Case{"日本", "日本語", 1}, Case{"💬", "x", 1}, Case{"flaw", "lawn", 2}}) {
        EXPECT_EQ(levenshtein_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(levenshtein_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// count is the number of white-space separated words dropped. The rest then skips white space and
// one run of commas and stops, and is empty when nothing else is left, as with "hey yix ...". The
// no-break space counts as white space.
TEST(WakeWord, StripLeadingWordsKeepsWhatFollows) {
    struct Case {
        const char* text;
        std::size_t count;
        std::optional<std::string> rest;
    };
    for (const Case& c :
         {Case{"hey yix do it", 2, "do it"}, Case{"heyyix do it", 1, "do it"}, Case{"hey yix", 2, std::nullopt},
          Case{"hey", 1, std::nullopt}, Case{"hey yix ,., do  it", 2, "do  it"}, Case{"hey yix , ,do", 2, ",do"},
          Case{"hey yix ...", 2, std::nullopt}, Case{"Hey\u00A0yix\u00A0Ça va", 2, "Ça va"}}) {
        EXPECT_EQ(strip_leading_words(c.text, c.count), c.rest) << c.text;
    }
}

TEST(WakeWord, LowerCasingIsUnicodeAware) {
    // Accented capitals lower-case like any other letter ("héy" is one edit from the
    // greeting); the command keeps its case.
    EXPECT_EQ(detect_wake_phrase("HÉY YIX, ÉCRIS"), (WakePhraseResult{true, "ÉCRIS"}));
    // Greek capitals lower-case too, and the command "ΣΟΣ" keeps its capitals.
    EXPECT_EQ(detect_wake_phrase("HEY YIX ΣΟΣ"), (WakePhraseResult{true, "ΣΟΣ"}));
    // The Kelvin sign lower-cases to an ASCII "k": "kix" is one edit from the token.
    EXPECT_EQ(detect_wake_phrase("hey \u212Aix do it"), (WakePhraseResult{true, "do it"}));
}

// Bad bytes are replaced rather than rejected, so detection still runs and returns a result.
TEST(WakeWord, InvalidUtf8NeverFails) {
    EXPECT_EQ(detect_wake_phrase("\xFF\xFE"), (WakePhraseResult{false, std::nullopt}));
    // The truncated byte at the end comes back in the command as the three-byte sequence it is
    // replaced with.
    EXPECT_EQ(detect_wake_phrase("hey yix, do \xC3"), (WakePhraseResult{true, "do \xEF\xBF\xBD"}));
    // The replaced byte counts as one code point, so the middle word is one substitution from the
    // token and still matches.
    EXPECT_EQ(detect_wake_phrase("hey y\xC3x do it"), (WakePhraseResult{true, "do it"}));
    // Distance zero shows that the lone byte and that three-byte sequence compare as the same code
    // point.
    EXPECT_EQ(levenshtein_distance("\xC3", "\xEF\xBF\xBD"), 0u);
}

}  // namespace
}  // namespace tavrin::services

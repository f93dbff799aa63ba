// UTF-8 validation and lossy decoding: the shapes of invalid input that matter for the
// router's 400, for the text the relays pass on and for the word-at-a-time ASCII path.
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
};

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain /path?x=1", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       false},
      {"latin-1 e acute", "caf\xE9", false},
      // Runs of ASCII are checked a word at a time: a bad byte on either side of a word edge.
      {"bad byte after one word", "abcdefgh\xFF", false},
      {"bad byte ending a word", "abcdefg\x80", false},
      {"bad byte in the second word", "abcdefgh12\x80zzzz", false},
      {"truncated after two words", "abcdefghijklmnop\xE2\x82", false},
      {"sequence across a word edge", "abcdefg\xC3\xA9hijklmnop", true},
      {"long ascii", "abcdefghijklmnopqrstuvwxyz0123456789", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.input), c.valid) << c.name;
}

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

#define R "\xEF\xBF\xBD"

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  const LossyCase cases[] = {
      {"empty", "", ""},
      {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" R "b"},
      {"two continuations", "\x80\xBF", R R},
      // Overlongs and surrogates: the lead byte cannot start any valid sequence with what follows,
      // so every byte stands alone.
      {"overlong two bytes", "\xC0\xAF", R R},
      {"overlong three bytes", "\xE0\x80\xAF", R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"above range", "\xF4\x90\x80\x80", R R R R},
      {"F5 and FF", "\xF5\xFF", R R},
      // A valid prefix cut short is one replacement, however long the prefix.
      {"three-byte prefix of four",
       "\xF1\x80\x80"
       "z",
       R "z"},
      {"two-byte prefix of three",
       "\xE1\x80"
       "z",
       R "z"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok" R},
      {"prefix then new lead", "\xE2\x82\xE2\x82\xAC", R "\xE2\x82\xAC"},
      // The classic mixed sequence: a, F1 80 80, E1 80, C2, b, 80, c, 80, BF, d.
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" R R R "b" R "c" R R "d"},
      {"json with multibyte text", "{\"a\":\"h\xC3\xA9\xF0\x9F\x98\x80\"}",
       "{\"a\":\"h\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"three bytes unchanged", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"FF between letters",
       "a\xFF"
       "b",
       "a" R "b"},
      {"truncated four bytes alone", "\xF0\x9F\x98", R},
      {"truncated four bytes before text",
       "\xF0\x9F\x98"
       "a",
       R "a"},
      {"overlong NUL", "\xC0\x80", R R},
      {"E0 without A0..BF next", "\xE0\x80\x80", R R R},
      {"truncated three bytes alone", "\xE2\x82", R},
      {"two low continuations", "\x80\x80", R R},
      {"bad byte after a word of ascii", "abcdefgh\xFFijklmnop", "abcdefgh" R "ijklmnop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
    // Text given away takes the path that moves valid input through.
    EXPECT_EQ(utf8_lossy(std::string(c.input)), c.expected) << c.name;
    EXPECT_TRUE(valid_utf8(utf8_lossy(c.input))) << c.name;
    EXPECT_EQ(valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

#undef R

}  // namespace
}  // namespace kova

// Argument decoding of both protocol generations, line cutting, control
// characters, word splitting and outgoing line texts.
#include <gtest/gtest.h>

#include "protocol/Server.h"

namespace vd {
namespace {

struct DecodeCase {
  const char* word;
  int version;
  bool utf8;
  std::string expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(wire::decodeArgument(c.word, c.version, c.utf8), c.expected)
      << "word <" << c.word << "> version " << c.version;
}

INSTANTIATE_TEST_SUITE_P(
    Version3, DecodeTest,
    ::testing::Values(DecodeCase{"my\\_file", 3, false, "my file"},
                      DecodeCase{"plain", 1, false, "plain"},
                      DecodeCase{"a\\\\b", 3, false, "a\\b"},      // escaped backslash
                      DecodeCase{"a\\%b", 3, false, "a%b"},        // literal next character
                      DecodeCase{"end\\", 3, false, "end"},        // trailing backslash dropped
                      DecodeCase{"\\\\_", 3, false, "\\_"},        // escaped backslash, then '_'
                      DecodeCase{"my%20file", 3, false, "my%20file"}));  // no % decoding

INSTANTIATE_TEST_SUITE_P(
    Version4, DecodeTest,
    ::testing::Values(
        DecodeCase{"my%20file", 4, false, "my file"},
        DecodeCase{"my\\_file", 4, false, "my\\_file"},  // backslash is plain text
        DecodeCase{"%41%62", 4, false, "Ab"},
        DecodeCase{"%4a%4A", 5, false, "JJ"},              // either case of digits
        DecodeCase{"%u0041x", 4, false, "Ax"},
        DecodeCase{"%00z", 4, false, "_z"},                // code 0
        DecodeCase{"%u0000", 4, false, "_"},
        DecodeCase{"a%0Ab%0d", 4, false, "a_b_"},          // no line ends in arguments
        DecodeCase{"%09%1f%7F%u000a", 4, false, "____"},   // nor other control characters
        DecodeCase{"%e9", 4, false, "\xe9"},               // 128..255 as one byte
        DecodeCase{"%e9", 4, true, "\xc3\xa9"},            // UTF-8, two bytes
        DecodeCase{"%u00e9", 4, true, "\xc3\xa9"},
        DecodeCase{"%u20ac", 4, true, "\xe2\x82\xac"},     // three bytes
        DecodeCase{"%u20ac", 4, false, "_"},               // beyond one byte without UTF-8
        DecodeCase{"%u07ff", 4, true, "\xdf\xbf"},         // largest two-byte code
        DecodeCase{"%u0800", 4, true, "\xe0\xa0\x80"},     // smallest three-byte code
        DecodeCase{"a%zzb", 4, false, "a_zb"},             // % and next char become '_'
        DecodeCase{"a%2", 4, false, "a_"},                 // digit missing at the end
        DecodeCase{"a%uzz12b", 4, false, "a_z12b"},        // %, u and next char become '_'
        DecodeCase{"a%u12", 4, false, "a_2"},              // too short: %, u, '1' -> '_'
        DecodeCase{"ab%", 4, false, "ab"},                 // % at the end ends the word
        DecodeCase{"ab%u", 4, false, "ab"},                // %u at the end ends the word
        DecodeCase{"100%25", 4, false, "100%"}));

TEST(WireTest, CutLineStopsAtNulLineFeedOrCarriageReturn) {
  EXPECT_EQ(wire::cutLine("noop\n"), "noop");
  EXPECT_EQ(wire::cutLine("noop\r\nrest"), "noop");
  EXPECT_EQ(wire::cutLine("noop\rignored\n"), "noop");
  EXPECT_EQ(wire::cutLine(std::string("no\0op\n", 6)), "no");
  EXPECT_EQ(wire::cutLine("noop"), "noop");
}

TEST(WireTest, ControlCharacters) {
  EXPECT_TRUE(wire::hasControlCharacters("a\tb"));
  EXPECT_TRUE(wire::hasControlCharacters("a\x01"));
  EXPECT_TRUE(wire::hasControlCharacters("\x1f"));
  EXPECT_FALSE(wire::hasControlCharacters("caf\xc3\xa9 \x7f ok"));  // 128 and up allowed
  EXPECT_FALSE(wire::hasControlCharacters(""));
}

TEST(WireTest, SplitsIntoAtMostSixWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(wire::splitCommand("  login   bob  pw "), (V{"login", "bob", "pw"}));
  EXPECT_EQ(wire::splitCommand("a 1 2 3 4 5 6 7"), (V{"a", "1", "2", "3", "4", "5"}));
  EXPECT_TRUE(wire::splitCommand("   ").empty());
}

TEST(WireTest, LineTextIsCutAtLineFeedAndLength) {
  EXPECT_EQ(wire::lineText("OK first\nsecond"), "OK first");
  EXPECT_EQ(wire::lineText(std::string(10000, 'x')).size(), 8190u);
  EXPECT_EQ(wire::lineText("OK "), "OK ");
}

}  // namespace
}  // namespace vd

/*
 * Checks that arguments encoded by the client come back unchanged from the server's own
 * decodeArgument and splitCommand, that names or lines the protocol cannot carry raise WireError,
 * and that LineSplitter cuts a reply stream the same way wherever it is divided. Client and server
 * code are called directly in one process, with no connection between them.
 */
#include <gtest/gtest.h>

#include "client/Wire.h"
#include "protocol/Server.h"

namespace vdc {
namespace {

// Every name the client sends must come out of the server's decoder as it
// went in, byte for byte (UTF-8 names included).
TEST(Wire, EncodedArgumentsDecodeToTheSameName) {
  // A literal percent must survive: "%41" has to come back as those three characters and not as
  // "A", and "100%" ends in a percent with no digits after it.
  const std::vector<std::string> names = {
      "plain.txt", "a file with blanks", "100%", "%41 stays literal", "%u0041", "Grüße/Ärger.txt", "emoji \xF0\x9F\x98\x80",
      "日本語.doc", "a\\b", "~!@#$^&*()_+{}|:\"<>?", "u%", "%"};
  for (const std::string& name : names) {
    const std::string enc = encodeArgument(name);
    EXPECT_EQ(enc.find(' '), std::string::npos) << name;
    EXPECT_EQ(vd::wire::decodeArgument(enc, 5, false), name) << name << " -> " << enc;
    const std::vector<std::string> words = vd::wire::splitCommand("putFileStart " + enc);
    ASSERT_EQ(words.size(), 2u) << name;
  }
}

TEST(Wire, RefusesWhatTheServerWouldChange) {
  // The explicit length 5 keeps the NUL and the x; without it the string would end at the NUL and
  // be plain "nul".
  const std::vector<std::string> bad = {"line\nfeed", "tab\there", std::string("nul\0x", 5), "del\x7F"};
  for (const std::string& name : bad) EXPECT_THROW(encodeArgument(name), WireError) << name;
}

TEST(Wire, InvalidUtf8BytesTravelAsSingleBytes) {
  // A Latin-1 name: the server stores the byte's character.
  EXPECT_EQ(encodeArgument("caf\xE9"), "caf%E9");
  // The literal is in two pieces because "\x9Fe" would take the e as a further hex digit.
  EXPECT_EQ(encodeArgument("Gr\xC3\xBC\xC3\x9F" "e"), "Gr%C3%BC%C3%9Fe");
  EXPECT_EQ(vd::wire::decodeArgument(encodeArgument("caf\xE9"), 5, false), "caf\xE9");
}

TEST(Wire, NoLineLongerThanTheServerReads) {
  struct Case { size_t nameLength; bool fits; };
  // "putFileStart " (13) + name + "\n": 1009 characters fit, 1010 do not.
  const Case cases[] = {{1009, true}, {1010, false}, {1021, false}};
  for (const Case& c : cases) {
    const std::string name(c.nameLength, 'x');
    if (c.fits) {
      const std::string line = commandLine("putFileStart", {name});
      EXPECT_LE(line.size(), kMaxLineBytes);
    } else {
      EXPECT_THROW(commandLine("putFileStart", {name}, "the name"), WireError) << c.nameLength;
    }
  }
  // Escaping counts: 400 blanks are 1200 bytes on the wire.
  EXPECT_THROW(commandLine("putFileStart", {std::string(400, ' ')}), WireError);
}

TEST(Wire, LineSplitterAtEverySplitPoint) {
  const std::string stream = "INFO VIDivovad Pro 1.0\nHINT percentDone 2.44\r\n701 sector 1\nABCD" "OK connected\n";
  // The cuts at 0 and at stream.size() make one of the two feeds empty; another falls between "\r"
  // and "\n".
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    LineSplitter s;
    // Reading stops at three lines because four raw bytes follow; one more next() would run them
    // into the line "OK connected".
    std::vector<std::string> lines;
    std::string l;
    s.feed(stream.data(), cut);
    while (lines.size() < 3 && s.next(&l)) lines.push_back(l);
    s.feed(stream.data() + cut, stream.size() - cut);
    while (lines.size() < 3 && s.next(&l)) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << cut;
    EXPECT_EQ(lines[1], "HINT percentDone 2.44");
    char raw[4];
    ASSERT_EQ(s.takeRaw(raw, 4), 4u) << cut;
    EXPECT_EQ(std::string(raw, 4), "ABCD");
    ASSERT_TRUE(s.next(&l));
    EXPECT_EQ(l, "OK connected");
  }
}

}  // namespace
}  // namespace vdc

/*
 * Compares the text the client produces for a job with literal strings: the commands for a disc's
 * options, the CD-TEXT information and the answers to questions. The functions are called directly
 * with values and need no connection or files.
 */
#include <gtest/gtest.h>

#include "client/DiscOptions.h"
#include "client/Progress.h"

namespace vdc {
namespace {

// Flattens the commands into one string, each ended by ";", so that a wrong order or an extra
// command shows up as well.
std::string joined(const std::vector<CommandWords>& cmds) {
  std::string out;
  for (const CommandWords& c : cmds) {
    out += c.word;
    for (const std::string& a : c.args) out += " " + a;
    out += ";";
  }
  return out;
}

TEST(DiscOptions, CommandsForEachKindOfDisc) {
  struct Case {
    const char* name;
    DiscOptions o;
    DiscKind kind;
    const char* expected;
  };
  DiscOptions full;
  full.medium = "CD-RW";
  full.speed = 8;
  full.copies = 2;
  full.verify = true;
  full.joliet = full.rockRidge = full.hfs = true;
  full.volumeID = "VOL";
  full.key = "k1";
  full.simulate = true;
  full.offline = true;
  DiscOptions dvd;
  // A DVD gets only its medium and file system options; even setRejectWithoutUserID, present in
  // the other rows, is left out.
  dvd.medium = "DVD+R";
  dvd.joliet = true;
  DiscOptions openAudio;
  // Both are on by default, as the "defaults, audio" row shows, so they have to be cleared for the
  // commands to disappear.
  openAudio.close = false;
  openAudio.dao = false;
  openAudio.joliet = true;
  const Case cases[] = {
      {"defaults, data", DiscOptions(), DiscKind::Data, "setRejectWithoutUserID;"},
      {"defaults, audio", DiscOptions(), DiscKind::Audio, "setCloseCD;setDAO;setRejectWithoutUserID;"},
      {"everything, data", full, DiscKind::Data,
       "setMedium CD-RW;setSpeed 8;setCopies 2;setVerify;setJoliet;setRockRidge;setHFS;setVolumeID VOL;"
       "setAcceptKey k1;setLaserOff;setRejectWithoutUserID;setBurnOffline;"},
      {"everything, image: no file system options", full, DiscKind::Image,
       "setMedium CD-RW;setSpeed 8;setCopies 2;setVerify;setAcceptKey k1;setLaserOff;"
       "setRejectWithoutUserID;setBurnOffline;"},
      {"a DVD is left to the station", dvd, DiscKind::Data, "setMedium DVD+R;setJoliet;"},
      {"audio left open, track at once", openAudio, DiscKind::Audio, "setRejectWithoutUserID;"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(discOptionCommands(c.o, c.kind)), c.expected) << c.name;
}

// An apostrophe would end the quoted value and a newline would end the line, so they become a
// backquote and a blank: "It's\nme" gives 'It`s me'. Empty fields produce no line.
TEST(DiscOptions, CdTextValuesAreQuotedAndCannotBreakTheirLine) {
  EXPECT_EQ(infFile("Album", "", "It's\nme", "Band"),
            "Albumtitle=\t'Album'\nPerformer=\t'Band'\nTracktitle=\t'It`s me'\n");
  EXPECT_EQ(infFile("", "", "", ""), "");
}

// A key's blank is sent as %20 so that it remains one word, and an empty key becomes "default".
// Share 3 puts "W3 " in front, but Question::None gives no text even with a share.
TEST(Answers, EachQuestionHasItsLineAndAShareItsMark) {
  EXPECT_EQ(answerLine(Question::NotEmpty, ""), "setAcceptWithoutUserID\n");
  EXPECT_EQ(answerLine(Question::NoUserID, ""), "setAcceptWithoutUserID\n");
  EXPECT_EQ(answerLine(Question::Blank, ""), "setAcceptEmptyCD\n");
  EXPECT_EQ(answerLine(Question::OtherType, ""), "setAcceptMedium\n");
  EXPECT_EQ(answerLine(Question::OtherKey, ""), "setAcceptKey2 default\n");
  EXPECT_EQ(answerLine(Question::OtherKey, "disc key"), "setAcceptKey2 disc%20key\n");
  EXPECT_EQ(answerLine(Question::Blank, "", 3), "W3 setAcceptEmptyCD\n");
  EXPECT_EQ(answerLine(Question::None, "", 3), "");
}

}  // namespace
}  // namespace vdc

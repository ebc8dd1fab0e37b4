/*
 * Checks which discs a job may use, and the texts shown for media and writer states. judgeMedium
 * drives a FakeMedium whose methods fill the same WriterStatus that the decision then reads, so
 * each table row sets up a disc and settings and expects a verdict. The messages land in a
 * RecordingChannel, where they are looked up by code. Drive calls are counted, which shows the
 * steps a decision skipped. The remaining tests call plain text functions with fixed inputs.
 */
#include "burn/MediumIdentity.h"

#include <gtest/gtest.h>

#include "BurnTestSupport.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using test::RecordingChannel;

// A medium in a fake drive: the probe's tool runs fill the record as the
// real tools would for this medium.
struct FakeMedium : MediumProbe {
  // Must be the record that is also passed to judgeMedium, as this is how the probe's findings
  // reach the decision.
  WriterStatus& writer;
  std::string type = "CD-R";
  int blank = 1;
  std::string preparer;
  int ejects = 0, tocReads = 0, headerReads = 0, mediainfos = 0;
  bool tocFails = false;
  explicit FakeMedium(WriterStatus& w) : writer(w) {}
  void mediainfo() override {
    ++mediainfos;
    writer.setMediumType(type);
  }
  void readTOC() override {
    ++tocReads;
    // Thrown before isBlank is set, so the record keeps its earlier value, as after a real run
    // that told nothing.
    if (tocFails) throw Exception("cdrecord timeout");
    writer.isBlank = blank;
  }
  void readISOHeader() override {
    ++headerReads;
    writer.setPreparerId(preparer);
  }
  void eject() override {
    ++ejects;
    throw Exception("eject failed");  // ignored by the decision
  }
};

// The key word is matched without regard to case and the ID ends at the first comma. A missing ID
// gives an empty string, with or without text after it.
TEST(MediumIdentity, UserIdOfPreparer) {
  EXPECT_EQ(userIdOfPreparer("Key: alice, VIDivovad Pro 4.2.1"), "alice");
  EXPECT_EQ(userIdOfPreparer("key: bob, x"), "bob");
  EXPECT_EQ(userIdOfPreparer("Key: "), "");
  EXPECT_EQ(userIdOfPreparer("Key: , VIDivovad"), "");
  EXPECT_EQ(userIdOfPreparer("Key: a, b"), "a");
}

TEST(MediumIdentity, Decisions) {
  // The rows below are positional, so a field added or moved here shifts the meaning of every row.
  struct Case {
    const char* what;
    // job
    const char* requested;
    const char* acceptKey;
    bool rejectEmpty, rejectWithoutId;
    // settings
    bool writeProtection;
    // medium
    const char* type;
    int blank;
    const char* preparer;
    // outcome
    bool ok;
    const char* numbered;  // code of the refusal message, "" when none
    const char* lastText;  // its text
  } cases[] = {
      {"wrong type", "DVD+R", "", false, false, true, "DVD+RW", 1, "", false, "901",
       "DVD+R expected, DVD+RW found -> eject"},
      {"no type asked", "", "", false, false, true, "DVD+RW", 1, "", true, "", ""},
      {"blank accepted", "CD-R", "", false, false, true, "CD-R", 1, "", true, "", ""},
      {"blank refused", "CD-R", "", true, false, true, "CD-R", 1, "", false, "902",
       "medium is blank -> eject"},
      {"owner matches without case", "", "ALICE", false, false, true, "CD-R", 0,
       "Key: alice, VIDivovad Pro 4.2.1", true, "903", "alice"},
      {"lower-case key word", "", "bob", false, false, true, "CD-R", 0, "key: bob, VIDivovad", true,
       "903", "bob"},
      {"other owner", "", "bob", false, false, true, "CD-R", 0, "Key: alice, VIDivovad", false,
       "905", "invalid user ID \"alice\" -> eject"},
      {"empty ID matches only empty", "", "", false, false, true, "CD-R", 0, "Key: ", true, "903",
       ""},
      {"empty ID against a key", "", "default", false, false, true, "CD-R", 0, "Key: ", false,
       "905", "invalid user ID \"\" -> eject"},
      {"no ID accepted", "", "x", false, false, true, "CD-R", 0, "VIDivovad Pro", true, "", ""},
      {"no ID refused", "", "x", false, true, true, "CD-R", 0, "VIDivovad Pro", false, "904",
       "no user ID -> eject"},
      {"plain check, empty wanted, disc used", "", "", false, true, false, "CD-R", 0, "", false,
       "", ""},
      {"plain check, empty wanted, disc blank", "", "", false, true, false, "CD-R", 1, "", true, "",
       ""},
      {"plain check, anything goes", "", "", true, false, false, "CD-R", 0, "", true, "", ""},
      // A TOC that told nothing leaves the blank state unknown: not known to
      // be blank is not blank.
      {"plain check, empty wanted, blank state unknown", "", "", false, true, false, "CD-R", -1,
       "", false, "", ""},
      {"blank state unknown, no ID refused", "", "x", false, true, true, "CD-R", -1,
       "VIDivovad Pro", false, "904", "no user ID -> eject"},
  };
  for (const Case& c : cases) {
    // Record, channel and medium are new for each row, so no blank state, message or counter
    // carries over from the row before.
    WriterStatus writer;
    RecordingChannel channel;
    JobOptions options;
    options.medium = c.requested;
    options.acceptKey = c.acceptKey;
    options.rejectEmptyCD = c.rejectEmpty;
    options.rejectWithoutUserID = c.rejectWithoutId;
    BurnContext ctx(channel, options);
    FakeMedium medium(writer);
    medium.type = c.type;
    medium.blank = c.blank;
    medium.preparer = c.preparer;
    MediumSettings settings;
    settings.writeProtection = c.writeProtection;

    bool ok = judgeMedium(ctx, writer, settings, medium);
    EXPECT_EQ(ok, c.ok) << c.what;
    // Exactly one eject for a refusal and none for an accepted disc. The fake's eject throws, so
    // this also shows that the verdict survives a failing eject.
    EXPECT_EQ(medium.ejects, ok ? 0 : 1) << c.what;
    EXPECT_EQ(medium.mediainfos, 1) << c.what;
    if (*c.numbered) {
      // The last text counts because a code can occur more than once: 901 first reports the type
      // found and later the refusal.
      std::vector<std::string> texts = channel.texts(c.numbered);
      ASSERT_FALSE(texts.empty()) << c.what;
      EXPECT_EQ(texts.back(), c.lastText) << c.what;
    }
    if (!c.ok && std::string(c.numbered) == "901") {
      EXPECT_EQ(channel.texts("901").front(), c.type);
      // A wrong type is refused before the table of contents is read.
      EXPECT_EQ(medium.tocReads, 0);
    }
    if (!c.writeProtection) {
      // Without write protection the owner does not matter, so the header is left unread and a
      // refusal comes as a plain hint with no number.
      EXPECT_EQ(medium.headerReads, 0) << c.what;
      if (!c.ok) {
        EXPECT_TRUE(channel.has("HINT", "not empty -> eject")) << c.what;
      }
    }
  }
}

TEST(MediumIdentity, TocFailureIsIgnoredAndDvdSupportOffSkipsMediainfo) {
  WriterStatus writer;
  // Set beforehand, because the failing TOC read will not touch it; the decision has to work with
  // this value.
  writer.isBlank = 1;
  RecordingChannel channel;
  JobOptions options;
  BurnContext ctx(channel, options);
  FakeMedium medium(writer);
  medium.tocFails = true;
  MediumSettings settings;
  settings.DVDSupport = false;
  EXPECT_TRUE(judgeMedium(ctx, writer, settings, medium));
  EXPECT_EQ(medium.mediainfos, 0);
  EXPECT_TRUE(channel.has("HINT", "Medium detected. Reading TOC..."));
}

TEST(MediumIdentity, SupportedMediaInTableOrder) {
  // Names are added writer by writer and repeats are kept, so DVD+R shows up twice. The CD writer
  // adds neither a name nor an extra blank.
  WriterEntry writers[3];
  writers[0].maxSpeeds = {1, 40, 24, 8, 0, 0, 8, 8};   // DVD+R, DVD+RW
  writers[1].maxSpeeds = {1, 40, 24, 0, 0, 0, 0, 0};   // CD only
  writers[2].maxSpeeds = {1, 40, 24, 8, 8, 4, 8, 0};   // DVD-R, DVD-RW, DVD+R
  EXPECT_EQ(supportedMediaOf(writers, 3), "DVD+R DVD+RW DVD-R DVD-RW DVD+R");
  EXPECT_EQ(supportedMediaOf(writers + 1, 1), "");
}

TEST(MediumIdentity, WriterStatusTexts) {
  WriterStatus w;
  EXPECT_EQ(writerStatusText(w, true, "", 1000), "free");
  w.activity = kReserved;
  // 1125 - 1000 = 125 seconds, shown as 00:02:05. With the flag off, the holder's name is left out
  // and the time remains.
  w.reservedUntil = 1125;
  EXPECT_EQ(writerStatusText(w, true, "alice@10.0.0.1", 1000), "reserved by alice@10.0.0.1 00:02:05");
  EXPECT_EQ(writerStatusText(w, false, "alice@10.0.0.1", 1000), "reserved 00:02:05");
  EXPECT_EQ(writerStatusText(w, false, "", 2000), "reserved 00:00:00");  // never negative
  // 10861 seconds from now: three hours, one minute and one second.
  w.reservedUntil = 1000 + 3 * 3600 + 61;
  EXPECT_EQ(writerStatusText(w, false, "", 1000), "reserved 03:01:01");
  w.percentDone = 42;
  const char* names[] = {"blanking", "creating image", "writing", "fixating", "verifying", "reading"};
  // Relies on the activity constants being consecutive and in the order of names; a new one in
  // between needs an entry there.
  for (int a = kBlanking; a <= kReading; ++a) {
    w.activity = a;
    EXPECT_EQ(writerStatusText(w, true, "", 0), std::string(names[a - kBlanking]) + " 42%");
  }
  // An activity without a name gives an empty word, and the blank and the percentage still follow.
  w.activity = 9;
  EXPECT_EQ(writerStatusText(w, true, "", 0), " 42%");
}

}  // namespace
}  // namespace vd

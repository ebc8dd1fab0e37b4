/*
 * Feeds lines of the station to a ProgressModel and checks the state, events and status text that
 * come out. Times are passed in as plain numbers, so rates and remaining times are exact and no
 * test has to wait. Most tests look at the job's own writer through job() and line(); the later
 * ones add other writers' reports, lines split at arbitrary bytes, and a job whose copies run on
 * two writers at once.
 */
#include <gtest/gtest.h>

#include "client/Progress.h"
#include "client/Wire.h"

namespace vdc {
namespace {

// One line after another, one second apart, from t = 100.
struct Feed {
  ProgressModel m;
  double t = 100;
  // Holds just the event of the latest line, as each feed overwrites it.
  Event last;
  // Afterwards t is one second past the last line, so that line's own time is t - 1.
  void lines(const std::vector<std::string>& ls) {
    for (const std::string& l : ls) {
      last = m.feed(l, t);
      t += 1;
    }
  }
};

TEST(Progress, EveryFormOfTheStationsReports) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Phase phase;
    double percent;   // -1: unknown
    double doneMB;    // -1: unknown
    double totalMB;
  };
  // Each row checks the state after its last line. 46912 KByte divided by 1024 gives 45.8125 MB.
  // Fixating drops the track's figures, or the finished 30 of 30 would go on showing as 100 %. A
  // bare percentage after a disc was detected counts as writing even though no step was announced,
  // and 130 is cut to 100.
  const Case cases[] = {
      {"queue rank", {"HINT rank 2"}, Phase::Queued, -1, -1, -1},
      {"medium wait", {"INFO reserved for 3 minutes.", "HINT writer reserved"}, Phase::WaitMedium, -1, -1, -1},
      {"cdrecord track MB", {"HINT cdrecord started", "HINT Track 01: 13 of 30"}, Phase::Writing, 13 * 100.0 / 30, 13, 30},
      {"DVD percent with decimals", {"HINT growisofs started", "HINT percentDone 2.44"}, Phase::Writing, 2.44, -1, -1},
      {"mkisofs percent", {"HINT making image", "HINT percentDone 45.670000"}, Phase::MakingImage, 45.67, -1, -1},
      {"image size", {"HINT making image", "HINT KByte 46912"}, Phase::MakingImage, -1, 45.8125, -1},
      {"fixating starts again at 0", {"HINT Track 01: 30 of 30", "HINT fixating"}, Phase::Fixating, -1, -1, -1},
      {"fixating estimate", {"HINT Track 01: 30 of 30", "HINT fixating", "HINT percentDone 40"}, Phase::Fixating, 40, -1, -1},
      {"verify MB", {"HINT verifying", "ZODuvirud 12 MB, 3 MB/s"}, Phase::Verifying, -1, 12, -1},
      {"verify percent", {"HINT verifying", "HINT percentDone 50"}, Phase::Verifying, 50, -1, -1},
      {"blank percent", {"HINT blanking TOC", "HINT percentDone 12.5"}, Phase::Blanking, 12.5, -1, -1},
      {"percent before any step", {"HINT writer reserved", "HINT CD detected", "HINT percentDone 7"}, Phase::Writing, 7, -1, -1},
      {"percent is capped", {"HINT cdrecord started", "HINT percentDone 130"}, Phase::Writing, 100, -1, -1},
  };
  for (const Case& c : cases) {
    // A new model for each row keeps one row's phase and figures out of the next.
    Feed f;
    f.lines(c.lines);
    const WriterState& s = f.m.job();
    EXPECT_EQ(s.phase, c.phase) << c.what;
    EXPECT_NEAR(s.percent, c.percent, 0.001) << c.what;
    EXPECT_NEAR(s.doneMB, c.doneMB, 0.001) << c.what;
    EXPECT_NEAR(s.totalMB, c.totalMB, 0.001) << c.what;
  }
}

TEST(Progress, RankAndTimeLeftInTheLine) {
  Feed f;
  f.lines({"HINT rank 3"});
  EXPECT_EQ(f.m.line(f.t), "waiting: 3 jobs ahead");
  f.m.setMedium("DVD+R");
  // These lines are fed at 101 and 102 and leave t at 103, so the reservation runs from 102, which
  // is f.t - 1.
  f.lines({"INFO The writer No. 2 was reserved for 5 minutes.", "HINT writer reserved"});
  // 5 minutes from the hint; 10 seconds later 4:50 are left.
  EXPECT_EQ(f.m.line(f.t - 1 + 10), "waiting for the medium (DVD+R), 4:50 left");
}

TEST(Progress, RateAndTimeLeftFromTheTrackLines) {
  Feed f;
  // The rate is measured from the 0 MB line at t = 101, not from the start line at 100; over three
  // seconds the 20 MB would give only 6.7 MB/s.
  f.lines({"HINT cdrecord started", "HINT Track 01: 0 of 100", "HINT Track 01: 10 of 100", "HINT Track 01: 20 of 100"});
  // 20 MB in 2 seconds: 10 MB/s, 80 MB to go.
  EXPECT_NEAR(f.m.job().rateMB, 10, 0.001);
  EXPECT_EQ(f.m.job().eta, 8);
  EXPECT_EQ(f.m.line(f.t), "writing  20.0%  20.0 of 100.0 MB  10.0 MB/s  0:08 left");
}

TEST(Progress, ABarePercentShowsTheJobsMB) {
  Feed f;
  f.m.setJobMB(1000);
  // With a job of 1000 MB, 20 % is 200 MB. The step from 10 % to 20 % is 100 MB in one second, and
  // the 800 MB left then take 8 seconds.
  f.lines({"HINT growisofs started", "HINT percentDone 10.0", "HINT percentDone 20.0"});
  EXPECT_NEAR(f.m.job().doneMB, 200, 0.001);
  EXPECT_NEAR(f.m.job().rateMB, 100, 0.001);
  EXPECT_EQ(f.m.job().eta, 8);
}

TEST(Progress, AReceivedImageIsMeasuredByItsBytes) {
  // The image's data reach the client before the image tool's percentages:
  // once all 600 MB are in, a late "10 %" must not make the total 6 GB.
  Feed f;
  const long long mb = 1048576;
  f.m.receiving(600 * mb, 610 * mb, f.t);
  f.lines({"HINT percentDone 10.1"});
  // 600 of 610 MB is about 98.4 %; taking 10.1 % as the share done would put the total near 5940
  // MB.
  EXPECT_NEAR(f.m.job().doneMB, 600, 0.001);
  EXPECT_NEAR(f.m.job().totalMB, 610, 0.001);
  EXPECT_NEAR(f.m.job().percent, 600 * 100.0 / 610, 0.001);
  // Without a total the tool's percentage is all there is to go by.
  Feed g;
  // A total of -1 means unknown. 50 MB received at 50 % then gives an estimate of 100 MB.
  g.m.receiving(50 * mb, -1, g.t);
  g.lines({"HINT percentDone 50"});
  EXPECT_NEAR(g.m.job().totalMB, 100, 0.001);
}

TEST(Progress, QuestionsAndTheWriterPrefix) {
  struct Case { const char* line; Event::Kind kind; Question q; const char* arg; };
  // The "-> eject" ending separates a question from a report: 901 with a bare medium type asks
  // nothing, the same number with the ending does. For the foreign user ID the quoted name is
  // handed on as the answer's argument.
  const Case cases[] = {
      {"HINT not empty -> eject", Event::Ask, Question::NotEmpty, ""},
      {"902 W1 medium is blank -> eject", Event::Ask, Question::Blank, ""},
      {"901 W0 DVD+RW", Event::None, Question::None, ""},
      {"901 W0 DVD+R expected, DVD+RW found -> eject", Event::Ask, Question::OtherType, ""},
      {"904 no user ID -> eject", Event::Ask, Question::NoUserID, ""},
      {"905 W3 invalid user ID \"alice\" -> eject", Event::Ask, Question::OtherKey, "alice"},
      {"INFO Please insert the master CD into the drive No. 3 (X)!", Event::Message, Question::None, ""},
      {"CDRECORD Track 01: 1 of 19 MB written", Event::Raw, Question::None, ""},
      {"HINT files 3", Event::None, Question::None, ""},
  };
  for (const Case& c : cases) {
    ProgressModel m;
    const Event e = m.feed(c.line, 0);
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.question, c.q) << c.line;
    EXPECT_EQ(e.answerArg, c.arg) << c.line;
  }
  ProgressModel m;
  m.feed("902 W1 medium is blank -> eject", 0);
  // The station's W mark counts from 0 and the writer number from 1, so W1 is writer 2.
  EXPECT_EQ(m.writerNo(), 2);
}

TEST(Progress, WritersReportedByNumber) {
  ProgressModel m;
  m.feed("199 1 CD-RW free", 0);
  m.feed("199 2 DVD+-RW writing 45%", 0);
  m.feed("199 2 DVD+-RW fixating 10%", 1);
  // Three lines but two entries: the second report on writer 2 replaces the first. These plain
  // numbers are used as sent, with no 1 added.
  ASSERT_EQ(m.others().size(), 2u);
  EXPECT_EQ(m.others().at(1).status, "free");
  EXPECT_EQ(m.others().at(2).status, "fixating 10%");
}

// The same stream gives the same state however the bytes arrive.
TEST(Progress, SplitAndJoinedLinesGiveTheSameState) {
  const std::string stream =
      "HINT rank 1\nINFO reserved for 2 minutes.\nHINT writer reserved\nHINT CD detected\n"
      "HINT cdrecord started\nHINT Track 01: 5 of 10\nHINT Track 01: 10 of 10\nHINT fixating\n"
      "HINT percentDone 55\n";
  // A cut inside a line leaves its beginning in the splitter, which must join it to the rest from
  // the second feed. The time stays 0, so only content and order of the lines can matter.
  auto run = [&](size_t cut) {
    LineSplitter s;
    ProgressModel m;
    std::string l;
    s.feed(stream.data(), cut);
    while (s.next(&l)) m.feed(l, 0);
    s.feed(stream.data() + cut, stream.size() - cut);
    while (s.next(&l)) m.feed(l, 0);
    return m.job();
  };
  // Both ends are included, so the stream also arrives whole, with an empty part before or after
  // it.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const WriterState w = run(cut);
    EXPECT_EQ(w.phase, Phase::Fixating) << cut;
    EXPECT_DOUBLE_EQ(w.percent, 55) << cut;
  }
}


// Two copies at once: the station marks the lines of the other share's
// writer with "W<i>"; each writer keeps its own phase and question.
TEST(Progress, EveryWriterOfAJobWithSeveralCopies) {
  ProgressModel m;
  m.setMedium("CD-R");
  struct Step {
    const char* line;
    Event::Kind kind;
    // The index from the W mark for another share's writer; -1 for the job's own writer, even
    // where its line is marked W1.
    int writer;
    const char* text;  // "" when not shown
  } steps[] = {
      {"INFO Please insert a CD-R into writer No. 2!", Event::Message, -1,
       "Please insert a CD-R into writer No. 2!"},
      {"HINT writer reserved", Event::Progress, -1, ""},
      {"199 W1 2 CD-RW reserved 00:01:59", Event::Progress, -1, ""},
      {"INFO W2 Please insert a CD-R into writer No. 3!", Event::Message, 2,
       "writer 3: Please insert a CD-R into writer No. 3!"},
      {"HINT W2 writer reserved", Event::Progress, 2, ""},
      {"902 W2 medium is blank -> eject", Event::Ask, 2, "writer 3: The medium is blank."},
      {"902 W1 medium is blank -> eject", Event::Ask, -1, "The medium is blank."},
      {"HINT W2 cdrecord started", Event::Progress, 2, ""},
      {"HINT W2 percentDone 40", Event::Progress, 2, ""},
  };
  for (const Step& s : steps) {
    const Event e = m.feed(s.line, 10);
    EXPECT_EQ(e.kind, s.kind) << s.line;
    EXPECT_EQ(e.writer, s.writer) << s.line;
    // An empty text in the table leaves the event's text unchecked.
    if (*s.text) {
      EXPECT_EQ(e.text, s.text) << s.line;
    }
  }
  EXPECT_EQ(m.writerNo(), 2);
  // The start of cdrecord came marked W2, so it must move only that share on and leave the job's
  // own writer waiting.
  EXPECT_EQ(m.job().phase, Phase::WaitMedium);
  ASSERT_EQ(m.shareWriters(), std::vector<int>{2});
  // Fatal on failure, because the next lines dereference the pointer.
  ASSERT_NE(m.share(2), nullptr);
  EXPECT_EQ(m.share(2)->job().phase, Phase::Writing);
  EXPECT_EQ(m.share(2)->job().percent, 40);
  EXPECT_EQ(m.line(10), "writer 2: waiting for the medium (CD-R) | writer 3: writing  40.0%");
  // A marked numbered line of a writer that no share announced stays the
  // job's own; an unmarked line never belongs to a share.
  m.feed("903 W4 alice", 11);
  // W4 becomes writer number 5 for the job itself, and the list of shares stays as it was.
  EXPECT_EQ(m.writerNo(), 5);
  EXPECT_EQ(m.shareWriters(), std::vector<int>{2});
}

}  // namespace
}  // namespace vdc

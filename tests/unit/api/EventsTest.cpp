/*
 * Checks how job output becomes numbered events that a browser can read in pieces. Burn lines and
 * byte counts go into a Job, which appends to its EventLog, and the tests read back through
 * since() with the last sequence number seen as the cursor, 0 meaning from the start. The log is
 * read without the job's lock, but state, result and questions are read under job.mutex.
 */
#include <gtest/gtest.h>

#include "api/BrowserSession.h"
#include "api/Events.h"

namespace vd::api {
namespace {

// Percent 2 replaces percent 1 because no other event lies between them. Percent 3 follows a
// question, so it becomes a new entry and the order around the question survives: three entries
// from four appends.
TEST(EventLog, ProgressIsCoalescedOthersAreKept) {
  EventLog log;
  log.append("progress", Json::Object{{"percent", Json(1)}});
  log.append("progress", Json::Object{{"percent", Json(2)}});
  log.append("question", Json::Object{{"id", Json(1)}});
  log.append("progress", Json::Object{{"percent", Json(3)}});
  // Starts as true so that the check below proves since() clears it while the log is still open.
  bool finished = true;
  std::vector<EventEntry> all = log.since(0, 0, &finished);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].data, "{\"percent\":2}");
  EXPECT_EQ(all[1].name, "question");
  EXPECT_EQ(all[2].data, "{\"percent\":3}");
  EXPECT_LT(all[0].seq, all[1].seq);
  EXPECT_LT(all[1].seq, all[2].seq);
  EXPECT_FALSE(finished);
  // A reader that saw the question gets only what came after it.
  std::vector<EventEntry> rest = log.since(all[1].seq, 0, nullptr);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].seq, all[2].seq);
}

// A "done" event closes the log, so the late message is dropped and "done" stays the last entry.
TEST(EventLog, NothingIsTakenAfterDone) {
  EventLog log;
  log.append("message", Json::Object{{"text", Json("hi")}});
  log.append("done", Json::Object{{"ok", Json(true)}});
  log.append("message", Json::Object{{"text", Json("late")}});
  bool finished = false;
  std::vector<EventEntry> all = log.since(0, 0, &finished);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back().name, "done");
  EXPECT_TRUE(finished);
  // Reset so that the second call must report the end itself, even though it has no entries left
  // to return.
  finished = false;
  EXPECT_TRUE(log.since(all.back().seq, 0, &finished).empty());
  EXPECT_TRUE(finished);
}

// With five events too many, n = 0 to 4 are discarded and the front entry is n = 5.
TEST(EventLog, OldestAreDroppedBeyondTheLimit) {
  EventLog log;
  for (size_t i = 0; i < EventLog::kMaxEvents + 5; ++i)
    log.append("message", Json::Object{{"n", Json(static_cast<long long>(i))}});
  std::vector<EventEntry> all = log.since(0, 0, nullptr);
  ASSERT_EQ(all.size(), EventLog::kMaxEvents);
  EXPECT_EQ(all.front().data, "{\"n\":5}");
}

// The \\n in the data is a backslash and a letter, not a line break. A real line break would split
// the record, since an empty line ends an SSE event.
TEST(EventLog, SseRecordHasIdNameAndOneDataLine) {
  EventEntry e{7, "progress", "{\"a\":\"x\\ny\"}"};
  EXPECT_EQ(sseText(e), "id: 7\nevent: progress\ndata: {\"a\":\"x\\ny\"}\n\n");
}

// The burn's lines as the station sends them turn into events through the
// command-line client's progress model.
TEST(JobEvents, StationLinesBecomeQuestionsProgressAndDone) {
  Job job("j1", "data", "alice", -1);
  job.burnLine("HINT writer reserved", false);
  job.burnLine("904 no user ID -> eject", false);
  job.burnLine("904 no user ID -> eject", false);  // asked again: one question
  std::vector<EventEntry> events = job.events.since(0, 0, nullptr);
  int questions = 0;
  for (const EventEntry& e : events)
    if (e.name == "question") {
      ++questions;
      EXPECT_NE(e.data.find("\"kind\":\"noUserID\""), std::string::npos) << e.data;
      EXPECT_NE(e.data.find("\"answers\":[\"yes\",\"no\"]"), std::string::npos) << e.data;
    }
  EXPECT_EQ(questions, 1);
  {
    // The block releases the mutex before burnLine runs again on this thread, as a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(job.mutex);
    ASSERT_EQ(job.questions.size(), 1u);
    EXPECT_EQ(vdc::answerLine(job.questions[0].kind, job.questions[0].arg, job.questions[0].writer),
              "setAcceptWithoutUserID\n");
  }
  job.burnLine("ERR reservation cancelled", false);
  events = job.events.since(0, 0, nullptr);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  EXPECT_EQ(events.back().data, "{\"code\":1,\"ok\":false,\"text\":\"reservation cancelled\"}");
  std::lock_guard<std::mutex> lock(job.mutex);
  EXPECT_EQ(job.state, "failed");
  EXPECT_TRUE(job.questions.empty());
}

TEST(JobEvents, AFinalAfterCancelIsCodeOneHundredThirtyAndALostConnectionLeaves) {
  struct Case {
    bool cancelSent;
    const char* line;
    bool lost;
    const char* state;
    int code;
  };
  // A sent cancel changes just the code of a failure, to 130 instead of 1. A burn that succeeds
  // anyway still reports 0.
  const Case cases[] = {
      {true, "ERR reservation cancelled", false, "failed", 130},
      {false, "OK cdrecord success", false, "done", 0},
      {true, "OK cdrecord success", false, "done", 0},
      {false, "", true, "left", 7},
  };
  for (const Case& c : cases) {
    Job job("j", "data", "u", -1);
    job.cancelSent = c.cancelSent;
    job.burnLine(c.line, c.lost);
    std::lock_guard<std::mutex> lock(job.mutex);
    EXPECT_EQ(job.state, c.state) << c.line;
    EXPECT_EQ(job.result["code"].number(), c.code) << c.line;
  }
}

// Two uploads of 1 MiB out of 4 MiB add up to 50 percent, in one entry.
TEST(JobEvents, UploadProgressCountsTheJobsBytes) {
  Job job("j", "data", "u", 4 * 1048576);
  job.uploaded(1048576);
  job.uploaded(1048576);
  std::vector<EventEntry> events = job.events.since(0, 0, nullptr);
  ASSERT_EQ(events.size(), 1u);  // coalesced
  EXPECT_NE(events[0].data.find("\"percent\":50"), std::string::npos) << events[0].data;
  EXPECT_NE(events[0].data.find("\"phaseId\":\"uploading\""), std::string::npos) << events[0].data;
  EXPECT_NE(events[0].data.find("\"totalMb\":4"), std::string::npos) << events[0].data;
}

// The argument counts bytes, each written as two hex digits, so 16 gives 32 characters.
TEST(Random, HexOfTheAskedLengthAndNeverTwiceTheSame) {
  const std::string a = randomHex(16), b = randomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vd::api

/*
 * Hand-built StatusInput snapshots go into describeJob(), jobsViewHtml() and metricsText(), and
 * the results are compared with figures worked out by hand; jsonEscape() is checked on plain
 * strings. No test touches a real drive or clock, because the time is the plain field now in the
 * snapshot. drive() and running() supply ordinary records, and a test then overwrites just the
 * fields its case depends on. A job is tied to its writers by the drive indexes in held and used,
 * and to the queues by the numbers in queueIds.
 */
#include <gtest/gtest.h>

#include "status/WriterStatus.h"
#include "web/JobsView.h"

namespace {

using vd::DriveView;
using vd::JobPhase;
using vd::JobRecord;
using vd::StatusInput;

// The index counts from 0 and the visible name from 1, so drive(0, ...) is "Drive 1". With writes
// set to false the record is a reader and its writer type becomes "-".
DriveView drive(int index, int activity, bool writes = true) {
  DriveView d;
  d.index = index;
  d.description = "Drive " + std::to_string(index + 1);
  d.writerType = writes ? "CD-R, CD-RW" : "-";
  d.writes = writes;
  d.activity = activity;
  return d;
}

// held and used start out equal, as for a job still at its writers. A finished job is made from
// this by passing no held writers and filling used afterwards.
JobRecord running(int id, std::vector<int> held, std::vector<int> queueIds = {}) {
  JobRecord j;
  j.id = id;
  j.user = "ann";
  j.host = "127.0.0.1";
  j.medium = "DVD+R";
  j.held = held;
  j.used = held;
  j.queueIds = std::move(queueIds);
  // 41943040 bytes, which is 40960 KB or 40.0 MB, the total the finished jobs below have to show.
  j.uploadedBytes = 40LL << 20;
  j.start = 1000;
  return j;
}

// A held writer decides the phase by its activity. A job without a writer is queued if one of its
// queueIds stands in a queue, and preparing otherwise.
TEST(JobsViewTest, PhaseOfAJobFollowsItsWritersAndTheQueues) {
  struct Case {
    const char* what;
    int activity;       // of writer 0, held by the job unless -1
    std::vector<int> queueIds;
    JobPhase phase;
    int rank;
    long secondsLeft;
  } cases[] = {
      {"waiting for a medium", vd::kReserved, {}, JobPhase::kWaitingForMedium, -1, 90},
      {"writing", vd::kWriting, {}, JobPhase::kWriting, -1, -1},
      {"fixating is its own phase", vd::kFixating, {}, JobPhase::kFixating, -1, -1},
      {"verifying", vd::kVerifying, {}, JobPhase::kVerifying, -1, -1},
      {"creating the image", vd::kCreatingImage, {}, JobPhase::kCreatingImage, -1, -1},
      {"second in a queue", -1, {501}, JobPhase::kQueued, 1, -1},
      {"not queued, holds nothing", -1, {}, JobPhase::kPreparing, -1, -1},
  };
  for (const Case& c : cases) {
    StatusInput in;
    in.now = 2000;
    // For the cases with activity -1 drive 0 is writing for somebody else, so a phase taken from a
    // drive the job does not hold would show up as a wrong kWriting.
    in.drives = {drive(0, c.activity < 0 ? vd::kWriting : c.activity), drive(1, vd::kWriting)};
    // Set for every case, but only the reserved writer may report it: 2090 - 2000 = 90 seconds
    // left. The other phases must give -1.
    in.drives[0].reservedUntil = 2090;
    // 501 stands behind 400, and ranks count from 0, hence rank 1.
    in.queues = {{400, 501}, {}};
    // The job's own id 7 is in no queue; the match has to come from queueIds.
    JobRecord j = running(7, c.activity < 0 ? std::vector<int>{} : std::vector<int>{0}, c.queueIds);
    vd::JobLine l = vd::describeJob(j, in);
    EXPECT_EQ(l.phase, c.phase) << c.what;
    EXPECT_EQ(l.rank, c.rank) << c.what;
    EXPECT_EQ(l.secondsLeft, c.secondsLeft) << c.what;
  }
}

TEST(JobsViewTest, ProgressRateAndTimeLeftOfAWrite) {
  StatusInput in;
  in.now = 1100;
  DriveView d = drive(0, vd::kWriting);
  d.percent = 25;
  d.kilobytesWritten = 10240;  // 10 MB in 10 s
  // The image size counts units of 2 KB: 20480 of them are the 40960 KB expected as total.
  d.imageSize = 20480;         // 40 MB
  // Ten seconds before now. 10240 KB in 10 s is 1024 KB/s, and the 30720 KB still to write take 30
  // s at that rate.
  d.writingStart = 1090;
  in.drives = {d};
  vd::JobLine l = vd::describeJob(running(1, {0}), in);
  EXPECT_EQ(l.percent, 25);
  EXPECT_EQ(l.doneKB, 10240);
  EXPECT_EQ(l.totalKB, 40960);
  EXPECT_DOUBLE_EQ(l.rateKBs, 1024.0);
  EXPECT_EQ(l.etaSeconds, 30);

  // a tool that reports only percent (cdrecord): the amount follows from it
  in.drives[0].kilobytesWritten = 0;
  l = vd::describeJob(running(1, {0}), in);
  // 25 % of 40960 KB is again 10240 KB, so the rate stays the same as with a counted amount.
  EXPECT_EQ(l.doneKB, 10240);
  EXPECT_DOUBLE_EQ(l.rateKBs, 1024.0);
  in.drives[0].activity = vd::kFixating;  // fixating starts its own 0-100 %
  l = vd::describeJob(running(1, {0}), in);
  EXPECT_EQ(l.phase, JobPhase::kFixating);
  // -1 means no estimate: the 25 % now belongs to the fixating and says nothing about the data
  // written.
  EXPECT_EQ(l.etaSeconds, -1);
}

TEST(JobsViewTest, FinishedJobsShowTheUploadedSizeAndTheirReason) {
  StatusInput in;
  in.now = 5000;
  DriveView d = drive(0, vd::kFree);
  d.kilobytesWritten = 4482 * 1024;  // what the next job left on the record
  in.drives = {d};
  struct Case {
    JobPhase result;
    const char* reason;
    const char* word;
  } cases[] = {
      {JobPhase::kFailed, "growisofs failed", "failed"},
      {JobPhase::kCancelled, "reservation cancelled", "cancelled"},
  };
  for (const Case& c : cases) {
    JobRecord j = running(3, {});
    // The job holds nothing any more but still names writer 0 as used, so figures wrongly read
    // from that drive would be the 4482 MB left there.
    j.used = {0};
    j.phase = c.result;
    j.reason = c.reason;
    j.end = 4000;
    vd::JobLine l = vd::describeJob(j, in);
    EXPECT_EQ(l.phase, c.result);
    EXPECT_EQ(l.totalKB, 40 * 1024);
    EXPECT_EQ(l.doneKB, 0);
    in.jobs = {j};
    std::string html = vd::jobsViewHtml(in);
    EXPECT_NE(html.find(std::string("<i18n>") + c.word + "</i18n>"), std::string::npos) << html;
    EXPECT_NE(html.find(c.reason), std::string::npos);
    // The view prints megabytes with one decimal: 0 KB done and 40960 KB in total.
    EXPECT_NE(html.find("0.0 <i18n>of</i18n> 40.0"), std::string::npos) << html;
  }
}

TEST(JobsViewTest, ViewListsQueuesPerWriterAndReadersApart) {
  StatusInput in;
  in.now = 10;
  in.drives = {drive(0, vd::kFree, false), drive(1, vd::kWriting), drive(2, vd::kReserved)};
  in.drives[0].description = "DVD-ROM reader";
  JobRecord a = running(1, {1});
  a.tool = "growisofs";
  JobRecord b = running(2, {}, {300});
  b.user = "<bob>";
  in.jobs = {a, b};
  // Job 2 waits at both writers under the same number 300. It is first in each queue, so its rank
  // is 0.
  in.queues = {{}, {300}, {300}};
  std::string html = vd::jobsViewHtml(in);
  EXPECT_NE(html.find("<i18n>writing</i18n> (growisofs)"), std::string::npos) << html;
  EXPECT_NE(html.find("<i18n>queued</i18n>, <i18n>rank</i18n> 0"), std::string::npos) << html;
  EXPECT_NE(html.find("0: &lt;bob&gt; (<i18n>job</i18n> 2)"), std::string::npos) << html;
  EXPECT_EQ(html.find("<bob>"), std::string::npos);
  // find() gives the first occurrence, so a reader name found behind this position cannot also
  // stand in an earlier table.
  size_t readers = html.find("id=\"readers\"");
  ASSERT_NE(readers, std::string::npos);
  // the reader is only in its own table, not among the writers' queues
  EXPECT_GT(html.find("DVD-ROM reader"), readers);
  in.showUsers = false;
  // Searching for the bare name also catches the escaped form, where the angle brackets are
  // entities.
  EXPECT_EQ(vd::jobsViewHtml(in).find("bob"), std::string::npos);
}

TEST(JobsViewTest, JsonEscapesEveryControlCharacter) {
  struct Case {
    // These are std::string and not const char* because one input contains a zero byte, which
    // would end a C string early.
    std::string in, out;
  } cases[] = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"back\\slash", "back\\\\slash"},
      {"line\nend", "line\\nend"}, {std::string("nul\0x", 5), "nul\\u0000x"}, {"\x1f", "\\u001f"},
      {"tab\t", "tab\\t"}, {"\xc3\xa4", "\xc3\xa4"},
  };
  for (const Case& c : cases) EXPECT_EQ(vd::jsonEscape(c.in), c.out);
}

TEST(JobsViewTest, MetricsCarryTheCountersAndOneQueueLengthPerWriter) {
  StatusInput in;
  in.jobsDone = 3;
  in.jobsFailed = 2;
  in.jobsCancelled = 1;
  in.bytesWritten = 123456789;
  in.reloadErrors = 4;
  in.connections = 5;
  in.queues = {{1, 2}, {}};
  in.store = vd::StoreFigures{1, 2, 1000, 4000};
  std::string m = vd::metricsText(in);
  // Each expected line includes its newline, so a longer number cannot match by its first digits.
  // Writers are labelled from 1, an empty queue still gets a line with 0, and the 1000 KB used in
  // the store come out as 1024000 bytes.
  for (const char* line : {"vidivovad_jobs_total{result=\"done\"} 3\n",
                           "vidivovad_jobs_total{result=\"failed\"} 2\n",
                           "vidivovad_jobs_total{result=\"cancelled\"} 1\n",
                           "vidivovad_written_bytes_total 123456789\n",
                           "vidivovad_queue_length{writer=\"1\"} 2\n",
                           "vidivovad_queue_length{writer=\"2\"} 0\n",
                           "vidivovad_spool_used_bytes 1024000\n",
                           "vidivovad_connections 5\n", "vidivovad_reload_errors_total 4\n"})
    EXPECT_NE(m.find(line), std::string::npos) << line << m;
}

}  // namespace

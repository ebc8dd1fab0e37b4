// With showUsers off, every view of the jobs (the jobs view of
// /status.html and /jobs.html, /status.json, /metrics) keeps the user, the
// client's address and the volume name to itself; with it on, all three
// are shown.
#include <gtest/gtest.h>

#include "status/WriterStatus.h"
#include "web/JobsView.h"

namespace {

using vd::JobRecord;
using vd::StatusInput;

StatusInput twoJobs(bool showUsers) {
  StatusInput in;
  in.now = 2000;
  in.showUsers = showUsers;
  vd::DriveView d;
  d.index = 0;
  d.description = "Writer";
  d.writerType = "CD-R";
  d.writes = true;
  d.activity = vd::kWriting;
  in.drives = {d};
  JobRecord writing;
  writing.id = 1;
  writing.user = "carol";
  writing.host = "192.0.2.77";
  writing.volume = "TAXES_2027";
  writing.held = writing.used = {0};
  writing.start = 1000;
  JobRecord queued = writing;
  queued.id = 2;
  queued.user = "dave";
  queued.host = "198.51.100.9";
  queued.volume = "MEDICAL_RECORDS";
  queued.held = queued.used = {};
  queued.queueIds = {400};
  in.jobs = {writing, queued};
  in.queues = {{400}};
  return in;
}

TEST(ShowUsersTest, UserAddressAndVolumeAreShownOnlyWithShowUsers) {
  const char* const kSecrets[] = {"carol", "192.0.2.77", "TAXES_2027", "dave", "198.51.100.9", "MEDICAL_RECORDS"};
  struct View {
    const char* name;
    std::string (*render)(const StatusInput&);
  } views[] = {
      {"jobs view", vd::jobsViewHtml},
      {"/status.json", vd::statusJson},
      {"/metrics", vd::metricsText},
  };
  for (const View& v : views) {
    const std::string hidden = v.render(twoJobs(false));
    for (const char* secret : kSecrets)
      EXPECT_EQ(hidden.find(secret), std::string::npos) << v.name << " shows " << secret << ":\n" << hidden;
  }
  // The same input with showUsers on shows them (so the check above can see
  // them where they are).
  for (const View& v : {views[0], views[1]}) {
    const std::string shown = v.render(twoJobs(true));
    for (const char* secret : kSecrets)
      EXPECT_NE(shown.find(secret), std::string::npos) << v.name << " lacks " << secret << ":\n" << shown;
  }
}

TEST(ShowUsersTest, StatusJsonKeepsItsFieldsWithTheirValuesHidden) {
  const std::string json = vd::statusJson(twoJobs(false));
  for (const char* field : {"\"user\":\"anonymous\",\"host\":\"\",\"volume\":\"\",\"medium\":\"CD-R\""})
    EXPECT_NE(json.find(field), std::string::npos) << json;
  const std::string html = vd::jobsViewHtml(twoJobs(false));
  EXPECT_NE(html.find("<i18n>anonymous</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">&nbsp;</td>"
                      "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">&nbsp;</td>"),
            std::string::npos)
      << html;
}

}  // namespace

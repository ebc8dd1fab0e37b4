// The SHA-256 of a disc's manifest in the jobs views: shown beside the
// volume name, and like it only with showUsers on.
#include <gtest/gtest.h>

#include "web/JobsView.h"

namespace {

vd::StatusInput oneJob(bool showUsers, const std::string& manifest) {
  vd::StatusInput in;
  in.now = 2000;
  in.showUsers = showUsers;
  vd::JobRecord j;
  j.id = 1;
  j.user = "carol";
  j.volume = "ARCHIVE";
  j.manifest = manifest;
  j.start = 1000;
  j.end = 1500;
  j.phase = vd::JobPhase::kDone;
  in.jobs = {j};
  return in;
}

TEST(JobsManifest, ShownWithTheVolumeOnly) {
  const std::string digest(64, 'c');
  EXPECT_NE(vd::statusJson(oneJob(true, digest)).find("\"manifest\":\"" + digest + "\""), std::string::npos);
  EXPECT_NE(vd::jobsViewHtml(oneJob(true, digest)).find("SHA256SUMS " + digest), std::string::npos);
  for (const std::string& text : {vd::statusJson(oneJob(false, digest)), vd::jobsViewHtml(oneJob(false, digest))})
    EXPECT_EQ(text.find(digest), std::string::npos) << text;
  // a job without a manifest has no such field
  EXPECT_EQ(vd::statusJson(oneJob(true, "")).find("manifest"), std::string::npos);
}

}  // namespace

/*
 * Checks baseName on plain paths and on dot paths, whose names depend on the working directory, so
 * the test moves into a folder it has made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Job.h"

namespace vdc {
namespace {

TEST(BaseName, TheFolderADotNames) {
  // Stand in a folder of known names: /tmp/vd-names-XXXXXX/inner.
  char outer[] = "/tmp/vd-names-XXXXXX";
  ASSERT_NE(::mkdtemp(outer), nullptr);
  const std::string inner = std::string(outer) + "/inner";
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  char before[PATH_MAX];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(inner.c_str()), 0);
  const std::string own = "inner";
  // Dropping the 5 characters of "/tmp/" leaves the name mkdtemp made up.
  const std::string parentName = std::string(outer).substr(5);
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/home/ann/photos", "photos"},
      {"/home/ann/photos///", "photos"},
      {"notes.txt", "notes.txt"},
      {".", own},
      {"./", own},
      {"..", parentName},
      {"/", ""},  // no name: the station picks its own volume name
  };
  for (const Case& c : cases) EXPECT_EQ(baseName(c.path), c.name) << c.path;
  // The working directory belongs to the whole process, so it goes back before the folders are
  // removed and other tests run.
  ASSERT_EQ(::chdir(before), 0);
  ::rmdir(inner.c_str());
  ::rmdir(outer);
}

}  // namespace
}  // namespace vdc

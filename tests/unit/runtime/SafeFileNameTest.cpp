// The one rule that turns client text into a single path component.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Text.h"

namespace vd {
namespace {

TEST(SafeFileName, NamesThatCouldLeaveTheirDirectoryAreMended) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"/", "_"},
      {"a/b", "a_b"},
      {"../etc", ".._etc"},
      {"a\nb", "a_b"},
      {"a\rb\tc", "a_b_c"},
      {"a\0b"s, "a_b"},
      {"\x1f\x7f", "__"},
      {"\n", "_"},
      // Safe text comes back unchanged.
      {"alice", "alice"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"M\xC3\xBCller 2", "M\xC3\xBCller 2"},
      {"a b~c", "a b~c"},
  };
  for (const Case& c : cases) {
    const std::string got = safeFileName(c.in);
    EXPECT_EQ(got, c.out) << "input of " << c.in.size() << " bytes: " << c.in;
    EXPECT_TRUE(isSafeFileName(got)) << got;
    EXPECT_EQ(isSafeFileName(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace vd

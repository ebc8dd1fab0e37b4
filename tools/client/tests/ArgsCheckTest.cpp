/*
 * Runs parseArgs on short argument lists to check the manifest choice, the check command with its
 * one path, and the message of each rejected list.
 */
#include <gtest/gtest.h>

#include "Args.h"

namespace vdc {
namespace {

TEST(ArgsManifest, OptionAndCheckCommand) {
  // An empty optional is a third state: neither flag was given, which must stay distinct from an
  // explicit false.
  EXPECT_FALSE(parseArgs({"burn", "d"}).manifest.has_value());
  EXPECT_EQ(std::optional<bool>(true), parseArgs({"burn", "d", "--manifest"}).manifest);
  EXPECT_EQ(std::optional<bool>(false), parseArgs({"burn", "d", "--no-manifest"}).manifest);
  const Options o = parseArgs({"check", "/media/cdrom", "--json"});
  EXPECT_EQ("check", o.command);
  EXPECT_EQ(std::vector<std::string>{"/media/cdrom"}, o.operands);
  EXPECT_TRUE(o.json);
  struct Case { std::vector<std::string> args; const char* inMessage; };
  const Case bad[] = {
      {{"check"}, "usage: vidivovad-burn check PATH"},
      {{"check", "a", "b"}, "usage: vidivovad-burn check PATH"},
      {{"burn", "d", "--manifest=yes"}, "takes no value"},
  };
  for (const Case& c : bad) {
    try {
      parseArgs(c.args);
      // The count identifies the row, as the bad lists hold 1, 2 and 3 arguments.
      ADD_FAILURE() << "accepted: " << c.args.size();
    } catch (const UsageError& e) {
      EXPECT_NE(e.message.find(c.inMessage), std::string::npos) << e.message;
    }
  }
}

}  // namespace
}  // namespace vdc

/*
 * Checks parseArgs() from the outside, through the Options it returns or the UsageError it throws.
 * Two tables hold accepted and refused command lines, and a last test covers defaults from the
 * environment. The table tests pass no environment, so their results depend on the arguments
 * alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Args.h"

namespace vdc {
namespace {

// Each case carries its own check, which looks just at the fields its options should change;
// "what" names the case when it fails. Options may stand before or after the command, and values
// may follow as "--title=Blue" or as a separate argument.
TEST(Args, GoodCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Options&)> check;
    const char* what;
  };
  const Case cases[] = {
      {{"burn", "dir"}, [](const Options& o) { return o.command == "burn" && o.operands == std::vector<std::string>{"dir"} && o.joliet && o.rockRidge && o.copies == 1; }, "defaults"},
      {{"--medium", "dvd+r", "burn", "d", "-c", "2"}, [](const Options& o) { return o.medium == "DVD+R" && o.copies == 2; }, "options before the command"},
      {{"burn", "a.wav", "b.mp3", "--title=Blue", "--track-title", "One", "--track-title", "Two"},
       [](const Options& o) { return o.title == "Blue" && o.trackTitles == std::vector<std::string>{"One", "Two"} && o.operands.size() == 2; }, "CD-TEXT"},
      {{"burn", "d", "--no-joliet", "--no-rock-ridge", "--hfs", "--multi"}, [](const Options& o) { return !o.joliet && !o.rockRidge && o.hfs && o.close == false; }, "file systems"},
      {{"burn", "--", "--odd-name"}, [](const Options& o) { return o.operands == std::vector<std::string>{"--odd-name"}; }, "-- ends options"},
      {{"image", "d", "-o", "x.iso"}, [](const Options& o) { return o.output == "x.iso"; }, "image"},
      {{"blank", "all", "--yes"}, [](const Options& o) { return o.operands[0] == "all" && o.answer == Answer::Yes; }, "blank"},
      {{"status", "--port", "1234", "-H", "station"}, [](const Options& o) { return o.port == 1234 && o.host == "station"; }, "connection"},
      {{"sessions", "-u", "alice"}, [](const Options& o) { return o.user == "alice"; }, "login"},
      {{"projects", "save", "p", "a", "b", "-u", "alice"}, [](const Options& o) { return o.operands.size() == 4; }, "projects"},
      {{"--help"}, [](const Options& o) { return o.help; }, "help without a command"},
  };
  for (const Case& c : cases) {
    Options o;
    // A refused command line ends the test here, since o would hold nothing worth checking; a
    // failed check below lets the other cases go on.
    ASSERT_NO_THROW(o = parseArgs(c.args)) << c.what;
    EXPECT_TRUE(c.check(o)) << c.what;
  }
}

// Every case must throw, and the message must contain the given fragment. Fragments are short, so
// the wording around them can change without breaking the test. The values sit just outside a
// limit where there is one: 0 copies, or a volume ID of 33 characters where 32 are allowed.
TEST(Args, BadCommandLines) {
  struct Case { std::vector<std::string> args; const char* inMessage; };
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"burn"}, "usage"},
      {{"burn", "d", "--password", "secret"}, "never taken from the command line"},
      {{"burn", "d", "-p", "secret"}, "never taken from the command line"},
      {{"burn", "d", "--copies", "0"}, "between 1"},
      {{"burn", "d", "--copies", "two"}, "needs a number"},
      {{"burn", "d", "--medium", "floppy"}, "unknown medium"},
      {{"burn", "d", "--speed"}, "needs a value"},
      {{"burn", "d", "--verify=yes"}, "takes no value"},
      {{"burn", "d", "--volume-id", std::string(33, 'v')}, "32 characters"},
      {{"image", "d"}, "-o FILE"},
      {{"blank", "everything"}, "fast, all or session"},
      {{"sessions"}, "needs a login"},
      {{"burn", "d", "-o", "x"}, "image command only"},
      {{"status", "--port", "70000"}, "between 1"},
  };
  for (const Case& c : cases) {
    try {
      parseArgs(c.args);
      // Reached only when nothing was thrown. The first case has no arguments, so args[0] must not
      // be touched for it.
      ADD_FAILURE() << "accepted: " << (c.args.empty() ? "" : c.args[0]);
    } catch (const UsageError& e) {
      EXPECT_NE(e.message.find(c.inMessage), std::string::npos) << e.message;
    }
  }
}

// The same environment is used twice: first its values fill host, port and user, then -P and -u
// replace port 99 by 7 and "bob" by "eve".
TEST(Args, EnvironmentGivesDefaultsThatOptionsOverride) {
  const std::map<std::string, std::string> env = {{"VIDIVOVAD_HOST", "h"}, {"VIDIVOVAD_PORT", "99"}, {"VIDIVOVAD_USER", "bob"}};
  Options o = parseArgs({"status"}, env);
  EXPECT_EQ(o.host, "h");
  EXPECT_EQ(o.port, 99);
  EXPECT_EQ(o.user, "bob");
  o = parseArgs({"status", "-P", "7", "-u", "eve"}, env);
  EXPECT_EQ(o.port, 7);
  EXPECT_EQ(o.user, "eve");
}

}  // namespace
}  // namespace vdc

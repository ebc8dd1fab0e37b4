/*
 * Checks how parseArgs reads short, bundled, attached and long option forms, and how jsonString,
 * jsonArray and JsonObject render their output. The argument tests are tables: a good row carries
 * a predicate on the parsed Options, a bad row a piece of the expected UsageError message. The
 * JSON test compares whole strings, so member order and number format count too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Args.h"
#include "Json.h"

namespace vdc {
namespace {

TEST(ArgsForms, GnuAndPosixFormsMeanTheSame) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Options&)> check;
    const char* what;
  };
  // An option that takes a value takes the rest of its own word, or else the whole next word, even
  // one starting with a dash. So -yc2 means yes and 2 copies, while -V swallows -x- and --title
  // swallows -vq without turning on verbose.
  const Case cases[] = {
      {{"burn", "d", "-v"}, [](const Options& o) { return o.verbose; }, "-v"},
      {{"burn", "d", "-q"}, [](const Options& o) { return o.quiet; }, "-q"},
      {{"burn", "d", "--quiet", "--json"}, [](const Options& o) { return o.quiet && o.json; }, "--quiet --json"},
      {{"burn", "d", "-m", "CD-RW"}, [](const Options& o) { return o.medium == "CD-RW"; }, "-m VALUE"},
      {{"burn", "d", "-mCD-RW"}, [](const Options& o) { return o.medium == "CD-RW"; }, "-mVALUE"},
      {{"burn", "d", "--medium=dvd+rw"}, [](const Options& o) { return o.medium == "DVD+RW"; }, "--opt=val"},
      {{"burn", "d", "-vqy"}, [](const Options& o) { return o.verbose && o.quiet && o.answer == Answer::Yes; }, "bundled flags"},
      {{"burn", "d", "-ym", "CD-R"}, [](const Options& o) { return o.answer == Answer::Yes && o.medium == "CD-R"; }, "flag then value option, value next"},
      {{"burn", "d", "-yc2"}, [](const Options& o) { return o.answer == Answer::Yes && o.copies == 2; }, "flag then value option, value attached"},
      {{"status", "-P12412", "-Hstation"}, [](const Options& o) { return o.port == 12412 && o.host == "station"; }, "attached values"},
      {{"burn", "-V", "-x-", "d"}, [](const Options& o) { return o.volumeID == "-x-" && o.operands == std::vector<std::string>{"d"}; }, "a value that looks like an option"},
      {{"burn", "--title", "-vq", "a.wav"}, [](const Options& o) { return o.title == "-vq" && !o.verbose; }, "a long option's value is not expanded"},
      {{"burn", "--", "-vq"}, [](const Options& o) { return o.operands == std::vector<std::string>{"-vq"} && !o.verbose; }, "-- ends options"},
      {{"burn", "d", "--session", "backup", "-u", "alice"}, [](const Options& o) { return o.session == "backup"; }, "--session"},
      {{"status", "--timeout=5"}, [](const Options& o) { return o.timeout == 5; }, "--timeout"},
      {{"status"}, [](const Options& o) { return o.timeout == 120; }, "default time-out"},
  };
  for (const Case& c : cases) {
    // Declared outside the macro, whose block would otherwise end the variable's life before the
    // predicate runs.
    Options o;
    ASSERT_NO_THROW(o = parseArgs(c.args)) << c.what;
    EXPECT_TRUE(c.check(o)) << c.what;
  }
}

TEST(ArgsForms, BadShortFormsAndSessions) {
  struct Case { std::vector<std::string> args; const char* inMessage; };
  // The message must name the single letter at fault, -x for -vx. The password option is refused
  // both with its value attached and at the end of a bundle.
  const Case cases[] = {
      {{"burn", "d", "-vx"}, "unknown option -x"},
      {{"burn", "d", "-psecret"}, "never taken from the command line"},
      {{"burn", "d", "-vp", "secret"}, "never taken from the command line"},
      {{"burn", "d", "-m"}, "needs a value"},
      {{"burn", "d", "-mfloppy"}, "unknown medium"},
      {{"burn", "d", "--session", "s"}, "needs a login"},
      {{"status", "--session", "s", "-u", "a"}, "burn command only"},
      {{"burn", "d", "--session", "", "-u", "a"}, "1 to 64 characters"},
      {{"status", "--timeout", "0"}, "between 1"},
  };
  for (const Case& c : cases) {
    try {
      parseArgs(c.args);
      ADD_FAILURE() << "accepted: " << c.inMessage;
    } catch (const UsageError& e) {
      EXPECT_NE(e.message.find(c.inMessage), std::string::npos) << e.message;
    }
  }
}

TEST(Json, ObjectsAndEscapes) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n\x1b", "\"tab\\u0009nl\\u000a\\u001b\""},
      {"Gr\xC3\xBC\xC3\x9F" "e", "\"Gr\xC3\xBC\xC3\x9F" "e\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
  JsonObject j;
  j.add("command", "burn").add("exit", 0).add("megabytes", 12.34).add("verified", true)
      .raw("writers", jsonArray({"1", "2"}));
  // Doubles keep one decimal, so 12.34 gives 12.3; raw() inserts its text unquoted, which leaves
  // the array's elements as numbers.
  EXPECT_EQ(j.text(), "{\"command\":\"burn\",\"exit\":0,\"megabytes\":12.3,\"verified\":true,\"writers\":[1,2]}");
  EXPECT_EQ(JsonObject().text(), "{}");
}

}  // namespace
}  // namespace vdc

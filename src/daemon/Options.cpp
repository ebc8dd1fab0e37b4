/*
 * Turns the argument list into flags by plain comparison, a later option overriding an earlier
 * one, and builds the usage text from the program's constants.
 */
#include "daemon/Options.h"

#include "runtime/Version.h"

namespace vd {

DaemonOptions parseDaemonOptions(const std::vector<std::string>& args) {
  DaemonOptions o;
  for (const std::string& a : args) {
    if (a.compare(0, 9, "--config=") == 0) {
      // The prefix has 9 characters: "--config=/tmp/x" yields "/tmp/x", and a bare "--config="
      // leaves no override.
      o.configOverride = a.substr(9);
    } else if (a == "--fg") {
      o.foreground = true;
    } else if (a == "--stdout") {
      o.toStdout = true;
    } else {
      // Parsing stops here; options before the unknown one stay set.
      o.valid = false;
      break;
    }
  }
  return o;
}

std::string usageText(const std::string& program) {
  std::string t;
  t += std::string(kProgramName) + kProgramSuffix + " " + kVersion + "\n";
  t += std::string(kProgramName) + " " + "writes CDs and DVDs for the clients of a network.\n";
  t += "Usage: " + program + " [options]\n";
  t += "\t--config=FILE\tthe configuration file to use\n";
  t += "\t--fg\t\tdo not go to the background\n";
  t += "\t--stdout\twrite the log to stdout\n";
  t += "\n";
  return t;
}

}  // namespace vd

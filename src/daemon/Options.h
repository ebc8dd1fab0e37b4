// The daemon's command-line options and its usage text.
#pragma once

#include <string>
#include <vector>

namespace vd {

struct DaemonOptions {
  std::string configOverride;  // "" = no override
  bool foreground = false;     // --fg
  bool toStdout = false;       // --stdout
  bool valid = true;           // false: print the usage text and exit 0
};

// Parses the arguments after the program path (exact, case-sensitive).
DaemonOptions parseDaemonOptions(const std::vector<std::string>& args);

// The usage text for the program path, ending with an empty line.
std::string usageText(const std::string& program);

}  // namespace vd

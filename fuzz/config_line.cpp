// Configuration lines: the key/value split of every line of the input and
// the handling of the pair on a configuration with every key at its
// default, as the reader of the main file applies them (a bad line throws
// the system's Exception and is skipped).
#include <memory>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "config/ConfigFile.h"
#include "runtime/Exception.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = std::make_unique<Config>();
  c->configDir = "/nonexistent";
  c->addDefaultItems();
  // A new configuration reads as the main file: no account or group look-ups.
  int number = 0;
  for (const std::string& line : fuzz::lines(fuzz::text(data, size))) {
    ++number;
    std::string key, value;
    splitConfigLine(line, key, value);
    VD_FUZZ_CHECK(key.find_first_of(" \t=\n") == std::string::npos);
    VD_FUZZ_CHECK(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    VD_FUZZ_CHECK(value.find('\n') == std::string::npos);
    if (!line.empty() && line[0] == '#') VD_FUZZ_CHECK(key.empty() && value.empty());
    if (key.empty()) continue;
    try {
      c->handleConfigLine(key, value, number);
    } catch (const Exception&) {
    }
  }
  return 0;
}

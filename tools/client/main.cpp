// vidivovad-burn: the command-line client of a VIDivovad burning station.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Args.h"
#include "Client.h"
#include "Connection.h"
#include "runtime/Version.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only variables with the VIDIVOVAD_ prefix reach the parser. The split is at the first "=", so
  // a value may itself contain one: "VIDIVOVAD_HOST=a=b" gives "a=b".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos && kv.rfind("VIDIVOVAD_", 0) == 0) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vdc::Options o;
  try {
    o = vdc::parseArgs(args, env);
  } catch (const vdc::UsageError& e) {
    std::fprintf(stderr, "vidivovad-burn: %s\n", e.message.c_str());
    return vdc::kExitUsage;
  }
  // Help and version are answered before run(), so neither needs a station; if both are set, help
  // wins.
  if (o.help) {
    std::fputs(vdc::helpText(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("vidivovad-burn %s\n", vd::kVersion);
    return 0;
  }
  return vdc::run(o);
}

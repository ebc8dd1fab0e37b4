// Test support for device detection and reload: a temporary directory with
// stand-in tools. Every stand-in is one small /bin/sh script that prints
// prepared output for the exact arguments it was called with and records
// the call, so a test states "for these arguments the tool prints this".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace vd::test {

using vdtest::readFile;
using vdtest::TempDir;

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A captured output of a real tool (tests/unit/config/samples).
inline std::string sample(const std::string& name) {
  std::string path = std::string(VD_SOURCE_DIR) + "/tests/unit/config/samples/" + name;
  std::string text = readFile(path);
  EXPECT_FALSE(text.empty()) << "missing sample " << path;
  return text;
}

// The stand-in tools of one test.
class FakeTools {
 public:
  FakeTools() {
    dir_.mkdir("out");
    script_ =
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        "key=$(basename \"$0\")\n"
        "for a in \"$@\"; do key=\"${key}_$a\"; done\n"
        "key=$(printf '%s' \"$key\" | tr -c 'A-Za-z0-9.+-' '_')\n"
        "printf '%s\\n' \"$key\" >> \"$d/calls\"\n"
        "[ -f \"$d/out/$key\" ] && cat \"$d/out/$key\"\n"
        "[ -f \"$d/out/$key.err\" ] && cat \"$d/out/$key.err\" >&2\n"
        "rc=0\n"
        "[ -f \"$d/out/$key.rc\" ] && rc=$(cat \"$d/out/$key.rc\")\n"
        "exit $rc\n";
  }

  // Creates the stand-in `name` and returns its path.
  std::string tool(const std::string& name) {
    std::string path = dir_ / name;
    writeFile(path, script_, 0755);
    return path;
  }

  // What `name` prints (stdout, stderr) and returns for exactly `args`.
  void answer(const std::string& name, const std::vector<std::string>& args,
              const std::string& out, const std::string& err = "", int rc = 0) {
    std::string k = key(name, args);
    writeFile(dir_ / ("out/" + k), out);
    ::unlink((dir_ / ("out/" + k + ".err")).c_str());
    ::unlink((dir_ / ("out/" + k + ".rc")).c_str());
    if (!err.empty()) writeFile(dir_ / ("out/" + k + ".err"), err);
    if (rc != 0) writeFile(dir_ / ("out/" + k + ".rc"), std::to_string(rc));
  }

  // The calls made so far, one key per call.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string key(const std::string& name, const std::vector<std::string>& args) {
    std::string k = name;
    for (const std::string& a : args) k += "_" + a;
    for (char& c : k)
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-')) c = '_';
    return k;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string script_;
};

// Sets the configured and active value of a registry item from text.
inline void set(Config& cfg, const std::string& key, const std::string& text) {
  ConfigItem& it = cfg.item(cfg.getItemIndex(key));
  it.setConfiguredText(text);
  it.activate();
}

// Runs f and returns the Exception it throws (fails the test when none).
template <class F>
Exception thrown(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return Exception("<none>");
}

}  // namespace vd::test

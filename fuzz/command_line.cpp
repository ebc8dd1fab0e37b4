// The command line of the protocol: the cut at the line end, the split
// into at most six words and the argument decoding of both protocol
// versions (backslash escapes up to version 3, %-escapes from 4), with
// and without UTF-8.
#include "FuzzSupport.h"
#include "protocol/Server.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw = fuzz::text(data, size);
  const std::string line = wire::cutLine(raw);
  VD_FUZZ_CHECK(line.size() <= raw.size());
  VD_FUZZ_CHECK(line.find_first_of(std::string("\0\n\r", 3)) == std::string::npos);
  VD_FUZZ_CHECK(raw.compare(0, line.size(), line) == 0);

  const std::vector<std::string> words = wire::splitCommand(line);
  VD_FUZZ_CHECK(words.size() <= 6);
  for (const std::string& w : words) VD_FUZZ_CHECK(!w.empty() && w.find(' ') == std::string::npos);

  const bool clean = !wire::hasControlCharacters(line);
  for (const std::string& w : words) {
    for (int version : {3, 5}) {
      for (bool utf8 : {false, true}) {
        const std::string arg = wire::decodeArgument(w, version, utf8);
        VD_FUZZ_CHECK(arg.size() <= w.size());
        // Decoding never makes a control character of escaped text.
        if (clean) VD_FUZZ_CHECK(!wire::hasControlCharacters(arg));
      }
    }
  }
  const std::string out = wire::lineText(raw);
  VD_FUZZ_CHECK(out.size() <= 8191 && out.find('\n') == std::string::npos);
  return 0;
}

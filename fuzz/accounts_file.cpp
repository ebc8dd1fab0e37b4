// The accounts file reader: the line parser on every line of the input,
// and the file look-up of the IDs the input holds (plus one it cannot
// hold). Whatever the parser accepts has a non-empty ID and hash without
// the separator, and the look-up finds an ID the parser accepted in a line
// the reader takes whole, unless the ID is one that add would have mended.
#include <memory>
#include <set>

#include "FuzzSupport.h"
#include "protocol/Accounts.h"
#include "runtime/Exception.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file;
  const std::string in = fuzz::text(data, size);
  std::set<std::string> ids;
  for (const std::string& line : fuzz::lines(in)) {
    std::string id, hash, email;
    if (!Accounts::parseLine(line, &id, &hash, &email)) continue;
    VD_FUZZ_CHECK(!id.empty() && !hash.empty());
    VD_FUZZ_CHECK(id.find(':') == std::string::npos && hash.find(':') == std::string::npos);
    VD_FUZZ_CHECK(email.find(':') == std::string::npos);
    // The reader takes lines of up to 1023 bytes whole; a NUL ends its view.
    if (line.size() < 1023 && line.find('\0') == std::string::npos && ids.size() < 16)
      ids.insert(id);
  }
  file.write(data, size);
  Accounts accounts(file.path());
  for (const std::string& id : ids) {
    std::string hash, email;
    bool found = false;
    try {
      found = accounts.lookup(id, &hash, &email);
    } catch (const Exception&) {
    }
    // The look-up mends an ID as add does (":" and line ends become "_"),
    // so only IDs already in that form can be found.
    if (Accounts::replaceColons(id) == id) VD_FUZZ_CHECK(found);
  }
  std::string hash, email;
  try {
    accounts.lookup("no:such", &hash, &email);
  } catch (const Exception&) {
  }
  return 0;
}

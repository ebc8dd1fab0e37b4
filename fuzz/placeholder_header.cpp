// The test for a placeholder's header in a sector, on arbitrary bytes; a
// header it accepts reads back the same from the marker the placeholder
// writer makes of its size and name (the name escaped once more, which
// changes only its '%').
#include <string>

#include "FuzzSupport.h"
#include "burn/Mkisofs.h"
#include "protocol/CommandSet.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  long long fileSize = -1;
  const std::optional<std::string> header = placeholderHeader(data, size, &fileSize);
  if (!header) return 0;
  VD_FUZZ_CHECK(fileSize > 0);
  // The size as written (leading zeros and all), a blank, the name.
  const size_t blank = header->find(' ');
  VD_FUZZ_CHECK(blank != std::string::npos && blank > 0);
  const std::string digits = header->substr(0, blank);
  VD_FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
  VD_FUZZ_CHECK(std::stoll(digits) == fileSize);
  const std::string name = header->substr(blank + 1);
  VD_FUZZ_CHECK(!name.empty());
  const std::string prefix = std::to_string(fileSize) + " ";
  const std::string marker = placeholderMarker(fileSize, name);
  long long again = -1;
  const std::optional<std::string> reread = placeholderHeader(
      reinterpret_cast<const unsigned char*>(marker.data()), marker.size(), &again);
  VD_FUZZ_CHECK(reread && *reread == prefix + escapeName(name) && again == fileSize);
  return 0;
}

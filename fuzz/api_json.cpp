// The browser API's JSON reader over arbitrary bytes: whatever it accepts,
// its own output reads back, and reads back to the same text.
#include "FuzzSupport.h"
#include "api/Json.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto value = api::parseJson(fuzz::text(data, size), &error);
  if (!value) {
    VD_FUZZ_CHECK(!error.empty());
    return 0;
  }
  const std::string once = value->dump();
  const auto again = api::parseJson(once);
  VD_FUZZ_CHECK(again.has_value());
  VD_FUZZ_CHECK(again->dump() == once);
  return 0;
}

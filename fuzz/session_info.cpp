// The session info reader over arbitrary text; whatever it reads, the
// counters written back read as the same counters.
#include "FuzzSupport.h"
#include "runtime/Exception.h"
#include "store/Session.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SessionInfo info;
  try {
    info = parseSessionInfo(fuzz::text(data, size));
  } catch (const Exception&) {
    return 0;
  }
  const SessionInfo again = parseSessionInfo(formatSessionInfo(info));
  VD_FUZZ_CHECK(again == info);
  return 0;
}

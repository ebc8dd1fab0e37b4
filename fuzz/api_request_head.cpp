// The browser API's reading of a request head over arbitrary bytes: the
// browser's address is the peer or a canonical address that no trusted
// proxy has, and a POST is taken or refused with 403 or 415 only.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "api/ClientAddress.h"
#include "api/PostChecks.h"
#include "runtime/Address.h"
#include "runtime/Exception.h"
#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringByteSource in(fuzz::text(data, size));
  try {
    HTTPRequest request(in);
    const std::vector<std::string> trusted = {"127.0.0.1", "::1"};
    for (const char* peer : {"127.0.0.1", "::ffff:127.0.0.1", "10.0.0.9"}) {
      const std::string client = api::clientAddress(request, peer, trusted);
      if (client != peer) {
        VD_FUZZ_CHECK(std::string(peer) != "10.0.0.9");
        VD_FUZZ_CHECK(canonicalAddress(client).value_or("") == client);
        VD_FUZZ_CHECK(client != "127.0.0.1" && client != "::1");
      }
    }
    if (std::optional<api::Refusal> r = api::postRefusal(request))
      VD_FUZZ_CHECK(r->status == 403 || r->status == 415);
  } catch (const Exception&) {
  }
  return 0;
}

// The HTTP request head parser over arbitrary bytes: it either fills the
// request or throws the system's Exception, and the language preferences
// it gathers keep their documented shape.
#include "FuzzSupport.h"
#include "runtime/Exception.h"
#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringByteSource in(fuzz::text(data, size));
  try {
    HTTPRequest request(in);
    const AcceptLanguage& a = request.acceptLanguage;
    VD_FUZZ_CHECK(a.languages.size() <= AcceptLanguage::kMaxEntries);
    for (const LanguagePreference& p : a.languages) {
      VD_FUZZ_CHECK(p.quality >= 0 && p.quality <= 100);
      VD_FUZZ_CHECK(p.language.size() == 2);
      VD_FUZZ_CHECK(p.country.size() == 2);
    }
    request.isMethod("GET");
  } catch (const Exception&) {
  }
  VD_FUZZ_CHECK(in.position() <= size);
  return 0;
}

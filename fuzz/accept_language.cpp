// Accept-Language items one after another (the input's lines or commas
// split them, as the request parser hands them over): every kept
// preference is two lower-case letters, a country of two upper-case
// letters or two blanks, a quality of 0..100, and there are never more
// than the limit.
#include <cctype>

#include "FuzzSupport.h"
#include "runtime/Exception.h"
#include "web/HTTPRequest.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcceptLanguage a;
  const std::string in = fuzz::text(data, size);
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find_first_of(",\n", start);
    if (end == std::string::npos) end = in.size();
    try {
      a.addLanguage(in.substr(start, end - start));
    } catch (const Exception&) {
    }
    start = end + 1;
  }
  VD_FUZZ_CHECK(a.languages.size() <= AcceptLanguage::kMaxEntries);
  for (const LanguagePreference& p : a.languages) {
    VD_FUZZ_CHECK(p.language.size() == 2 && std::islower(static_cast<unsigned char>(p.language[0])) &&
                  std::islower(static_cast<unsigned char>(p.language[1])));
    VD_FUZZ_CHECK(p.country == "  " ||
                  (p.country.size() == 2 && std::isupper(static_cast<unsigned char>(p.country[0])) &&
                   std::isupper(static_cast<unsigned char>(p.country[1]))));
    VD_FUZZ_CHECK(p.quality >= 0 && p.quality <= 100);
    VD_FUZZ_CHECK(p.suffix().size() == (p.hasCountry() ? 5u : 2u));
  }
  return 0;
}

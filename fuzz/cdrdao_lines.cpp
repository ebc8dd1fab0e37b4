// The cdrdao line parser on every line of the input, noting a data track
// in a writer record.
#include "FuzzSupport.h"
#include "burn/Cdrdao.h"
#include "runtime/Exception.h"
#include "status/WriterStatus.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriterStatus target;
  CdrdaoParser parser(&target);
  for (const std::string& raw : fuzz::lines(fuzz::text(data, size))) {
    const std::string line = fuzz::chomp(raw);
    try {
      parser.parseLine(line.c_str());
    } catch (const Exception&) {
    }
  }
  return 0;
}

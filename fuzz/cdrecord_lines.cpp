// The cdrecord line parser on every line of the input, as the tool's line
// reader delivers them (without the line end), with a medium record to
// fill; the messages that end a run are the system's Exceptions.
#include "FuzzSupport.h"
#include "burn/Cdrecord.h"
#include "runtime/Exception.h"
#include "status/WriterStatus.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriterStatus medium;
  CdrecordParser parser(&medium);
  parser.setOverburn(size % 2 == 1);
  for (const std::string& raw : fuzz::lines(fuzz::text(data, size))) {
    const std::string line = fuzz::chomp(raw);
    try {
      CdrecordParser::Stop stop = parser.parseLine(line.c_str());
      if (stop != CdrecordParser::Stop::none) VD_FUZZ_CHECK(CdrecordParser::stopMessage(stop));
    } catch (const Exception&) {
    }
    parser.failureText();
    (void)parser.writtenMB();
  }
  return 0;
}

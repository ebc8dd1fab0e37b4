// The growisofs and dvd+rw-mediainfo lines: the progress and error-text
// readers, the line rules of a write on a writer record and the medium
// lines, on every line of the input.
#include "FuzzSupport.h"
#include "burn/BurnContext.h"
#include "burn/DVD.h"
#include "runtime/Exception.h"
#include "status/WriterStatus.h"

using namespace vd;

namespace {

// Takes what the rules send to the client and drops it.
class NullChannel : public Channel {
 public:
  void sendMessage(const std::string&, const std::string&) override {}
  void sendNumbered(int, const std::string&, int) override {}
  bool sendRaw(const void*, size_t) override { return true; }
  void sendOK(const std::string&) override {}
  bool isCommandCancelled() override { return false; }
  int protocolVersion() const override { return 5; }
  std::string userName() const override { return "fuzz"; }
  std::string peerName() const override { return "127.0.0.1"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NullChannel channel;
  JobOptions options;
  BurnContext ctx(channel, options);
  WriterStatus writer, medium;
  writer.blocksTotal = kDVDBlocks;
  writer.blocksCurrent = kDVDBlocks;
  GrowisofsLines rules(writer, ctx, "/dev/sr0");
  for (const std::string& raw : fuzz::lines(fuzz::text(data, size))) {
    const std::string line = fuzz::chomp(raw);
    if (std::optional<GrowisofsProgress> p = growisofsProgress(line.c_str()))
      VD_FUZZ_CHECK(p->total >= 1024);
    const std::string error = toolErrorText(line.c_str());
    VD_FUZZ_CHECK(error.size() <= line.size());
    try {
      rules.handle(line.c_str());
    } catch (const Exception&) {
    }
    mediainfoLine(line.c_str(), medium);
  }
  return 0;
}

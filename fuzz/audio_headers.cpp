// The three audio header readers (MP3, Ogg Vorbis, WAV) and the CD-format
// test on a file holding the input; each reads or throws the system's
// Exception, and the playing times never divide by zero.
#include "FuzzSupport.h"
#include "burn/AudioToWAV.h"
#include "runtime/Exception.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file;
  const std::string& path = file.write(data, size);
  try {
    MP3Info info = readMP3Info(path);
    VD_FUZZ_CHECK(info.fileSize == static_cast<long long>(size));
    VD_FUZZ_CHECK(playingTime(info) >= 0);
  } catch (const Exception&) {
  }
  try {
    OggInfo info = readOggInfo(path);
    (void)playingTime(info);
  } catch (const Exception&) {
  }
  try {
    WAVInfo info = readWAVInfo(path);
    (void)playingTime(info);
  } catch (const Exception&) {
  }
  isCDFormatWAV(path);
  return 0;
}

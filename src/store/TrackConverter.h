// The hook through which a session converts audio tracks. The audio
// decoders live above the store; the burn side installs a factory at
// start-up (setTrackConverterFactory) and the Session uses it for the track
// types "wav", "mp3" and "ogg".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vd {

// A counted byte stream from the client or from a server file: reads up to
// `size` bytes into `buffer` and returns the count, 0 at the end of the
// stream, or -1 on an error (taken as the end).
using ByteReader = std::function<ssize_t(void* buffer, size_t size)>;

// One running conversion of an audio track into CD-format PCM. The calling
// order: setInput and addInput for each batch of input, nextBlock until it
// returns 0; at the end endInput, nextBlock until 0, writeHeader; then the
// object is destroyed (which stops the decoder if it still runs).
class TrackConverter {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kHeaderSize = 44;

  virtual ~TrackConverter() = default;
  // The stream that the next addInput reads from.
  virtual void setInput(ByteReader input) = 0;
  // `count` more bytes will be read from the input.
  virtual void addInput(long long count) = 0;
  // No more input will be announced.
  virtual void endInput() = 0;
  // The next output block (valid until the next call) and its size: 4096
  // for a full block; before endInput 0 when all announced input has been
  // taken; after endInput a short last block, then 0. The first block of a
  // track begins with 44 bytes of room for the header.
  virtual size_t nextBlock(const char** data) = 0;
  // Writes the 44-byte WAV header at offset 0 of the track file.
  virtual void writeHeader(int fd) = 0;
};

class TrackConverterFactory {
 public:
  virtual ~TrackConverterFactory() = default;
  // A started converter for "wav", "mp3" or "ogg" (lower case).
  virtual std::unique_ptr<TrackConverter> create(const std::string& type) = 0;
  // Whether the WAV file at path is 44 100 Hz, 16-bit stereo (false when
  // it cannot be read).
  virtual bool isCdFormatWav(const std::string& path) = 0;
};

// Installed once at start-up (tests install fakes); nullptr removes it.
void setTrackConverterFactory(std::shared_ptr<TrackConverterFactory> factory);
std::shared_ptr<TrackConverterFactory> trackConverterFactory();

}  // namespace vd

// Audio decoding: the converters that turn a WAV, MP3 or Ogg Vorbis track
// into CD-format WAV (44 100 Hz, 16-bit signed little-endian, stereo,
// behind a 44-byte header) by running sox, mpg123 or ogg123, and the three
// small readers that look at an audio file on the server without decoding
// it (playing times for the directory listing, CD-format test for
// linkTrack).
//
// A converter belongs to the Session of one protocol handler and is used
// only by that handler's thread. The readers share nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "store/TrackConverter.h"

namespace vd {

class Config;
class Process;

// ---------------------------------------------------------------- readers

struct MP3Info {
  int channels = 0;        // 1 or 2
  int sampleRate = 0;      // Hz; -1 for the reserved code
  int byteRate = 0;        // bytes per second (bit rate * 125)
  long long fileSize = 0;  // bytes
  int headerOffset = 0;    // bytes before the first frame header
  int version = 0;         // 1 = MPEG-1, 2 = MPEG-2
  int layer = 0;           // 1, 2, 3; 0 for the reserved code
  int bitRate = 0;         // kbit/s
};

struct OggInfo {
  int channels = 0;
  int sampleRate = 0;
  long long fileSize = 0;
  long long granulePosition = 0;  // samples
  int vorbisVersion = 0;
};

struct WAVInfo {
  int formatTag = 0;
  int channels = 0;
  int sampleRate = 0;
  int byteRate = 0;
  int blockAlign = 0;
  long long dataSize = 0;
};

// Each throws Exception: "Cannot open " + path, or the reader's own text
// ("is not a MP3"; "no Vorbis identification header", "unknown
// vorbis_version " + n, "Unexpected end of input stream"; "is not a WAV",
// "has an invalid format"). The file is closed on every path.
MP3Info readMP3Info(const std::string& path);
OggInfo readOggInfo(const std::string& path);
WAVInfo readWAVInfo(const std::string& path);

// Playing times in whole seconds; a divisor below 1 gives 0.
int playingTime(const MP3Info& info);
int playingTime(const OggInfo& info);
int playingTime(const WAVInfo& info);

// 44 100 Hz, two channels, 16-bit samples (block align * 8 / channels; the
// header's bits-per-sample field is not consulted). False when the reader
// fails.
bool isCDFormatWAV(const std::string& path);

// The 44-byte header of a CD-format WAV file holding `total` PCM bytes.
std::array<unsigned char, 44> wavHeader(uint32_t total);

// ------------------------------------------------------------- converters

class AudioToWAV : public TrackConverter {
 public:
  // Starts the decoder at once (no working directory, standard error on
  // its own pipe, so that standard output carries nothing but PCM).
  AudioToWAV(const std::string& programPath, const std::vector<std::string>& args);
  // Terminates the decoder if it still runs (SIGTERM, then wait).
  ~AudioToWAV() override;

  void setInput(ByteReader input) override;
  void addInput(long long count) override;
  void endInput() override;
  // Feeds and drains the decoder in this thread without ever blocking on
  // a pipe. Throws "unexpected end of inStream" when the input ends before
  // the announced count, "unexpected end of converter" when the decoder
  // ends before taking all input (the rest of the input is then read and
  // dropped, so the client stream stays in step).
  size_t nextBlock(const char** data) override;
  void writeHeader(int fd) override;

  long long total() const { return total_; }  // PCM bytes received
  int state() const { return state_; }
  const Process& decoder() const { return *decoder_; }

 private:
  void waitIO();
  void drainStderr();

  ByteReader input_;
  std::unique_ptr<Process> decoder_;
  long long inputRemaining_ = 0;
  size_t inputPosition_ = 0;
  size_t inputCount_ = 0;
  size_t outputFill_ = kHeaderSize;
  long long total_ = 0;
  std::array<char, kBlockSize> inputBuffer_{};
  std::array<char, kBlockSize> outputBuffer_{};
  int state_ = 0;  // 0 open, 1 input complete, 2 stdin closed, 3 output ended
  bool stderrOpen_ = true;
};

// The three decoders; the program path is the text of soxPath, mpg123Path
// or ogg123Path (registry messages on a missing or non-text item).
class WAVToWAV : public AudioToWAV {
 public:
  explicit WAVToWAV(const Config& cfg);
  static std::vector<std::string> arguments();
};

class MP3ToWAV : public AudioToWAV {
 public:
  explicit MP3ToWAV(const Config& cfg);
  static std::vector<std::string> arguments();
};

class OggToWAV : public AudioToWAV {
 public:
  explicit OggToWAV(const Config& cfg);
  static std::vector<std::string> arguments();
};

// The converter of a track type ("wav", "mp3", "ogg", any case); null for
// other types.
std::unique_ptr<AudioToWAV> makeAudioConverter(const std::string& type, const Config& cfg);

// The Session's hook to the converters above, reading cfg.
class AudioConverterFactory : public TrackConverterFactory {
 public:
  explicit AudioConverterFactory(const Config& cfg);
  std::unique_ptr<TrackConverter> create(const std::string& type) override;
  bool isCdFormatWav(const std::string& path) override;

 private:
  const Config& cfg_;
};

// Installs AudioConverterFactory(cfg) for the sessions; the daemon calls
// it once at start-up (with its own configuration when none is given).
void installAudioConverters(const Config& cfg = config);

}  // namespace vd

/*
 * Reads the format and playing time of MP3, Ogg Vorbis and WAV files from their headers, and
 * converts audio to CD samples by piping it through an external decoder. A caller sets a reader,
 * announces bytes with addInput, takes blocks from nextBlock and calls endInput after the last
 * piece; writeHeader comes last, since only then is the total known. The state_ field moves
 * upwards only: 0 while more input may be announced, 1 after endInput, 2 when the decoder's input
 * is closed and 3 when its output has ended.
 */
#include "burn/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "proc/Process.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"

namespace vd {

// ================================================================ readers

namespace {

// The file opened for reading; "Cannot open <path>" when it cannot be.
StdioFile openForReading(const std::string& path) {
  StdioFile f(path, "rb");
  if (!f) throw Exception("Cannot open " + path);
  return f;
}

// A file that cannot be examined counts as 0 bytes; for an MP3 that makes the playing time 0.
long long statSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
unsigned le16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// Bit rates in kbit/s by version (MPEG-1, MPEG-2), layer (1..3) and index.
constexpr int kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

// Indexed by version and the two rate bits of the header; -1 marks the reserved fourth value.
constexpr int kSampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

}  // namespace

// Skips forward, tags included, to the first bytes that look like a frame header and takes the
// whole file's values from that one frame. For FF FB 90 this gives version 1, layer 3, bit rate
// index 9 = 128 kbit/s and 44100 Hz. A file without such bytes ends in an exception.
MP3Info readMP3Info(const std::string& path) {
  StdioFile file = openForReading(path);
  MP3Info info;
  int offset = 0;
  int b = 0, c = 0;
  for (;;) {
    int a = getc(file.get());
    if (a == EOF) throw Exception("is not a MP3");
    if (a != 0xFF) {
      offset += 1;
      continue;
    }
    b = getc(file.get());
    if (b == EOF) throw Exception("is not a MP3");
    if (b < 0xF0) {
      offset += 2;
      continue;
    }
    info.version = (b & 0x08) ? 1 : 2;
    switch ((b >> 1) & 0x03) {
      case 3: info.layer = 1; break;
      case 2: info.layer = 2; break;
      case 1: info.layer = 3; break;
      default: info.layer = 0; break;
    }
    c = getc(file.get());
    if (c == EOF) throw Exception("is not a MP3");
    // The upper four bits are the bit rate index. 15 is not a valid one, and refusing it here
    // keeps the index inside the 15 columns of kBitRates.
    if (c >= 0xF0) {
      offset += 3;
      continue;
    }
    break;
  }
  info.headerOffset = offset;
  int index = c >> 4;
  if (info.layer == 0) {
    info.bitRate = 0;  // reserved layer: no bit rate, playing time 0
  } else {
    info.bitRate = kBitRates[info.version - 1][info.layer - 1][index];
    // The 1 keeps byteRate at 125 instead of 0, so playingTime does not report the file as having
    // no length.
    if (index == 0) info.bitRate = 1;  // free format
  }
  info.sampleRate = kSampleRates[info.version - 1][(c >> 2) & 0x03];
  int d = getc(file.get());
  // The top two bits are the channel mode, and 3 is mono. A file that ends here is taken as mono
  // too.
  info.channels = (d == EOF || (d >> 6) == 3) ? 1 : 2;
  info.fileSize = statSize(path);
  // From kbit/s to bytes per second, 1000 / 8 = 125: 128 kbit/s gives 16000.
  info.byteRate = info.bitRate * 125;
  return info;
}

OggInfo readOggInfo(const std::string& path) {
  OggInfo info;
  info.fileSize = statSize(path);
  info.granulePosition = 0;
  StdioFile file = openForReading(path);

  // The identification header: a byte 1 and "vorbis".
  static const char kId[] = "\x01vorbis";
  size_t matched = 0;
  while (matched < 7) {
    int ch = getc(file.get());
    if (ch == EOF) throw Exception("no Vorbis identification header");
    if (ch == static_cast<unsigned char>(kId[matched])) {
      ++matched;
    } else {
      // Byte 1 occurs only at the start of the pattern, so after a mismatch the current byte is
      // the one place a new match can begin; nothing has to be read again.
      matched = (ch == 1) ? 1 : 0;
    }
  }
  auto read32 = [&]() {
    unsigned char b[4];
    if (fread(b, 1, 4, file.get()) != 4) throw Exception("Unexpected end of input stream");
    return le32(b);
  };
  uint32_t version = read32();
  if (version != 0) throw Exception("unknown vorbis_version " + std::to_string(version));
  info.vorbisVersion = 0;
  int channels = getc(file.get());
  if (channels == EOF) throw Exception("Unexpected end of input stream");
  info.channels = channels;
  info.sampleRate = static_cast<int>(read32());

  // Only the last pages of a long file are looked at.
  if (info.fileSize >= 16384) fseeko(file.get(), static_cast<off_t>(info.fileSize - 16384), SEEK_SET);
  static const char kCapture[] = "OggS";  // followed by the version byte 0
  matched = 0;
  for (;;) {
    int ch = getc(file.get());
    if (ch == EOF) break;
    if (matched < 4) {
      if (ch == kCapture[matched]) {
        ++matched;
      } else {
        matched = (ch == 'O') ? 1 : 0;
      }
      continue;
    }
    // matched == 4: the stream structure version must be 0.
    if (ch != 0) {
      matched = (ch == 'O') ? 1 : 0;
      continue;
    }
    matched = 0;
    unsigned char h[9];
    if (fread(h, 1, 9, file.get()) != 9) break;  // header type + granule position
    // Looks at pages flagged as first (0x02) or last (0x04) of a stream. Later pages overwrite
    // earlier ones, so the closing page decides. If none turns up in the part read, the position
    // stays 0 and so does the playing time.
    if (h[0] & 0x06) {
      uint64_t g = 0;
      // The position is stored lowest byte first in h[1] to h[8], so it is put together from h[8]
      // downwards.
      for (int i = 8; i >= 1; --i) g = (g << 8) | h[i];
      info.granulePosition = static_cast<long long>(g);
    }
  }
  return info;
}

// Expects the fixed 44-byte layout that wavHeader writes and takes the data size from offset 40
// without searching for chunks. Format tag 1, plain PCM, is the only one accepted.
WAVInfo readWAVInfo(const std::string& path) {
  StdioFile file = openForReading(path);
  unsigned char h[44];
  if (fread(h, 1, 44, file.get()) != 44 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
    throw Exception("is not a WAV");
  WAVInfo info;
  info.formatTag = static_cast<int>(le16(h + 20));
  if (info.formatTag != 1) throw Exception("has an invalid format");
  info.channels = static_cast<int>(le16(h + 22));
  info.sampleRate = static_cast<int>(le32(h + 24));
  info.byteRate = static_cast<int>(le32(h + 28));
  info.blockAlign = static_cast<int>(le16(h + 32));
  info.dataSize = le32(h + 40);
  return info;
}

// The quotient is in whole seconds, rounded down: 4000000 bytes at 16000 per second give 250. The
// check on the rate keeps out a division by zero.
int playingTime(const MP3Info& info) {
  return info.byteRate < 1 ? 0 : static_cast<int>(info.fileSize / info.byteRate);
}
// The granule position counts samples per channel, so it is divided by the sample rate and not by
// a byte rate.
int playingTime(const OggInfo& info) {
  return info.sampleRate < 1 ? 0 : static_cast<int>(info.granulePosition / info.sampleRate);
}
int playingTime(const WAVInfo& info) {
  return info.byteRate < 1 ? 0 : static_cast<int>(info.dataSize / info.byteRate);
}

bool isCDFormatWAV(const std::string& path) {
  try {
    WAVInfo w = readWAVInfo(path);
    // 4 bytes for both channels give 4 * 8 / 2 = 16 bits per sample. The channel test stands
    // first, so the division never meets a count of 0.
    return w.channels == 2 && w.blockAlign * 8 / w.channels == 16 && w.sampleRate == 44100;
  } catch (const Exception&) {
    // A file that cannot be opened or is no PCM WAV is simply not in CD format; the caller gets no
    // exception for it.
    return false;
  }
}

// `total` is the number of sample bytes without the header. The RIFF size counts everything after
// its own first 8 bytes, hence 44 - 8 = 36 more. The byte rate follows from 44100 samples of 4
// bytes each, 176400.
std::array<unsigned char, 44> wavHeader(uint32_t total) {
  std::array<unsigned char, 44> h{};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[size_t(at + i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put16 = [&](int at, unsigned v) {
    h[size_t(at)] = static_cast<unsigned char>(v);
    h[size_t(at + 1)] = static_cast<unsigned char>(v >> 8);
  };
  memcpy(&h[0], "RIFF", 4);
  put32(4, total + 36);
  memcpy(&h[8], "WAVE", 4);
  memcpy(&h[12], "fmt ", 4);
  put32(16, 16);
  put16(20, 1);
  put16(22, 2);
  put32(24, 44100);
  put32(28, 176400);
  put16(32, 4);
  put16(34, 16);
  memcpy(&h[36], "data", 4);
  put32(40, total);
  return h;
}

// ============================================================= converters

AudioToWAV::AudioToWAV(const std::string& programPath, const std::vector<std::string>& args)
    : decoder_(std::make_unique<Process>(programPath)) {
  for (const std::string& a : args) decoder_->addArg(a);
  decoder_->start(std::string(), true);
  if (decoder_->stderrFd() >= 0) {
    // drainStderr reads until the pipe is empty; on a blocking descriptor that last read would
    // hang until the decoder wrote again.
    int flags = fcntl(decoder_->stderrFd(), F_GETFL);
    fcntl(decoder_->stderrFd(), F_SETFL, flags | O_NONBLOCK);
  } else {
    stderrOpen_ = false;
  }
}

AudioToWAV::~AudioToWAV() {
  // Also covers a conversion given up half way, when the decoder may still be waiting for input.
  if (decoder_) decoder_->terminate();
}

void AudioToWAV::setInput(ByteReader input) { input_ = std::move(input); }

// Counts add up over several calls. Each announced byte must later come from the reader, or
// nextBlock throws.
void AudioToWAV::addInput(long long count) {
  if (count > 0) inputRemaining_ += count;
}

void AudioToWAV::endInput() {
  // Only a step from 0 to 1, so a late call cannot take the converter back from draining or from
  // its end.
  if (state_ == 0) state_ = 1;
}

// Like Process::waitIO, but also wakes for the decoder's messages, which
// are read and dropped so that a chatty decoder never stalls on a full
// standard-error pipe.
void AudioToWAV::waitIO() {
  pollfd fds[3];
  nfds_t n = 0;
  int out = decoder_->stdoutFd(), in = decoder_->stdinFd(), err = decoder_->stderrFd();
  // Left out once the output has ended, because an ended pipe is ready at once and poll would no
  // longer wait.
  if (out >= 0 && state_ != 3) fds[n++] = pollfd{out, POLLIN, 0};
  if (in >= 0) fds[n++] = pollfd{in, POLLOUT, 0};
  if (err >= 0 && stderrOpen_) fds[n++] = pollfd{err, POLLIN, 0};
  // With no descriptors and no time limit, poll would never return.
  if (n == 0) return;
  while (poll(fds, n, -1) < 0 && errno == EINTR) {
  }
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].fd == err && fds[i].revents) drainStderr();
}

void AudioToWAV::drainStderr() {
  char buf[1024];
  for (;;) {
    ssize_t r = read(decoder_->stderrFd(), buf, sizeof buf);
    if (r > 0) continue;
    // End of file or a real error takes the pipe out of waitIO; EAGAIN only means that it is empty
    // for now.
    if (r == 0 || (errno != EINTR && errno != EAGAIN)) stderrOpen_ = false;
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

// Returns a full block, or 0 in state 0 when the announced input has been taken from the reader
// and more must be added. After endInput a shorter result holds the last samples, and 0 means
// there are none left. The data lies in outputBuffer_, which the next call overwrites, so it has
// to be used before then. Output is read before input is fed on each round: a decoder stuck on a
// full output pipe would stop taking input.
size_t AudioToWAV::nextBlock(const char** data) {
  *data = outputBuffer_.data();
  for (;;) {
    if (state_ != 3) {
      waitIO();
      if (outputFill_ < kBlockSize) {
        ssize_t r = decoder_->readStdout(outputBuffer_.data() + outputFill_, kBlockSize - outputFill_);
        if (r == 0) {
          state_ = 3;
        } else if (r > 0) {
          outputFill_ += static_cast<size_t>(r);
          total_ += r;
        }
      }
    }
    if (state_ == 3) break;
    if (outputFill_ == kBlockSize) {
      outputFill_ = 0;
      return kBlockSize;
    }
    if (inputRemaining_ == 0) {
      // Bytes may still be waiting in inputBuffer_ at this point; a later call writes them before
      // it asks the reader for new ones.
      if (state_ == 0) return 0;
      if (state_ == 1) {
        if (inputPosition_ >= inputCount_) {
          // End of file on its input is what lets the decoder finish. This must wait until the
          // buffer is written out, or the end of the track would be lost.
          decoder_->closeStdin();
          state_ = 2;
          continue;
        }
        // bytes left in the buffer: fall through and write them
      } else {
        continue;  // state 2: only drain
      }
    }
    // Feed.
    if (inputPosition_ >= inputCount_ && inputRemaining_ > 0) {
      size_t want = static_cast<size_t>(std::min<long long>(inputRemaining_, kBlockSize));
      ssize_t got = input_ ? input_(inputBuffer_.data(), want) : 0;
      if (got <= 0) throw Exception("unexpected end of inStream");
      inputCount_ = static_cast<size_t>(got);
      // Counted down when bytes are taken from the reader, not when the decoder accepts them,
      // which is why the end check also compares inputPosition_ with inputCount_.
      inputRemaining_ -= got;
      inputPosition_ = 0;
    }
    if (inputPosition_ < inputCount_ && decoder_->stdinFd() >= 0) {
      ssize_t w = decoder_->writeStdin(inputBuffer_.data() + inputPosition_, inputCount_ - inputPosition_);
      if (w > 0) {
        // The decoder may accept only part of the buffer; the rest goes out on the next rounds.
        inputPosition_ += static_cast<size_t>(w);
      } else if (w < 0 && errno == EPIPE) {
        // The decoder stopped reading: nothing more can be fed; the end
        // step below tells what was left over.
        decoder_->closeStdin();
        state_ = 2;
      }
    } else if (decoder_->stdinFd() < 0 && state_ < 2) {
      state_ = 2;
    }
  }

  // The decoder's output has ended.
  if (inputRemaining_ <= 0 && inputPosition_ >= inputCount_) {
    // What is left is less than a full block. outputFill_ is cleared, so a further call returns 0.
    size_t n = outputFill_;
    outputFill_ = 0;
    return n;
  }
  char sink[16384];
  // The decoder ended before it took all its input. The rest of the announced bytes is read and
  // dropped before the exception, so that the source stands right behind this track's data.
  while (inputRemaining_ > 0) {
    size_t want = static_cast<size_t>(std::min<long long>(inputRemaining_, sizeof sink));
    ssize_t got = input_ ? input_(sink, want) : 0;
    if (got <= 0) break;
    inputRemaining_ -= got;
  }
  inputRemaining_ = 0;
  inputPosition_ = inputCount_;
  throw Exception("unexpected end of converter");
}

// Overwrites the first 44 bytes of the file and leaves its write position alone, so the samples
// have to start at offset 44. total_ counts the bytes read from the decoder so far; calling this
// before the end would record too small a size.
void AudioToWAV::writeHeader(int fd) {
  std::array<unsigned char, 44> h = wavHeader(static_cast<uint32_t>(total_));
  size_t done = 0;
  while (done < h.size()) {
    ssize_t w = pwrite(fd, h.data() + done, h.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

// The decoder command lines. sox: WAV from standard input to raw 44 100 Hz
// 16-bit signed stereo on standard output ("-b 16 -e signed-integer" is
// what older sox releases spelt "-w"; current sox refuses "-w").
std::vector<std::string> WAVToWAV::arguments() {
  return {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer",
          "-c", "2", "-"};
}
// "-s" sends the samples to standard output, and the closing "-" reads the MP3 from standard
// input.
std::vector<std::string> MP3ToWAV::arguments() {
  return {"-q", "-r", "44100", "-s", "--stereo", "-"};
}
// "-f -" directs the raw samples to standard output; the last "-" is the input.
std::vector<std::string> OggToWAV::arguments() {
  return {"-d", "raw", "-f", "-", "-q", "-"};
}

// arguments() runs before the base class is constructed, here and in the two below, so it must not
// touch the object.
WAVToWAV::WAVToWAV(const Config& cfg) : AudioToWAV(cfg.getActiveValue("soxPath"), arguments()) {}
MP3ToWAV::MP3ToWAV(const Config& cfg) : AudioToWAV(cfg.getActiveValue("mpg123Path"), arguments()) {}
OggToWAV::OggToWAV(const Config& cfg) : AudioToWAV(cfg.getActiveValue("ogg123Path"), arguments()) {}

// The case of the type does not matter. An unknown type gives a null pointer and no exception, and
// create() passes that on.
std::unique_ptr<AudioToWAV> makeAudioConverter(const std::string& type, const Config& cfg) {
  if (strcasecmp(type.c_str(), "wav") == 0) return std::make_unique<WAVToWAV>(cfg);
  if (strcasecmp(type.c_str(), "mp3") == 0) return std::make_unique<MP3ToWAV>(cfg);
  if (strcasecmp(type.c_str(), "ogg") == 0) return std::make_unique<OggToWAV>(cfg);
  return nullptr;
}

AudioConverterFactory::AudioConverterFactory(const Config& cfg) : cfg_(cfg) {}

std::unique_ptr<TrackConverter> AudioConverterFactory::create(const std::string& type) {
  return makeAudioConverter(type, cfg_);
}

// Calls the free function above, whose name differs only in the case of its letters.
bool AudioConverterFactory::isCdFormatWav(const std::string& path) { return isCDFormatWAV(path); }

void installAudioConverters(const Config& cfg) {
  setTrackConverterFactory(std::make_shared<AudioConverterFactory>(cfg));
}

}  // namespace vd

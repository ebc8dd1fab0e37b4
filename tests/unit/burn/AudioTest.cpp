// Audio decoding: the header readers on small fixtures, the converter loop
// with stand-in decoders, and real conversions by sox, mpg123 and ogg123.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "burn/AudioToWAV.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace {

using vd::Exception;

using vdtest::errorOf;
using vdtest::readFile;

using vdtest::TempDir;

// Lowest byte first, as RIFF and Ogg store numbers on any host: 0x01020304 gives the bytes 04 03
// 02 01.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
// Keeps the low 16 bits; anything above them is dropped by the casts.
std::string le16(unsigned v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }
// Each byte goes through uint8_t first, because a plain char of 0x80 or more may be negative and
// would spread its sign bits over the result. The caller makes sure that at + 3 lies inside the
// string.
uint32_t get32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// Builds just the 44 header bytes, without samples, so a test can announce any data size cheaply.
// The RIFF length leaves out its own first 8 bytes, hence dataSize + 36. Values are not checked
// against each other, which lets the tables state contradictory formats.
std::string wavHeaderBytes(int tag, int channels, int rate, int byteRate, int align, int bits,
                           uint32_t dataSize) {
  return "RIFF" + le32(dataSize + 36) + "WAVE" + "fmt " + le32(16) + le16(unsigned(tag)) +
         le16(unsigned(channels)) + le32(uint32_t(rate)) + le32(uint32_t(byteRate)) +
         le16(unsigned(align)) + le16(unsigned(bits)) + "data" + le32(dataSize);
}

// A 16-bit PCM WAV file with a sine of `seconds`.
std::string sineWav(int rate, int channels, double seconds) {
  // Fractions of a frame are cut off; 22050 Hz for 1.5 seconds gives 33075 frames.
  int frames = static_cast<int>(rate * seconds);
  std::string data;
  data.reserve(size_t(frames) * size_t(channels) * 2);
  for (int i = 0; i < frames; ++i) {
    // A 440 Hz tone with peak 12000, well inside the 16-bit range, so it cannot clip and stays
    // loud enough for the check against silence.
    int v = static_cast<int>(12000 * std::sin(2 * M_PI * 440.0 * i / rate));
    // The same sample goes to every channel. The mask keeps the two's complement bits of negative
    // samples.
    for (int c = 0; c < channels; ++c) data += le16(static_cast<unsigned>(v) & 0xFFFF);
  }
  return wavHeaderBytes(1, channels, rate, rate * channels * 2, channels * 2, 16,
                        uint32_t(data.size())) + data;
}

// Asks the shell, whose status is 0 when the name is found on the PATH. The name is put into the
// command unquoted, so pass plain words.
bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ------------------------------------------------------------- WAV reader

TEST(AudioReaders, WavHeaderTable) {
  TempDir t;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    int channels, rate, byteRate, align;
    long long dataSize;
    int seconds;
    bool cdFormat;
  } cases[] = {
      {"cd", wavHeaderBytes(1, 2, 44100, 176400, 4, 16, 1764000), "", 2, 44100, 176400, 4, 1764000, 10, true},
      {"48k", wavHeaderBytes(1, 2, 48000, 192000, 4, 16, 960000), "", 2, 48000, 192000, 4, 960000, 5, false},
      {"mono", wavHeaderBytes(1, 1, 88200, 176400, 2, 16, 176400), "", 1, 88200, 176400, 2, 176400, 1, false},
      {"8bit", wavHeaderBytes(1, 2, 44100, 88200, 2, 8, 88200), "", 2, 44100, 88200, 2, 88200, 1, false},
      // The bits field is not consulted: block align says 16 bits.
      {"bitsfield", wavHeaderBytes(1, 2, 44100, 176400, 4, 8, 0), "", 2, 44100, 176400, 4, 0, 0, true},
      {"zero rate", wavHeaderBytes(1, 2, 44100, 0, 4, 16, 500), "", 2, 44100, 0, 4, 500, 0, true},
      {"float", wavHeaderBytes(3, 2, 44100, 352800, 8, 32, 0), "has an invalid format", 0, 0, 0, 0, 0, 0, false},
      {"short", wavHeaderBytes(1, 2, 44100, 176400, 4, 16, 0).substr(0, 43), "is not a WAV", 0, 0, 0, 0, 0, 0, false},
      {"not riff", "RIFX" + wavHeaderBytes(1, 2, 44100, 176400, 4, 16, 0).substr(4), "is not a WAV", 0, 0, 0, 0, 0, 0, false},
      {"not wave", wavHeaderBytes(1, 2, 44100, 176400, 4, 16, 0).replace(8, 4, "AVI "), "is not a WAV", 0, 0, 0, 0, 0, 0, false},
  };
  // Rows with an error text leave the numeric columns at 0, as they are not compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = t.write(c.name, c.bytes);
    // Checked before the error branch on purpose: for malformed files the answer has to be false,
    // not an exception.
    EXPECT_EQ(c.cdFormat, vd::isCDFormatWAV(path));
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, errorOf([&] { vd::readWAVInfo(path); }));
      continue;
    }
    vd::WAVInfo w = vd::readWAVInfo(path);
    EXPECT_EQ(1, w.formatTag);
    EXPECT_EQ(c.channels, w.channels);
    EXPECT_EQ(c.rate, w.sampleRate);
    EXPECT_EQ(c.byteRate, w.byteRate);
    EXPECT_EQ(c.align, w.blockAlign);
    EXPECT_EQ(c.dataSize, w.dataSize);
    // Whole seconds from data size over byte rate: 1764000 / 176400 = 10. The row with byte rate 0
    // expects 0 seconds, so the division has to be guarded.
    EXPECT_EQ(c.seconds, vd::playingTime(w));
  }
  // A missing file is an error for the info reader, but simply "not CD format" for the yes-or-no
  // check.
  std::string missing = t.path("missing.wav");
  EXPECT_EQ("Cannot open " + missing, errorOf([&] { vd::readWAVInfo(missing); }));
  EXPECT_FALSE(vd::isCDFormatWAV(missing));
}

// ------------------------------------------------------------- MP3 reader

// A byte string literal with its NUL bytes.
#define B(literal) std::string(literal, sizeof(literal) - 1)

// Covers the search for the first frame and the decoding of its fields. In the "bad index" row the
// search resumes after three bytes, so the header is found at offset 3, and its third byte 0x50
// has index 5, 64 kbit/s. Reserved values are reported rather than refused: rate -1 or layer 0.
TEST(AudioReaders, Mp3FrameHeaderTable) {
  TempDir t;
  // A 10-byte ID3v2 header that announces 5 more bytes, followed by those 5, so the frame starts
  // at offset 15. The explicit length keeps the NUL bytes.
  const std::string id3 = std::string("ID3\x03\x00\x00\x00\x00\x00\x05", 10) + "abcde";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    int offset, version, layer, bitRate, rate, channels;
  } cases[] = {
      // MPEG-1 layer 3, 128 kbit/s, 44100 Hz, joint stereo.
      {"plain", B("\xFF\xFB\x90\x44"), "", 0, 1, 3, 128, 44100, 2},
      {"id3", id3 + "\xFF\xFB\x90\x44", "", 15, 1, 3, 128, 44100, 2},
      // 0xFF followed by a byte below 0xF0 is skipped with it (2 bytes).
      {"false sync", std::string("\x00\xFF\xE0", 3) + "\xFF\xFB\x90\xC0", "", 3, 1, 3, 128, 44100, 1},
      // A bit-rate index of 15 makes the three bytes no header.
      {"bad index", B("\xFF\xFB\xF0\xFF\xFB\x50\x00"), "", 3, 1, 3, 64, 44100, 2},
      {"mpeg2 l3 24k", B("\xFF\xF3\x84\x00"), "", 0, 2, 3, 64, 24000, 2},
      {"mpeg1 l2 48k", B("\xFF\xFD\xA4\x00"), "", 0, 1, 2, 192, 48000, 2},
      {"mpeg1 l1 32k", B("\xFF\xFF\x38\x00"), "", 0, 1, 1, 96, 32000, 2},
      {"mpeg2 l1", B("\xFF\xF7\xE0\x00"), "", 0, 2, 1, 256, 22050, 2},
      {"free format", B("\xFF\xFB\x00\x00"), "", 0, 1, 3, 1, 44100, 2},
      {"reserved rate", B("\xFF\xFB\x9C\x00"), "", 0, 1, 3, 128, -1, 2},
      {"no fourth byte", B("\xFF\xFB\x90"), "", 0, 1, 3, 128, 44100, 1},
      {"reserved layer", B("\xFF\xF9\x90\x00"), "", 0, 1, 0, 0, 44100, 2},
      {"none", "ID3 and no frame", "is not a MP3", 0, 0, 0, 0, 0, 0},
      {"ends after ff", "abc\xFF", "is not a MP3", 0, 0, 0, 0, 0, 0},
      {"ends after sync", B("\xFF\xFB"), "is not a MP3", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = t.write(c.name, c.bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, errorOf([&] { vd::readMP3Info(path); }));
      continue;
    }
    vd::MP3Info m = vd::readMP3Info(path);
    EXPECT_EQ(c.offset, m.headerOffset);
    EXPECT_EQ(c.version, m.version);
    EXPECT_EQ(c.layer, m.layer);
    EXPECT_EQ(c.bitRate, m.bitRate);
    // 1 kbit/s is 1000 / 8 = 125 bytes per second, so 128 kbit/s gives 16000.
    EXPECT_EQ(c.bitRate * 125, m.byteRate);
    EXPECT_EQ(c.rate, m.sampleRate);
    EXPECT_EQ(c.channels, m.channels);
    EXPECT_EQ(static_cast<long long>(c.bytes.size()), m.fileSize);
  }
  std::string missing = t.path("missing.mp3");
  EXPECT_EQ("Cannot open " + missing, errorOf([&] { vd::readMP3Info(missing); }));
}

// The time is an estimate from the whole file size: 4000000 / 16000 = 250 seconds.
TEST(AudioReaders, Mp3PlayingTimeFromSizeAndBitRate) {
  TempDir t;
  std::string path = t.write("long.mp3", "\xFF\xFB\x90\x44");
  // Extends the 4-byte file with zeros, so a large size costs no large write.
  ASSERT_EQ(0, truncate(path.c_str(), 4000000));
  vd::MP3Info m = vd::readMP3Info(path);
  EXPECT_EQ(16000, m.byteRate);
  EXPECT_EQ(250, vd::playingTime(m));
  // An info without a byte rate must give 0 seconds instead of dividing by zero.
  vd::MP3Info zero;
  EXPECT_EQ(0, vd::playingTime(zero));
}

// ------------------------------------------------------------- Ogg reader

// An Ogg page header: capture pattern, version 0, header type, granule.
std::string oggPage(int type, uint64_t granule, const std::string& body = std::string(20, 'p')) {
  // The length 5 keeps the version byte, a NUL that would otherwise end the literal. The body
  // follows the granule at offset 14, with no serial number, checksum or segment table, so these
  // pages suit a header scan but not a real decoder.
  return std::string("OggS\0", 5) + static_cast<char>(type) + le64(granule) + body;
}
// The rate starts at byte 12, after 7 bytes of type and name, 4 of version and 1 of channels.
// Cutting the packet to 13 bytes therefore leaves a single byte of the rate, as the "cut rate" row
// needs.
std::string vorbisId(uint32_t version, int channels, uint32_t rate) {
  return std::string("\x01vorbis") + le32(version) + static_cast<char>(channels) + le32(rate) +
         std::string(12, 'r');
}

TEST(AudioReaders, OggTable) {
  TempDir t;
  std::string head = oggPage(2, 0, vorbisId(0, 2, 44100));
  // Longer than the 16384 bytes searched at the end, so the page with granule 4410000 falls
  // outside that range and the later 882000 has to win.
  std::string longMiddle(20000, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    int channels, rate;
    long long granule;
    int seconds;
  } cases[] = {
      // Short file: scanned on from the identification header; the last
      // page with the beginning- or end-of-stream flag counts.
      {"short", head + oggPage(0, 88200) + oggPage(4, 441000) + oggPage(0, 999999), "", 2, 44100, 441000, 10},
      {"bos only", head + oggPage(0, 500000), "", 2, 44100, 0, 0},
      {"page cut", head + oggPage(4, 88200) + std::string("OggS\0\x04\x01\x02", 8), "", 2, 44100, 88200, 2},
      {"wrong structure version", head + std::string("OggS\x01\x04", 6) + le64(999) + oggPage(4, 132300), "",
       2, 44100, 132300, 3},
      // Long file: only the last 16384 bytes are searched.
      {"long", head + oggPage(4, 4410000) + longMiddle + oggPage(0, 5) + oggPage(4, 882000), "", 2, 44100,
       882000, 20},
      {"mono 22k", oggPage(2, 0, vorbisId(0, 1, 22050)) + oggPage(4, 22050 * 7), "", 1, 22050, 22050 * 7, 7},
      {"version 1", oggPage(2, 0, vorbisId(1, 2, 44100)), "unknown vorbis_version 1", 0, 0, 0, 0},
      {"no id", oggPage(2, 0, "vorbis without its type byte"), "no Vorbis identification header", 0, 0, 0, 0},
      {"cut rate", oggPage(2, 0, vorbisId(0, 2, 44100).substr(0, 13)), "Unexpected end of input stream", 0, 0, 0, 0},
      {"cut version", std::string("\x01vorbis\0\0", 9), "Unexpected end of input stream", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = t.write(c.name, c.bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, errorOf([&] { vd::readOggInfo(path); }));
      continue;
    }
    vd::OggInfo o = vd::readOggInfo(path);
    EXPECT_EQ(0, o.vorbisVersion);
    EXPECT_EQ(c.channels, o.channels);
    EXPECT_EQ(c.rate, o.sampleRate);
    EXPECT_EQ(c.granule, o.granulePosition);
    // Granule over sample rate: 441000 / 44100 = 10 seconds. A granule of 0 gives 0.
    EXPECT_EQ(c.seconds, vd::playingTime(o));
    EXPECT_EQ(static_cast<long long>(c.bytes.size()), o.fileSize);
  }
  std::string missing = t.path("missing.ogg");
  EXPECT_EQ("Cannot open " + missing, errorOf([&] { vd::readOggInfo(missing); }));
}

// ------------------------------------------------------- converter loop

// The client's counted stream, handing out at most `piece` bytes a read.
struct Stream {
  std::string data;
  size_t pos = 0;
  size_t piece = 3000;
  vd::ByteReader reader() {
    // The function keeps a pointer to this Stream, so the Stream must stay in place and alive
    // while a converter may still read from it.
    return [this](void* buf, size_t n) -> ssize_t {
      // The smallest of request, piece and remainder. At the end of the data this is 0, which
      // means end of stream just as with read().
      size_t k = std::min({n, piece, data.size() - pos});
      memcpy(buf, data.data() + pos, k);
      // After a run, pos tells exactly how much the converter took from the client.
      pos += k;
      return static_cast<ssize_t>(k);
    };
  }
};

// What the Session does with a converter: batches through nextBlock,
// then the end, the header, and the track file's bytes.
struct Track {
  // The order of these members matters: path is built from dir, and fd opens path. On destruction
  // fd is closed first and the directory removed afterwards.
  TempDir dir;
  std::string path = dir.path("track.wav");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<size_t> blocks;
  ~Track() { close(fd); }

  // Takes blocks until nextBlock returns 0, which means that nothing more is due for the input
  // announced so far, not that the track is complete. The sizes are kept so that tests can check
  // how output is cut into blocks.
  void drain(vd::TrackConverter& c) {
    const char* data;
    while (size_t n = c.nextBlock(&data)) {
      blocks.push_back(n);
      // A failed assertion leaves just this function; the calling test goes on.
      ASSERT_EQ(static_cast<ssize_t>(n), write(fd, data, n));
    }
  }
  // One batch: the source is set before its byte count is announced, and draining then drives both
  // the reading of input and the output.
  void feed(vd::TrackConverter& c, Stream& s, long long count) {
    c.setInput(s.reader());
    c.addInput(count);
    drain(c);
  }
  void finish(vd::TrackConverter& c) {
    // Order matters: endInput lets the decoder finish, the second drain collects what it still
    // held back, and the header comes last because its lengths are known only then. It lands in
    // the 44 bytes with which the output begins.
    c.endInput();
    drain(c);
    c.writeHeader(fd);
  }
  std::string bytes() const { return readFile(path); }
};

class AudioConverter : public ::testing::Test {
 protected:
  // Writing to a decoder that has already quit then fails with an error code instead of killing
  // the test process.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }  // as the daemon does
};

// Even without samples a block of 44 bytes comes out, the room for the header, and the finished
// file is a valid WAV of length 0.
TEST_F(AudioConverter, NoInputGivesAnEmptyCdWav) {
  vd::AudioToWAV c("cat", {});
  Track t;
  t.finish(c);
  EXPECT_EQ(std::vector<size_t>{44}, t.blocks);
  std::string h = t.bytes();
  ASSERT_EQ(44u, h.size());
  EXPECT_EQ(wavHeaderBytes(1, 2, 44100, 176400, 4, 16, 0), h);
  EXPECT_EQ(36u, get32(h, 4));
  EXPECT_TRUE(vd::isCDFormatWAV(t.path));
}

TEST_F(AudioConverter, PcmLandsBehindTheHeaderInFullBlocks) {
  struct Case {
    size_t bytes;
    std::vector<size_t> blocks;
  } cases[] = {
      {4052, {4096}},              // exactly the first block
      {4053, {4096, 1}},
      {10, {54}},
      {4052 + 4096 * 3, {4096, 4096, 4096, 4096}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    std::string pcm(k.bytes, '\0');
    // A changing pattern, so that shifted, lost or repeated bytes show up in the comparison.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    vd::AudioToWAV c("cat", {});
    Track t;
    // The extra text stands for what the client sends next on the same connection; reading into it
    // would swallow the following command.
    Stream s{pcm + "NEXT COMMAND"};
    t.feed(c, s, static_cast<long long>(k.bytes));
    EXPECT_EQ(k.bytes, s.pos) << "exactly the announced bytes are read";
    t.finish(c);
    EXPECT_EQ(k.blocks, t.blocks);
    std::string out = t.bytes();
    EXPECT_EQ(wavHeaderBytes(1, 2, 44100, 176400, 4, 16, uint32_t(k.bytes)), out.substr(0, 44));
    EXPECT_EQ(pcm, out.substr(44));
    // The total counts sample bytes without the header.
    EXPECT_EQ(static_cast<long long>(k.bytes), c.total());
  }
}

TEST_F(AudioConverter, ManyBatchesAndAFullOutputPipeNeverDeadlock) {
  // 3 MB through cat in uneven batches: the decoder's output pipe fills
  // long before its input is done, so feeding and draining must interleave.
  std::string pcm(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 31) >> 3);
  vd::AudioToWAV c("cat", {});
  Track t;
  // Up to 16384 bytes a read instead of the default 3000.
  Stream s{pcm, 0, 16384};
  long long left = static_cast<long long>(pcm.size());
  // Batches of 1, 70000 and 1000000 bytes; the remaining 2075732 follow in the last feed.
  for (long long batch : {1LL, 70000LL, 1000000LL}) {
    t.feed(c, s, batch);
    left -= batch;
  }
  t.feed(c, s, left);
  t.finish(c);
  EXPECT_EQ(pcm, t.bytes().substr(44));
}

// A pipe holds far less than 1 MB, so unless standard error is emptied while the decoder runs, the
// shell would block there and never reach cat.
TEST_F(AudioConverter, ChattyDecoderOnStandardErrorDoesNotStall) {
  // 1 MB of messages on standard error before any output.
  vd::AudioToWAV c("/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; cat"});
  Track t;
  Stream s{std::string(100000, 'x')};
  t.feed(c, s, 100000);
  t.finish(c);
  EXPECT_EQ(std::string(100000, 'x'), t.bytes().substr(44));
}

TEST_F(AudioConverter, ClientSendingLessThanAnnouncedFails) {
  vd::AudioToWAV c("cat", {});
  Track t;
  Stream s{std::string(5000, 'a')};
  c.setInput(s.reader());
  // Announces 9000 bytes although the stream ends after 5000.
  c.addInput(9000);
  const char* data;
  // Blocks may still come out before the shortage is noticed, so the loop goes on until the
  // exception ends it.
  std::string err = errorOf([&] {
    while (c.nextBlock(&data) > 0) {
    }
  });
  EXPECT_EQ("unexpected end of inStream", err);
}

TEST_F(AudioConverter, DecoderEndingEarlyKeepsTheStreamInStep) {
  // The decoder takes 10 bytes and quits; the rest of the announced input
  // is still read from the client stream, and nothing beyond it.
  vd::AudioToWAV c("/bin/sh", {"-c", "head -c 10 >/dev/null; echo -n PCM"});
  Track t;
  Stream s{std::string(200000, 'z') + "NEXT"};
  // Feeding and finishing are both inside, as the test does not fix which of them reports the
  // early end.
  std::string err = errorOf([&] {
    t.feed(c, s, 200000);
    t.finish(c);
  });
  EXPECT_EQ("unexpected end of converter", err);
  // The error must not leave announced bytes unread, or the rest of the audio would be taken for
  // the client's next command.
  EXPECT_EQ(200000u, s.pos);
  EXPECT_EQ("NEXT", s.data.substr(s.pos));
}

// This Config has no default items, so the converter's constructor fails on the missing setting.
// An unknown type is no error for the factory: it returns null.
TEST_F(AudioConverter, MissingDecoderSettingFailsWithTheRegistryText) {
  vd::Config cfg;
  EXPECT_EQ("soxPath does not exist", errorOf([&] { vd::WAVToWAV w(cfg); }));
  vd::AudioConverterFactory f(cfg);
  EXPECT_EQ(nullptr, f.create("dir"));
}

// ---------------------------------------------------- real conversions

class RealDecoders : public AudioConverter {
 protected:
  void SetUp() override {
    // The base version must run too, since it sets SIGPIPE to be ignored.
    AudioConverter::SetUp();
    // Supplies the default settings, without which creating a converter fails as in the test
    // above.
    cfg.addDefaultItems();
  }

  // Converts a file of the server as linkTrack does: one batch with the
  // file's size, then the end.
  std::string convert(const std::string& type, const std::string& file, Track& t) {
    std::unique_ptr<vd::TrackConverter> c = vd::AudioConverterFactory(cfg).create(type);
    EXPECT_NE(nullptr, c);
    Stream s{readFile(file), 0, 16384};
    t.feed(*c, s, static_cast<long long>(s.data.size()));
    t.finish(*c);
    return t.bytes();
  }

  // The header states the CD format and the lengths of the file itself.
  void expectCdWav(const std::string& out, const std::string& path, double seconds) {
    // Must stop here on shorter output: the subtractions below are unsigned and would wrap, and
    // get32 would read past the end.
    ASSERT_GE(out.size(), 44u);
    // The RIFF length at offset 4 leaves out the first 8 bytes, the data length at offset 40 the
    // whole 44-byte header.
    EXPECT_EQ(out.size() - 8, get32(out, 4));
    EXPECT_EQ(out.size() - 44, get32(out, 40));
    EXPECT_EQ(0u, (out.size() - 44) % 4) << "whole stereo frames";
    vd::WAVInfo w = vd::readWAVInfo(path);
    EXPECT_EQ(2, w.channels);
    EXPECT_EQ(44100, w.sampleRate);
    EXPECT_EQ(176400, w.byteRate);
    EXPECT_TRUE(vd::isCDFormatWAV(path));
    double got = double(out.size() - 44) / 176400.0;
    // Lossy encoders pad the signal, so 0.08 seconds are allowed, about three MP3 frames of 1152
    // samples at 44100 Hz.
    EXPECT_NEAR(seconds, got, 0.08) << "decoded length in seconds";
    // Not silence: the sine came through.
    int loud = 0;
    // Steps through the 16-bit samples, low byte first, and counts those beyond 4000 in either
    // direction.
    for (size_t i = 44; i + 1 < out.size(); i += 2)
      loud += std::abs(int16_t(uint8_t(out[i]) | uint8_t(out[i + 1]) << 8)) > 4000;
    // One sample in ten is enough. A sine with peak 12000 is beyond 4000 for more than three
    // quarters of the time, so this leaves a wide margin.
    EXPECT_GT(loud, static_cast<int>((out.size() - 44) / 2 / 10));
  }

  vd::Config cfg;
  TempDir dir;
};

// Needs an encoder for the fixture and a decoder for the conversion; without either the test is
// skipped, not failed.
TEST_F(RealDecoders, Mp3FromLameBecomesCdWav) {
  if (!haveTool("lame") || !haveTool("mpg123")) GTEST_SKIP() << "lame or mpg123 is not installed";
  std::string wav = dir.write("in.wav", sineWav(44100, 2, 2.0));
  std::string mp3 = dir.path("in.mp3");
  ASSERT_EQ(0, std::system(("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'").c_str()));
  vd::MP3Info m = vd::readMP3Info(mp3);
  EXPECT_EQ(1, m.version);
  EXPECT_EQ(3, m.layer);
  EXPECT_EQ(44100, m.sampleRate);
  EXPECT_EQ(2, m.channels);
  Track t;
  expectCdWav(convert("mp3", mp3, t), t.path, 2.0);
}

// 22050 Hz exists in MPEG-2 but not in MPEG-1, hence version 2. The decoder has to double both
// rate and channels, and the upper-case type shows that the factory ignores case.
TEST_F(RealDecoders, MonoLowRateMp3IsResampledToCdWav) {
  if (!haveTool("lame") || !haveTool("mpg123")) GTEST_SKIP() << "lame or mpg123 is not installed";
  std::string wav = dir.write("in.wav", sineWav(22050, 1, 1.5));
  std::string mp3 = dir.path("in.mp3");
  ASSERT_EQ(0, std::system(("lame --quiet -m m -b 64 '" + wav + "' '" + mp3 + "'").c_str()));
  vd::MP3Info m = vd::readMP3Info(mp3);
  EXPECT_EQ(2, m.version);
  EXPECT_EQ(22050, m.sampleRate);
  EXPECT_EQ(1, m.channels);
  Track t;
  expectCdWav(convert("MP3", mp3, t), t.path, 1.5);
}

TEST_F(RealDecoders, OggFromOggencBecomesCdWav) {
  if (!haveTool("oggenc") || !haveTool("ogg123")) GTEST_SKIP() << "vorbis-tools are not installed";
  std::string wav = dir.write("in.wav", sineWav(44100, 2, 2.0));
  std::string ogg = dir.path("in.ogg");
  ASSERT_EQ(0, std::system(("oggenc --quiet -o '" + ogg + "' '" + wav + "'").c_str()));
  vd::OggInfo o = vd::readOggInfo(ogg);
  EXPECT_EQ(2, o.channels);
  EXPECT_EQ(44100, o.sampleRate);
  // The granule counts samples per channel: 2 seconds at 44100 Hz give 88200, whatever the number
  // of channels.
  EXPECT_EQ(88200, o.granulePosition);
  EXPECT_EQ(2, vd::playingTime(o));
  Track t;
  expectCdWav(convert("ogg", ogg, t), t.path, 2.0);
}

TEST_F(RealDecoders, Wav48kIsConvertedBySox) {
  if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
  std::string wav = dir.write("in48.wav", sineWav(48000, 2, 1.0));
  // Makes sure that the input really needs converting: only its rate differs from the CD format.
  EXPECT_FALSE(vd::isCDFormatWAV(wav));
  Track t;
  std::string out = convert("wav", wav, t);
  expectCdWav(out, t.path, 1.0);
  // One second is 44100 frames of 4 bytes, 176400 in all. Resampling may shift the end a little,
  // so 64 frames, 256 bytes, are allowed either way.
  EXPECT_NEAR(176400.0, double(out.size() - 44), 4 * 64.0);
}

}  // namespace

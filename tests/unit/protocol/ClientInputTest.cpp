// The protocol handler's reader: command lines and the upload data after
// them arrive in order, whatever was read ahead before the hand-over and
// whatever sizes the data is asked for in (small reads go through the
// buffer, large ones straight into the caller's memory).
#include "protocol/ClientInput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vd {
namespace {

std::string payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 300) % 26);
  return s;
}

TEST(ClientInput, LinesAndDataInOrderForEveryReadSize) {
  const std::string data = payload(300 * 1024);
  const std::string wire = "putFile big " + std::to_string(data.size()) + " 644 0\n" + data + "noop\n";
  struct Case {
    size_t pending;   // bytes the web side read ahead
    size_t readSize;  // what the upload asks for per read
  } cases[] = {
      {0, 1 << 20},   {0, ClientInput::kBufferSize}, {0, ClientInput::kBufferSize - 1}, {0, 1000},
      {40, 1 << 20},  {40, 7},                       {5000, 1 << 20},                   {30000, 1 << 20},
      {wire.size() - 3, 1 << 20},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread writer([&] {
      size_t done = c.pending;
      while (done < wire.size()) {
        ssize_t n = ::write(p[1], wire.data() + done, std::min<size_t>(wire.size() - done, 50000));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(p[1]);
    });
    ClientInput in(p[0], wire.substr(0, c.pending));
    std::string line;
    ASSERT_TRUE(in.readLine(&line)) << c.pending << "/" << c.readSize;
    EXPECT_EQ(line, "putFile big " + std::to_string(data.size()) + " 644 0\n");
    std::string got;
    std::string piece(c.readSize, '\0');
    while (got.size() < data.size()) {
      size_t n = in.read(piece.data(), std::min(c.readSize, data.size() - got.size()));
      if (n == 0) break;
      got.append(piece.data(), n);
    }
    EXPECT_TRUE(got == data) << "data differs; pending " << c.pending << ", reads of " << c.readSize;
    EXPECT_TRUE(in.readLine(&line));
    EXPECT_EQ(line, "noop\n") << c.pending << "/" << c.readSize;
    EXPECT_FALSE(in.readLine(&line));
    EXPECT_EQ(in.read(piece.data(), piece.size()), 0u);
    EXPECT_TRUE(in.ready(0));  // the end counts as ready
    writer.join();
    ::close(p[0]);
  }
}

}  // namespace
}  // namespace vd

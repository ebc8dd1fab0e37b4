// Writes to its own duplicate of a descriptor; each block must be written
// within 60 seconds. Belongs to one connection thread.
#pragma once

#include <cstddef>
#include <string>

#include "web/ByteIO.h"

namespace vd {

class PrintWriter : public ByteSink {
 public:
  // Duplicates fd; throws "PrintWriter::PrintWriter: dup %d %s".
  explicit PrintWriter(int fd, int timeoutSeconds = 60);
  ~PrintWriter() override;
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;

  using ByteSink::write;
  // Writes all bytes; throws Exception("timeout") when the peer accepts
  // nothing for the time limit. A write error drops the rest (trace line).
  void write(const char* data, size_t length) override;
  void write(const char* data, size_t offset, size_t length) { write(data + offset, length); }
  void write(const char* text);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  int timeout_;
};

}  // namespace vd

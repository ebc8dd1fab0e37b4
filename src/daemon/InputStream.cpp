/*
 * Sign-extends one byte per call: 0x80 becomes -128, while 0x7F stays 127.
 */
#include "daemon/InputStream.h"

namespace vd {

int InputStream::read() {
  int c = reader_.read();
  if (c < 0) return -1;
  return static_cast<signed char>(static_cast<unsigned char>(c));
}

}  // namespace vd

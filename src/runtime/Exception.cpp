/*
 * Formats an exception's message in a stack buffer, which vsnprintf ends with a null byte.
 */
#include "runtime/Exception.h"

#include <cstdarg>
#include <cstdio>

namespace vd {

Exception Exception::format(const char* fmt, ...) {
  char buffer[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  return Exception(buffer);
}

}  // namespace vd

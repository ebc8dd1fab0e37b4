/*
 * Fits status text to the terminal's width and words the closing summary. terminalColumns settles
 * the width, statusForWidth shortens a line of several writers field by field when it is too long,
 * and fitWidth makes the final cut. No state is kept between calls.
 */
#include "Screen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/Progress.h"

namespace vdc {

int terminalColumns(int ioctlColumns, const char* columnsEnv) {
  if (ioctlColumns > 0) return ioctlColumns;
  // At most five digits are taken, which keeps atoi in range; "0" falls through to 80.
  if (columnsEnv && *columnsEnv && std::strspn(columnsEnv, "0123456789") == std::strlen(columnsEnv) &&
      std::strlen(columnsEnv) < 6) {
    const int n = std::atoi(columnsEnv);
    if (n > 0) return n;
  }
  return 80;
}

bool canEraseLine(const char* term) { return term && *term && std::strcmp(term, "dumb") != 0; }

std::string fitWidth(const std::string& text, int columns) {
  // Even a width of 0 or 1 leaves room for one column.
  const int room = columns > 1 ? columns - 1 : 1;
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC0) {
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    }
    if (used + 1 > room) break;
    ++used;
    i += len;
  }
  return text.substr(0, i);
}

namespace {
// Counts the bytes that are not UTF-8 continuation bytes, which is one for each character.
size_t columnsOf(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

std::string statusForWidth(const std::string& text, int columns) {
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
  // A line without " | " has no writers' parts to shorten and is just cut.
  if (columnsOf(text) <= room || text.find(" | ") == std::string::npos) return fitWidth(text, columns);
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t bar = text.find(" | ", at);
    const std::string part = text.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    // The fields of a writer's part are separated by two blanks.
    std::string kept;
    size_t f = 0;
    for (int i = 0;; ++i) {
      const size_t gap = part.find("  ", f);
      std::string field = part.substr(f, gap == std::string::npos ? std::string::npos : gap - f);
      while (!field.empty() && field.front() == ' ') field.erase(0, 1);
      // The first field is kept whatever it says, later ones only as a percentage or a time left:
      // "burn  45%  8x  2:10 left" becomes "burn 45% 2:10 left".
      const bool keep = i == 0 || (!field.empty() && field.back() == '%') ||
                        (field.size() > 5 && field.compare(field.size() - 5, 5, " left") == 0);
      if (keep && !field.empty()) kept += (kept.empty() ? "" : " ") + field;
      if (gap == std::string::npos) break;
      f = gap + 2;
    }
    out += (out.empty() ? "" : " | ") + kept;
    if (bar == std::string::npos) break;
    at = bar + 3;
  }
  return fitWidth(out, columns);
}

std::string summaryLine(double megabytes, double seconds, const std::string& writers,
                        const std::string& verify) {
  char buf[160];
  std::string out;
  if (megabytes >= 0) {
    std::snprintf(buf, sizeof buf, "%.1f MB", megabytes);
    out += buf;
  }
  out += std::string(out.empty() ? "" : " ") + "in " + clockText(static_cast<long>(seconds + 0.5));
  // The rate is left out below one second, where the division would give a meaningless or infinite
  // figure. 700 MB in 200.4 s reads 3.5 MB/s.
  if (megabytes > 0 && seconds >= 1) {
    std::snprintf(buf, sizeof buf, " (%.1f MB/s)", megabytes / seconds);
    out += buf;
  }
  if (!writers.empty()) out += (writers.find(',') == std::string::npos ? " on writer " : " on writers ") + writers;
  if (!verify.empty()) out += ", " + verify;
  return out;
}

}  // namespace vdc

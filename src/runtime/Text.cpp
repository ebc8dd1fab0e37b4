/*
 * String helpers plus two stat() tests, none of which keeps state between calls. The path checks
 * build on each other: discPathRefusal first asks isSafeRelativePath, and safeFileName returns its
 * input unchanged once isSafeFileName accepts it. These checks judge the text alone and do not
 * look at the file system.
 */
#include "runtime/Text.h"

#include <sys/stat.h>

namespace vd {

std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Only the end is trimmed: "/a" and "b/" give "/a/b", while "/" and "b" give "//b".
std::string pathJoin(const std::string& dir, const std::string& name) {
  return stripTrailingSlashes(dir + "/" + name);
}

std::string parentPath(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return path.substr(0, pos);
}

bool isSafeFileName(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  // Bytes are read as unsigned, since a signed char would make UTF-8 bytes negative and fail the
  // test against 0x20.
  for (unsigned char c : text)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string safeFileName(const std::string& text) {
  if (isSafeFileName(text)) return text;
  std::string out;
  for (unsigned char c : text) out += (c == '/' || c < 0x20 || c == 0x7f) ? '_' : char(c);
  // Dots survive the replacement, so ".." becomes "_.." here, and empty text becomes "_".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

bool isSafeRelativePath(const std::string& path) {
  if (path.empty()) return false;
  size_t start = 0;
  // With <= the part after a trailing '/' is still visited, as an empty one; then start becomes
  // size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string::npos;
}

const char* discPathRefusal(const std::string& path) {
  if (!isSafeRelativePath(path)) return "file name contains /../";
  const size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return "file name ends with /";
  if (path.back() == '/') return "file name ends with /";
  size_t start = first;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // A trailing '/' was refused above, so an empty component means two slashes in a row: "a//b"
    // reaches start 2 and end 2.
    if (end == start) return "file name contains //";
    if (end - start == 1 && path[start] == '.') return "file name contains /./";
    start = end + 1;
  }
  return nullptr;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// compare() cuts the count to the length of s, so a shorter s is simply unequal.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& x) {
  return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vd

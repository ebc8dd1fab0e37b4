/*
 * Writes and reads checksum lists in sha256sum's line form. A build first walks the roots into one
 * list of (disc name, spool path) pairs, then sorts it, hashes the files in that order with one
 * line for each, and finally hashes the finished text. No file is hashed before the walk is
 * complete, so a root that already holds the manifest's name fails early. Writing and parsing a
 * line share the same three escapes. A file that cannot be read comes back as an empty optional
 * with the reason in errno, which the builder turns into its exception text.
 */
#include "burn/Manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "runtime/Exception.h"
#include "runtime/Files.h"

namespace vd {

namespace {

using Digest = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// The context belongs to the returned pointer from the start, so a failed initialisation frees it
// when the exception leaves.
Digest newDigest() {
  Digest md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    throw Exception("cannot compute SHA-256");
  return md;
}

// Ends the computation; the context takes no more data after this. Each byte gives its high half
// first, so 0xa7 becomes "a7", and SHA-256's 32 bytes give 64 digits.
std::string finish(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The length is tested first, so the loop never reads past the end. Text after the 64 digits is
// left to the caller.
bool isHexDigest(const std::string& s, size_t from) {
  if (s.size() < from + 64) return false;
  for (size_t i = from; i < from + 64; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct Walk {
  const std::function<bool()>& cancelled;
  std::vector<std::pair<std::string, std::string>> files;  // (name on the disc, spool path)
  std::set<std::pair<dev_t, ino_t>> path;                  // directories being walked

  void directory(const std::string& dir, const std::string& rel) {
    std::vector<std::string> names;
    try {
      names = listDirectory(dir);
    } catch (const FileError& e) {
      throw Exception("cannot read " + dir + ": " + e.what());
    }
    for (const std::string& n : names) {
      const std::string full = dir + "/" + n;
      const std::string name = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (::stat(full.c_str(), &st) != 0) continue;  // a broken link is not on the disc either
      if (S_ISDIR(st.st_mode)) {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        // The set holds only the directories above the current entry. A link from a/b back to a is
        // therefore skipped, while two sibling links to one directory are both walked and their
        // files are listed under both names.
        if (path.count(key)) continue;
        path.insert(key);
        directory(full, name);
        path.erase(key);
      } else if (S_ISREG(st.st_mode)) {
        // Only the root itself is checked: a SHA256SUMS in a subdirectory is an ordinary file and
        // gets its line.
        if (rel.empty() && n == kManifestName)
          throw Exception(std::string("the disc's root already holds a file ") + kManifestName +
                          ": rename it, or burn without a manifest");
        files.emplace_back(name, full);
      }
    }
  }
};

}  // namespace

std::string manifestLine(const std::string& hexDigest, const std::string& name) {
  std::string escaped;
  bool any = false;
  for (char c : name) {
    if (c == '\\') {
      escaped += "\\\\";
      any = true;
    } else if (c == '\n') {
      escaped += "\\n";
      any = true;
    } else if (c == '\r') {
      escaped += "\\r";
      any = true;
    } else {
      escaped += c;
    }
  }
  // The leading backslash tells the reader to undo the escapes. A name a\b gives a line that
  // starts with a backslash and ends in a\\b.
  return (any ? "\\" : "") + hexDigest + "  " + escaped + "\n";
}

std::optional<ManifestEntry> parseManifestLine(const std::string& given) {
  std::string line = given;
  // Accepts lists with CR LF line ends. A name that really ends in a carriage return loses
  // nothing, because manifestLine writes it as \r.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t at = 0;
  const bool escaped = !line.empty() && line[0] == '\\';
  if (escaped) at = 1;
  if (!isHexDigest(line, at)) return std::nullopt;
  const size_t after = at + 64;
  if (line.size() < after + 2 || line[after] != ' ' || (line[after + 1] != ' ' && line[after + 1] != '*'))
    return std::nullopt;
  ManifestEntry e;
  e.digest = line.substr(at, 64);
  for (char& c : e.digest)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  const std::string raw = line.substr(after + 2);
  if (escaped) {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        e.name += raw[i];
        continue;
      }
      // An escape cut off by the end of the line makes the whole line invalid instead of yielding
      // a shortened name.
      if (i + 1 >= raw.size()) return std::nullopt;
      const char next = raw[++i];
      if (next == '\\') e.name += '\\';
      else if (next == 'n') e.name += '\n';
      else if (next == 'r') e.name += '\r';
      else return std::nullopt;
    }
  } else {
    e.name = raw;
  }
  while (e.name.compare(0, 2, "./") == 0) e.name.erase(0, 2);
  // A name that was empty, or consisted only of "./", names no file.
  if (e.name.empty()) return std::nullopt;
  return e;
}

std::string sha256Hex(const std::string& data) {
  Digest md = newDigest();
  EVP_DigestUpdate(md.get(), data.data(), data.size());
  return finish(md.get());
}

std::optional<std::string> sha256OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    // Closes the file on every way out, also when newDigest throws.
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Digest md = newDigest();
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The caller reports errno, and close may overwrite it, so it is kept across the call.
      // Setting the descriptor to -1 stops the Closer from closing it a second time.
      const int error = errno;
      ::close(fd);
      closer.fd = -1;
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.get(), static_cast<size_t>(n));
  }
  return finish(md.get());
}

ManifestResult buildManifest(const std::vector<std::string>& roots,
                             const std::function<bool()>& cancelled) {
  Walk walk{cancelled, {}, {}};
  for (const std::string& root : roots) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The root counts as being walked too, so that a link below it leading back to it is not
    // entered.
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    walk.path.insert(key);
    walk.directory(root, "");
    walk.path.erase(key);
  }
  // Pairs compare by name first, byte by byte, so the text and its digest do not depend on the
  // order in which directories were read.
  std::sort(walk.files.begin(), walk.files.end());
  ManifestResult result;
  for (const auto& [name, full] : walk.files) {
    if (cancelled && cancelled()) throw Exception("manifest cancelled");
    std::optional<std::string> digest = sha256OfFile(full);
    if (!digest) throw Exception("cannot read " + full + ": " + std::strerror(errno));
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) result.bytes += static_cast<long long>(st.st_size);
    result.text += manifestLine(*digest, name);
    ++result.files;
  }
  result.digest = sha256Hex(result.text);
  return result;
}

}  // namespace vd

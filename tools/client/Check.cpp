/*
 * Compares the files of a written disc, given as a folder or as an ISO image or device, with the
 * manifest stored on it. runCheck gets the manifest text from the folder itself or through
 * isoinfo, hashes the files it names, and for anything but a folder also asks checkisomd5.
 * External programs go through runProgram, which passes output on in pieces, so a file of an image
 * is hashed without being held in memory. IsoSource::list has to run before has, which looks only
 * in the set that list filled.
 */
#include "Check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Connection.h"
#include "Json.h"
#include "burn/Manifest.h"

namespace vdc {

namespace {

// Runs a program (no shell) and hands its standard output to `onData` in
// pieces; standard error is dropped unless `withStderr`. Returns the exit
// status, 127 when it could not run.
int runProgram(const std::vector<std::string>& args, const std::function<void(const char*, size_t)>& onData,
               bool withStderr = false) {
  // O_CLOEXEC makes both pipe ends vanish from the child at exec; the copies made with dup2 do not
  // inherit the flag, so the program's standard output stays connected to the pipe.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 127;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return 127;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Standard input becomes /dev/null as well, so the program cannot swallow keys meant for this
    // process or wait for them.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(withStderr ? out[1] : null, 2);
    }
    // The pointers borrow the strings of `args`, which live until exec replaces the process image.
    // execvp needs the closing null pointer to find the end of the list.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    // The loop ends at end-of-file, which comes once no process holds the write end; that is why
    // the parent closes its own copy first. A read cut short by a signal is repeated instead of
    // being taken for the end.
    const ssize_t n = ::read(out[0], buffer.get(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    onData(buffer.get(), static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The child is reaped only after its output is drained: waiting first would hang as soon as the
  // child blocked on a full pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal has no exit status; 128 keeps it apart from success, so callers
  // that test for 0 see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Walks the PATH elements by hand and skips empty ones. With "/usr/bin:/bin" the first element
// ends at 8, the second runs from 9 to 13, and start = 14 is past the size, which ends the loop.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The files of an ISO 9660 volume, read with isoinfo (Rock Ridge names).
class IsoSource {
 public:
  explicit IsoSource(std::string image) : image_(std::move(image)) {}
  // The paths of the volume ("/a/b"); false when isoinfo cannot read it.
  bool list() {
    std::string text;
    const int rc = runProgram({"isoinfo", "-R", "-f", "-i", image_},
                              [&](const char* d, size_t n) { text.append(d, n); });
    // Any nonzero status is a failure, including the 127 of an isoinfo that could not be started.
    if (rc != 0) return false;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      paths_.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return true;
  }
  // The volume's paths begin with a slash while the names of the manifest do not, so one is put in
  // front before the lookup.
  bool has(const std::string& name) const { return paths_.count("/" + name) > 0; }
  std::string read(const std::string& name) const {
    std::string text;
    runProgram({"isoinfo", "-R", "-i", image_, "-x", "/" + name}, [&](const char* d, size_t n) { text.append(d, n); });
    return text;
  }
  // Feeds the file to the digest while isoinfo is still printing it. Nothing is returned when the
  // digest cannot be set up or isoinfo fails, and runCheck then counts a listed file as damaged,
  // not as missing.
  std::optional<std::string> sha256(const std::string& name) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    const int rc = runProgram({"isoinfo", "-R", "-i", image_, "-x", "/" + name},
                              [&](const char* d, size_t n) { EVP_DigestUpdate(md.get(), d, n); });
    if (rc != 0) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      // High half first, in lower case: the byte 0xA7 becomes "a7". The result is compared with
      // the manifest's digest as plain text, so the case of the letters matters.
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  std::string image_;
  std::set<std::string> paths_;
};

// A name as one printable line: control bytes shown escaped.
std::string shown(const std::string& name) {
  // The backslash itself is doubled, so a name holding a real newline and a name holding the two
  // characters \n print differently. Bytes from 128 up pass unchanged, which keeps UTF-8 names
  // readable.
  std::string out;
  for (unsigned char c : name) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c < 32 || c == 127) out += '?';
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Needs at least one operand. Returns kExitLocal when the check could not be made (no such path,
// no isoinfo, no volume) and kExitJobFailed when it was made and did not succeed, a disc without a
// manifest included.
int runCheck(const Options& o) {
  const std::string& path = o.operands[0];
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "vidivovad-burn: %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitLocal;
  }
  const bool folder = S_ISDIR(st.st_mode);
  IsoSource iso(path);
  std::string manifest;
  bool hasManifest = false;
  if (folder) {
    const std::string file = path + "/" + vd::kManifestName;
    hasManifest = ::access(file.c_str(), F_OK) == 0;
    // An absent manifest is not an error here, only a result reported at the end; one that exists
    // but cannot be opened ends the run.
    if (hasManifest) {
      FILE* f = std::fopen(file.c_str(), "rb");
      if (!f) {
        std::fprintf(stderr, "vidivovad-burn: %s: %s\n", file.c_str(), std::strerror(errno));
        return kExitLocal;
      }
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) manifest.append(buf, n);
      std::fclose(f);
    }
  } else {
    if (!onPath("isoinfo")) {
      std::fprintf(stderr, "vidivovad-burn: isoinfo is not installed (Debian package genisoimage)\n");
      return kExitLocal;
    }
    if (!iso.list()) {
      std::fprintf(stderr, "vidivovad-burn: %s: no ISO 9660 volume\n", path.c_str());
      return kExitLocal;
    }
    hasManifest = iso.has(vd::kManifestName);
    if (hasManifest) manifest = iso.read(vd::kManifestName);
  }

  // Counts each line that parsed to an acceptable name, whether its file turns out well or not;
  // the damaged and missing files are therefore part of this figure.
  long long checked = 0;
  std::vector<std::string> damaged, missing;
  int bad = 0;
  if (hasManifest) {
    size_t start = 0;
    while (start < manifest.size()) {
      size_t end = manifest.find('\n', start);
      if (end == std::string::npos) end = manifest.size();
      const std::string line = manifest.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      auto entry = vd::parseManifestLine(line);
      // A name that leaves the disc (absolute, or with a ".." step) is no
      // file of it: such a line is counted as unreadable, never followed.
      if (entry && (entry->name[0] == '/' || entry->name == ".." || entry->name.rfind("../", 0) == 0 ||
                    entry->name.find("/../") != std::string::npos ||
                    (entry->name.size() >= 3 && entry->name.compare(entry->name.size() - 3, 3, "/..") == 0)))
        entry.reset();
      if (!entry) {
        ++bad;
        continue;
      }
      ++checked;
      // Stays empty when the file is absent or could not be hashed. The test for absence below
      // comes first, because an absent file would otherwise be listed as damaged.
      std::optional<std::string> digest;
      bool present = true;
      if (folder) {
        const std::string file = path + "/" + entry->name;
        present = ::access(file.c_str(), F_OK) == 0;
        if (present) digest = vd::sha256OfFile(file);
      } else {
        present = iso.has(entry->name);
        if (present) digest = iso.sha256(entry->name);
      }
      if (!present) {
        missing.push_back(entry->name);
        if (!o.json) std::printf("MISSING %s\n", shown(entry->name).c_str());
      } else if (!digest || *digest != entry->digest) {
        damaged.push_back(entry->name);
        if (!o.json) std::printf("DAMAGED %s\n", shown(entry->name).c_str());
      }
    }
  }

  // The implanted MD5 of a whole image or device.
  std::string md5 = "none";  // pass, fail, absent, not-installed, none (a folder)
  if (!folder) {
    if (!onPath("checkisomd5")) {
      md5 = "not-installed";
    } else {
      std::string out;
      // checkisomd5 fails an image without an implanted MD5 as well; its
      // error stream tells the two apart.
      const int rc = runProgram({"checkisomd5", path}, [&](const char* d, size_t n) { out.append(d, n); }, true);
      // The text is looked at before the status, since both an absent and a wrong MD5 give a
      // nonzero status.
      if (out.find("No checksum information") != std::string::npos) md5 = "absent";
      else md5 = rc == 0 ? "pass" : "fail";
    }
  }

  const bool filesOK = hasManifest && damaged.empty() && missing.empty() && bad == 0;
  // Only a failed MD5 spoils the result; "absent" and "not-installed" do not. In the other
  // direction a passing MD5 does not make up for a missing manifest, as filesOK is false then.
  const bool ok = filesOK && md5 != "fail";
  if (o.json) {
    std::vector<std::string> d, m;
    for (const std::string& n : damaged) d.push_back(jsonString(n));
    for (const std::string& n : missing) m.push_back(jsonString(n));
    JsonObject j;
    j.add("command", "check").add("exit", ok ? kExitOK : kExitJobFailed).add("path", path);
    j.add("manifest", hasManifest).add("files", checked).raw("damaged", jsonArray(d)).raw("missing", jsonArray(m));
    // "mismatch" also covers the case where all the files match and only the implanted MD5 fails;
    // the "md5" member tells the two apart.
    j.add("badLines", bad).add("md5", md5).add("result", ok ? "match" : hasManifest ? "mismatch" : "no manifest");
    std::printf("%s\n", j.text().c_str());
  } else if (!hasManifest) {
    std::printf("%s holds no manifest (%s): its files cannot be checked%s\n", path.c_str(), vd::kManifestName,
                md5 == "pass" ? "; the implanted MD5 matches" : md5 == "fail" ? "; the implanted MD5 does NOT match" : "");
  } else {
    std::string summary;
    if (filesOK)
      summary = std::to_string(checked) + " files checked: all match";
    else
      summary = std::to_string(checked) + " files checked: " + std::to_string(damaged.size()) + " damaged, " +
                std::to_string(missing.size()) + " missing" +
                (bad ? ", " + std::to_string(bad) + " unreadable manifest lines" : std::string());
    if (md5 == "pass") summary += "; implanted MD5 matches";
    else if (md5 == "fail") summary += "; implanted MD5 does NOT match";
    else if (md5 == "absent") summary += "; no implanted MD5";
    else if (md5 == "not-installed") summary += "; checkisomd5 is not installed (Debian package isomd5sum): MD5 not checked";
    std::printf("%s\n", summary.c_str());
  }
  return ok ? kExitOK : kExitJobFailed;
}

}  // namespace vdc

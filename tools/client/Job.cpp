/*
 * Works out from local paths what a job would send and whether the station can take it. classify
 * picks the kind of disc by extension, scanTree flattens the paths into LocalFile entries through
 * the recursive walk, and isoEstimate and spoolKB turn such a list into sizes. checkJob holds the
 * sizes and options it is given against what the station announced and returns the first objection
 * as text.
 */
#include "Job.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/Files.h"

namespace vdc {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The dot must lie in the last path component: "dir.d/file" has no extension, while "A.ISO" gives
// "iso".
std::string extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

// Adds path and, for a folder, what lies below it. A folder's entry comes before its contents, and
// names are sorted, so the list does not depend on the order the file system returns. A starting
// folder with an empty rel gets no entry of its own; its children become the top level.
void walk(const std::string& path, const std::string& rel, std::vector<LocalFile>* out) {
  struct stat st;
  // stat follows symbolic links, so a link is entered as the file or folder it points to.
  if (::stat(path.c_str(), &st) != 0)
    throw ClientError{kExitLocal, path + ": " + std::strerror(errno)};
  LocalFile f;
  f.path = path;
  f.rel = rel;
  f.mode = st.st_mode & 07777;
  f.mtime = st.st_mtime;
  if (S_ISDIR(st.st_mode)) {
    f.dir = true;
    if (!rel.empty()) out->push_back(f);
    std::vector<std::string> names;
    try {
      names = vd::listDirectory(path);
    } catch (const vd::FileError&) {
      throw ClientError{kExitLocal, path + ": " + (errno ? std::strerror(errno) : "cannot read the folder")};
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) walk(path + "/" + n, rel.empty() ? n : rel + "/" + n, out);
  } else if (S_ISREG(st.st_mode)) {
    if (::access(path.c_str(), R_OK) != 0) throw ClientError{kExitLocal, path + ": " + std::strerror(errno)};
    f.size = st.st_size;
    out->push_back(f);
  } else {
    throw ClientError{kExitLocal, path + ": neither a file nor a folder"};
  }
}

}  // namespace

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name.empty()) {
    // "." names the folder one stands in: its own name, as the disc shows it.
    char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (real) {
      const std::string r = real;
      std::free(real);
      // realpath gives an absolute path without "." or "..", so the recursion ends after one step.
      // If realpath fails, the name is returned as it stands.
      if (r != "/") return baseName(r);
    }
  }
  return name;
}

std::string audioType(const std::string& path) {
  const std::string e = extension(path);
  return e == "wav" || e == "mp3" || e == "ogg" ? e : "";
}

DiscKind classify(const std::vector<std::string>& paths) {
  struct stat st;
  if (paths.size() == 1 && extension(paths[0]) == "iso" && ::stat(paths[0].c_str(), &st) == 0 &&
      S_ISREG(st.st_mode))
    return DiscKind::Image;
  // An empty list must not count as all audio.
  bool allAudio = !paths.empty();
  for (const std::string& p : paths)
    allAudio = allAudio && !audioType(p).empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return allAudio ? DiscKind::Audio : DiscKind::Data;
}

std::vector<LocalFile> scanTree(const std::vector<std::string>& paths) {
  std::vector<LocalFile> out;
  struct stat st;
  if (paths.size() == 1 && ::stat(paths[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    walk(paths[0], "", &out);
  } else {
    for (const std::string& p : paths) walk(p, baseName(p), &out);
  }
  return out;
}

// Example: one file "a.txt" of 5000 bytes takes 3 sectors on top of the fixed 84. Its names need 3
// * (34 + 10) + 120 = 252 bytes, rounded up to 1 sector, so the result is 88 * 2048 = 180224
// bytes.
long long isoEstimate(const std::vector<LocalFile>& files) {
  long long sectors = 16 + 4 + 64;  // system area, descriptors, path tables, root
  long long nameBytes = 0;
  for (const LocalFile& f : files) {
    if (!f.dir) sectors += (f.size + 2047) / 2048;
    // a record in the ISO, the Joliet and the Rock Ridge tree
    nameBytes += 3 * (34 + 2 * static_cast<long long>(f.rel.size())) + 120;
    if (f.dir) sectors += 3;
  }
  return (sectors + (nameBytes + 2047) / 2048) * 2048;
}

long long spoolKB(const std::vector<LocalFile>& files) {
  long long kb = 0;
  for (const LocalFile& f : files)
    if (!f.dir) kb += (f.size + 1023) / 1024;
  return kb;
}

// The checks run in order, and the first that fails gives the answer.
std::string checkJob(const ServerInfo& server, const Options& o, DiscKind kind, long long discBytes,
                     long long uploadKB, const std::vector<std::string>& audioTypes) {
  const std::string medium = o.medium.empty() ? "CD-R" : o.medium;
  if (medium.rfind("DVD", 0) == 0) {
    if (std::find(server.dvdTypes.begin(), server.dvdTypes.end(), medium) == server.dvdTypes.end()) {
      std::string offered = "CD-R, CD-RW";
      for (const std::string& d : server.dvdTypes) offered += ", " + d;
      return "the station has no " + medium + " writer (it offers " + offered + ")";
    }
  }
  if (o.copies > server.maxCopies)
    return std::to_string(o.copies) + " copies asked for, the station makes at most " +
           std::to_string(server.maxCopies);
  if (o.verify && !server.has("verify")) return "the station does not verify discs";
  if (kind == DiscKind::Audio) {
    if (!server.has("audioCDSupport")) return "the station makes no audio CDs";
    for (const std::string& t : audioTypes) {
      if (t == "mp3" && !server.has("mp3")) return "the station does not decode MP3 files";
      if (t == "ogg" && !server.has("ogg")) return "the station does not decode Ogg files";
    }
  }
  // A negative maxMB means no limit. The figure shown is rounded up, so that 102401 KB against a
  // limit of 100 MB reads as 101 MB and not as 100.
  if (server.maxMB >= 0 && uploadKB > server.maxMB * 1024)
    return "the upload of " + std::to_string((uploadKB + 1023) / 1024) +
           " MB exceeds the station's limit of " + std::to_string(server.maxMB) + " MB per session";
  const long long capacity = kind == DiscKind::Audio ? kCDAudioBytes : capacityBytes(medium);
  if (discBytes > capacity) {
    std::string why = "the disc needs about " + std::to_string(discBytes / 1048576) + " MB, a " + medium +
                      " holds " + std::to_string(capacity / 1048576) + " MB";
    if (kind == DiscKind::Audio) why = "the tracks play longer than the 80 minutes of a CD";
    // The hint appears only when a DVD would help: the medium is not one already, the station
    // offers a type, and the data fits.
    if (kind != DiscKind::Audio && medium.rfind("DVD", 0) != 0 && !server.dvdTypes.empty() &&
        discBytes <= capacityBytes("DVD"))
      why += " (try --medium " + server.dvdTypes.front() + ")";
    return why;
  }
  return "";
}

}  // namespace vdc

// What a job will send, worked out on the local side before anything is
// uploaded: the files of the disc, what kind of disc they make, and the
// checks against what the station announced in its greeting.
#pragma once

#include <string>
#include <vector>

#include "Args.h"
#include "Connection.h"
#include "client/DiscOptions.h"

namespace vdc {

struct LocalFile {
  std::string path;      // on this machine
  std::string rel;       // on the disc ("a/b.txt")
  bool dir = false;
  long long size = 0;
  unsigned mode = 0644;
  long long mtime = 0;
};


// Audio type by extension ("wav", "mp3", "ogg"), "" for other files.
std::string audioType(const std::string& path);
// An image track (".iso"), one audio CD (only audio files) or a data disc.
DiscKind classify(const std::vector<std::string>& paths);
// The tree of a data disc: a single folder gives its contents, several
// paths each their own entry at the top. Throws ClientError(kExitLocal).
std::vector<LocalFile> scanTree(const std::vector<std::string>& paths);
// The last name of a path, as a disc's folder or volume name: "." and ".."
// stand for the folder they name; "/" has no name ("").
std::string baseName(std::string path);

// Size of the ISO 9660 image of a tree, estimated from above: each file in
// whole sectors, directory records and path tables, Joliet and Rock Ridge.
long long isoEstimate(const std::vector<LocalFile>& files);
// Kilobytes the station's spool counts for these files (each rounded up).
long long spoolKB(const std::vector<LocalFile>& files);

// Empty when the job may go ahead; otherwise why not (exit code 3).
std::string checkJob(const ServerInfo& server, const Options& o, DiscKind kind,
                     long long discBytes, long long uploadKB,
                     const std::vector<std::string>& audioTypes);


}  // namespace vdc

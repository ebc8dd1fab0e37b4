// Image creation with mkisofs: the option list built from the session's
// options, the measuring or writing run for a writer, and the image stream
// sent to the client sector by sector.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "proc/Process.h"
#include "status/WriterStatus.h"

namespace vd {

// Everything the option list depends on, gathered so that it can be built
// (and tested) without a running handler.
struct MkisofsInputs {
  // session options
  std::string bootImage;     // relative to the image root, "" = none
  bool HFS = false, joliet = false, rockRidge = false, hideContents = false, blankTOC = false;
  std::string volumeID;
  std::string writeProtectionKey;
  // handler and job
  std::string userName;
  time_t jobStartTime = 0;   // 0 = none: the current time is used
  time_t now = 0;
  std::string imageRoot;     // the directory the image is built from
  // settings
  std::string mkisofsArgs;
  bool imageOnTheFly = true;
  std::string organization = "unknown";
  std::string defaultFilesDir;
  std::string preparerName;  // program name, suffix and version
  // the held writer, if any
  bool writerHeld = false;
  std::string mediumType;
  int lastSessionStart = -1, nextSessionStart = -1;
  std::string device, imageFile;
  // The disc's manifest (a file outside the image root), "" = none: it is
  // grafted into the root as SHA256SUMS, and Rock Ridge names are written
  // because the manifest names the files by them.
  std::string manifestFile;
};

struct MkisofsCommand {
  std::vector<std::string> args;  // after the program path
  std::string volumeID;           // the defaulted, replaced and cut volume ID
  bool separateStderr = false;    // standard output carries the image
};

// The option list in its fixed order.
MkisofsCommand buildMkisofsArgs(const MkisofsInputs& in);

// The inputs of a context at time now: the job options, user and job
// time, the image root and the settings, and the writer of table index
// `index` when one is held (writer null: an image for the client).
MkisofsInputs mkisofsInputs(const BurnContext& ctx, const WriterStatus* writer, int index,
                            time_t now);

// The emulation options of a boot image of that size (-1: not examinable).
std::vector<std::string> bootEmulation(long long size);

// A sector that stands for a file the client keeps: "///... " + size + " "
// + name + " *". Returns the header text (size, blank, name) and the size.
std::optional<std::string> placeholderHeader(const unsigned char* sector, size_t length,
                                             long long* size);

// One line of mkisofs' messages during run_mkisofs: image size, kilobytes
// written, KByte and percentDone hints.
void handleMkisofsLine(const char* line, WriterStatus& writer, Channel& channel);

// Appends the image options to image (a mkisofs or growisofs Process),
// logs and starts it in the image root. May run readMultisessionInfo first.
void startMkisofs(BurnContext& ctx, Process& image);
// Builds the image for the held writer (or only measures it on the fly);
// with a manifest, an image made as a file gets its MD5 implanted.
void run_mkisofs(BurnContext& ctx);
// Whether the image of these inputs is made as a file before the write
// (a CD-R with imageOnTheFly off) rather than streamed into the writer.
bool imageIsFile(const MkisofsInputs& in);
// Runs implantisomd5 on an image file so that checkisomd5 can check the
// disc; throws "implantisomd5 failed: " + its last line. A missing tool
// is logged and hinted ("implantisomd5 missing") and leaves the image.
void implantMD5(BurnContext& ctx, const std::string& imageFile);
// Streams an image of the session to the client (701/702 messages), then
// the final reply "OK cdrecord success".
void createISOImage(BurnContext& ctx);

}  // namespace vd

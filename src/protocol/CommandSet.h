// The command set: every client command that is not part of the loop or
// of the accounts — sessions and uploads, burns, options and information
// about the export and projects directories. Each handler is one entry of
// the command table (protocol/Commands.cpp) and runs on the handler's own
// thread; it replies with exactly one final reply or throws Exception.
#pragma once

#include <functional>
#include <string>

#include "protocol/Commands.h"

namespace vd {

// ---- helpers (pure, exposed for tests) ----

// Escaped form of a name for messages and placeholders: UTF-8 sequences
// (C2..DF + one continuation byte, E1..EF + A0..BF + one continuation byte)
// give one code; codes 33..126 except '%' are copied, others become "%XX"
// (up to 255) or "%uXXXX", upper-case hexadecimal.
std::string escapeName(const std::string& name);

// The path rule of the commands: throws "file name contains /../".
void requirePathRule(const std::string& path);
// The rule for names inside the session's disc tree (discPathRefusal):
// throws its refusal.
void requireDiscPathRule(const std::string& path);

// A decimal byte count (digits only); false for anything else.
bool parseByteCount(const std::string& text, long long* count);

// The placeholder marker of putDummy: "///... " + size + " " +
// escapeName(name) + " *".
std::string placeholderMarker(long long size, const std::string& name);

// The playing-time text of an audio file of the export directory
// (" MP3 123", " OGG 5", " WAV 60"), "" for other names or when the
// file's header cannot be read.
std::string playingTimeText(const std::string& path, const std::string& name);

// A directory entry of `list`: "d"/"f", blank, size, blank, escaped name,
// and the playing-time text.
std::string listEntryLine(const std::string& dir, const std::string& name);

// Files and kilobytes (each file rounded up to whole KB) below dir, at most
// `maxDepth` directory levels deep; unreadable entries count 0.
struct TreeSize {
  long long files = 0;
  long long kilobytes = 0;
};
TreeSize treeSize(const std::string& dir, int maxDepth = 10);

// The HINT text of `stat` for an existing path.
std::string statLine(const std::string& path);

// ---- session and upload commands ----
void cmdNewSession(Server&, const CommandArgs&);
void cmdOpenSession(Server&, const CommandArgs&);
void cmdCloseSession(Server&, const CommandArgs&);
void cmdGetSessionInfo(Server&, const CommandArgs&);
void cmdListSessions(Server&, const CommandArgs&);
void cmdMkdir(Server&, const CommandArgs&);
void cmdRemove(Server&, const CommandArgs&);
void cmdPutFileStart(Server&, const CommandArgs&);
void cmdPutFileContinue(Server&, const CommandArgs&);
void cmdPutFileEnd(Server&, const CommandArgs&);
void cmdPutFile(Server&, const CommandArgs&);
void cmdPutTrack(Server&, const CommandArgs&);
void cmdPutDummy(Server&, const CommandArgs&);
void cmdLinkFile(Server&, const CommandArgs&);
void cmdLinkTrack(Server&, const CommandArgs&);

// ---- burn commands ----
void cmdBurnSession(Server&, const CommandArgs&);
void cmdBurnCopy(Server&, const CommandArgs&);
void cmdBlank(Server&, const CommandArgs&);
void cmdCreateImage(Server&, const CommandArgs&);

// ---- option commands ----
void cmdResetOptions(Server&, const CommandArgs&);
void cmdSetFlag(Server&, const CommandArgs&);  // the boolean setters, by word
void cmdSetShowCdrecord(Server&, const CommandArgs&);
void cmdSetShowMkisofs(Server&, const CommandArgs&);
void cmdSetWaitForEmptyCD(Server&, const CommandArgs&);
void cmdSetOverburn(Server&, const CommandArgs&);
void cmdSetVerify(Server&, const CommandArgs&);
void cmdSetManifest(Server&, const CommandArgs&);
void cmdSetCopies(Server&, const CommandArgs&);
void cmdSetSpeed(Server&, const CommandArgs&);
void cmdSetMedium(Server&, const CommandArgs&);
void cmdSetAcceptKey(Server&, const CommandArgs&);
void cmdSetWriteProtection(Server&, const CommandArgs&);
void cmdSetVolumeID(Server&, const CommandArgs&);
void cmdSetBootImage(Server&, const CommandArgs&);
void cmdSetProjectInfo(Server&, const CommandArgs&);
void cmdSetWriter(Server&, const CommandArgs&);

// ---- information commands ----
void cmdList(Server&, const CommandArgs&);
void cmdStat(Server&, const CommandArgs&);
void cmdListProjects(Server&, const CommandArgs&);
void cmdSaveProject(Server&, const CommandArgs&);
void cmdLoadProject(Server&, const CommandArgs&);

// Sends the MD5 sums (messages 711 progress, 710 digest) of a file or a
// directory tree of the server under the name `name`. Like the tree size
// it goes at most kMD5Depth directory levels deep (the top one counted),
// and it never enters a directory it is already in (a link loop); what
// it leaves out is logged.
constexpr int kMD5Depth = 10;
void sendMD5Sums(Server& s, const std::string& path, const std::string& name);
// The MD5 digest of a file as 32 lower-case hexadecimal digits; `progress`
// gets the kilobytes read after every block of 65536 bytes.
std::string md5OfFile(const std::string& path, const std::function<void(long long kb)>& progress);

}  // namespace vd

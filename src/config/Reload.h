// Configuration reload and the environment checks: reads the configuration
// files again, then checks in a fixed order the identity of the process,
// its directories and files, every external tool (presence, version, root
// rights) and the drives. The first problem ends the reload and becomes the
// error report of the Config at level 100 (message and help).
//
// reload runs while no client protocol connection exists and never twice at
// once (the caller serialises it); web threads may read the registry and
// the error report meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vd {

class Config;

// The whole procedure; never throws for a problem of the environment.
void reload(Config& cfg);

// --- the checks; each throws Exception(message, help) ---

// One external tool: with internalCopy (and simulation off) the internal
// copy must be readable; the tool path must exist; with root it must be
// able to run with root rights.
void requireTool(Config& cfg, const std::string& tool, bool internalCopy, bool root);
void checkRunAsRoot(const Config& cfg, const std::string& path);
// The presence test of requireTool: path (trailing "/" removed) must
// exist. Throws "The tool " + tool + " (" + path + ") does not exist" with
// the help "/config/tools.html#" + tool. The editor applies it before a
// save, so a mistyped path is refused instead of failing the next reload.
void checkToolPresent(const std::string& tool, const std::string& path);
// The directory test of the reload: throws key + " " + path +
// " does not exist" when path is not a directory.
void checkDirectoryPresent(const std::string& key, const std::string& path);
// A file of the configuration directory, read and write for the user.
void checkFileAccess(const Config& cfg, const std::string& label, const std::string& path);
// True when path and (to depth) everything below it can be read and written
// by uid/gid. Links are followed; a directory is not entered twice on one
// descent, so link cycles end.
bool checkTreeAccess(const std::string& path, int uid, int gid, int depth);
// True when path and everything below it belongs to uid; links are followed
// at levels 0 and 1 only.
bool checkTreeOwner(const std::string& path, int uid, int level = 0);
void testMkisofs(Config& cfg);
void checkCdrecord(Config& cfg);
void checkForResMgrPatch(Config& cfg, const std::string& tool);
void checkGrowisofs(Config& cfg);
void checkMpg123(Config& cfg);
void checkOgg123(Config& cfg);
void checkSox(Config& cfg);
void testGracetime(Config& cfg);
void prepareRawDevices(Config& cfg);
// Gives the log directory's "connects" and "log" to uid:gid; errors ignored.
// Runs as root in a directory the daemon's user may own, so it changes only
// what it opened without following a link (fchown): a link, a file with
// other hard links or a non-regular file is refused with a log line (and a
// line on standard error, the log not being open yet).
void chownLogFiles(const Config& cfg);

// --- pure pieces of the checks ---

// mkisofs -version: "first second ..." -> version "first second" and
// whether the second word contains "UTF-8". Throws
// "Cannot get the version of mkisofs" for fewer than two words.
struct MkisofsVersion {
  std::string version;
  bool utf8 = false;
};
MkisofsVersion parseMkisofsVersion(const std::string& line);

// cdrecord -version first line: "first second". Throws
// "Cannot get version of cdrecord" for fewer than two words.
std::string parseCdrecordVersion(const std::string& line);
// A build patched for DVD: the first word contains "DVD" or "dvd", or the
// second word "dvd".
bool isPatchedCdrecord(const std::string& versionLine);

// growisofs -version first line -> the accepted version text ("7.1");
// throws the "Unexpected output" or " is to old" failures with their help.
std::string acceptGrowisofsVersion(const std::string& firstLine);

// Version texts found in one output line (nullopt when the line has none).
std::optional<std::string> mpg123VersionOf(const std::string& line);  // "Version " word
std::optional<std::string> ogg123VersionOf(const std::string& line);  // word, blanks, text up to ':'
std::optional<std::string> soxVersionOf(const std::string& line);     // "...: Version " word

// A tool's version in the forms today's tools print it, such as
// "sox:      SoX v14.4.2", "\tversion 1.31.2; written and copyright by
// ..." (mpg123), "ogg123 from vorbis-tools 1.4.2", "Wodim 1.1.11" or
// "* growisofs by <...>, version 7.1,": the first number with a dot after
// a word that is one of names (the last of names tried first, it is the
// most specific: "genisoimage" before the "mkisofs" line that only
// pretends), else after the word "version". The name is the one found,
// in lower case ("wodim"), or the first of names for "version".
struct ToolVersion {
  std::string name;
  std::string version;
  std::string text() const { return name + " " + version; }
};
std::optional<ToolVersion> recogniseToolVersion(const std::vector<std::string>& lines,
                                                const std::vector<std::string>& names);
// "name version" of a tool as its last check found it ("wodim 1.1.11");
// "" when it was not checked or its output named no version. Safe to call
// from any thread.
std::string namedToolVersion(const std::string& tool);

// The refusal of an ogg123 release candidate, or nothing.
void checkOgg123Version(const std::string& version);

}  // namespace vd

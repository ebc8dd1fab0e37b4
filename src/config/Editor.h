// What the web configuration editor needs from the configuration: the
// per-writer speed table, the summary page, the handling of a posted form
// and the in-place save of the configuration file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"

namespace vd {

// One table row per writer with a speed select per medium type.
std::string writerSpeedRows(const Config& c = config);
// The select element for the speed item of `entry` and `mediumType`.
std::string speedSelect(const Config& c, const WriterEntry& entry, const std::string& mediumType);
// The read-only HTML page of the configuration text; shares the registry
// lock only.
std::string configSummaryPage(const Config& c = config);

// A decoded form (one "name=value" per line). Checks the password, changes
// it when asked, takes the values over, saves the file and raises "Reload
// config pending". Throws "Invalid password", "Do not match", a parse
// error, or the save's errors; after a save error the configured values
// are back as they were and the note of "password" tells the failure.
//
// Before anything is saved, every value that changes passes
// checkEditorValue (registry keys) or checkPlainSetting (the plain
// settings below); a refusal throws the check's message and leaves the
// configured values and the file as they were. With a report, a
// successful save lists what it changed.
struct SavedValue {
  std::string name;
  std::string before;  // texts as in the configuration file; "" for the password
  std::string after;
};
struct EditorSaveReport {
  std::vector<SavedValue> changed;
};
void handleEditorPost(const std::string& form, Config& c = config,
                      EditorSaveReport* report = nullptr);

// The checks a value must pass before it is saved, the same the reload
// applies: a tool's path must exist (checkToolPresent) and be a runnable
// file; logDir, projectsDir and spoolDir must be directories
// (checkDirectoryPresent), and so must httpDir, which serves these pages;
// numbers must lie in their range ("portNo must be between 1 and
// 65535"); trustedProxies must list IP addresses ("trustedProxies: x is
// no IP address"). Values without a check pass.
//
// A tool's path must also name a program only root can change
// (untrustedProgramReason): the editor password must not be a way to make
// the daemon run a program of someone's own.
void checkEditorValue(const std::string& name, const Value& value);

// Why the program at an absolute path could be changed by someone other
// than root; empty when it cannot. The path is followed as the system
// follows it, link by link: every folder on the way is owned by root and
// writable by root only (a root-owned folder with the sticky bit, such as
// /tmp, also passes: nobody else may rename or remove root's entries in
// it), every link is owned by root, and the program is a regular file
// owned by root, writable by root only and executable. The texts complete
// "The tool X (path) ...".
std::string untrustedProgramReason(const std::string& path);

// Settings that the configuration file sets through dedicated lines rather
// than registry keys (waitForCD, maxCopies, eMailOnError, removeSessions,
// organization, statusPortNo). The editor shows and saves them by the same
// in-place rules as registry keys; like those, they take effect when the
// file is read again.
bool isPlainSetting(const std::string& name);
// The value as the configuration file now says it (the value of its line,
// or the running value when the file has none); nullopt for other names.
// Booleans as "true"/"false", like the editor's registry values.
std::optional<std::string> plainSettingText(const Config& c, const std::string& name);
// The value a plain setting would get from text, in the file's form
// ("on"/"off" for removeSessions); throws the refusal.
std::string checkPlainSetting(const std::string& name, const std::string& text);

// The confirmation of a save: what changed, and whether it takes effect
// now (the reload ran) or at the next reload, held by the client
// connections named in holders (or only counted when their names are
// unknown). Texts are <i18n> keys for the page server.
std::string saveReportHtml(const EditorSaveReport& report, int heldBy,
                           const std::vector<std::string>& holders);

// True for the message of a post whose values were taken but whose files
// could not be written (the save's or the password's errors): the answer
// is a failure of the server, not of the form.
bool editorSaveFailed(const std::string& message);

// Rewrites the configuration file in place from the configured values: the
// whole new text or, on any failure, the old file untouched. Throws
// "Cannot open " + path or "Cannot write " + path, with the path and the
// system's reason as help.
void saveConfigFile(Config& c = config);
// The same with new values for plain settings (name, file text; an empty
// text comments the setting's line out).
using PlainEdits = std::vector<std::pair<std::string, std::string>>;
void saveConfigFile(Config& c, const PlainEdits& plain);
std::string rewritePlainSettings(std::string text, const PlainEdits& plain);
// The rewriting itself, on the file's text.
std::string rewriteConfigText(std::string text, const Config& c);

// Constant-time comparison of two secrets.
// The editor password file holds either the password the daemon made
// (readable, so that the administrator can log in once) or the crypt hash
// of a password set through the editor.
std::string hashEditorPassword(const std::string& password);
bool editorPasswordMatches(const std::string& entered, const std::string& stored);
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace vd

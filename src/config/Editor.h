// What the web configuration editor needs from the configuration: the
// per-writer speed table, the summary page, the handling of a posted form
// and the in-place save of the configuration file.
#pragma once

#include <string>

#include "config/Config.h"

namespace vd {

// One table row per writer with a speed select per medium type.
std::string writerSpeedRows(const Config& c = config);
// The select element for the speed item of `entry` and `mediumType`.
std::string speedSelect(const Config& c, const WriterEntry& entry, const std::string& mediumType);
// The read-only HTML page of the configuration text.
std::string configSummaryPage(Config& c = config);

// A decoded form (one "name=value" per line). Checks the password, changes
// it when asked, takes the values over, saves the file and raises "Reload
// config pending". Throws "Invalid password", "Do not match", a parse
// error, or the save's errors; after a save error the configured values
// are back as they were and the note of "password" tells the failure.
void handleEditorPost(const std::string& form, Config& c = config);

// True for the message of a post whose values were taken but whose files
// could not be written (the save's or the password's errors): the answer
// is a failure of the server, not of the form.
bool editorSaveFailed(const std::string& message);

// Rewrites the configuration file in place from the configured values: the
// whole new text or, on any failure, the old file untouched. Throws
// "Cannot open " + path or "Cannot write " + path, with the path and the
// system's reason as help.
void saveConfigFile(Config& c = config);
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

#include "config/Editor.h"

#include <crypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <strings.h>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

namespace {

const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";

bool isSecretField(const std::string& name) {
  return strcasecmp(name.c_str(), "password") == 0 || name == "newPassword" ||
         name == "newPassword2";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first line that starts with `prefix` + name (letter case
// ignored) followed by a blank, tab, "=", newline or the end; npos if none.
size_t findKeyLine(const std::string& text, const std::string& prefix, const std::string& name) {
  std::string key = prefix + name;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    bool match = text.size() - lineStart >= key.size();
    for (size_t i = 0; match && i < key.size(); ++i)
      match = lower(text[lineStart + i]) == lower(key[i]);
    if (match) {
      size_t after = lineStart + key.size();
      if (after >= text.size() || text[after] == ' ' || text[after] == '\t' ||
          text[after] == '=' || text[after] == '\n')
        return lineStart;
    }
    size_t nl = text.find('\n', lineStart);
    if (nl == std::string::npos) break;
    lineStart = nl + 1;
  }
  return std::string::npos;
}

size_t lineEnd(const std::string& text, size_t start) {
  size_t nl = text.find('\n', start);
  return nl == std::string::npos ? text.size() : nl;
}

}  // namespace

std::string hashEditorPassword(const std::string& password) {
  // SHA-512 crypt with a salt from the system's random source.
  char* setting = crypt_gensalt_ra("$6$", 0, nullptr, 0);
  if (!setting) throw Exception("Cannot make a salt for the password");
  void* data = nullptr;
  int size = 0;
  char* hash = crypt_ra(password.c_str(), setting, &data, &size);
  std::string out = hash && hash[0] != '*' ? hash : "";
  std::free(setting);
  std::free(data);
  if (out.empty()) throw Exception("Cannot hash the password");
  return out;
}

bool editorPasswordMatches(const std::string& entered, const std::string& stored) {
  if (startsWith(stored, "$6$") || startsWith(stored, "$5$") || startsWith(stored, "$y$")) {
    void* data = nullptr;
    int size = 0;
    char* hash = crypt_ra(entered.c_str(), stored.c_str(), &data, &size);
    bool same = hash && sameSecret(hash, stored);
    std::free(data);
    return same;
  }
  // The password the daemon made itself stays readable in the file, so
  // that the administrator can log in the first time.
  return sameSecret(entered, stored);
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Runs over the longer text whatever the contents, so the time does not
  // tell how much of a guess was right.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string speedSelect(const Config& c, const WriterEntry& entry, const std::string& mediumType) {
  std::string name = entry.keyPrefix + "." + mediumType;
  int selected = -1;
  {
    Config::WriteGuard guard(c);
    int index = c.findItem(name);
    if (index >= 0 && std::holds_alternative<int>(c.item(index).editorValue))
      selected = std::get<int>(c.item(index).editorValue);
  }
  bool dvd = endsWith(name, ".DVD");
  bool dvdPlusMinus = name.find(".DVD-") != std::string::npos ||
                      name.find(".DVD+") != std::string::npos;
  std::string s = "<select name=\"" + name + "\" size=\"1\"><option value=\"0\">-</option>";
  for (int speed = 1; speed <= 64; ++speed) {
    if (speed > 2 && speed % 2 != 0) continue;
    if (speed > 16 && speed % 4 != 0) continue;
    if (speed > 32 && dvd) continue;
    if (speed > 8 && dvdPlusMinus) continue;
    std::string v = std::to_string(speed);
    s += "<option" + std::string(speed == selected ? " selected" : "") + " value=\"" + v +
         "\">" + v + "x</option>";
  }
  return s + "</select>\n";
}

std::string writerSpeedRows(const Config& c) {
  Config::WriteGuard guard(c);  // the reload rebuilds the writer table
  std::string rows;
  int n = c.writerCount;
  if (n > kMaxWriters) n = kMaxWriters;
  for (int i = 0; i < n; ++i) {
    const WriterEntry& w = c.writers[i];
    rows += "<tr>" + std::string(kCellStart) + std::to_string(i + 1) + kCellEnd + kCellStart +
            w.description + kCellEnd;
    for (int t = 0; t < kMediumTypes; ++t)
      rows += kCellStart + speedSelect(c, w, kMediumTypeNames[t]) + kCellEnd;
    rows += "</tr>";
  }
  return rows;
}

std::string configSummaryPage(Config& c) {
  // configText is shared with the writing of a new configuration file;
  // the registry lock held alone keeps the two apart.
  Config::WriteGuard guard(c);
  c.configText.clear();
  c.htmlMode = true;
  c.configText += "<html>\n";
  c.configText += "<head><title>Configuration of VIDivovad</title></head>";
  c.configText += "<body>\n\n";
  c.configText += "<h1># Configuration of VIDivovad</h1>\n\n";
  c.writeConfigText();
  c.configText += "</body>\n";
  c.configText += "</html>\n";
  std::string page = c.configText;
  c.htmlMode = false;
  return page;
}

void handleEditorPost(const std::string& form, Config& c) {
  Config::WriteGuard guard(c);

  // 1. the posted fields for the trace, never a password
  if (log.traces("POST")) {
    std::string shown;
    size_t start = 0;
    while (start <= form.size()) {
      size_t nl = form.find('\n', start);
      std::string line = form.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      size_t first = line.find_first_not_of(' ');
      std::string name;
      if (first != std::string::npos)
        name = line.substr(first, line.find_first_of(" =", first) - first);
      if (!line.empty()) {
        if (isSecretField(name))
          shown += " " + name + "=***";
        else
          shown += " " + line;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    log.traceText("POST", shown);
  }

  // 2. the fields
  std::string newPassword, newPassword2;
  bool changeAsked = false;
  size_t i = 0, n = form.size();
  while (i < n) {
    while (i < n && (form[i] == '\n' || form[i] == ' ')) ++i;
    if (i >= n) break;
    size_t nameStart = i;
    while (i < n && form[i] != '\n' && form[i] != ' ' && form[i] != '=') ++i;
    std::string name = form.substr(nameStart, i - nameStart);
    while (i < n && form[i] == ' ') ++i;
    if (i >= n || form[i] != '=') continue;  // a field without "=" is ignored
    ++i;
    size_t end = form.find('\n', i);
    if (end == std::string::npos) end = n;
    std::string value = form.substr(i, end - i);
    i = end;
    if (name == "newPassword") {
      newPassword = value;
      changeAsked = true;
    } else if (name == "newPassword2") {
      newPassword2 = value;
      changeAsked = true;
    } else {
      int index = c.findItem(name);
      if (index >= 0) c.item(index).setEditorText(value);
    }
  }
  // Two empty fields of the password form mean "no change": an empty
  // password would open the editor to everybody.
  if (changeAsked && newPassword.empty() && newPassword2.empty()) changeAsked = false;

  // 3. the password
  ConfigItem& password = c.item(c.getItemIndex("password"));
  std::string entered = valueText(password.editorValue);
  std::string stored = c.readPassword();
  if (stored == "pickanew" || stored.empty() || !editorPasswordMatches(entered, stored)) {
    password.note = "<font color=\"#FF0000\">Invalid password</font>";
    throw Exception("Invalid password");
  }

  // 4. a new password
  if (changeAsked && !sameSecret(newPassword, newPassword2)) {
    password.note = "<font color=\"#FF0000\">Do not match</font>";
    throw Exception("Do not match");
  }

  // 5.-7. A file that cannot be written leaves the configured values as
  // they were, and the answer page says so in the note of the password.
  std::vector<Value> configured;
  for (int k = 0; k < c.itemCount(); ++k) configured.push_back(c.item(k).configuredValue);
  try {
    if (changeAsked) {
      // A password the administrator chose is stored as a hash only.
      c.writePassword(hashEditorPassword(newPassword));
      password.setEditorText(newPassword);
    }
    for (int k = 0; k < c.itemCount(); ++k) c.item(k).applyEditorValue();
    saveConfigFile(c);
  } catch (const Exception& e) {
    for (int k = 0; k < c.itemCount() && k < static_cast<int>(configured.size()); ++k)
      c.item(k).configuredValue = configured[static_cast<size_t>(k)];
    password.note = "<font color=\"#FF0000\">" + escapeHtml(e.message()) +
                    (e.help().empty() ? "" : "<br>" + e.help()) + "</font>";
    throw;
  }
  c.setError(95, "Reload config pending", "Close all connections to VIDivovad!");
}

bool editorSaveFailed(const std::string& message) {
  return startsWith(message, "Cannot write ") || startsWith(message, "Cannot open ");
}

std::string rewriteConfigText(std::string text, const Config& c) {
  if (text.empty() || text.back() != '\n') text += '\n';
  Config::WriteGuard guard(c);
  for (int k = 0; k < c.itemCount(); ++k) {
    const ConfigItem& item = c.item(k);
    if (item.name == "gracetime" || item.name == "password") continue;
    std::string assignment = c.itemAssignment(k);
    size_t at = findKeyLine(text, "", item.name);
    if (at != std::string::npos) {
      size_t end = lineEnd(text, at);
      if (startsWith(assignment, "device.")) {
        // Speed lines move to the end of the file. Every one is kept, a 0
        // too: a medium the administrator switched off stays off across
        // saves and restarts.
        text.erase(at, end < text.size() ? end - at + 1 : end - at);
        text += assignment + "\n";
      } else {
        text.replace(at, end - at, assignment);
      }
      continue;
    }
    if (item.configuredValue == item.defaultValue) continue;
    size_t commented = findKeyLine(text, "#", item.name);
    if (commented != std::string::npos) {
      text.replace(commented, lineEnd(text, commented) - commented, assignment);
    } else {
      text += assignment + "\n";
    }
  }
  return text;
}

void saveConfigFile(Config& c) {
  std::string path = c.configFile;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    std::string reason = systemReason(errno);
    log.print(1, "saveConfigFile: " + path + ": " + reason);
    throw Exception("Cannot open " + path, fileProblemHtml(path, reason));
  }
  std::string text;
  char buf[8192];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  bool readError = ferror(f);
  int readErrno = errno;
  fclose(f);
  if (readError) {
    std::string reason = systemReason(readErrno);
    log.print(1, "saveConfigFile: " + path + ": " + reason);
    throw Exception("Cannot open " + path, fileProblemHtml(path, reason));
  }

  text = rewriteConfigText(std::move(text), c);

  // The whole new text or the old file: never a file cut on a full disk.
  WriteFileOptions options;
  options.keepMode = true;
  options.refuseLinks = ::geteuid() == 0;
  std::string reason = writeFileSafely(*c.fileEnv, path, text, options);
  if (!reason.empty()) {
    log.print(1, "saveConfigFile: " + path + ": " + reason);
    throw Exception("Cannot write " + path, fileProblemHtml(path, reason));
  }
}

}  // namespace vd

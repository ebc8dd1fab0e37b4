/*
 * Checks the values posted by the configuration editor, writes the accepted ones to the
 * configuration file and builds pieces of its pages. handleEditorPost is the centre: it parses the
 * form into editor values, requires the stored password, checks what changed, and then applies and
 * saves it through saveConfigFile, which rewrites the affected lines and keeps the rest of the
 * text. Registry items and a small table of plain settings take separate paths through checking
 * and rewriting. Saving marks a reload as pending rather than carrying it out.
 */
#include "config/Editor.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <strings.h>
#include <vector>

#include "config/Reload.h"
#include "runtime/Address.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

namespace {

const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";

// The login field is matched in any letter case, the two new ones exactly as handleEditorPost
// compares them.
bool isSecretField(const std::string& name) {
  return strcasecmp(name.c_str(), "password") == 0 || name == "newPassword" ||
         name == "newPassword2";
}

// Folds ASCII letters only, whatever the locale, so bytes above 127 are compared as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first line that starts with `prefix` + name (letter case
// ignored) followed by a blank, tab, "=", newline or the end; npos if none.
size_t findKeyLine(const std::string& text, const std::string& prefix, const std::string& name) {
  // The character after the key decides: "defaultSpeed" must not match the line
  // "defaultSpeedAudio=8". A key counts only in the first column, and with the prefix "#" the line
  // "#maxCopies=5" is found but "# maxCopies=5" is not.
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

// The newline itself is not included, so replacing the text from start up to here keeps the line
// break.
size_t lineEnd(const std::string& text, size_t start) {
  size_t nl = text.find('\n', start);
  return nl == std::string::npos ? text.size() : nl;
}

// A value in the form the configuration file writes it.
std::string fileText(const Value& v) {
  if (std::holds_alternative<bool>(v)) return std::get<bool>(v) ? "on" : "off";
  return valueText(v);
}

// Ranges of the numbers an administrator may set. Speeds of the drives
// ("device." items) go from 0 (switched off) to the select's 64.
struct Range {
  const char* key;
  int min, max;
};
// Both ends are included. checkEditorValue accepts a number without a row here unchecked,
// "device." items aside, so a new numeric item needs one if it is to be bounded.
const Range kRanges[] = {
    {"defaultSpeed", 1, 64},          {"defaultSpeedAudio", 1, 64},
    {"defaultSpeedCD-RW", 1, 64},     {"gracetime", 0, 999},
    {"historyLength", 0, 100},        {"logLevel", 0, 99},
    {"httpRequestTimeout", 1, 3600},  {"maxHttpConnectionsPerAddress", 1, 100000},
    {"maxConnectionsPerAddress", 0, 100000}, {"maxConnectionsPerUser", 0, 100000},
    {"maxSessionsPerAddress", 0, 10000},     {"maxSessionsPerUser", 0, 10000},
    {"maxBrowserSessionsPerAddress", 0, 100000}, {"maxBrowserSessionsPerUser", 0, 100000},
    {"maxBrowserSessions", 0, 100000}, {"browserGraceSeconds", 1, 86400},
    {"maxMBytesInSpoolDir", 1, INT_MAX}, {"maxMBytesPerSession", 1, INT_MAX},
    {"maxOpenConnections", 1, 100000},   {"maxOpenSessions", 1, 10000},
    {"portNo", 1, 65535},             {"reservedMBytes", 0, INT_MAX},
    {"transferLimitMB", 0, INT_MAX},
};

void checkRange(const std::string& name, int v, int min, int max) {
  if (v < min || v > max)
    throw Exception(name + " must be between " + std::to_string(min) + " and " +
                    std::to_string(max));
}

// The tool a path key names: "cdrecordInternalPath" -> "cdrecord",
// "rootGatePath" -> "rootGate"; "" when the key is no tool path.
std::string toolOfPathKey(const std::string& name) {
  // The longer suffixes come first because they end in "Path" too: tried in the other order,
  // "cdrecordInternalPath" would give "cdrecordInternal". The length test keeps a key that is just
  // "Path" from naming an empty tool.
  for (const char* suffix : {"InternalPath", "SimulationPath", "Path"}) {
    if (endsWith(name, suffix) && name.size() > std::string(suffix).size())
      return name.substr(0, name.size() - std::string(suffix).size());
  }
  return "";
}

// The plain settings: name, kind (i number, b on/off, m mail address,
// t text), range of a number and the text of the built-in value.
struct PlainSetting {
  const char* name;
  char kind;
  int min, max;
  const char* defaultText;
};
// The range is used by the 'i' rows alone. rewritePlainSettings compares the last column with a
// new value and adds no line for a setting that equals it.
const PlainSetting kPlainSettings[] = {
    {"waitForCD", 'i', 1, 1440, "10"},     {"maxCopies", 'i', 1, 99, "10"},
    {"eMailOnError", 'm', 0, 0, ""},       {"removeSessions", 'b', 0, 0, "off"},
    {"organization", 't', 0, 0, "unknown"}, {"statusPortNo", 'i', 0, 65535, "0"},
};

// Callers go on with the name from the row, so a posted name in another letter case still ends up
// as one key. The pointer stays valid because the table is static.
const PlainSetting* plainSetting(const std::string& name) {
  for (const PlainSetting& p : kPlainSettings)
    if (strcasecmp(p.name, name.c_str()) == 0) return &p;
  return nullptr;
}

// A FileError is reported through ok, so that an unreadable file can be told from an empty one;
// both give "".
std::string readWhole(const std::string& path, bool* ok) {
  try {
    std::string text = readWholeFile(path);
    *ok = true;
    return text;
  } catch (const FileError&) {
    *ok = false;
    return "";
  }
}

// The value of the first line of text for key, or nullopt.
std::optional<std::string> lineValue(const std::string& text, const std::string& key) {
  // A line with an empty value gives "", and only a missing line gives nullopt. plainSettingText
  // depends on the difference.
  size_t at = findKeyLine(text, "", key);
  if (at == std::string::npos) return std::nullopt;
  std::string k, v;
  Config::splitConfigLine(text.substr(at, lineEnd(text, at) - at), k, v);
  return v;
}

std::string redNote(const std::string& text) {
  return "<font color=\"#FF0000\">" + escapeHtml(text) + "</font>";
}

}  // namespace

std::string hashEditorPassword(const std::string& password) {
  // SHA-512 crypt with a salt from the system's random source.
  char* setting = crypt_gensalt_ra("$6$", 0, nullptr, 0);
  if (!setting) throw Exception("Cannot make a salt for the password");
  void* data = nullptr;
  int size = 0;
  char* hash = crypt_ra(password.c_str(), setting, &data, &size);
  // hash points into data, so the text is copied before data is freed. crypt reports a failure by
  // null or by a text beginning with '*', which must not be stored as a hash.
  std::string out = hash && hash[0] != '*' ? hash : "";
  std::free(setting);
  std::free(data);
  if (out.empty()) throw Exception("Cannot hash the password");
  return out;
}

bool editorPasswordMatches(const std::string& entered, const std::string& stored) {
  // The stored text tells its own form. With one of these prefixes it is a crypt hash and also
  // serves as the setting, so the entered text is hashed with the same method and salt and must
  // give the same result.
  if (startsWith(stored, "$6$") || startsWith(stored, "$5$") || startsWith(stored, "$y$")) {
    void* data = nullptr;
    int size = 0;
    char* hash = crypt_ra(entered.c_str(), stored.c_str(), &data, &size);
    // Compared before data is freed, since hash points into it.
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
  // A difference in length has to count by itself: the shorter text is filled up with zeros, so a
  // text ending in a zero byte would otherwise equal the same text without it.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Throws when a value must not be saved and otherwise returns without a result. Numbers go by
// range; strings go by key, as an address list, a directory or the path of a tool. Booleans and
// strings under other keys pass unchecked.
void checkEditorValue(const std::string& name, const Value& value) {
  if (std::holds_alternative<int>(value)) {
    int v = std::get<int>(value);
    if (startsWith(name, "device.")) return checkRange(name, v, 0, 64);
    for (const Range& r : kRanges)
      if (strcasecmp(r.key, name.c_str()) == 0) return checkRange(r.key, v, r.min, r.max);
    return;
  }
  if (!std::holds_alternative<std::string>(value)) return;
  const std::string& text = std::get<std::string>(value);
  if (strcasecmp(name.c_str(), "trustedProxies") == 0) {
    std::string bad;
    parseAddressList(text, &bad);
    if (!bad.empty()) throw Exception("trustedProxies: " + bad + " is no IP address");
    return;
  }
  for (const char* key : {"logDir", "projectsDir", "spoolDir", "httpDir"})
    if (strcasecmp(key, name.c_str()) == 0) return checkDirectoryPresent(key, text);
  std::string tool = toolOfPathKey(name);
  if (tool.empty()) return;
  checkToolPresent(tool, text);
  std::string path = stripTrailingSlashes(text);
  // access with X_OK also succeeds on a directory that can be searched, hence the separate test
  // for one.
  if (isDirectory(path) || ::access(path.c_str(), X_OK) != 0)
    throw Exception("The tool " + tool + " (" + path + ") cannot be run",
                    "/config/tools.html#" + tool);
  std::string why = untrustedProgramReason(path);
  if (!why.empty())
    throw Exception("The tool " + tool + " (" + path + ") " + why, "/config/tools.html#" + tool);
}

// Walks the path component by component, follows links itself and returns the first objection, or
// "" if there is none. Folders, links and the file at the end must belong to root, so that no
// other user can exchange what gets run. The texts are worded to follow "The tool name (path)" in
// the caller's message.
std::string untrustedProgramReason(const std::string& path) {
  if (path.empty() || path[0] != '/') return "is not an absolute path";
  auto folderProblem = [](const std::string& dir, const struct stat& st) -> std::string {
    if (!S_ISDIR(st.st_mode)) return "cannot be run";
    if (st.st_uid != 0) return "lies in " + dir + ", which is not owned by root";
    // The sticky bit lifts the objection to a writable folder: there, only root and the owners of
    // the entry or the folder may remove or rename an entry, and the entry's own owner is checked
    // in the next step.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return "lies in " + dir + ", which others than root may change";
    return "";
  };
  // The components still to walk, the next one last.
  std::vector<std::string> todo;
  // Pushes the parts in reverse so that back() is the next one: "/usr/bin/sox" is stored as sox,
  // bin, usr. Empty parts and "." drop out, so doubled or trailing slashes make no difference.
  auto push = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  struct stat st {};
  // The root folder is no component of the path, so it is checked ahead of the walk.
  if (::lstat("/", &st) != 0) return "cannot be run";
  if (std::string why = folderProblem("/", st); !why.empty()) return why;
  std::vector<std::string> current;  // the folder reached, as components
  auto joined = [](const std::vector<std::string>& parts) {
    std::string p;
    for (const std::string& part : parts) p += "/" + part;
    return p.empty() ? std::string("/") : p;
  };
  push(path);
  int links = 0;
  bool reachedFile = false;
  while (!todo.empty()) {
    std::string part = todo.back();
    todo.pop_back();
    // Dropping the last part gives the real parent because current never contains a link: each
    // link is replaced by the parts of its target.
    if (part == "..") {
      // Back to a folder that was checked on the way down.
      if (!current.empty()) current.pop_back();
      continue;
    }
    std::vector<std::string> nextParts = current;
    nextParts.push_back(part);
    const std::string next = joined(nextParts);
    if (::lstat(next.c_str(), &st) != 0) return "cannot be run";
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) return "is reached through " + next + ", which is not owned by root";
      // Ends a circle of links; the 41st link is refused.
      if (++links > 40) return "cannot be run";
      char target[4096];
      // readlink adds no terminating zero, so one byte is kept free for it.
      ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return "cannot be run";
      target[n] = '\0';
      // An absolute target starts again from the root, a relative one goes on from the folder
      // holding the link. Its parts land on top of what is still to walk: in "/a/link/sox" with
      // link pointing to "b", the walk continues from /a with b, then sox.
      if (target[0] == '/') current.clear();
      push(target);
      continue;
    }
    // With parts left to walk, this one has to be a folder.
    if (!todo.empty()) {
      if (std::string why = folderProblem(next, st); !why.empty()) return why;
      current = nextParts;
      continue;
    }
    // The last component, known not to be a link. Any execute bit is enough here; whether this
    // process may run the file is tested by access in checkEditorValue.
    if (!S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return "cannot be run";
    if (st.st_uid != 0) return "is not owned by root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "may be changed by others than root";
    reachedFile = true;
  }
  // A path such as "/usr/bin/.." uses up its parts without meeting a file.
  return reachedFile ? "" : "cannot be run";
}

bool isPlainSetting(const std::string& name) { return plainSetting(name) != nullptr; }

// The file is asked before the fields of Config, because handleEditorPost saves a plain setting to
// the file and leaves the field alone. The field serves when the file cannot be read or has no
// line for the key.
std::optional<std::string> plainSettingText(const Config& c, const std::string& name) {
  const PlainSetting* p = plainSetting(name);
  if (!p) return std::nullopt;
  bool ok = false;
  std::string text = readWhole(c.configFile, &ok);
  std::optional<std::string> v = ok ? lineValue(text, p->name) : std::nullopt;
  if (!v) {
    std::string n = p->name;
    // The last branch stands for statusPortNo without testing the name, so a new row in
    // kPlainSettings needs its own branch here.
    if (n == "waitForCD") v = std::to_string(c.waitForCD);
    else if (n == "maxCopies") v = std::to_string(c.maxCopies);
    else if (n == "eMailOnError") v = c.eMailOnError.value_or("");
    else if (n == "removeSessions") v = c.removeSessions ? "on" : "off";
    else if (n == "organization") v = c.organization;
    else v = std::to_string(c.statusPortNo);
  }
  // The spellings parseBoolean accepts become "true" or "false". A text it refuses is returned
  // unchanged, so the caller gets what the file holds.
  if (p->kind == 'b') {
    try {
      return std::string(parseBoolean(*v) ? "true" : "false");
    } catch (const Exception&) {
    }
  }
  return v;
}

// Returns the value in the form the file gets, trimmed and normalised, or throws with a message
// that names the setting. An empty mail address is allowed and means that no mail is sent.
std::string checkPlainSetting(const std::string& name, const std::string& textIn) {
  const PlainSetting* p = plainSetting(name);
  if (!p) throw Exception(name + " does not exist");
  std::string text = textIn;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t first = text.find_first_not_of(" \t");
  text = first == std::string::npos ? std::string() : text.substr(first);
  // A line break within a value would start another line in the configuration file. The cast keeps
  // bytes above 127, as UTF-8 uses them, from counting as negative and being refused.
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < ' ')
      throw Exception(std::string(p->name) + " must not hold control characters");
  switch (p->kind) {
    case 'i': {
      // Written back from the number, so that equal numbers compare as equal texts in
      // handleEditorPost.
      int v = parseInteger(text);
      checkRange(p->name, v, p->min, p->max);
      return std::to_string(v);
    }
    case 'b':
      return parseBoolean(text) ? "on" : "off";
    case 'm':
      // The address becomes an argument of the mail program: one address,
      // never something that reads as an option.
      if (!text.empty() && (text.find('@') == std::string::npos || text[0] == '-' ||
                            text.find_first_of(" ,;<>\"'") != std::string::npos))
        throw Exception(std::string(p->name) + " must be one mail address such as root@localhost");
      return text;
    default:
      return text;
  }
}

// Escaped for HTML, "@" too: the page server must not fill in a
// placeholder that is part of a value (the logo URL's @SERVER@).
static std::string shownText(const std::string& text) {
  // The "@" is replaced after escapeHtml; the other way round, the "&" of its replacement would be
  // escaped as well.
  std::string out;
  for (char ch : escapeHtml(text)) out += ch == '@' ? std::string("&#64;") : std::string(1, ch);
  return out;
}

// heldBy decides the closing message: 0 or less says the values are active now, a higher number
// says they wait for the next reload and is shown itself. The names of the holders follow only if
// there are some.
std::string saveReportHtml(const EditorSaveReport& report, int heldBy,
                           const std::vector<std::string>& holders) {
  std::string html = "<div class=\"saved\" role=\"status\">\n";
  if (report.changed.empty()) {
    html += "<p><b><i18n>savedNothing</i18n></b></p>\n";
  } else {
    html += "<p><b><i18n>savedValues</i18n></b></p>\n<ul>\n";
    for (const SavedValue& v : report.changed) {
      html += "<li><code>" + shownText(v.name) + "</code>";
      // The password entry carries no texts, so the report only says that it changed.
      if (strcasecmp(v.name.c_str(), "password") == 0)
        html += ": <i18n>savedPassword</i18n>";
      else
        html += ": <code>" + shownText(v.before) + "</code> &rarr; <code>" +
                shownText(v.after) + "</code>";
      html += "</li>\n";
    }
    html += "</ul>\n";
  }
  if (heldBy <= 0) {
    html += "<p><i18n>savedActiveNow</i18n></p>\n";
  } else {
    html += "<p><i18n>savedAtNextReload</i18n> " + std::to_string(heldBy) +
            " <i18n>savedHeldBy</i18n>";
    std::string names;
    for (const std::string& h : holders) names += (names.empty() ? "" : ", ") + shownText(h);
    if (!names.empty()) html += ": " + names;
    html += "</p>\n";
  }
  return html + "</div>\n";
}

// Offers 1, 2, the even speeds up to 16 and the multiples of 4 up to 64. The plain DVD type ends
// at 32, the types with "-" or "+" after DVD at 8.
std::string speedSelect(const Config& c, const WriterEntry& entry, const std::string& mediumType) {
  std::string name = entry.keyPrefix + "." + mediumType;
  // -1 equals no offered speed: without a matching item no option is marked, and the list stands
  // at "-", which posts 0.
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
  // Keeps the loop within kMaxWriters entries whatever the count says.
  if (n > kMaxWriters) n = kMaxWriters;
  for (int i = 0; i < n; ++i) {
    const WriterEntry& w = c.writers[i];
    rows += "<tr>" + std::string(kCellStart) + std::to_string(i + 1) + kCellEnd + kCellStart +
            w.description + kCellEnd;
    // speedSelect takes the guard a second time on this thread, so the guard has to allow nesting.
    for (int t = 0; t < kMediumTypes; ++t)
      rows += kCellStart + speedSelect(c, w, kMediumTypeNames[t]) + kCellEnd;
    rows += "</tr>";
  }
  return rows;
}

std::string configSummaryPage(const Config& c) {
  std::string page = "<html>\n";
  page += "<head><title>Configuration of VIDivovad</title></head>";
  page += "<body>\n\n";
  page += "<h1># Configuration of VIDivovad</h1>\n\n";
  // configText takes its own read guard, so none is needed here.
  page += c.configText(ConfigTextForm::Html);
  page += "</body>\n";
  page += "</html>\n";
  return page;
}

// Takes a form of name=value lines and holds the guard to the end, so the values cannot change
// between check and save. The order of the steps matters: only editor values change before the
// password is accepted, and nothing is written before the changes have passed their checks. A
// refused password or value leaves its reason in the note of the password item and throws; report
// is filled on success only and may be null.
void handleEditorPost(const std::string& form, Config& c, EditorSaveReport* report) {
  Config::WriteGuard guard(c);

  // 1. the posted fields for the trace, never a password
  if (log.traces("POST")) {
    std::string shown;
    size_t start = 0;
    while (start <= form.size()) {
      size_t nl = form.find('\n', start);
      std::string line = form.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // The name is cut as in the parser below, without leading blanks and ending at a blank or
      // "=", so that " newPassword =x" is masked too.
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
    VD_TRACE_TEXT("POST", shown);
  }

  // 2. the fields
  std::string newPassword, newPassword2;
  bool changeAsked = false;
  std::vector<std::pair<std::string, std::string>> plainPosted;  // last one wins
  size_t i = 0, n = form.size();
  while (i < n) {
    while (i < n && (form[i] == '\n' || form[i] == ' ')) ++i;
    if (i >= n) break;
    size_t nameStart = i;
    while (i < n && form[i] != '\n' && form[i] != ' ' && form[i] != '=') ++i;
    std::string name = form.substr(nameStart, i - nameStart);
    while (i < n && form[i] == ' ') ++i;
    // For "foo bar=1" the scan now stands on "bar", so foo is dropped and bar=1 is read as the
    // next field.
    if (i >= n || form[i] != '=') continue;  // a field without "=" is ignored
    ++i;
    // The value runs to the end of the line and may itself contain "=" or blanks.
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
      if (index >= 0) {
        // Touches the editor value alone; the configured one waits for the password and the checks
        // further down.
        c.item(index).setEditorText(value);
      } else if (const PlainSetting* p = plainSetting(name)) {
        // maxCopies=3 followed by maxCopies=5 leaves only 5. The name from the table is compared,
        // so another letter case does not make a second entry.
        std::erase_if(plainPosted, [&](const auto& e) { return e.first == p->name; });
        plainPosted.emplace_back(p->name, value);
      }
    }
  }
  // Two empty fields of the password form mean "no change": an empty
  // password would open the editor to everybody.
  if (changeAsked && newPassword.empty() && newPassword2.empty()) changeAsked = false;

  // 3. the password
  ConfigItem& password = c.item(c.getItemIndex("password"));
  // The login password arrives as the form field "password", an item like the others, which the
  // loop above has already filled.
  std::string entered = valueText(password.editorValue);
  std::string stored = c.readPassword();
  // "pickanew" is what readPassword returns when the file cannot be opened. Entering that very
  // word is refused too, as is everything while the file is empty, so editing needs a password
  // that is really stored.
  if (stored == "pickanew" || stored.empty() || !editorPasswordMatches(entered, stored)) {
    password.note = "<font color=\"#FF0000\">Invalid password</font>";
    throw Exception("Invalid password");
  }

  // 4. a new password
  if (changeAsked && !sameSecret(newPassword, newPassword2)) {
    password.note = "<font color=\"#FF0000\">Do not match</font>";
    throw Exception("Do not match");
  }

  // Every value that changes passes the reload's checks before anything
  // is written: a refusal leaves the file and the configured values alone.
  EditorSaveReport changes;
  PlainEdits plain;
  for (int k = 0; k < c.itemCount(); ++k) {
    ConfigItem& it = c.item(k);
    // The password's editor value is the login just checked, not a changed setting. Items left
    // alone are not checked, so a value that would fail now does not block the saving of others.
    if (it.name == "password" || it.editorValue == it.configuredValue) continue;
    try {
      checkEditorValue(it.name, it.editorValue);
    } catch (const Exception& e) {
      // The reason is put both at the item and at the password, so it can be shown in either
      // place.
      it.note = redNote(e.message());
      password.note = it.note;
      throw;
    }
    changes.changed.push_back({it.name, fileText(it.configuredValue), fileText(it.editorValue)});
  }
  for (const auto& [name, value] : plainPosted) {
    std::string after;
    try {
      after = checkPlainSetting(name, value);
    } catch (const Exception& e) {
      password.note = redNote(e.message());
      throw;
    }
    std::string before = plainSettingText(c, name).value_or("");
    // plainSettingText gives booleans as true and false, checkPlainSetting as on and off. Without
    // this step an untouched removeSessions would count as changed.
    if (before == "true" || before == "false") before = before == "true" ? "on" : "off";
    if (before == after) continue;
    plain.emplace_back(name, after);
    changes.changed.push_back({name, before, after});
  }
  // Both texts stay empty so that the report never carries a password.
  if (changeAsked) changes.changed.push_back({"password", "", ""});

  // 5.-7. A file that cannot be written leaves the configured values as
  // they were, and the answer page says so in the note of the password.
  std::vector<Value> configured;
  // Copied by position; the guard is still held, so the positions match when the catch block
  // restores the values.
  for (int k = 0; k < c.itemCount(); ++k) configured.push_back(c.item(k).configuredValue);
  try {
    if (changeAsked) {
      // A password the administrator chose is stored as a hash only.
      c.writePassword(hashEditorPassword(newPassword));
      // Puts the new password in place of the login one as the editor value, since the loop below
      // applies the password item along with the rest.
      password.setEditorText(newPassword);
    }
    // Has to come before the saving, because rewriteConfigText works from the configured values.
    for (int k = 0; k < c.itemCount(); ++k) c.item(k).applyEditorValue();
    saveConfigFile(c, plain);
  } catch (const Exception& e) {
    for (int k = 0; k < c.itemCount() && k < static_cast<int>(configured.size()); ++k)
      c.item(k).configuredValue = configured[static_cast<size_t>(k)];
    password.note = "<font color=\"#FF0000\">" + escapeHtml(e.message()) +
                    (e.help().empty() ? "" : "<br>" + e.help()) + "</font>";
    throw;
  }
  // Nothing has been activated up to here; this records that a reload is still due.
  c.setError(95, "Reload config pending", "Close all connections to VIDivovad!");
  if (report) *report = std::move(changes);
}

// Tells a failed save from a refused value by the start of the message, so the texts thrown by
// saveConfigFile and writePassword must keep these beginnings.
bool editorSaveFailed(const std::string& message) {
  return startsWith(message, "Cannot write ") || startsWith(message, "Cannot open ");
}

// Brings the line of each item up to date and leaves other lines, comments included, as they are.
// An item that has a line keeps it even at its default value; one without gets a line only when it
// differs from the default.
std::string rewriteConfigText(std::string text, const Config& c) {
  // With a newline at the end, an appended assignment starts on a line of its own.
  if (text.empty() || text.back() != '\n') text += '\n';
  Config::WriteGuard guard(c);
  for (int k = 0; k < c.itemCount(); ++k) {
    const ConfigItem& item = c.item(k);
    if (item.name == "gracetime" || item.name == "password") continue;
    std::string assignment = c.itemAssignment(k);
    // Finds the first line of the key, which is also the one that counts on reading, where a
    // repeated item is refused.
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
    // Without a line the default applies anyway, so none is added.
    if (item.configuredValue == item.defaultValue) continue;
    size_t commented = findKeyLine(text, "#", item.name);
    // A commented-out line such as "#portNo=80" is replaced where it stands, so the setting stays
    // in its section; otherwise the assignment goes to the end.
    if (commented != std::string::npos) {
      text.replace(commented, lineEnd(text, commented) - commented, assignment);
    } else {
      text += assignment + "\n";
    }
  }
  return text;
}

// Follows the scheme of rewriteConfigText for the settings of kPlainSettings, which are no
// registry items and would not be written by it. The list holds changed values only.
std::string rewritePlainSettings(std::string text, const PlainEdits& plain) {
  if (text.empty() || text.back() != '\n') text += '\n';
  for (const auto& [name, value] : plain) {
    const PlainSetting* p = plainSetting(name);
    std::string assignment = name + "=" + value;
    size_t at = findKeyLine(text, "", name);
    if (at != std::string::npos) {
      // An emptied address switches the mails off: the line becomes a
      // comment, since "eMailOnError=" would name an empty address.
      text.replace(at, lineEnd(text, at) - at, value.empty() ? "#" + assignment : assignment);
      continue;
    }
    // A value equal to the built-in one needs no line. For a name without a table row, the empty
    // text takes the place of the built-in value.
    if (value == (p ? p->defaultText : "")) continue;
    size_t commented = findKeyLine(text, "#", name);
    if (commented != std::string::npos)
      text.replace(commented, lineEnd(text, commented) - commented, assignment);
    else
      text += assignment + "\n";
  }
  return text;
}

void saveConfigFile(Config& c) { saveConfigFile(c, {}); }

// Reads the file afresh, so that comments and lines edited by hand survive, changes the text in
// memory and writes it back as a whole. The caller must have applied the editor values before.
void saveConfigFile(Config& c, const PlainEdits& plain) {
  std::string path = c.configFile;
  std::string text;
  try {
    text = readWholeFile(path);
  } catch (const FileError& e) {
    std::string reason = systemReason(e.error());
    VD_LOG(1, "saveConfigFile: " + path + ": " + reason);
    throw Exception("Cannot open " + path, fileProblemHtml(path, reason));
  }

  text = rewriteConfigText(std::move(text), c);
  if (!plain.empty()) text = rewritePlainSettings(std::move(text), plain);

  // The whole new text or the old file: never a file cut on a full disk.
  WriteFileOptions options;
  options.keepMode = true;
  // While the process is root, a link at the path is refused rather than followed, as for the
  // files written by writeDirectoryFile.
  options.refuseLinks = ::geteuid() == 0;
  std::string reason = writeFileSafely(*c.fileEnv, path, text, options);
  if (!reason.empty()) {
    VD_LOG(1, "saveConfigFile: " + path + ": " + reason);
    throw Exception("Cannot write " + path, fileProblemHtml(path, reason));
  }
}

}  // namespace vd

/*
 * Turns the command line and a few environment variables into one Options record, and holds the
 * help text. Parsing applies the environment first, then walks the words so that options overwrite
 * it, and last checks the operands and the option combinations of the chosen command. The first
 * problem found ends the parse with a UsageError, so a caller that gets Options back has a line
 * that passed these checks, or one that asked for help or the version. The help text is written by
 * hand: a changed option, limit or default has to be changed there as well.
 */
#include "Args.h"

#include <cstdlib>

namespace vdc {

namespace {

// The words accepted as first operand. The operand checks at the end of parseArgs have no final
// else, so a name added only here would be accepted with any number of operands.
const char* const kCommands[] = {"burn", "image", "blank", "copy", "sessions", "projects",
                                 "passwd", "new-account", "status", "check"};

// Accepts digits only, so "-5", "+5" and " 5" are refused while "007" gives 7. The limit of nine
// digits keeps the value at 999999999 or less, which fits a 32-bit int, so atoi cannot overflow.
// Both bounds are inclusive, and option is used only to name the culprit in the message.
int number(const std::string& option, const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError{option + " needs a number, not '" + text + "'"};
  const int n = std::atoi(text.c_str());
  if (n < low || n > high)
    throw UsageError{option + " must be between " + std::to_string(low) + " and " +
                     std::to_string(high)};
  return n;
}

// Changes ASCII letters only and does not depend on the locale: "dvd+rw" becomes "DVD+RW".
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// The short options: letter, long name, whether a value follows.
struct Short {
  char letter;
  const char* name;
  bool value;
};
// The value column must agree with parseArgs: true where the option calls take(), false where it
// calls flag(). 'p' is marked true although it is always refused, so that text attached to it is
// treated as its value and not reported letter by letter as unknown options.
const Short kShorts[] = {
    {'h', "--help", false},    {'H', "--host", true},     {'P', "--port", true},   {'u', "--user", true},
    {'p', "--password", true}, {'m', "--medium", true},   {'s', "--speed", true},  {'c', "--copies", true},
    {'V', "--volume-id", true}, {'y', "--yes", false},    {'o', "--output", true}, {'v', "--verbose", false},
    {'q', "--quiet", false},
};

// "-vq" is "-v -q", "-mCD-R" is "--medium=CD-R", "-ym CD-R" is "-y -m CD-R"
// (POSIX bundling): the words one short option word stands for.
std::vector<std::string> expandShorts(const std::string& word) {
  std::vector<std::string> out;
  for (size_t k = 1; k < word.size(); ++k) {
    const Short* found = nullptr;
    // The loop runs on after a match, so letters must be unique in the table; of two equal ones
    // the later would win.
    for (const Short& s : kShorts) found = s.letter == word[k] ? &s : found;
    if (!found) throw UsageError{std::string("unknown option -") + word[k] + " (see --help)"};
    // The rest of the word is the value, not more letters. For "-mCD-R", k is 1 at 'm' and "CD-R"
    // remains, which gives "--medium=CD-R" and ends the loop.
    if (found->value && k + 1 < word.size()) {
      out.push_back(std::string(found->name) + "=" + word.substr(k + 1));
      break;
    }
    // A value letter at the end of the word stays short, so take() fetches the next word and an
    // error names the option as "-m". Such a two-character word is not expanded again by
    // parseArgs.
    out.push_back(found->value ? std::string("-") + word[k] : std::string(found->name));
  }
  return out;
}

Options parseArgs(const std::vector<std::string>& given,
                  const std::map<std::string, std::string>& env) {
  // A copy, because bundled short options are replaced in it by the words they stand for while the
  // loop runs.
  std::vector<std::string> args = given;
  Options o;
  // An empty host or port variable counts as unset and leaves the default. The port is checked
  // right here, so a bad value is refused even when --port follows. An empty user variable is
  // taken over, and the login checks below treat it as no login.
  if (auto it = env.find("VIDIVOVAD_HOST"); it != env.end() && !it->second.empty()) o.host = it->second;
  if (auto it = env.find("VIDIVOVAD_PORT"); it != env.end() && !it->second.empty())
    o.port = number("VIDIVOVAD_PORT", it->second, 1, 65535);
  if (auto it = env.find("VIDIVOVAD_USER"); it != env.end()) o.user = it->second;

  bool onlyOperands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // An empty word and a lone "-" are operands, not options. The first operand is the command
    // wherever it stands, so options may come before it; after "--" the command is still looked up
    // in the same way.
    if (onlyOperands || a.empty() || a[0] != '-' || a == "-") {
      if (o.command.empty()) {
        bool known = false;
        for (const char* c : kCommands) known = known || a == c;
        if (!known) throw UsageError{"unknown command '" + a + "' (see --help)"};
        o.command = a;
      } else {
        o.operands.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      onlyOperands = true;
      continue;
    }
    // Replaces a bundle by its words at the same position and goes on with the first. "-vq"
    // becomes "--verbose", "--quiet": this turn handles the first, the next turn the second. A
    // word of more than two characters yields at least one word or throws, so args[i] exists
    // afterwards.
    if (a.rfind("--", 0) != 0 && a.size() > 2) {
      const std::vector<std::string> words = expandShorts(a);
      args.erase(args.begin() + static_cast<long>(i));
      args.insert(args.begin() + static_cast<long>(i), words.begin(), words.end());
      a = args[i];
    }
    std::string value;
    bool hasValue = false;
    if (a.rfind("--", 0) == 0) {
      // Splits at the first '=', so "--title=a=b" gives the title "a=b". hasValue is kept apart
      // from value because "--title=" carries a value that is empty.
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasValue = true;
      }
    }
    // The value of an option that takes one: after '=' or the next word.
    auto take = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      // Moves i forward so that the loop does not read the value again as an option or operand.
      // The word is taken as it is, even with a leading dash: "-o -x" sets the output to "-x".
      return args[++i];
    };
    // Refuses "--yes=no", which would otherwise be read as a plain --yes.
    auto flag = [&]() {
      if (hasValue) throw UsageError{a + " takes no value"};
    };
    // Comes before take(), and the message does not repeat the value. "-pabc" gets here too: it
    // was expanded to "--password=abc" and cut at the '='.
    if (a == "--password" || a == "-p")
      throw UsageError{"a password is never taken from the command line (others could read it): "
                       "type it at the prompt, or use VIDIVOVAD_PASSWORD or --password-file"};
    if (a == "-h" || a == "--help") { flag(); o.help = true; }
    else if (a == "--version") { flag(); o.version = true; }
    else if (a == "--host" || a == "-H") o.host = take();
    else if (a == "--port" || a == "-P") o.port = number(a, take(), 1, 65535);
    else if (a == "--user" || a == "-u") o.user = take();
    else if (a == "--password-file") o.passwordFile = take();
    else if (a == "--medium" || a == "-m") {
      std::string m = upper(take());
      // Compared after upper(), so the case typed does not matter and the stored name is one of
      // these spellings.
      static const char* const media[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
      bool ok = false;
      for (const char* x : media) ok = ok || m == x;
      if (!ok) throw UsageError{"unknown medium '" + m + "' (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW)"};
      o.medium = m;
    }
    else if (a == "--speed" || a == "-s") o.speed = number(a, take(), 1, 999);
    else if (a == "--copies" || a == "-c") o.copies = number(a, take(), 1, 99);
    else if (a == "--verify") { flag(); o.verify = true; }
    else if (a == "--manifest") { flag(); o.manifest = true; }
    else if (a == "--no-manifest") { flag(); o.manifest = false; }
    else if (a == "--joliet") { flag(); o.joliet = true; }
    else if (a == "--no-joliet") { flag(); o.joliet = false; }
    else if (a == "--rock-ridge") { flag(); o.rockRidge = true; }
    else if (a == "--no-rock-ridge") { flag(); o.rockRidge = false; }
    else if (a == "--hfs") { flag(); o.hfs = true; }
    else if (a == "--volume-id" || a == "-V") {
      o.volumeID = take();
      if (o.volumeID.size() > 32) throw UsageError{"a volume ID has at most 32 characters"};
    }
    else if (a == "--close") { flag(); o.close = true; }
    else if (a == "--multi") { flag(); o.close = false; }
    else if (a == "--key") {
      o.key = take();
      if (o.key.empty() || o.key.size() > 32) throw UsageError{"a key has 1 to 32 characters"};
    }
    else if (a == "--simulate") { flag(); o.simulate = true; }
    else if (a == "--dao") { flag(); o.dao = true; }
    else if (a == "--tao") { flag(); o.dao = false; }
    else if (a == "--offline") { flag(); o.offline = true; }
    else if (a == "--session") {
      o.session = take();
      // An empty name must not pass, since the checks at the end read an empty session as "option
      // not given".
      if (o.session.empty() || o.session.size() > 64) throw UsageError{"a session name has 1 to 64 characters"};
    }
    else if (a == "--yes" || a == "-y") { flag(); o.answer = Answer::Yes; }
    else if (a == "--no") { flag(); o.answer = Answer::No; }
    else if (a == "--output" || a == "-o") o.output = take();
    else if (a == "--title") o.title = take();
    else if (a == "--performer") o.performer = take();
    else if (a == "--track-title") o.trackTitles.push_back(take());
    else if (a == "--track-performer") o.trackPerformers.push_back(take());
    else if (a == "--cd-text") { flag(); o.cdText = true; }
    else if (a == "--verbose" || a == "-v") { flag(); o.verbose = true; }
    else if (a == "--quiet" || a == "-q") { flag(); o.quiet = true; }
    else if (a == "--json") { flag(); o.json = true; }
    else if (a == "--plain") { flag(); o.plain = true; }
    else if (a == "--timeout") o.timeout = number(a, take(), 1, 86400);
    else throw UsageError{"unknown option " + a + " (see --help)"};
  }
  // Leaves before the command checks, so "--help" works alone. The whole line has been read by
  // then, so an unknown option beside it is still an error.
  if (o.help || o.version) return o;
  if (o.command.empty()) throw UsageError{"no command given (see --help)"};

  const std::string& c = o.command;
  const size_t n = o.operands.size();
  // Both bounds are inclusive and count the operands after the command word.
  auto operands = [&](size_t low, size_t high, const char* usage) {
    if (n < low || n > high) throw UsageError{std::string("usage: vidivovad-burn ") + usage};
  };
  if (c == "burn") operands(1, 99, "burn PATH... [options]");
  else if (c == "image") {
    operands(1, 1, "image FOLDER -o FILE.iso");
    if (o.output.empty()) throw UsageError{"usage: vidivovad-burn image FOLDER -o FILE.iso"};
  }
  else if (c == "blank") {
    operands(0, 1, "blank [fast|all|session]");
    // Without an operand the count check is enough; testing n first keeps operands[0] from being
    // read on an empty list.
    if (n == 1 && o.operands[0] != "fast" && o.operands[0] != "all" && o.operands[0] != "session")
      throw UsageError{"blank takes fast, all or session, not '" + o.operands[0] + "'"};
  }
  else if (c == "copy" || c == "sessions" || c == "passwd" || c == "status")
    operands(0, 0, (c + " [options]").c_str());
  else if (c == "new-account") operands(2, 2, "new-account ID E-MAIL");
  else if (c == "check") operands(1, 1, "check PATH (a mounted disc, a device or an ISO file)");
  else if (c == "projects") {
    // The sub-command is itself an operand and is included in the counts: "projects save NAME
    // PATH" has three, hence the minimum of 3 for save and 2 for load. n is tested first because
    // operands[0] needs at least one entry.
    if (n == 0 || (o.operands[0] != "list" && o.operands[0] != "save" && o.operands[0] != "load"))
      throw UsageError{"usage: vidivovad-burn projects list | save NAME PATH... | load NAME"};
    if (o.operands[0] == "list") operands(1, 1, "projects list");
    else if (o.operands[0] == "load") operands(2, 2, "projects load NAME");
    else operands(3, 99, "projects save NAME PATH...");
  }
  // These checks wait until the whole line is read, since options may stand before the command and
  // --user after --session. The login may also come from VIDIVOVAD_USER.
  if (!o.output.empty() && c != "image") throw UsageError{"-o is for the image command only"};
  if (!o.session.empty() && c != "burn") throw UsageError{"--session is for the burn command only"};
  if (!o.session.empty() && o.user.empty())
    throw UsageError{"--session needs a login: give --user NAME"};
  if ((c == "sessions" || c == "projects" || c == "passwd") && o.user.empty())
    throw UsageError{c + " needs a login: give --user NAME"};
  return o;
}

// One raw string literal, printed as laid out here. A closing parenthesis directly followed by a
// double quote would end it early, so that pair must not occur in the text.
const char* helpText() {
  return R"(vidivovad-burn - burn CDs and DVDs on a VIDivovad burning station

USAGE
  vidivovad-burn COMMAND [OPERANDS] [OPTIONS]

COMMANDS
  burn PATH...            a folder or files: a data disc; one .iso file: that
                          image; .wav/.mp3/.ogg files only: an audio CD, one
                          track per file
  image FOLDER -o FILE    let the station build the ISO image of FOLDER, save it
  blank [fast|all|session] blank a rewritable medium (default fast)
  copy                    copy the CD in the station's reader onto a blank disc
  sessions                list your sessions stored on the server (needs --user)
  projects list | save NAME PATH... | load NAME
                          your saved projects on the server (needs --user)
  passwd                  change your password (needs --user)
  new-account ID E-MAIL   ask for an account; the password comes by e-mail
  status                  what the station offers: media, limits, options
  check PATH              check a disc with a manifest, years later and without
                          the station: PATH is a mounted disc, a device or an
                          ISO file; every file against SHA256SUMS, a device or
                          image also against its implanted MD5 (checkisomd5)

CONNECTION AND LOGIN
  -H, --host HOST         station (default 127.0.0.1, or $VIDIVOVAD_HOST)
  -P, --port N            port (default 12411, or $VIDIVOVAD_PORT)
  -u, --user NAME         log in as NAME (default anonymous, or $VIDIVOVAD_USER)
  --password-file FILE    read the password from FILE's first line; FILE must
                          belong to you and be readable by you only (chmod 600)
  The password is otherwise taken from $VIDIVOVAD_PASSWORD, else asked for on
  the terminal without echo. It is never accepted as a command-line argument.

DISC OPTIONS
  -m, --medium TYPE       CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW
  -s, --speed N           writing speed (the station caps it at its maximum)
  -c, --copies N          number of copies (on several writers where possible)
  --verify                compare the written disc with the source
  --manifest | --no-manifest
                          put SHA256SUMS (every file's SHA-256) into the data
                          disc's root, or not (default: the station's choice);
                          an image made as a file also gets its MD5 implanted
  --no-joliet             no Joliet names (on by default, for Windows)
  --no-rock-ridge         no Rock Ridge names (on by default, for Unix)
  --hfs                   add an HFS file system (Macintosh)
  -V, --volume-id ID      volume name, at most 32 characters
  --close | --multi       close the disc, or leave it open for more sessions
                          (default: closed for audio CDs, open for data discs)
  --key KEY               write-protection key: only discs that carry KEY (or
                          blank ones) are accepted; KEY is written on the disc
  --simulate              do everything with the laser off
  --dao | --tao           disc-at-once (default for audio) or track-at-once
  --offline               hand the job to the station and return at once (the
                          station burns on its own, also after the client left)
  --session NAME          keep the files in the session NAME on the station
                          (needs --user); the same name later adds to it

AUDIO CD TEXT
  --title TEXT            CD-TEXT title of the disc
  --performer TEXT        CD-TEXT performer of the disc (and of every track
                          without one of its own)
  --track-title TEXT      title of the next track (repeat, in file order)
  --track-performer TEXT  performer of the next track (repeat, in file order)
  --cd-text               write CD-TEXT; titles from the file names where none
                          is given

QUESTIONS AND OUTPUT
  -y, --yes               answer every question of the station with yes (medium
                          not empty, another medium type, a disc of another key)
  --no                    answer every question with no (insert another disc)
  -o, --output FILE       the image file of the image command
  -v, --verbose           also show the tools' own output lines
  -q, --quiet             print errors only (and what a listing lists)
  --json                  one JSON object per result: status, sessions, projects
                          list and the end of every job (see docs/client.md)
  --plain                 plain lines instead of one live status line
  --timeout SECONDS       give up when the station is silent this long while the
                          client waits for an answer (default 120)
  -h, --help              this text;  --version  the program's version
  Short options may be bundled (-vy, -mCD-RW); --opt=value and -- work as usual.

PROGRESS
  On a terminal one status line shows the phase (uploading, waiting for a
  writer with the queue rank, waiting for a medium with the time left,
  making the image, writing, fixating, verifying), its percentage, MB of MB,
  the rate and the time left. Messages of the station appear above it.
  Without a terminal each change is one plain line.
  Ctrl-C while waiting sends the cancel to the station and waits until the
  writer is free again; once writing has started the station finishes the
  disc (a second Ctrl-C leaves at once, exit code 9).

EXIT CODES
  0   done
  1   the station reported a failure of the job (its message is shown)
  2   wrong command line
  3   refused before uploading: medium type not offered, too many copies,
      too big for the session limit or the medium, feature not offered
  4   login refused (unknown user or wrong password) or login needed
  5   no connection: the station is down or refuses connections
  6   the station refused the client (too many users, configuration error)
  7   the connection was lost during the job
  8   a local file cannot be read or written, or a name cannot be sent
  9   left a running job (second Ctrl-C, or an unanswered cancel); the
      station finishes it on its own
  130 cancelled with Ctrl-C (nothing was written)
)";
}

}  // namespace vdc

/*
 * Maps client command words to handlers and implements those for the loop, client information and
 * accounts; the remaining handlers in the table are declared in CommandSet.h. findCommand yields a
 * table entry, whose handler then works on the connection's Server and the decoded arguments.
 * State passes between commands through that Server: setProtocol decides whether login checks
 * anything, system supplies a part of the anonymous name that user builds, and changePassword
 * needs an earlier login. Errors leave a handler as Exception, so the sendOK at its end is reached
 * only when the work before it succeeded.
 */
#include "protocol/Commands.h"

#include <random>
#include <strings.h>

#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/CommandSet.h"
#include "protocol/Server.h"
#include "protocol/Services.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

namespace {

// THE command table. One line per command word: word, handler, fewest and
// most arguments (-1: the handler checks). Commands of the command set are
// added here as they are written; until then their words answer
// "unknown command".
const std::vector<CommandEntry> kCommandTable = {
    // the loop
    {"noop", cmdNoop, 0, 5},
    {"quit", cmdQuit, 0, 5},
    {"cancel", cmdCancel, 0, 5},
    {"setAcceptEmptyCD", cmdNoReply, 0, 5},
    {"setAcceptKey2", cmdNoReply, 0, 5},
    {"setAcceptMedium", cmdNoReply, 0, 5},
    {"setAcceptWithoutUserID", cmdNoReply, 0, 5},
    // accounts
    {"login", cmdLogin, 2, 2},
    {"changePassword", cmdChangePassword, 1, 1},
    {"newAccount", cmdNewAccount, 2, 2},
    // client information and protocol version
    {"client", cmdClient, 0, 5},
    {"vm", cmdVm, 0, 5},
    {"system", cmdSystem, 0, 5},
    {"user", cmdUser, 0, 5},
    {"setProtocol", cmdSetProtocol, -1, -1},
    // ---- command set: add entries below ----
    // sessions and uploads
    {"newSession", cmdNewSession, 0, 1},
    {"openSession", cmdOpenSession, 0, 1},
    {"closeSession", cmdCloseSession, 0, 5},
    {"getSessionInfo", cmdGetSessionInfo, -1, -1},
    {"listSessions", cmdListSessions, 0, 5},
    {"mkdir", cmdMkdir, 3, 3},
    {"remove", cmdRemove, 1, 1},
    {"putFileStart", cmdPutFileStart, 1, 2},
    {"putFileContinue", cmdPutFileContinue, -1, -1},
    {"putFileEnd", cmdPutFileEnd, 2, 2},
    {"putFile", cmdPutFile, -1, -1},
    {"putTrack", cmdPutTrack, -1, -1},
    {"putDummy", cmdPutDummy, 5, 5},
    {"linkFile", cmdLinkFile, 2, 3},
    {"linkTrack", cmdLinkTrack, 2, 2},
    // burns
    {"burnSession", cmdBurnSession, 0, 5},
    {"burnCopy", cmdBurnCopy, 0, 5},
    {"blank", cmdBlank, 0, 5},
    {"createImage", cmdCreateImage, 0, 5},
    // options
    {"resetOptions", cmdResetOptions, 0, 5},
    {"setBlankTOC", cmdSetFlag, 0, 5},
    {"setBurnOffline", cmdSetFlag, 0, 5},
    {"setCloseCD", cmdSetFlag, 0, 5},
    {"setDAO", cmdSetFlag, 0, 5},
    {"setDVDVideo", cmdSetFlag, 0, 5},
    {"setFormat", cmdSetFlag, 0, 5},
    {"setHFS", cmdSetFlag, 0, 5},
    {"setHideContents", cmdSetFlag, 0, 5},
    {"setJoliet", cmdSetFlag, 0, 5},
    {"setLaserOff", cmdSetFlag, 0, 5},
    {"setRejectEmptyCD", cmdSetFlag, 0, 5},
    {"setRejectWithoutUserID", cmdSetFlag, 0, 5},
    {"setRockRidge", cmdSetFlag, 0, 5},
    {"setShowCdrecord", cmdSetShowCdrecord, 0, 5},
    {"setShowMkisofs", cmdSetShowMkisofs, 0, 5},
    {"setWaitForEmptyCD", cmdSetWaitForEmptyCD, 0, 5},
    {"setOverburn", cmdSetOverburn, 0, 5},
    {"setVerify", cmdSetVerify, 0, 5},
    {"setManifest", cmdSetManifest, 0, 1},
    {"setCopies", cmdSetCopies, -1, -1},
    {"setSpeed", cmdSetSpeed, -1, -1},
    {"setMedium", cmdSetMedium, -1, -1},
    {"setAcceptKey", cmdSetAcceptKey, -1, -1},
    {"setWriteProtection", cmdSetWriteProtection, -1, -1},
    {"setVolumeID", cmdSetVolumeID, -1, -1},
    {"setBootImage", cmdSetBootImage, -1, -1},
    {"setProjectInfo", cmdSetProjectInfo, -1, -1},
    {"setWriter", cmdSetWriter, 0, 5},
    // information
    {"list", cmdList, 1, 1},
    {"stat", cmdStat, 1, 1},
    {"listProjects", cmdListProjects, 0, 0},
    {"saveProject", cmdSaveProject, 1, 1},
    {"loadProject", cmdLoadProject, 1, 1},
};

// arg() returns a reference, so the text for an absent argument must be an object that outlives
// the call; a temporary would dangle.
const std::string kEmpty;

// Turns absent accounts into an Exception, so callers can use the reference without a null test.
Accounts& requireAccounts() {
  auto a = services::accounts();
  if (!a) throw Exception("no accounts");
  // The object lives as long as the services hold it; reloads that replace
  // it run only while no handler exists.
  return *a;
}

}  // namespace

// Index 0, the command word, counts as absent here. With words {"login", "ann", "x"}, arg(2) is
// "x" and arg(3) is empty, so handlers may read optional arguments without testing argc() first.
const std::string& CommandArgs::arg(int i) const {
  return i >= 1 && i < static_cast<int>(words.size()) ? words[i] : kEmpty;
}

// Scans the table in order and takes the first match, so a second entry for the same word in other
// case would never be reached. The pointer refers to the constant table and must not be freed.
const CommandEntry* findCommand(const std::string& word) {
  for (const CommandEntry& e : kCommandTable)
    if (strcasecmp(e.word, word.c_str()) == 0) return &e;
  return nullptr;
}

// ------------------------------------------------------------ the loop

void cmdNoop(Server& s, const CommandArgs&) { s.sendOK(""); }

void cmdQuit(Server& s, const CommandArgs&) {
  VD_LOG(3, "connection terminated by client");
  s.sendOK("");
  s.setQuit();
}

// Calls dropOpenCommand in place of sendOK, unlike the handlers that answer at once.
void cmdCancel(Server& s, const CommandArgs&) { s.dropOpenCommand(); }

void cmdNoReply(Server& s, const CommandArgs&) { s.dropOpenCommand(); }

// ------------------------------------------------------------ client information

void cmdClient(Server& s, const CommandArgs&) { s.sendOK(""); }
void cmdVm(Server& s, const CommandArgs&) { s.sendOK(""); }

// An argument left out keeps the value from an earlier call. The name stored here goes into the
// anonymous name only when cmdUser runs afterwards.
void cmdSystem(Server& s, const CommandArgs& a) {
  if (a.argc() >= 1) s.systemName = a.arg(1);
  if (a.argc() >= 2) s.systemVersion = a.arg(2);
  s.sendOK("");
}

void cmdUser(Server& s, const CommandArgs& a) {
  // "noID" in any case means that the client has no user ID; it does not clear an ID set by an
  // earlier call.
  if (a.argc() >= 1 && strcasecmp(a.arg(1).c_str(), "noID") != 0) {
    s.clientUserID = a.arg(1);
    s.clientUserIDSet = true;
  }
  if (a.argc() >= 2) s.clientUserName = a.arg(2);
  // A logged-in handler keeps its account name. Otherwise system "Linux", ID "501" and name "ann"
  // give "Linux-501-ann", or "Linux-ann" without an ID. newAccount refuses hyphens, so it cannot
  // create an account with a name of this form.
  if (!s.loggedIn()) {
    std::string name = s.clientUserIDSet
                           ? s.systemName + "-" + s.clientUserID + "-" + s.clientUserName
                           : s.systemName + "-" + s.clientUserName;
    if (name.size() > 1023) name.resize(1023);
    s.setAnonymousName(name);
  }
  s.sendOK("");
}

void cmdSetProtocol(Server& s, const CommandArgs& a) {
  const std::string& v = a.arg(1);
  bool ok = a.argc() == 1 && !v.empty();
  for (char c : v) ok = ok && c >= '0' && c <= '9';
  // At most nine digits means at most 999999999, which fits a 32-bit int, so std::stoi below
  // cannot throw for range. "007" is accepted as 7; a sign or blank is refused.
  if (!ok || v.size() > 9) throw Exception("invalid");
  s.options().protocolVersion = std::stoi(v);
  // Versions 0 and 1 leave both settings as they are, so going back to a lower version does not
  // switch them off.
  if (s.options().protocolVersion > 1) {
    s.setShowCdrecord(true);
    s.setShowMkisofs(true);
  }
  s.sendOK("");
}

// ------------------------------------------------------------ accounts

void cmdLogin(Server& s, const CommandArgs& a) {
  // Up to protocol 2 the arguments are not looked at and setLogin is not called, so the handler's
  // login state stays unchanged. A client that wants a real login must send setProtocol with 3 or
  // more first.
  if (s.protocolVersion() <= 2) {
    s.sendOK("LOGIN completed");
    return;
  }
  const std::string& id = a.arg(1);
  const std::string& password = a.arg(2);
  // Guessing is slowed down per client address and account: a key that
  // failed waits for its turn, in this connection's thread only, and a key
  // with too many attempts under way is refused at once.
  const std::string account = Accounts::replaceColons(id);
  // The key uses the ID after replaceColons, the same form that setLogin gets, so different
  // spellings of one account share their count. The wait must come before the password check, or
  // it would delay nothing.
  LoginThrottle::Attempt attempt = loginThrottle().admit(s.peerName(), account);
  attempt.wait();
  std::string hash;
  if (s.config().getActiveBoolean("PAM")) {
    try {
      PAM4VIDivovad::check(id, password);
    } catch (const Exception& e) {
      // Only this exact message counts as a failed guess; other PAM errors are passed on without
      // calling failed(). A change to the text in the PAM check must be made here too.
      if (e.message() == "Could not authenticate with PAM") attempt.failed();
      throw;
    }
    // PAM hands back no stored hash, so one is made from the password just accepted; setLogin
    // needs a hash on both paths.
    hash = Accounts::hashPassword(password);
  } else {
    const Accounts::Verdict verdict = requireAccounts().verify(id, password, &hash);
    switch (verdict) {
      case Accounts::Verdict::Accepted: break;
      case Accounts::Verdict::UnknownUser: attempt.failed(); throw Exception("Unknown user.");
      case Accounts::Verdict::InvalidPassword: attempt.failed(); throw Exception("Invalid password.");
      case Accounts::Verdict::ResetNeeded:
        attempt.failed();
        throw Exception(Accounts::kResetNeededText);
    }
  }
  attempt.succeeded();
  // The ID as the accounts file holds it (and as check() looked it up):
  // the handler must own the sessions of that account, not those of the
  // raw text, which might be ":" and an anonymous user's name.
  s.setLogin(Accounts::replaceColons(id), hash);
  s.sendOK("LOGIN completed");
}

void cmdChangePassword(Server& s, const CommandArgs& a) {
  if (!s.loggedIn()) throw Exception("Not logged in.");
  // The account comes from the login, not from an argument, so a client can change only the
  // password of the account it is logged in as.
  requireAccounts().setPassword(s.userName(), Accounts::hashPassword(a.arg(1)));
  s.sendOK("");
}

// The listed names must match exactly, while the two suffixes are refused anywhere in the name,
// such as "a.log.b". Both searches are needed, since ".vlog" does not contain ".log".
bool isReservedUserName(const std::string& id) {
  static const char* const reserved[] = {"CDinfos", "archive", "bin",      "config",
                                         "connects", "lineStr", "log",     "projects",
                                         "root",    "sessions", "vlog"};
  for (const char* r : reserved)
    if (id == r) return true;
  return id.find(".log") != std::string::npos || id.find(".vlog") != std::string::npos;
}

bool isInvalidUserName(const std::string& id) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 128 up would be negative and
  // be refused as control characters.
  for (unsigned char c : id)
    if (c < 32 || c == 127) return true;
  return id.find_first_of("-:/\\") != std::string::npos || id.find("..") != std::string::npos;
}

// Eight letters from A to Z, each drawn directly from std::random_device, give 26^8 or about 209
// thousand million possible passwords.
std::string randomPassword() {
  std::random_device rd;
  std::uniform_int_distribution<int> letter(0, 25);
  std::string pw;
  for (int i = 0; i < 8; ++i) pw += static_cast<char>('A' + letter(rd));
  return pw;
}

void cmdNewAccount(Server& s, const CommandArgs& a) {
  if (s.config().getActiveBoolean("managedAccounts")) throw Exception("Ask the admin for an account!");
  const std::string& id = a.arg(1);
  const std::string& address = a.arg(2);
  if (isReservedUserName(id)) throw Exception("reserved user name");
  if (isInvalidUserName(id)) throw Exception("invalid user name");
  // An address the mail program would take for a pipe or a file is never
  // handed to it.
  bool badAddress = address.empty() || address[0] == '|' || address[0] == '/';
  for (unsigned char c : address) badAddress = badAddress || c < 32;
  if (badAddress) throw Exception("Sending an eMail to " + address + " failed.");
  const std::string password = randomPassword();
  Accounts& accounts = requireAccounts();
  // The account is stored before the mail goes out, so if add throws, no password is sent for an
  // account that does not exist.
  accounts.add(id, Accounts::hashPassword(password), address);
  const int status =
      sendMail("Zentoria Account", address, "User: " + id + ", Password: " + password + "\n");
  // Only the hash is stored, and the plain password is given out in the mail alone. When sending
  // fails nobody could log in, so the account is taken back, which also frees the name for another
  // try.
  if (status != 0) {
    accounts.remove(id);
    throw Exception("Sending an eMail to " + address + " failed.");
  }
  s.sendOK("added");
}

}  // namespace vd

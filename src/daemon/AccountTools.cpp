/*
 * Changes the accounts file from the command line: the program's own name picks the tool, one line
 * of input gives the password, and only its hash is passed on to Accounts. runAccountTool reads
 * the password before it creates the Accounts object, so input that ends early changes no account.
 */
#include "daemon/AccountTools.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/Services.h"
#include "runtime/Exception.h"
#include "runtime/Text.h"

namespace vd {

AccountTool accountToolFor(const std::string& program) {
  if (endsWith(program, "VUDavazar")) return AccountTool::ChangePassword;
  if (endsWith(program, "ZIZaroruvo")) return AccountTool::AddAccount;
  return AccountTool::None;
}

bool readPasswordLine(FILE* in, std::string* password) {
  char buf[20];
  if (!std::fgets(buf, sizeof buf, in)) return false;
  size_t len = std::strlen(buf);
  // For "abc" and a line end, len is 4 and buf[3] is cleared, leaving "abc". A bare line end gives
  // an empty password and still returns true.
  if (len > 0) buf[len - 1] = '\0';
  *password = buf;
  return true;
}

std::string accountsFileForTools(const char* configVariable) {
  std::string dir = "/etc/VIDivovad", file;
  if (configVariable) configLocationFromEnv(configVariable, dir, file);
  return pathJoin(dir, "accounts");
}

int runAccountTool(AccountTool tool, int argc, char** argv, FILE* in, FILE* out,
                   const std::string& accountsFile) {
  const char* program = argc > 0 ? argv[0] : "";
  if (argc < 2) {
    std::fprintf(out, "Usage: %s <userid>\n", program);
    return 1;
  }
  const std::string id = argv[1];
  if (id == "-h" || id == "--help") {
    std::fprintf(out, "Usage: %s <userid>\n", program);
    return 0;
  }
  std::fprintf(out, tool == AccountTool::ChangePassword ? "Enter new password for %s: "
                                                        : "Enter password for %s: ",
               id.c_str());
  // The prompt has no line end, so without the flush it could stay buffered while the tool waits
  // for input.
  std::fflush(out);
  try {
    std::string password;
    // Typed at a terminal, the password is not echoed.
    struct termios saved;
    const int inFd = ::fileno(in);
    // True only once tcgetattr has filled saved, so the restore below never applies unset values;
    // piped input skips both steps.
    const bool terminal = inFd >= 0 && ::isatty(inFd) && ::tcgetattr(inFd, &saved) == 0;
    if (terminal) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(inFd, TCSAFLUSH, &quiet);
    }
    const bool given = readPasswordLine(in, &password);
    // Echo comes back before given is tested, so the throw cannot leave the terminal silent.
    if (terminal) {
      ::tcsetattr(inFd, TCSAFLUSH, &saved);
      std::fputc('\n', out);
    }
    // Input that ends before anything was read sets no password.
    if (!given) throw Exception("No password given.");
    auto accounts = std::make_shared<Accounts>(accountsFile);
    services::setAccounts(accounts);
    const std::string hash = Accounts::hashPassword(password);
    std::fill(password.begin(), password.end(), '\0');
    if (tool == AccountTool::ChangePassword)
      accounts->setPassword(id, hash);
    else
      accounts->add(id, hash, "");
  } catch (const Exception& e) {
    std::fprintf(out, "%s\n", e.message().c_str());
    if (!e.help().empty()) std::fprintf(out, "%s\n", e.help().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vd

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
  std::string line;
  bool any = false, tooLong = false;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxPasswordLine + 1) line += static_cast<char>(c);
    else tooLong = true;
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tooLong || line.size() > kMaxPasswordLine) {
    std::fill(line.begin(), line.end(), '\0');
    throw Exception("The password is longer than " + std::to_string(kMaxPasswordLine) +
                    " characters.");
  }
  *password = std::move(line);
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
  std::fflush(out);
  try {
    std::string password;
    // Typed at a terminal, the password is not echoed.
    struct termios saved {};
    const int inFd = ::fileno(in);
    const bool terminal = inFd >= 0 && ::isatty(inFd) && ::tcgetattr(inFd, &saved) == 0;
    if (terminal) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(inFd, TCSAFLUSH, &quiet);
    }
    // Echo comes back however the reading ends.
    struct EchoBack {
      bool terminal;
      int fd;
      const struct termios& saved;
      FILE* out;
      ~EchoBack() {
        if (!terminal) return;
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputc('\n', out);
      }
    };
    bool given;
    {
      EchoBack echoBack{terminal, inFd, saved, out};
      given = readPasswordLine(in, &password);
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

// The command table: one entry per command word with its handler and the
// numbers of arguments it takes. Words are looked up without regard to
// case. The loop (Server::readCommand) has already split and decoded the
// line, applied the anonymous-use rule, the project recording and the
// empty-line rule before a handler runs; a handler replies with exactly one
// sendOK/sendERR, or throws Exception(message), which becomes "ERR message".
//
// Adding a command: declare its handler below (or in a header of its own),
// define it in a source of this folder, and add one line to kCommandTable in
// Commands.cpp.
#pragma once

#include <string>
#include <vector>

namespace vd {

class Server;

struct CommandArgs {
  const std::vector<std::string>& words;  // [0] = command word, then decoded arguments
  const std::string& line;                // the raw (cut) command line
  int argc() const { return static_cast<int>(words.size()) - 1; }
  // Argument i (1..5), "" when absent.
  const std::string& arg(int i) const;
  const std::string& word() const { return words[0]; }
};

using CommandHandler = void (*)(Server&, const CommandArgs&);

struct CommandEntry {
  const char* word;
  CommandHandler handler;
  // Accepted argument counts; a count outside gives "error in command".
  // -1 in minArgs: the handler checks its arguments itself.
  int minArgs;
  int maxArgs;
};

// nullptr when the word is no command.
const CommandEntry* findCommand(const std::string& word);

// Commands of the loop and of the accounts.
void cmdNoop(Server&, const CommandArgs&);
void cmdQuit(Server&, const CommandArgs&);
void cmdCancel(Server&, const CommandArgs&);
void cmdNoReply(Server&, const CommandArgs&);  // setAccept... outside a wait
void cmdLogin(Server&, const CommandArgs&);
void cmdChangePassword(Server&, const CommandArgs&);
void cmdNewAccount(Server&, const CommandArgs&);
// Client information and the protocol version.
void cmdClient(Server&, const CommandArgs&);
void cmdVm(Server&, const CommandArgs&);
void cmdSystem(Server&, const CommandArgs&);
void cmdUser(Server&, const CommandArgs&);
void cmdSetProtocol(Server&, const CommandArgs&);

// Account rules of newAccount (exposed for tests).
bool isReservedUserName(const std::string& id);
bool isInvalidUserName(const std::string& id);
std::string randomPassword();

}  // namespace vd

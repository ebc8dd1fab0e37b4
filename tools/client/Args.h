// The command line of vidivovad-burn: one command word, its operands and
// options anywhere after the program name. A pure function of argv and the
// environment it is given, so that it can be tested with tables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vdc {

enum class Answer { Ask, Yes, No };

struct Options {
  std::string command;                 // burn, image, blank, copy, sessions, projects, passwd, new-account, status
  std::vector<std::string> operands;   // what follows the command word
  std::string host = "127.0.0.1";
  int port = 12411;
  std::string user;                    // empty: anonymous
  std::string passwordFile;
  std::string medium;                  // empty: the server's choice (CD-R writers)
  int speed = 0;
  int copies = 1;
  bool verify = false;
  std::optional<bool> manifest;        // unset: the station's default
  bool joliet = true;
  bool rockRidge = true;
  bool hfs = false;
  std::string volumeID;
  std::optional<bool> close;           // unset: closed for audio, open for data
  std::string key;                     // write-protection key
  bool simulate = false;
  std::optional<bool> dao;             // unset: DAO for audio
  bool offline = false;
  std::string session;                 // burn --session NAME: a named session kept on the station
  Answer answer = Answer::Ask;
  std::string output;                  // image -o FILE
  std::string title, performer;        // CD-TEXT of the disc
  std::vector<std::string> trackTitles, trackPerformers;
  bool cdText = false;                 // CD-TEXT from the file names
  bool verbose = false;
  bool quiet = false;                  // errors only (and what a listing command lists)
  bool json = false;                   // results as one JSON object each
  bool plain = false;                  // no live status line even on a terminal
  int timeout = 120;                   // seconds of silence before the station counts as gone
  bool help = false;
  bool version = false;
};

// Thrown for a command line that cannot be used; the text says why.
struct UsageError {
  std::string message;
};

// Parses argv[1..]; `env` gives VIDIVOVAD_HOST, VIDIVOVAD_PORT and
// VIDIVOVAD_USER defaults. Throws UsageError.
Options parseArgs(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// The complete --help text (also the source of the man page's contents).
const char* helpText();

}  // namespace vdc

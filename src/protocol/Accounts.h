// The accounts file (one "ID:hash:e-mail" line per account) and the PAM
// check. One Accounts object exists in the process; every operation takes
// its mutex for the whole file access.
#pragma once

#include <mutex>
#include <string>

namespace vd {

class Accounts {
 public:
  explicit Accounts(std::string path);

  const std::string& path() const { return path_; }

  // Appends an account. "ID already in use." when the ID exists;
  // "Cannot write to the accounts file." when it cannot be appended to.
  // A missing file counts as empty: the first add creates it.
  void add(const std::string& id, const std::string& hash, const std::string& email);
  // Replaces the hash, keeping the e-mail. An unknown ID changes nothing.
  void setPassword(const std::string& id, const std::string& hash);
  // "Unknown user." / "Invalid password."
  void check(const std::string& id, const std::string& hash);
  // Deletes every line of the ID; all other bytes stay as they were.
  void remove(const std::string& id);
  // Looks the ID up under the mutex: false (and empty outputs) when there
  // is no entry.
  bool lookup(const std::string& id, std::string* hash, std::string* email);

  // The stored form of a password: crypt with the salt "q7", without the
  // two salt characters in front. Thread-safe.
  static std::string hashPassword(const std::string& password);
  // ":" (and a line end) becomes "_", so a field never contains the
  // separator nor starts a new line.
  static std::string replaceColons(std::string text);
  // One line of the file split into ID, hash and e-mail; false when the ID
  // or the hash is empty or the second ":" is missing. The e-mail may be
  // empty (accounts made by the account tool have none).
  static bool parseLine(const std::string& line, std::string* id, std::string* hash,
                        std::string* email);

 private:
  // Callers hold mutex_. size as the output buffer size (at least 20).
  void getByID(const std::string& id, std::string* hash, std::string* email, int size,
               bool missingFileIsEmpty = false);
  void replaceEntry(const std::string& id, const std::string& newText);

  std::string path_;
  std::mutex mutex_;
};

// Password check through the system's PAM stack, service "vidivovad".
// One conversation at a time.
class PAM4VIDivovad {
 public:
  // Returns when PAM accepts; throws "Cannot initialize PAM subsystem !" or
  // "Could not authenticate with PAM".
  static void check(const std::string& user, const std::string& password);
};

// Runs the mail program (no shell; the address after "--") with `body` on
// its standard input; returns its exit status, -1 when it could not run.
int sendMail(const std::string& subject, const std::string& address, const std::string& body);

}  // namespace vd

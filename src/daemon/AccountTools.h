// The two account tools of the executable: VUDavazar changes the password
// of an account, ZIZaroruvo adds one.
#pragma once

#include <cstdio>
#include <string>

namespace vd {

enum class AccountTool { None, ChangePassword, AddAccount };

// Chosen by the end of the program path: "VUDavazar", then "ZIZaroruvo".
AccountTool accountToolFor(const std::string& program);

// Reads the password line as the tools do: the whole line without its
// line end ("\n", and a "\r" before it), every character of it. A line
// longer than kMaxPasswordLine is refused ("The password is longer than
// 1024 characters.") rather than cut. False when the input ends before
// any byte.
constexpr size_t kMaxPasswordLine = 1024;
bool readPasswordLine(FILE* in, std::string* password);

// The accounts file the daemon reads, by its own rule: the file "accounts"
// in the configuration directory, which the variable VIDivovadConfig (its
// value given here, null when unset) moves from "/etc/VIDivovad".
std::string accountsFileForTools(const char* configVariable);

// Runs the tool; returns the exit status. Prompts and messages go to out.
// "-h" or "--help" as the user ID prints the usage and returns 0. A
// failure prints the message; when the Exception names the file and the
// reason (its help text), that follows on a second line.
int runAccountTool(AccountTool tool, int argc, char** argv, FILE* in, FILE* out,
                   const std::string& accountsFile);

}  // namespace vd

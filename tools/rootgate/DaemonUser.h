// The one user the set-user-id helpers (VERavezEziv, setScheduler) serve:
// the daemon user named by the key `user` of the daemon's root
// configuration file. That file is trusted only while root owns it and its
// directory and nobody else may write either; its path is fixed when the
// helpers are built, never taken from the caller while running elevated.
#pragma once

#include <string>
#include <sys/types.h>

namespace vd::helper {

// The root configuration file of the default configuration directory;
// each helper's main() passes it (or the path its build names, CMake:
// VD_HELPER_CONFIG_ROOT).
inline constexpr const char* kDefaultConfigRoot = "/etc/VIDivovad/config-root";

// The daemon's user when its root file does not name one.
inline constexpr const char* kDefaultDaemonUser = "zktserve";

// The value of the first `user` line of a configuration text, "" when none.
// Lines as the daemon reads them: leading blanks skipped, "#" starts a
// comment line, the key ends at a blank, tab, "=" or the line end and is
// compared ignoring case, the value follows after blanks, tabs and "=" and
// loses its trailing blanks.
std::string userFromConfigText(const std::string& text);

// The file to read: `builtIn`, or the variable VD_HELPER_CONFIG_ROOT of
// the environment when the program runs without elevated ids (tests).
std::string configRootPath(const char* builtIn);

// "" when `caller` may be served: root, or the uid of the configured user.
// Otherwise the refusal, naming the reason (an untrusted or unreadable
// file, an unknown user, or that the caller is not that user).
std::string checkCaller(uid_t caller, const std::string& configRoot);

}  // namespace vd::helper

// mkisofs-sim: the internal mkisofs of a simulated installation. It runs genisoimage
// with the caller's arguments; only "-M <drive>", which names a drive of the virtual
// drive farm (its address or raw device), becomes "-M <that drive's disc image>",
// because genisoimage cannot open a simulated drive. $VIDIVOVAD_GENISOIMAGE names
// another genisoimage, except when the wrapper was started set-user-id.
// Installed set-user-id root (as the daemon's checks want it), it runs genisoimage
// with its caller's rights only.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Farm.h"

using namespace vd::sim;

int main(int argc, char** argv) {
  dropPrivileges();
  std::vector<std::string> args(argv, argv + argc);
  auto farm = Farm::locate();
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "-M" && args[i] != "-prev-session" && args[i] != "--prev-session") continue;
    if (farm) {
      // genisoimage reads the image through a descriptor opened as the farm's files
      // are, not through a path a member of the farm's group could redirect.
      if (auto d = farm->find(args[i + 1])) {
        int fd = openFarmFile(d->imagePath(), O_RDONLY);
        if (fd < 0) {
          perror(d->imagePath().c_str());
          return 1;
        }
        fcntl(fd, F_SETFD, 0);
        args[i + 1] = "/dev/fd/" + std::to_string(fd);
      }
    }
    ++i;
  }
  const char* real = startedPrivileged() ? nullptr : getenv("VIDIVOVAD_GENISOIMAGE");
  std::string path = real && *real ? real : "/usr/bin/genisoimage";
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  execv(path.c_str(), av.data());
  perror(path.c_str());
  return 127;
}

// The protocol handler the connection threads build: the plain handler
// with the medium identity (feature hints of the greeting, the DVD types
// the writers support, the writer-status report, closing the tray after
// an accepted answer) and the linking of local files that a client on the
// server machine itself uploads.
#pragma once

#include <string>

#include "burn/LocalLink.h"
#include "protocol/Server.h"

namespace vd {

class ServerPro : public Server {
 public:
  ServerPro(const Connection& connection, Config& config) : Server(connection, config) {}

  // The options report, then the supported DVD types, "managedAccounts",
  // "saveImageAs" and "writeProtection" where they apply.
  void clientOptions() override;
  // Throws "<type> support disabled!" or "No <type> writer available!".
  void checkMediumSupport(const std::string& medium) override;
  // One numbered message 199 per writer, marked like the messages of the
  // share that holds `heldWriter`.
  void writerStatusReport(int heldWriter = -1) override;
  // Closes the tray of writer `index` when this handler's job holds it
  // (failures ignored).
  void loadWriter(int index) override;

  // The comparison of uploads with local files (putFileStart/Continue/End).
  LocalLink& localLink() { return localLink_; }

 private:
  LocalLink localLink_;
};

}  // namespace vd

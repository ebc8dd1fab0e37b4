// The protocol handler the connection threads build. The DVD writing and
// medium identity layers sit between Server and ServerPro as they are
// added; for now it is the plain handler.
#pragma once

#include "protocol/Server.h"

namespace vd {

class ServerPro : public Server {
 public:
  explicit ServerPro(const Connection& connection) : Server(connection) {}
};

}  // namespace vd

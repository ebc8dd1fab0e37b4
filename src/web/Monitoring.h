// The read-only monitoring targets of the web port: "/status.json" (the
// schema is in docs/status-json.md) and "/metrics" (Prometheus text
// format). Both are built from a copy of the live state; no lock is held
// while the response is written.
#pragma once

#include <string>

#include "web/ByteIO.h"
#include "web/HTTPRequest.h"

namespace vd {

class Config;

// Answers GET or HEAD of a monitoring target and writes the access-log
// line; false for every other target (nothing sent then).
bool serveMonitoring(const Config& config, const HTTPRequest& request, ByteSink& out,
                     const std::string& peer);

}  // namespace vd

// The status page's tables, the About page and the status port's
// redirecting server.
#pragma once

#include <string>

namespace vd {

class Config;

// Each reads the running values of `config`, which outlives the call.
std::string connectionsTable(const Config& config);
std::string historyTable(const Config& config);
std::string statisticsTable();
std::string storeTable(const Config& config);
std::string writersTable(const Config& config);
std::string aboutPage(const Config& config);

// Start-up: loads the history; starts the StatusServer thread when
// statusPortNo is not 0. `config` lives as long as the process.
void startStatusServices(const Config& config);

// Serves the status port: every request is sent on to the main port.
// Runs until the process ends. Throws when the port cannot be bound.
void runStatusServer(int port, const Config& config);
// One request of the status port, read from `fd` and answered there.
void serveStatusRequest(int fd, const Config& config);

}  // namespace vd

// The status page's tables, the About page and the status port's
// redirecting server.
#pragma once

#include <string>

namespace vd {

std::string connectionsTable();
std::string historyTable();
std::string statisticsTable();
std::string storeTable();
std::string writersTable();
std::string aboutPage();

// Start-up: loads the history; starts the StatusServer thread when
// statusPortNo is not 0.
void startStatusServices();

// Serves the status port: every request is sent on to the main port.
// Runs until the process ends. Throws when the port cannot be bound.
void runStatusServer(int port);
// One request of the status port, read from `fd` and answered there.
void serveStatusRequest(int fd);

}  // namespace vd

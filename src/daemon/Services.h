// Start-up and rebuilding of the services that depend on the
// configuration: the writer queues, the store and the accounts object.
#pragma once

namespace vd {

// Once, in the main thread, after the log is started: reload, rebuild,
// status services; installs the web side's hooks and the reload handler.
void startServices();
// After every reload; keeps the previous services when the configuration
// has an error.
void rebuildServices();
// The configuration reload with device detection and environment checks.
void reloadConfiguration();

}  // namespace vd

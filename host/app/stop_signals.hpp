#pragma once
// Ctrl+C and SIGTERM ask the live instrument to stop; the handler only sets a flag.
namespace norvo::host {

// Main thread, once. Installs the SIGINT and SIGTERM handlers.
void installStopSignals();
// Any thread. True once a stop signal has arrived.
bool stopSignalled();

} // namespace norvo::host

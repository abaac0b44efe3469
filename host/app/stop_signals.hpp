#pragma once
// Ctrl+C, SIGTERM and SIGHUP ask the program to stop; the handler only sets a flag. A second
// such signal ends the program at once.
namespace norvo::host {

// Main thread, once. Installs the SIGINT, SIGTERM and SIGHUP handlers.
void installStopSignals();
// Any thread. True once a stop signal has arrived.
bool stopSignalled();

} // namespace norvo::host

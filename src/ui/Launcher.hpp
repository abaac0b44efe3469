#pragma once
// Starting external applications on a file, in the background, without a shell.
#include <string>
#include <sys/types.h>
#include <vector>

// User-interface thread. Starts argv[0] (searched in PATH when it holds no slash) with argv as
// its arguments, each passed as it stands, in the host's environment for programs. The program runs
// in a session of its own, inherits only standard input, output and error, and is reaped when it
// ends. Returns the child's process id, or -1 with the reason in error when it could not be
// started.
pid_t launchInBackground(const std::vector<std::string>& argv, std::string& error);

// The application path of a setting: one that begins and ends with a double quote loses the
// two quotes; any other is returned whole.
std::string unquoteApplicationPath(const std::string& setting);

// User-interface thread. Opens file in application (a setting, quotes allowed) with the
// platform's launcher: on macOS "open -a APP FILE", elsewhere APP FILE. A failure is logged,
// and its reason put in *why when why is given; returns the child's process id or -1.
pid_t openInApplication(const std::string& application, const std::string& file,
                        std::string* why = nullptr);

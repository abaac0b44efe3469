#pragma once
// The norvo program's commands. Each takes the arguments after its name and returns the
// process's exit status.
#include <string>
#include <vector>

namespace norvo::commands {

int render(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args);
int screenshot(const std::vector<std::string>& args);

} // namespace norvo::commands

#pragma once
// Numbers as the host writes them for people and files: a decimal point in every locale.
#include <string>

namespace norvo::host {

// Any thread. value with up to `digits` significant digits ("0.5", "1e-07"), never a comma.
std::string formatNumber(double value, int digits = 6);

} // namespace norvo::host

/*
 * Formats doubles with std::to_chars, which ignores the locale.
 */
#include "numbers.hpp"

#include <charconv>

namespace norvo::host {

std::string formatNumber(double value, int digits) {
    char text[64];
    auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits);
    // to_chars writes no terminator, so result.ptr marks the end.
    return std::string(text, result.ptr);
}

} // namespace norvo::host

/*
 * Formats text printf-style into a std::string and splits paths by searching for the last slash or
 * dot, without touching the file system.
 */
#include <norvo/string.hpp>

#include <cstdarg>
#include <cstdio>

namespace norvo::string {

std::string f(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up an argument list, so it gets the copy and the real write keeps args.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (size > 0) {
        out.resize(size_t(size));
        std::vsnprintf(&out[0], size_t(size) + 1, format, args);
    }
    va_end(args);
    return out;
}

std::string filename(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string filenameExtension(const std::string& path) {
    size_t dot = path.find_last_of('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/song" the part before the slash would be empty, so the root is returned.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace norvo::string

#include <norvo/host/atomic_file.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <norvo/string.hpp>

namespace norvo::host {
namespace {

bool writeAll(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The file that path ends at after its symbolic links, which may not exist yet: renaming over
// a link would put a plain file in its place and leave the file it points to as it was.
bool followLinks(const std::string& path, std::string& target, std::string& error) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        char link[PATH_MAX];
        ssize_t length = ::readlink(target.c_str(), link, sizeof link - 1);
        if (length < 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        link[length] = 0;
        size_t slash = target.rfind('/');
        bool relative = link[0] != '/' && slash != std::string::npos;
        target = relative ? target.substr(0, slash + 1) + link : std::string(link);
    }
    error = "cannot write " + path + ": " + std::strerror(ELOOP);
    return false;
}

// The permission bits that the new file takes: the existing file's, else those of a new file.
// A file that may not be written, or that has no write bit at all (which root would otherwise
// pass over), is refused.
bool newFileMode(const std::string& path, const std::string& target, mode_t& mode,
                 std::string& error) {
    struct stat info;
    if (::stat(target.c_str(), &info) != 0) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
        return true;
    }
    if (::access(target.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0) {
        error = "cannot write " + path + ": the file is read-only";
        return false;
    }
    mode = info.st_mode & 07777;
    return true;
}

} // namespace

bool canWriteAtomically(const std::string& path, std::string& error) {
    std::string target;
    mode_t mode = 0;
    if (!followLinks(path, target, error) || !newFileMode(path, target, mode, error)) return false;
    if (::access(norvo::string::directory(target).c_str(), W_OK | X_OK) == 0) return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

bool writeFileAtomically(const std::string& path, const std::string& contents, std::string& error) {
    std::string target;
    mode_t mode = 0;
    if (!followLinks(path, target, error) || !newFileMode(path, target, mode, error)) return false;
    // The temporary file lives in the target's directory so that rename never crosses devices.
    std::string temporary = target + ".tmp-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the new file keeps the permissions the old one had.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (ok) savedErrno = errno;
    ::unlink(temporary.c_str());
    error = "cannot write " + path + ": " + std::strerror(savedErrno ? savedErrno : EIO);
    return false;
}

} // namespace norvo::host

#include <norvo/atomic_file.hpp>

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

// Why a write failed: the text for the caller's error and the operating system's own words.
struct Failure {
    std::string detail;
    int code = 0;
};

Failure osFailure(int code) {
    return Failure{std::strerror(code), code};
}

bool fail(const std::string& path, const Failure& failure, std::string& error,
          std::string* reason) {
    error = "cannot write " + norvo::string::printable(path) + ": " + failure.detail;
    if (reason) *reason = std::strerror(failure.code ? failure.code : EIO);
    return false;
}

bool writeAll(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing without an error is a full device.
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The file that path ends at after its symbolic links, which may not exist yet: renaming over
// a link would put a plain file in its place and leave the file it points to as it was.
bool followLinks(const std::string& path, std::string& target, Failure& failure) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        char link[PATH_MAX];
        ssize_t length = ::readlink(target.c_str(), link, sizeof link - 1);
        if (length < 0) {
            failure = osFailure(errno);
            return false;
        }
        link[length] = 0;
        size_t slash = target.rfind('/');
        bool relative = link[0] != '/' && slash != std::string::npos;
        target = relative ? target.substr(0, slash + 1) + link : std::string(link);
    }
    failure = osFailure(ELOOP);
    return false;
}

// A folder that has no write bit at all takes no new file, also for root, who would otherwise
// pass over its permissions.
bool folderTakesFiles(const std::string& folder, Failure& failure) {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        failure = osFailure(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        failure = osFailure(ENOTDIR);
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        failure = osFailure(errno);
        return false;
    }
    if ((info.st_mode & 0222) == 0) {
        failure = osFailure(EACCES);
        return false;
    }
    return true;
}

// The permission bits that the new file takes: the existing file's, else those of a new file.
// A folder is no file to replace; a file that may not be written, or that has no write bit at
// all (which root would otherwise pass over), is refused.
bool newFileMode(const std::string& target, mode_t& mode, Failure& failure) {
    struct stat info;
    if (::stat(target.c_str(), &info) != 0) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
        return true;
    }
    if (S_ISDIR(info.st_mode)) {
        failure = osFailure(EISDIR);
        return false;
    }
    if (::access(target.c_str(), W_OK) != 0 || (info.st_mode & 0222) == 0) {
        failure = Failure{"the file is read-only", EACCES};
        return false;
    }
    mode = info.st_mode & 07777;
    return true;
}

bool checkTarget(const std::string& path, std::string& target, mode_t& mode, Failure& failure) {
    return followLinks(path, target, failure) && newFileMode(target, mode, failure) &&
           folderTakesFiles(norvo::string::directory(target), failure);
}

} // namespace

bool canWriteAtomically(const std::string& path, std::string& error, std::string* reason) {
    std::string target;
    mode_t mode = 0;
    Failure failure;
    if (checkTarget(path, target, mode, failure)) return true;
    return fail(path, failure, error, reason);
}

bool writeFileAtomically(const std::string& path, const std::string& contents, std::string& error,
                         std::string* reason) {
    std::string target;
    mode_t mode = 0;
    Failure failure;
    if (!checkTarget(path, target, mode, failure)) return fail(path, failure, error, reason);
    // The temporary file lives in the target's directory so that rename never crosses devices.
    std::string temporary = target + ".tmp-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return fail(path, osFailure(errno), error, reason);
    // mkstemp makes the file private; the new file keeps the permissions the old one had.
    // The reason given is that of the first step that failed: errno is read right after it,
    // never left over from an earlier call. A full disk may show only at fsync or close.
    int code = 0;
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, contents) || ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (code == 0) code = errno;
    ::unlink(temporary.c_str());
    return fail(path, osFailure(code ? code : EIO), error, reason);
}

} // namespace norvo::host

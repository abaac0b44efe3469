#pragma once
// JACK keeps at most eight servers in its registry, and a server that ends while a client is
// connected leaves its entry behind; only a later server of the same name reclaims it. So every
// JACK test uses one server name, and the test programs of every build tree take turns with it
// through this lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class JackNameLock {
public:
    JackNameLock() : fd(::open("/tmp/norvo-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~JackNameLock() {
        if (fd >= 0) ::close(fd);
    }
    JackNameLock(const JackNameLock&) = delete;
    JackNameLock& operator=(const JackNameLock&) = delete;

private:
    int fd;
};

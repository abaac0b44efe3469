// Stands in for an editor application: writes its argument vector, its open descriptors and
// whether it leads its own session to the file named by $ARGV_RECORDER_OUT, then exits.
// Format: "argc N", then each argument as "arg LENGTH\n" followed by its bytes and a newline,
// then "fd N" per open descriptor, "session-leader 0|1" and "end". The file appears whole
// (written beside, then renamed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* out = std::getenv("ARGV_RECORDER_OUT");
    if (!out) return 2;
    std::string record = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        record += "arg " + std::to_string(std::strlen(argv[i])) + "\n" + argv[i] + "\n";
    // Listed before the record file is opened, so that it is not among them.
    DIR* fds = ::opendir("/proc/self/fd");
    int listing = fds ? ::dirfd(fds) : -1;
    while (struct dirent* entry = fds ? ::readdir(fds) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != listing) record += "fd " + std::to_string(fd) + "\n";
    }
    if (fds) ::closedir(fds);
    record += std::string("session-leader ") + (::getsid(0) == ::getpid() ? "1" : "0") + "\n";
    record += "end\n";
    std::string partial = std::string(out) + ".partial";
    FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) return 3;
    std::fwrite(record.data(), 1, record.size(), file);
    std::fclose(file);
    return std::rename(partial.c_str(), out) == 0 ? 0 : 4;
}

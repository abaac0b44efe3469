/*
 * Handles the files that tests need: temporary folders, reading and writing, and small CSV and WAV
 * data, along with a polling wait. TempDir creates its folder when constructed and deletes it with
 * its contents when destroyed, so paths from it are good only while it lives. Reading treats a
 * missing file as empty, which lets callers poll for one that is yet to appear, whereas a failed
 * writeFile aborts the program.
 */
#include "temp_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testfiles {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scriblet-test-XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path = name.data();
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string full = file(name);
    writeFile(full, text);
    return full;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // A fixture whose folder is missing is written there all the same: a settings file that was
    // silently not written would leave a test running in the default placement it meant to
    // leave.
    std::error_code ignored;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Closing flushes the buffer, so a full disk shows up in the check that follows.
    out.close();
    if (!out) {
        std::fprintf(stderr, "testfiles::writeFile: could not write %s\n", path.c_str());
        std::abort();
    }
}

bool writeExecutable(const std::string& path, const std::string& content) {
    const char* name = path.c_str();
    // A child does the writing so that this process never holds the file open for writing: another
    // thread's fork could inherit that descriptor, and executing the file would then fail with
    // ETXTBSY.
    pid_t writer = ::fork();
    if (writer < 0) return false;
    if (writer == 0) {
        // Only calls that are safe in the child of a process with threads.
        int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0) ::_exit(1);
        for (size_t done = 0; done < content.size();) {
            // write may take only a part: with 10 bytes to go and 4 written, the next turn sends
            // the other 6.
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(1);
            done += size_t(n);
        }
        ::_exit(::close(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(writer, &status, 0) < 0)
        if (errno != EINTR) return false;
    // The mode that open gave is less the umask.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::chmod(name, 0755) == 0;
}

bool fileExists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock and again after each sleep, so even a timeout of 0
    // tests it at least once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The header t,x with rows 0,1 and 1,3 gives t = {0, 1} and x = {1, 3}. Cells beyond the header
// are dropped, a short row leaves the later columns shorter, and a cell that is no number makes
// stod throw.
std::map<std::string, std::vector<double>> csvColumns(const std::string& csv) {
    std::map<std::string, std::vector<double>> columns;
    std::istringstream lines(csv);
    std::string line, cell;
    std::vector<std::string> names;
    std::getline(lines, line);
    for (std::istringstream header(line); std::getline(header, cell, ',');)
        names.push_back(cell);
    while (std::getline(lines, line)) {
        std::istringstream row(line);
        for (size_t i = 0; i < names.size() && std::getline(row, cell, ','); ++i)
            columns[names[i]].push_back(std::stod(cell));
    }
    return columns;
}

// The header and data of a mono WAV file at 48 kHz: format 1 (integers) or 3 (floats).
static std::string wavFile(uint16_t format, uint16_t bits, const void* data, uint32_t dataBytes) {
    std::string wav = "RIFF";
    auto u32 = [&](uint32_t v) {
        // Lowest byte first: 48000 is 0xBB80 and goes out as 80 BB 00 00.
        for (int i = 0; i < 4; ++i)
            wav += char((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](uint16_t v) {
        wav += char(v & 0xff);
        wav += char(v >> 8);
    };
    const uint16_t frameBytes = bits / 8;
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make the 36.
    u32(36 + dataBytes);
    wav += "WAVEfmt ";
    u32(16);
    u16(format);
    u16(1);
    u32(48000);
    u32(48000 * frameBytes);
    u16(frameBytes);
    u16(bits);
    wav += "data";
    u32(dataBytes);
    wav.append(static_cast<const char*>(data), dataBytes);
    return wav;
}

std::string monoWav(const std::vector<float>& samples) {
    return wavFile(3, 32, samples.data(), uint32_t(samples.size() * sizeof(float)));
}

std::string monoWav(const std::vector<int16_t>& samples) {
    return wavFile(1, 16, samples.data(), uint32_t(samples.size() * sizeof(int16_t)));
}

} // namespace testfiles

#pragma once
// Files for tests: temporary folders, whole-file reads and writes, and waiting on a condition.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testfiles {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object goes.
// path is empty when the folder could not be made, and then nothing is removed.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes text to name inside the folder in one go; the file's absolute path.
    std::string write(const std::string& name, const std::string& text) const;
};

// The whole file, empty when it cannot be read.
std::string readFile(const std::string& path);
// Creates or empties the file and writes content.
void writeFile(const std::string& path, const std::string& content);
// Writes content to path as a program that may be run at once (mode 0755); false when it
// could not. A child process of its own writes it, so that no thread of this process holds
// the file open for writing: a program that another thread starts meanwhile (the module's
// spare Csound helper, say) would inherit that descriptor and keep it until its own start
// has closed it, and running the file then fails with "Text file busy".
bool writeExecutable(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// The columns of a CSV file whose first line names them, as numbers by column name.
std::map<std::string, std::vector<double>> csvColumns(const std::string& csv);

// The bytes of a mono WAV file at 48 kHz holding samples: 32-bit floats, or 16-bit integers.
std::string monoWav(const std::vector<float>& samples);
std::string monoWav(const std::vector<int16_t>& samples);

// Polls condition every few milliseconds until it holds or timeout passes; true when it held.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace testfiles

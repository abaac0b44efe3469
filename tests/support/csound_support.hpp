#pragma once
// Helpers for the tests of every layer: documents built from an orchestra, programs started
// with an argument vector, the memory of this process. No plug-in code: a module driven frame
// by frame is in module_drivers.hpp.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "temp_files.hpp"

namespace csoundtest {

// A whole .csd text: header (sr 48000, the given ksmps and 0dbfs), the orchestra, a score
// and <CsOptions> holding options.
std::string document(const std::string& orchestra, int ksmps = 32,
                     const std::string& zeroDbfs = "1", const std::string& score = "i1 0 3600",
                     const std::string& options = "");

using TempFolder = testfiles::TempDir;

// tests/scripts/six_saws.csd: a script with some weight at its start and in every period.
std::string sixSawsScript();

// A finished program: its exit status (or -1 when it did not end normally) and its output.
struct ProgramResult {
    int status = -1;
    // The signal that ended it, or 0; a program that ran out of time was killed (SIGKILL).
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Any thread. Starts program with args in workingFolder (empty: this process's), adding the
// variables in set to the environment and leaving out those named in unset; waits up to
// timeoutSeconds, then kills it.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& set = {},
                         const std::vector<std::string>& unset = {}, int timeoutSeconds = 120,
                         const std::string& workingFolder = "");

using testfiles::readFile;

// The resident memory of this process in kilobytes.
long residentKilobytes();

// Any thread, before the children start. Under AddressSanitizer, has the programs that this
// process starts leave a crash's signal alone, so that a child that crashes on purpose dies by
// its own signal as in a plain build rather than through the sanitizer's handler (which ends
// it with an abort of its own). Elsewhere it does nothing.
void letChildrenDieByTheirOwnSignal();

} // namespace csoundtest

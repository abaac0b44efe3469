#pragma once
// Replacing a file so that readers see either the old contents or the new, never a half. Used
// by the program for patches and by plug-ins for their own files in the user folder.
#include <string>

namespace norvo::host {

// Any thread. Writes contents to a temporary file beside path, flushes it to disk and renames
// it over path. A symbolic link is followed to the file it names, which keeps its permission
// bits; a read-only file, a folder and a folder without write permission are refused. False
// with "cannot write PATH: WHY" in error and, when reason is given, the operating system's
// words for why in *reason ("Permission denied"); path is then left as it was.
bool writeFileAtomically(const std::string& path, const std::string& contents, std::string& error,
                         std::string* reason = nullptr);
// Any thread. Whether writeFileAtomically could replace path now: the file it ends at is not
// read-only and its folder takes the temporary file. False with the reason as above.
bool canWriteAtomically(const std::string& path, std::string& error, std::string* reason = nullptr);

} // namespace norvo::host

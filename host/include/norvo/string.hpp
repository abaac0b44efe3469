#pragma once
// Text and path helpers. Every function may be called on any thread; results are owned by the
// caller.
#include <string>

namespace norvo::string {

// Any thread. printf-style formatting into a new string.
std::string f(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Any thread. The last component of a path ("/a/b.csd" gives "b.csd").
std::string filename(const std::string& path);

// Any thread. The text after the last dot of the path, without the dot; empty when there is none.
std::string filenameExtension(const std::string& path);

// Any thread. The path without its last component ("/a/b.csd" gives "/a"; "b.csd" gives ".").
std::string directory(const std::string& path);

// Any thread. text as a panel, a terminal or a log line may show it: every control character
// is written as an escape ("\n", "\t", "\x1b", C1 and line or direction controls as
// "\u0085"), a byte that is not UTF-8 as "\xff" and a backslash as "\\", so that a name from a
// file or a patch shows as text and can neither start a line of its own nor command a
// terminal. Printable text, UTF-8 included, is left as it is.
std::string printable(const std::string& text);
// Any thread. The same for lines of text that a script or the host writes to a terminal or a
// log: line breaks, tabs and backslashes stay, every other control is escaped. Text that it
// returned comes back unchanged.
std::string printableLines(const std::string& text);

} // namespace norvo::string

// The host's string helpers: text from a file or a patch as a panel, a terminal or a log shows it.
#include <gtest/gtest.h>

#include <string>

#include <norvo/string.hpp>

namespace {

// Whether text holds no byte below a space, no DEL and no C1 control: nothing that would move
// the text or command a terminal.
bool onlyPrintable(const std::string& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0)
            return false;
    }
    return true;
}

TEST(Printable, EscapesWhatWouldMoveTheTextAndKeepsTheRest) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain name.csd", "plain name.csd"},
        {"caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb9.csd",
         "caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb9.csd"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        // A backslash is escaped too, so that an escape shown is never a name's own text.
        {"a\\nb", "a\\\\nb"},
        // C1 controls, the line separator and a direction override, in UTF-8.
        {"x\xc2\x9b"
         "31m",
         "x\\u009b31m"},
        {"x\xe2\x80\xa8y", "x\\u2028y"},
        {"evil\xe2\x80\xaegnp.csd", "evil\\u202egnp.csd"},
        // Bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong form,
        // a surrogate, a code point past U+10FFFF.
        {"\x80", "\\x80"},
        {"\xc3", "\\xc3"},
        {"\xe2\x99", "\\xe2\\x99"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string shown = norvo::string::printable(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(onlyPrintable(shown));
    }
}

TEST(Printable, EveryByteComesOutPrintable) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_TRUE(onlyPrintable(norvo::string::printable(all)));
    EXPECT_TRUE(onlyPrintable(norvo::string::printable(all + all.substr(0xC2))));
}

// Lines that a script or the host writes keep their line breaks, tabs and backslashes; every
// other control is escaped as printable escapes it, and text once shown comes back unchanged.
TEST(PrintableLines, KeepsLinesAndEscapesTheRest) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"a\\nb", "a\\nb"},
        {"\x1b[2K\x1b[1Afake\r", "\\x1b[2K\\x1b[1Afake\\r"},
        {"x\xc2\x9b"
         "31m",
         "x\\u009b31m"},
        {"evil\xe2\x80\xaegnp", "evil\\u202egnp"},
        {"\xe9t\xe9", "\\xe9t\\xe9"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string shown = norvo::string::printableLines(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(norvo::string::printableLines(shown), shown);
    }
    std::string all;
    for (int b = 0; b < 256; ++b)
        if (b != '\n' && b != '\t') all += char(b);
    EXPECT_TRUE(onlyPrintable(norvo::string::printableLines(all)));
}

} // namespace

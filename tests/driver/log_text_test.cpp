#include "log_text.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    std::string_view text;
    std::string_view logged;
};

const EscapeCase kCases[] = {
    {"/usr/bin/cheese", "/usr/bin/cheese"},
    {"/opt/Kamera-\xc3\xa9tude/\xe6\x97\xa5\xf0\x9f\x93\xb7",
     "/opt/Kamera-\xc3\xa9tude/\xe6\x97\xa5\xf0\x9f\x93\xb7"},
    // A name that would start a line of its own.
    {"/tmp/cam\ntarqd: process 1 (/usr/bin/gpg): allow",
     "/tmp/cam\\x0atarqd: process 1 (/usr/bin/gpg): allow"},
    {std::string_view("a\0b\r\t\x1b[2J\x7f", 10), "a\\x00b\\x0d\\x09\\x1b[2J\\x7f"},
    // Not UTF-8: a stray continuation byte, a cut sequence, an overlong slash, a surrogate.
    {"\x80/\xe6\x97/\xc0\xaf/\xed\xa0\x80", "\\x80/\\xe6\\x97/\\xc0\\xaf/\\xed\\xa0\\x80"},
    // A C1 control (CSI) in valid UTF-8 steers terminals too.
    {"\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"back\\slash\\x0a", "back\\\\slash\\\\x0a"},
};

TEST(EscapeLogText, LeavesPrintableUtf8AndEscapesEverythingThatCouldSteerTheLog) {
    for (const EscapeCase& c : kCases) {
        const std::string logged = escapeLogText(c.text);
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(logged.find('\n'), std::string::npos);
    }
}

}  // namespace

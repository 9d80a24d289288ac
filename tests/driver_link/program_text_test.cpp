/*
 * Checks the mapping between the bytes of a program's name and the QString that stands for it. A
 * byte outside valid UTF-8 becomes the low surrogate 0xDC00 plus its value, so 0xFF turns into
 * 0xDCFF, and programBytes turns it back. One table is run in both directions, then further tests
 * check that different bytes give different texts and what happens to surrogates that no byte
 * produces.
 */
#include "program_text.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ProgramText, KeepsEveryByteAndDecodesOnlyValidUtf8) {
    const struct {
        const char* name;
        std::string bytes;
        QString text;
        // True where the text must hold at least one escaped byte.
        bool raw;
    } cases[] = {
        {"plain", "/usr/bin/cam", "/usr/bin/cam", false},
        {"UTF-8",
         "/opt/Gr\xC3\xB6\xC3\x9F"
         "e/\xE3\x82\xAB\xF0\x9F\x93\xB7",
         "/opt/Größe/カ📷", false},
        {"stray bytes", "bad\xFF\xFEname", QString("bad") + QChar(0xDCFF) + QChar(0xDCFE) + "name",
         true},
        {"Latin-1 name",
         "/opt/Gr\xF6\xDF"
         "e",
         QString("/opt/Gr") + QChar(0xDCF6) + QChar(0xDCDF) + "e", true},
        {"cut at the end", "caf\xC3", QString("caf") + QChar(0xDCC3), true},
        {"overlong slash", "/\xC0\xAF", QString("/") + QChar(0xDCC0) + QChar(0xDCAF), true},
        {"encoded surrogate", "/\xED\xA0\x80",
         QString("/") + QChar(0xDCED) + QChar(0xDCA0) + QChar(0xDC80), true},
        {"past U+10FFFF", "\xF4\x90\x80\x80",
         QString(QChar(0xDCF4)) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80), true},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(programText(c.bytes), c.text);
        EXPECT_EQ(programBytes(programText(c.bytes)), c.bytes);
        EXPECT_EQ(holdsRawBytes(programText(c.bytes)), c.raw);
        if (!c.raw) {
            EXPECT_EQ(programText(c.bytes), QString::fromUtf8(c.bytes));
        }
    }
}

TEST(ProgramText, NamesThatDifferInBytesThatAreNotUtf8StayApart) {
    // Decoded with replacement characters, all of these would be one name.
    const std::string names[] = {"bad\xFF\xFEname", "bad\xFE\xFFname", "bad\xFF\xFFname",
                                 "bad\xEF\xBF\xBD\xEF\xBF\xBDname"};
    std::set<QString> texts;
    for (const std::string& name : names) {
        texts.insert(programText(name));
    }
    // A set drops equal texts, so any two names that decoded alike would make it smaller than the
    // array.
    EXPECT_EQ(texts.size(), std::size(names));
}

TEST(ProgramText, LoneSurrogatesThatStandForNoByteBecomeReplacementCharacters) {
    // The expected literal is split because b is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(programBytes(QString("a") + QChar(0xD800) + "b"),
              "a\xEF\xBF\xBD"
              "b");
    // 0xDC41 would mean byte 0x41, but that is plain ASCII and decodes as itself, so it is no
    // escape.
    EXPECT_EQ(programBytes(QString("a") + QChar(0xDC41)), "a\xEF\xBF\xBD");
    EXPECT_FALSE(holdsRawBytes(QString("a") + QChar(0xD800)));
}

}  // namespace

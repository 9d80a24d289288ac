// The CSV that "Save as CSV" writes: each tricky field survives as one field, and the file is
// replaced whole.

#include "csv_file.h"

#include <gtest/gtest.h>

#include <QFile>

#include "temporary_directory.h"

namespace {

// A comma, a quote, a line break or a space at the edge calls for quotes; inner spaces and
// non-ASCII letters do not. Quotes inside are doubled, so a lone quote becomes four: two around
// the field and two for itself.
TEST(CsvFile, FieldsAreQuotedExactlyWhenTheyMustBe) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"/usr/bin/cheese", "/usr/bin/cheese"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"cheese\"", "\"say \"\"cheese\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {" padded ", "\" padded \""},
        {"used the camera for 1 min 5 s", "used the camera for 1 min 5 s"},
        {"caméra – 日本", "caméra – 日本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csvField(QString::fromUtf8(c.text)).toStdString(), c.field);
    }
}

TEST(CsvFile, RowsAreWrittenAsUtf8LinesEndedByCrLf) {
    TemporaryDirectory directory;
    const QString path = QString::fromStdString((directory / "history.csv").string());
    {
        // The inner scope closes this file, flushing its text to disk, before writeCsvFile
        // replaces it.
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier, longer file that must not show through\n");
    }
    QString error;
    ASSERT_TRUE(writeCsvFile(path,
                             {{"When", "Program", "What happened"},
                              {"2026-12-17 11:00:00", "/opt/a,b/\"cam\"", "line\nbreak"},
                              {"", "é", "x"}},
                             &error))
        << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Read without text translation, so the line ends are compared as bytes: CR LF ends a row,
    // while the line feed inside the quoted field stays as it was. The file starts directly with
    // "When", with no byte order mark.
    EXPECT_EQ(file.readAll().toStdString(),
              "When,Program,What happened\r\n"
              "2026-12-17 11:00:00,\"/opt/a,b/\"\"cam\"\"\",\"line\nbreak\"\r\n"
              ",\xC3\xA9,x\r\n");
}

TEST(CsvFile, AFileThatCannotBeWrittenSaysWhy) {
    TemporaryDirectory directory;
    QString error;
    // The folder "missing" is not created, so the file cannot be opened. Only the presence of a
    // reason is checked, since its wording may vary.
    EXPECT_FALSE(writeCsvFile(
        QString::fromStdString((directory / "missing" / "history.csv").string()), {{"a"}}, &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace

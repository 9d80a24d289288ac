#include "process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>

#include "child_process.h"
#include "program_text.h"
#include "temporary_directory.h"

namespace {

QString qtPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

TEST(ProcessIdentity, GivesTheFullPathAndFileNameOfARunningProgram) {
    TemporaryDirectory directory;
    const std::filesystem::path paths[] = {
        directory / "plain" / "camtool",
        directory / "Program Files" / "Web Cam" / "My Cam Tool.exe",
        directory / "Größe" / "Kamera-Überwachung ñ 日本",
        // Longer than the 260 characters Windows would keep: nothing is cut here.
        directory / std::string(120, 'a') / std::string(120, 'b') / "long-named-program",
    };
    for (const auto& path : paths) {
        ChildProcess child(path);
        EXPECT_EQ(processImagePath(child.pid()), qtPath(path));
        EXPECT_EQ(processBaseName(child.pid()), qtPath(path.filename()));
    }
}

TEST(ProcessIdentity, PathsThatAreNotUtf8KeepTheirExactBytes) {
    TemporaryDirectory directory;
    const std::string names[] = {"bad\xFF\xFEname", "bad\xFE\xFFname"};
    QStringList seen;
    for (const std::string& name : names) {
        ChildProcess child(directory / name);
        const QString path = processImagePath(child.pid());
        EXPECT_EQ(programBytes(path), (directory / name).string());
        EXPECT_EQ(programBytes(processBaseName(child.pid())), name);
        // The driver's bytes name the same program as this process's own query.
        EXPECT_EQ(programPathOf(child.pid(), (directory / name).string()), path);
        EXPECT_EQ(programBaseNameOf(0, (directory / name).string()), processBaseName(child.pid()));
        seen << path;
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST(ProcessIdentity, KeepsTheLetterCaseOfThePath) {
    TemporaryDirectory directory;
    ChildProcess child(directory / "MiXeD" / "CamApp");
    EXPECT_EQ(processImagePath(child.pid()), qtPath(directory / "MiXeD" / "CamApp"));
}

// A package upgrade replaces the file of a program that runs; the kernel then marks the old
// name, and the program must still be itself.
TEST(ProcessIdentity, ProgramWhoseFileWasReplacedOrRemovedKeepsItsPath) {
    TemporaryDirectory directory;
    const std::filesystem::path path = directory / "bin" / "camapp";
    ChildProcess replaced(path);
    std::filesystem::remove(path);
    std::filesystem::copy_file("/bin/true", path);
    ChildProcess removed(directory / "bin" / "gone");
    std::filesystem::remove(directory / "bin" / "gone");

    EXPECT_EQ(processImagePath(replaced.pid()), qtPath(path));
    EXPECT_EQ(processBaseName(replaced.pid()), "camapp");
    EXPECT_EQ(processImagePath(removed.pid()), qtPath(directory / "bin" / "gone"));
    // Only the mark at the end goes: a name that holds the words elsewhere is kept.
    const std::filesystem::path named = directory / "bin" / "x (deleted) y";
    ChildProcess odd(named);
    EXPECT_EQ(processImagePath(odd.pid()), qtPath(named));
}

TEST(ProcessIdentity, UnreadableProcessesGiveTheEmptyString) {
    TemporaryDirectory directory;
    ChildProcess child(directory / "ended");
    const pid_t ended = child.pid();
    child.end();

    for (const std::int32_t processId : {ended, 0, -1, -4194304}) {
        SCOPED_TRACE(processId);
        EXPECT_TRUE(processImagePath(processId).isEmpty());
        EXPECT_TRUE(processBaseName(processId).isEmpty());
    }
}

}  // namespace

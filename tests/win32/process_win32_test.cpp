// Process identity and ending on Windows, against real child processes.

#include <gtest/gtest.h>
#include <windows.h>

#include <QString>
#include <memory>

#include "child_program.h"
#include "process_ending.h"
#include "process_identity.h"
#include "temporary_directory.h"

QT_BEGIN_NAMESPACE
// Readable failures: QString's text instead of its bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

namespace fs = std::filesystem;

QString qtPath(const fs::path& path) {
    return QString::fromStdWString(path.wstring());
}

TEST(ProcessIdentity, GivesTheFullPathAndFileNameOfARunningProgram) {
    TemporaryDirectory directory;
    const fs::path paths[] = {
        directory / L"plain" / L"camtool.exe",
        directory / L"Program Files" / L"Web Cam" / L"My Cam Tool.exe",
        directory / L"Größe" / L"Kamera-Überwachung ñ 日本.exe",
    };
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        ChildProgram child(path);
        EXPECT_EQ(processImagePath(child.pid()), qtPath(path));
        EXPECT_EQ(processBaseName(child.pid()), qtPath(path.filename()));
    }
}

TEST(ProcessIdentity, CutsNoPathLongerThanMaxPath) {
    // Two such programs that share their first 260 characters must stay two.
    TemporaryDirectory directory;
    const fs::path path =
        directory / std::wstring(120, L'a') / std::wstring(120, L'b') / L"long-named-program.exe";
    std::unique_ptr<ChildProgram> child;
    try {
        child = std::make_unique<ChildProgram>(path);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "this system starts no program from a path over MAX_PATH: " << error.what();
    }
    EXPECT_EQ(processImagePath(child->pid()), qtPath(path));
    EXPECT_EQ(processBaseName(child->pid()), "long-named-program.exe");
}

TEST(ProcessIdentity, KeepsTheLetterCaseOfThePath) {
    TemporaryDirectory directory;
    const fs::path path = directory / L"MiXeD" / L"CamApp.EXE";
    ChildProgram child(path);
    EXPECT_EQ(processImagePath(child.pid()), qtPath(path));
    EXPECT_EQ(processBaseName(child.pid()), "CamApp.EXE");
}

TEST(ProcessIdentity, NamesAProcessWhoseLoaderHasNotRunYet) {
    // Its module list does not exist yet; the process object still knows its image.
    TemporaryDirectory directory;
    const fs::path path = directory / L"suspended" / L"early.exe";
    ChildProgram child(path, ChildProgram::Start::suspended);
    EXPECT_EQ(processImagePath(child.pid()), qtPath(path));
    EXPECT_EQ(processBaseName(child.pid()), "early.exe");
}

TEST(ProcessIdentity, UnreadableProcessesGiveTheEmptyString) {
    TemporaryDirectory directory;
    ChildProgram ended(directory / L"ended.exe");
    // Ended, but its process object is kept alive by our handle.
    ended.end();
    ChildProgram gone(directory / L"gone.exe");
    const std::int32_t goneId = gone.pid();
    gone.end();
    gone.forget();

    for (const std::int32_t processId : {ended.pid(), goneId, 0, -1, -4194304}) {
        SCOPED_TRACE(processId);
        EXPECT_TRUE(processImagePath(processId).isEmpty());
        EXPECT_TRUE(processBaseName(processId).isEmpty());
    }
}

TEST(EndProcess, EndsARunningProcessWithExitCodeZero) {
    TemporaryDirectory directory;
    ChildProgram child(directory / L"blocked.exe");

    EXPECT_TRUE(endProcess(child.pid()));
    EXPECT_EQ(child.waitForExit(), 0u);
}

TEST(EndProcess, LeavesAloneWhatItMustNotOrCannotEnd) {
    // An id of 0 or below, the program's own, and one that names no process.
    for (const std::int32_t processId :
         {0, -1, static_cast<std::int32_t>(::GetCurrentProcessId()), 0x7ffffff0}) {
        SCOPED_TRACE(processId);
        EXPECT_FALSE(endProcess(processId));
    }
    // Still here to check.
    SUCCEED();
}

}  // namespace

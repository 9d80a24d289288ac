// Databases that cannot be read or written, as disks and other programs leave them: the
// user is told at once, with SQLite's reason and the file, and nothing claims a decision
// was remembered when it was not. The verdict still goes out: the user decided.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QTableWidget>
#include <fstream>
#include <functional>
#include <random>

#include "child_process.h"
#include "controller_fixture.h"
#include "database_location.h"
#include "modal_answerer.h"
#include "test_printers.h"

namespace {

namespace fs = std::filesystem;
using Answer = ModalAnswerer;
using Verdicts = std::vector<std::pair<std::int32_t, Verdict>>;

constexpr uid_t kNobody = 65534;

// The database folder on a file system of its own that can only be read, in a mount
// namespace of this thread's own, so that nothing outside the test sees it.
class ReadOnlyFileSystem {
public:
    explicit ReadOnlyFileSystem(const fs::path& folder) : folder_(folder) {
        const fs::path keep = folder.string() + ".keep";
        fs::rename(folder, keep);
        fs::create_directory(folder);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0) {
            return;
        }
        mounted_ = true;
        fs::copy(keep, folder, fs::copy_options::recursive);
        ready_ = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFileSystem() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool ready() const { return ready_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    bool ready_ = false;
};

// Runs `body` with this thread's file-system identity that of a user who may read the
// database but not write it (the file belongs to root and is not writable by others).
void asUserWithoutWriteRights(const fs::path& top, const std::function<void()>& body) {
    fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    body();
    ::setfsuid(0);
    ::setfsgid(0);
}

struct Breakage;
void PrintTo(const Breakage& breakage, std::ostream* out);

struct Breakage {
    const char* name;
    // Breaks the database of a fixture whose database was just created.
    std::function<void(ControllerFixture&)> apply;
    const char* reason;  // as SQLite gives it
    bool unreadable;     // the lists cannot be read: told once at start-up
};

const Breakage kUnreadable[] = {
    {"a folder in its place",
     [](ControllerFixture& f) {
         fs::remove(f.databaseFile());
         fs::create_directory(f.databaseFile());
     },
     "unable to open database file", true},
    {"random bytes",
     [](ControllerFixture& f) {
         std::mt19937 random(7);
         std::ofstream file(f.databaseFile(), std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 8192; ++i) {
             file.put(static_cast<char>(random()));
         }
     },
     "file is not a database", true},
    {"no table", [](ControllerFixture& f) { f.execute("drop table tblprocess;"); },
     "no such table: tblprocess", true},
};

// The lists can be read, but nothing can be written.
const Breakage kUnwritable[] = {
    {"a read-only file system", nullptr, "attempt to write a readonly database", false},
    {"a user without write rights", nullptr, "attempt to write a readonly database", false},
};

void PrintTo(const Breakage& breakage, std::ostream* out) {
    *out << breakage.name;
}

class BrokenStoreTest : public ::testing::TestWithParam<Breakage> {
protected:
    void SetUp() override {
        ASSERT_TRUE(f.controller->createDatabase());
        f.execute("update tblprocess set messagecount=1;");
        f.execute("update tblapplication set installstatus=1;");
        // Allowed, never announced and no process known yet: a poll that sees it writes.
        f.execute("insert into tblprocess values('" + listed.path().string() + "',1,0,0,0);");
        const Breakage& breakage = GetParam();
        if (breakage.apply) {
            breakage.apply(f);
        }
        if (std::string(breakage.name) == "a read-only file system") {
            readOnly = std::make_unique<ReadOnlyFileSystem>(f.databaseFile().parent_path());
            if (!readOnly->ready()) {
                GTEST_SKIP() << "this test may not mount a file system";
            }
        }
    }

    // Opens the store as start-up does, answering what it tells.
    QStringList openStore() {
        ModalAnswerer answerer({Answer::press("OK")});
        if (std::string(GetParam().name) == "a user without write rights") {
            asUserWithoutWriteRights(f.directory.path(), [&] { f.controller->openStore(); });
        } else {
            f.controller->openStore();
        }
        return answerer.seen();
    }

    QString told(const QString& what) const {
        return what + " | " + GetParam().reason +
               "\nDatabase: " + QString::fromStdString(f.databaseFile().string());
    }

    ControllerFixture f;
    ChildProcess listed{f.directory / "bin" / "listed"};
    std::unique_ptr<ReadOnlyFileSystem> readOnly;
};

TEST_P(BrokenStoreTest, DecisionsThatCannotBeSavedAreToldAndTheirVerdictsStillSent) {
    const QStringList startUp = openStore();
    if (GetParam().unreadable) {
        EXPECT_EQ(
            startUp,
            QStringList{told("The lists of allowed and blocked programs could not be read.")});
    } else {
        EXPECT_TRUE(startUp.isEmpty());
    }
    const std::size_t listed = f.controller->whiteListRecords().size();

    ProtocolServerFixture server(f.devicePath());
    ChildProcess accepted(f.directory / "bin" / "accepted");
    ChildProcess blocked(f.directory / "bin" / "blocked");
    // Named by the driver, as for a user who cannot look into other users' processes.
    server.addEntry(accepted.pid(), 1, accepted.path().string());
    server.addEntry(blocked.pid(), 1, blocked.path().string());

    {
        ::testing::internal::CaptureStderr();
        ModalAnswerer answerer({Answer::press("ACCEPT"), Answer::press("OK"), Answer::press("OK"),
                                Answer::press("BLOCK"), Answer::press("OK"), Answer::press("No")});
        f.controller->pollDriver();
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(answerer.finished());
        const auto path = [](const ChildProcess& c) {
            return QString::fromStdString(c.path().string());
        };
        EXPECT_EQ(
            answerer.seen(),
            (QStringList{
                "Tarqpelk - Warning",
                told("The decision for " + path(accepted) + " could not be saved."),
                "Webcam Access Has Been Granted. | The program was refused the camera while you "
                "decided: start its camera again.\nIt could not be saved, so you will be asked "
                "again next time.",
                "Tarqpelk - Warning",
                told("The decision for " + path(blocked) + " could not be saved."),
                "Webcam Access Has Been Denied. It could not be saved, so you will be asked "
                "again next time. | Do You Want To Report The Program to TarqPelk?",
            }));
        EXPECT_EQ(server.verdicts(),
                  (Verdicts{{accepted.pid(), Verdict::Allow}, {blocked.pid(), Verdict::Block}}));
        // One line each on standard error, with the file and the reason.
        EXPECT_NE(diagnostics.find(accepted.path().string() + " could not be saved. " +
                                   f.databaseFile().string() + ": " + GetParam().reason),
                  std::string::npos)
            << diagnostics;
        // Nothing claims the decisions were kept: neither list nor table holds them.
        EXPECT_EQ(f.controller->whiteListRecords().size(), listed);
        EXPECT_TRUE(f.window->findChild<QTableWidget*>("blacklist")
                        ->findItems(path(blocked), Qt::MatchExactly)
                        .isEmpty());
        EXPECT_FALSE(f.controller->isInWhiteList(path(accepted)));
    }

    // And so the next poll asks again.
    ModalAnswerer again({Answer::press("BLOCK"), Answer::press("OK"), Answer::press("No"),
                         Answer::press("BLOCK"), Answer::press("OK"), Answer::press("No")});
    f.controller->pollDriver();
    EXPECT_EQ(again.seen().count("Tarqpelk - Warning"), 2);
}

// The rows of listed programs the poll updates: told once, not at every poll while the
// trouble lasts, and on standard error every time.
class UnwritableStoreTest : public BrokenStoreTest {};

TEST_P(UnwritableStoreTest, UpdatesThatCannotBeSavedAreToldOnce) {
    ASSERT_TRUE(openStore().isEmpty());
    ProtocolServerFixture server(f.devicePath());
    server.addEntry(listed.pid(), 1, listed.path().string());

    for (int poll = 0; poll < 2; ++poll) {
        SCOPED_TRACE(poll);
        ::testing::internal::CaptureStderr();
        ModalAnswerer answerer({Answer::press("OK")});
        f.controller->pollDriver();
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(
            answerer.seen(),
            poll == 0
                ? QStringList{told("The last processes of the listed programs could not be saved.")}
                : QStringList{});
        EXPECT_NE(diagnostics.find(GetParam().reason), std::string::npos);
    }
    EXPECT_EQ(server.verdicts(),
              (Verdicts{{listed.pid(), Verdict::Allow}, {listed.pid(), Verdict::Allow}}));
    EXPECT_EQ(f.rows("select procid, messagecount from tblprocess where path='" +
                     listed.path().string() + "'"),
              std::vector<std::string>{"0|0"});
}

std::string caseName(const ::testing::TestParamInfo<Breakage>& info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Unreadable, BrokenStoreTest, ::testing::ValuesIn(kUnreadable), caseName);
INSTANTIATE_TEST_SUITE_P(Unwritable, BrokenStoreTest, ::testing::ValuesIn(kUnwritable), caseName);
INSTANTIATE_TEST_SUITE_P(Unwritable, UnwritableStoreTest, ::testing::ValuesIn(kUnwritable),
                         caseName);

}  // namespace

// Several users of one machine and its one database: camwarden run as other uids (real
// processes that drop root's rights), on a database folder laid out as the package lays
// /var/lib/morvane out (root, the sharing group, setgid, 2775).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database_rows.h"
#include "sysfs_fixture.h"
#include "systemctl_stand_in.h"
#include "temporary_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Ids nobody on a test machine uses: the sharing group, two members and an outsider.
constexpr gid_t kSharingGroup = 64200;
constexpr uid_t kFirstMember = 64201;
constexpr uid_t kSecondMember = 64202;
constexpr uid_t kOutsider = 64203;

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs camwarden_as_user and collects what it prints.
Outcome runAs(uid_t user, const std::vector<gid_t>& groups, const fs::path& folder,
              const std::vector<std::string>& action) {
    std::string groupList;
    for (const gid_t group : groups) {
        groupList += (groupList.empty() ? "" : ",") + std::to_string(group);
    }
    std::vector<std::string> words{CAMWARDEN_AS_USER, std::to_string(user), groupList,
                                   folder.string()};
    words.insert(words.end(), action.begin(), action.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    Outcome outcome;
    char chunk[1024];
    for (ssize_t n; spawned == 0 && (n = ::read(output[0], chunk, sizeof chunk)) > 0;) {
        outcome.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    int status = 0;
    if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

class SharedDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "acting as other users needs root";
        }
        // The other users must reach the folder and the helper's fixture paths.
        fs::permissions(directory.path(), fs::perms(0755));
        fs::create_directories(data());
        ASSERT_EQ(::chown(data().c_str(), 0, kSharingGroup), 0);
        fs::permissions(data(), fs::perms(02775));
        fs::create_directories(directory / "systemd");
        writeSystemctlStandIn(directory.path());
        writeFixtureFile(directory / "systemctl.log", "");
        fs::permissions(directory / "systemctl.log", fs::perms(0666));
        fs::create_directories(directory / "systemd-running");
        fs::create_directories(directory / "sys" / "class");
    }

    fs::path data() const { return directory / "morvane"; }
    fs::path database() const { return data() / "morvane.db"; }

    TemporaryDirectory directory;
};

TEST_F(SharedDatabaseTest, MembersOfTheGroupShareDecisionsAndAnOutsiderIsToldWhy) {
    const Outcome first = runAs(kFirstMember, {kFirstMember, kSharingGroup}, directory.path(),
                                {"allow", "/usr/bin/first-program"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output,
              "allowed: prc1,prc4,prc5,/usr/bin/first-program\n"
              "blocked: prc2,prc3\n"
              "listed: yes\n");
    // Made by the first member, it belongs to the group and the group may write it.
    struct stat file {};
    ASSERT_EQ(::stat(database().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0664u);
    EXPECT_EQ(file.st_gid, kSharingGroup);

    // The second member decides in the same database and sees the first one's decision.
    const Outcome second = runAs(kSecondMember, {kSecondMember, kSharingGroup}, directory.path(),
                                 {"block", "/usr/bin/second-program"});
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output,
              "allowed: prc1,prc4,prc5,/usr/bin/first-program\n"
              "blocked: prc2,prc3,/usr/bin/second-program\n"
              "listed: yes\n");

    // An outsider reads the lists but cannot add to them, and nothing is taken for saved.
    // (A decision made in the prompt is told with SQLite's reason and the file: see the
    // store tests of a user without write rights.)
    const Outcome outsider =
        runAs(kOutsider, {kOutsider}, directory.path(), {"allow", "/usr/bin/third-program"});
    ASSERT_EQ(outsider.status, 0) << outsider.output;
    EXPECT_EQ(outsider.output,
              "allowed: prc1,prc4,prc5,/usr/bin/first-program\n"
              "blocked: prc2,prc3,/usr/bin/second-program\n"
              "listed: no\n");

    EXPECT_EQ(rowsOf(database(), "select path, status from tblprocess order by rowid;"),
              (std::vector<std::string>{"prc1|1", "prc2|0", "prc3|0", "prc4|1", "prc5|1",
                                        "/usr/bin/first-program|1", "/usr/bin/second-program|0"}));
}

TEST_F(SharedDatabaseTest, InstallationAsAUserWithoutRightsAsksForThemAndSaysWhy) {
    // The database exists already; the unit folder is root's, as /etc/systemd/system is.
    ASSERT_EQ(runAs(kFirstMember, {kFirstMember, kSharingGroup}, directory.path(),
                    {"allow", "/usr/bin/first-program"})
                  .status,
              0);
    const Outcome install =
        runAs(kFirstMember, {kFirstMember, kSharingGroup}, directory.path(), {"install"});
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(install.output,
              "Create Service\n"
              "box: Installation Failed | Please re-run the program with admin "
              "rights!\n\nThe service unit " +
                  (directory / "systemd" / "tarq.service").string() +
                  " cannot be written: Permission denied.\n");
    EXPECT_EQ(rowsOf(database(), "select * from tblapplication;"), std::vector<std::string>{"0"});
}

}  // namespace

// Who a process runs as, read from the system for real processes.

#include "process_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "child_process.h"
#include "other_user_process.h"
#include "temporary_directory.h"

namespace {

TEST(ProcessOwner, NamesTheRealUserOfRunningProcessesAndNothingElse) {
    TemporaryDirectory directory;
    ChildProcess ours(directory / "ours");
    ChildProcess ended(directory / "ended");
    const std::int32_t endedId = ended.pid();
    ended.end();
    std::optional<OtherUserProcess> nobody;
    // Starting a process as another user takes root; otherwise the optional stays empty and its
    // case is passed over below.
    if (::geteuid() == 0) {
        nobody.emplace(65534);
    }

    const struct {
        const char* name;
        std::int32_t process;
        std::optional<std::uint32_t> user;
    } cases[] = {
        {"this program", static_cast<std::int32_t>(::getpid()), ::getuid()},
        {"a child", ours.pid(), ::getuid()},
        {"another user's process", nobody ? nobody->pid() : 0, nobody ? 65534u : 0u},
        {"an ended process", endedId, std::nullopt},
        {"id 0", 0, std::nullopt},
        {"a negative id", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Id 0 alone is no reason to skip: the case "id 0" expects no user and must still run,
        // while the absent other user is id 0 with an expected user of 0.
        if (c.process == 0 && c.user) {
            continue;  // not root: no other user's process to look at
        }
        const std::optional<ProcessOwner> owner = queryProcessOwner(c.process);
        // Both sides are optionals, so "no answer" matches only an expected nullopt and is never
        // mistaken for user 0, which is root.
        EXPECT_EQ(owner ? std::optional(owner->realUser) : std::nullopt, c.user);
    }
    EXPECT_EQ(ownRealUser(), ::getuid());
}

TEST(ProcessOwner, StartTimeTellsARunOfTheProcessAndStaysTheSame) {
    TemporaryDirectory directory;
    ChildProcess child(directory / "child");
    // Two queries of one running process must agree, or the start time could not tell it from a
    // later process that was given the same id.
    const std::optional<ProcessOwner> first = queryProcessOwner(child.pid());
    const std::optional<ProcessOwner> again = queryProcessOwner(child.pid());
    const std::optional<ProcessOwner> self = queryProcessOwner(::getpid());
    ASSERT_TRUE(first && again && self);
    EXPECT_EQ(first->startTime, again->startTime);
    // Started after this program, so not before it.
    EXPECT_GE(first->startTime, self->startTime);
    EXPECT_GT(first->startTime, 0u);
}

}  // namespace

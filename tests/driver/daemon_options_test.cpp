/*
 * Checks the three outcomes of parseDaemonOptions, which takes the words without the program's
 * name. Accepted words give options. Refused words give no options and set failed. A request for
 * help or the version gives no options either but leaves failed unset, with the text to print in
 * message, so a caller must look at failed before treating missing options as an error.
 */
#include "daemon_options.h"

#include <gtest/gtest.h>

#include "camwarden_version.h"

namespace {

TEST(DaemonOptions, DefaultsAreTheServiceOnes) {
    const ParsedCommandLine parsed = parseDaemonOptions({});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->socketPath, "/run/FilterMasterDevice");
    EXPECT_EQ(parsed.options->sysRoot, "/sys");
    EXPECT_EQ(parsed.options->filterLists, "/etc/tarq/devices");
    // Empty stands for no cgroup given on the command line.
    EXPECT_EQ(parsed.options->cgroup, "");
    EXPECT_TRUE(parsed.options->allowedUsers.empty());
    EXPECT_TRUE(parsed.options->allowedGroups.empty());
    EXPECT_EQ(parsed.options->devFolder, "/dev");
    EXPECT_EQ(parsed.options->historyPath, "/var/lib/tarq/history.db");
    EXPECT_EQ(parsed.options->historyDays, 90u);
    EXPECT_EQ(parsed.options->historyEvents, 100000u);
}

TEST(DaemonOptions, TakesValuesInEitherFormAndRefusesTheRest) {
    // Both --name value and --name=value appear, in mixed order. --history stands beside
    // --history-days and --history-events, so a name has to match as a whole and not as a prefix.
    // The repeated --allow-user and --allow-group add to their lists in the order given.
    const ParsedCommandLine parsed = parseDaemonOptions(
        {"--socket", "/tmp/s", "--sys-root=/tmp/sys", "--filter-lists", "/tmp/l",
         "--cgroup=/sys/fs/cgroup/t", "--allow-user", "ann", "--allow-group=video",
         "--allow-user=bob", "--allow-group", "camwarden", "--dev", "/tmp/dev",
         "--history=/tmp/h.db", "--history-days", "7", "--history-events=500"});
    ASSERT_TRUE(parsed.options) << parsed.message;
    EXPECT_EQ(parsed.options->socketPath, "/tmp/s");
    EXPECT_EQ(parsed.options->sysRoot, "/tmp/sys");
    EXPECT_EQ(parsed.options->filterLists, "/tmp/l");
    EXPECT_EQ(parsed.options->cgroup, "/sys/fs/cgroup/t");
    EXPECT_EQ(parsed.options->allowedUsers, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(parsed.options->allowedGroups, (std::vector<std::string>{"video", "camwarden"}));
    EXPECT_EQ(parsed.options->devFolder, "/tmp/dev");
    EXPECT_EQ(parsed.options->historyPath, "/tmp/h.db");
    EXPECT_EQ(parsed.options->historyDays, 7u);
    EXPECT_EQ(parsed.options->historyEvents, 500u);

    // Unknown options, with or without a value, a missing or empty value, and a bare word are
    // refused. For the numbers, 0 and -1 are below the range, 12x has a trailing letter, and
    // 99999999999 is beyond 4294967295, the largest 32 bit value.
    const std::vector<std::string> refused[] = {{"--bogus"},
                                                {"--socket"},
                                                {"--socket="},
                                                {"/tmp/s"},
                                                {"--allow-group="},
                                                {"--trusted-program", "/usr/local/bin/camwarden"},
                                                {"--history-days", "0"},
                                                {"--history-days", "-1"},
                                                {"--history-events", "12x"},
                                                {"--history-events", "99999999999"}};
    for (const auto& words : refused) {
        const ParsedCommandLine failed = parseDaemonOptions(words);
        EXPECT_FALSE(failed.options) << words[0];
        EXPECT_TRUE(failed.failed) << words[0];
    }
    const ParsedCommandLine help = parseDaemonOptions({"--help"});
    EXPECT_FALSE(help.options);
    EXPECT_FALSE(help.failed);
    EXPECT_NE(help.message.find("--cgroup"), std::string::npos);
}

TEST(DaemonOptions, VersionIsPrintedAndNothingRuns) {
    const ParsedCommandLine version = parseDaemonOptions({"--version"});
    EXPECT_FALSE(version.options);
    EXPECT_FALSE(version.failed);
    // The whole message is compared, newline included.
    EXPECT_EQ(version.message, std::string("tarqd ") + kCamwardenVersion + "\n");
}

}  // namespace

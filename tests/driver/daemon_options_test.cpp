#include "daemon_options.h"

#include <gtest/gtest.h>

namespace {

TEST(DaemonOptions, DefaultsAreTheServiceOnes) {
    const ParsedCommandLine parsed = parseDaemonOptions({});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->socketPath, "/run/FilterMasterDevice");
    EXPECT_EQ(parsed.options->sysRoot, "/sys");
    EXPECT_EQ(parsed.options->filterLists, "/etc/tarq/devices");
    EXPECT_EQ(parsed.options->cgroup, "");
    EXPECT_EQ(parsed.options->trustedProgram, TARQ_TRUSTED_PROGRAM);
}

TEST(DaemonOptions, TakesValuesInEitherFormAndRefusesTheRest) {
    const ParsedCommandLine parsed = parseDaemonOptions(
        {"--socket", "/tmp/s", "--sys-root=/tmp/sys", "--filter-lists", "/tmp/l",
         "--cgroup=/sys/fs/cgroup/t", "--trusted-program", "/opt/bin/camwarden"});
    ASSERT_TRUE(parsed.options) << parsed.message;
    EXPECT_EQ(parsed.options->socketPath, "/tmp/s");
    EXPECT_EQ(parsed.options->sysRoot, "/tmp/sys");
    EXPECT_EQ(parsed.options->filterLists, "/tmp/l");
    EXPECT_EQ(parsed.options->cgroup, "/sys/fs/cgroup/t");
    EXPECT_EQ(parsed.options->trustedProgram, "/opt/bin/camwarden");

    const std::vector<std::string> refused[] = {
        {"--bogus"}, {"--socket"}, {"--socket="}, {"/tmp/s"}};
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

}  // namespace

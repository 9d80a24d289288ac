/*
 * Checks who may use the control socket. A table of peers is judged against one fixed list of ids,
 * and two further tests build such a list from names, where an unknown name fails the call but an
 * unknown default group only leaves the list empty.
 */
#include "peer_policy.h"

#include <gtest/gtest.h>

namespace {

struct PeerCase {
    const char* name;
    PeerCredentials peer;
    bool served;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its name and not
// the struct's bytes.
void PrintTo(const PeerCase& c, std::ostream* out) {
    *out << c.name;
}

// Users 1000 and 1001 are named; group 500 is named.
const PeerAccessList kAccess{{1000, 1001}, {500}};

// A peer is process, user, primary group, other groups. Each served case passes on one ground
// alone: user 1001 is in group 100, which is not named. Group 0 opens nothing; user 0 does.
const PeerCase kCases[] = {
    {"root", {10, 0, 0, {}}, true},
    {"named user", {10, 1001, 100, {}}, true},
    {"primary group", {10, 2000, 500, {}}, true},
    {"supplementary group", {10, 2000, 100, {24, 500, 27}}, true},
    {"stranger", {10, 2000, 100, {24, 27}}, false},
    {"stranger with root's group", {10, 2000, 0, {0}}, false},
};

class MayUseControlSocket : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MayUseControlSocket, ServesRootNamedUsersAndGroupMembersOnly) {
    EXPECT_EQ(mayUseControlSocket(GetParam().peer, kAccess), GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(Peers, MayUseControlSocket, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // Test names may hold only letters, digits and underscores: "stranger
                             // with root's group" becomes stranger_with_root_s_group.
                             for (char& c : name) {
                                 if (c == ' ' || c == '\'')
                                     c = '_';
                             }
                             return name;
                         });

TEST(ResolvePeerAccessList, NamesBecomeIdsAndUnknownNamesAreErrors) {
    PeerAccessList access;
    std::string error;
    ASSERT_TRUE(resolvePeerAccessList({"root"}, {"root"}, "camwarden", access, error)) << error;
    EXPECT_EQ(access.users, std::vector<uid_t>{0});
    EXPECT_EQ(access.groups, std::vector<gid_t>{0});

    EXPECT_FALSE(resolvePeerAccessList({"no-such-user-here"}, {}, "root", access, error));
    EXPECT_NE(error.find("no-such-user-here"), std::string::npos) << error;
    EXPECT_FALSE(resolvePeerAccessList({}, {"no-such-group-here"}, "root", access, error));
    EXPECT_NE(error.find("no-such-group-here"), std::string::npos) << error;
}

TEST(ResolvePeerAccessList, WithoutNamesTheDefaultGroupWhenItExists) {
    PeerAccessList access;
    std::string error;
    ASSERT_TRUE(resolvePeerAccessList({}, {}, "root", access, error));
    EXPECT_EQ(access.groups, std::vector<gid_t>{0});
    // No such group: root alone, and no error, since nobody asked for it by name.
    ASSERT_TRUE(resolvePeerAccessList({}, {}, "no-such-group-here", access, error));
    // The call before left group 0 in access, so empty lists also show that old contents are
    // cleared.
    EXPECT_TRUE(access.users.empty());
    EXPECT_TRUE(access.groups.empty());
}

}  // namespace

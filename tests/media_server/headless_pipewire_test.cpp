/*
 * Runs private PipeWire sessions and checks them from the outside, through the objects on the
 * session's socket and through /proc. Each test runs once per Server value; the fixture turns that
 * value into an installation prefix, which reaches the session through its options. A session has
 * to report ready() before its socket path or process ids are used, so the tests assert that first
 * and print the session's log otherwise. The last test lets a session go out of scope and then
 * probes the process ids it had noted.
 */
#include "headless_pipewire.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "frame_counter.h"
#include "pipewire_objects.h"
#include "temporary_directory.h"

namespace {

namespace fs = std::filesystem;

// A process that is gone has no comm file; the read then fails and the name stays empty instead of
// raising an error.
std::string processName(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// The system's PipeWire, and 1.4 from backports with WirePlumber 0.5's other configuration.
enum class Server { system, backports };

// Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
// underscores, hence no spaces as in PrintTo.
std::string serverName(const ::testing::TestParamInfo<Server>& info) {
    return info.param == Server::system ? "SystemPipeWire" : "PipeWire14FromBackports";
}

// How GoogleTest shows the parameter.
void PrintTo(Server server, std::ostream* out) {
    *out << (server == Server::system ? "the system's PipeWire" : "PipeWire 1.4 from backports");
}

class HeadlessPipeWireTest : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        if (GetParam() == Server::backports) {
            const HeadlessPipeWire::Backports& backports = HeadlessPipeWire::backports();
            if (!backports.error.empty()) {
                // A skip in SetUp also keeps the test body from running, so no test starts a
                // session with a prefix that was never set.
                GTEST_SKIP() << backports.error;
            }
            prefix = backports.prefix;
        }
    }

    HeadlessPipeWire::Options serverOptions() const {
        HeadlessPipeWire::Options options;
        options.prefix = prefix;
        return options;
    }

    // Stays empty for the system's server.
    fs::path prefix;
};

TEST_P(HeadlessPipeWireTest, TheStandInCameraIsMadeByTheSessionManager) {
    HeadlessPipeWire::Options options = serverOptions();
    options.cameraPath = "/dev/video-test7";
    HeadlessPipeWire session(options);
    ASSERT_TRUE(session.ready()) << session.log();

    const auto objects = listPipeWireObjects(session.socketPath());
    ASSERT_TRUE(objects);
    const PipeWireObject* camera =
        findPipeWireObject(*objects, "Node", "node.name", HeadlessPipeWire::cameraNodeName);
    ASSERT_NE(camera, nullptr);
    const std::pair<std::string, std::string> expected[] = {
        {"media.class", "Video/Source"},
        {"media.role", "Camera"},
        {"device.api", "v4l2"},
        {"api.v4l2.path", "/dev/video-test7"},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(camera->property(key), value) << key;
    }
    // The node's client.id leads to the client that created it, and that client's process id must
    // be the session manager's. This tells a camera made by the session manager from one made by
    // some other client.
    const PipeWireObject* maker =
        findPipeWireObject(*objects, "Client", "object.id", camera->property("client.id"));
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->property("pipewire.sec.pid"), std::to_string(session.sessionManagerPid()));
}

TEST_P(HeadlessPipeWireTest, AConsumerPosingAsAnotherProgramGetsFrames) {
    HeadlessPipeWire session(serverOptions());
    ASSERT_TRUE(session.ready()) << session.log();
    TemporaryDirectory programs;
    // The client is expected under uid 65534, which needs search permission on this folder to
    // reach the copied program.
    fs::permissions(programs.path(), fs::perms::others_exec, fs::perm_options::add);
    FrameCounter::Options options;
    options.copyPath = programs / "lib/firefox-esr/firefox-esr";
    options.properties = {"application.process.binary=firefox",
                          "pipewire.access.portal.app_id=org.example.App"};
    FrameCounter counter(session, options);

    // Frames prove that the consumer is connected, so its /proc entry and its client object can be
    // read afterwards.
    ASSERT_TRUE(counter.waitForFrames(10)) << counter.log() << session.log();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(counter.pid()) + "/exe"),
              options.copyPath);
    const auto objects = listPipeWireObjects(session.socketPath());
    ASSERT_TRUE(objects);
    // Found by the process id the server recorded for the connection, since the properties below
    // are the client's own claims and could not identify it.
    const PipeWireObject* client =
        findPipeWireObject(*objects, "Client", "pipewire.sec.pid", std::to_string(counter.pid()));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->property("pipewire.sec.uid"), "65534");
    EXPECT_EQ(client->property("application.process.binary"), "firefox");
    EXPECT_EQ(client->property("pipewire.access.portal.app_id"), "org.example.App");
}

TEST_P(HeadlessPipeWireTest, EndingTheSessionLeavesNoProcessBehind) {
    struct Case {
        bool sessionManager;
        // A multiset, so that a program running twice is a mismatch too.
        std::multiset<std::string> programs;
    };
    // The names as /proc gives them, cut at fifteen characters.
    const Case cases[] = {
        {true, {"dbus-run-sessio", "dbus-daemon", "pipewire", "wireplumber"}},
        {false, {"dbus-run-sessio", "dbus-daemon", "pipewire"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessionManager ? "with wireplumber" : "without wireplumber");
        std::vector<pid_t> processes;
        {
            HeadlessPipeWire::Options options = serverOptions();
            options.sessionManager = c.sessionManager;
            HeadlessPipeWire session(options);
            ASSERT_TRUE(session.ready()) << session.log();
            // Copied while the session lives, because the check after the inner block needs the
            // ids when the session is already destroyed.
            processes = session.processes();
            std::multiset<std::string> programs;
            for (const pid_t pid : processes) {
                programs.insert(processName(pid));
            }
            EXPECT_EQ(programs, c.programs);
            EXPECT_EQ(processName(session.serverPid()), "pipewire");
            EXPECT_EQ(session.sessionManagerPid() != -1, c.sessionManager);
        }
        // Not even a zombie: the session's processes were reaped before the end returned.
        for (const pid_t pid : processes) {
            // Signal 0 delivers nothing and only asks whether the process exists. A zombie would
            // still answer with 0.
            EXPECT_NE(::kill(pid, 0), 0) << processName(pid);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, HeadlessPipeWireTest,
                         ::testing::Values(Server::system, Server::backports), serverName);

}  // namespace

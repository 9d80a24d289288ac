/*
 * Plays the media server for CameraGate: reports clients, nodes and links as they appear and go,
 * and checks what the gate wants done about them. The gate carries nothing out itself. Its calls
 * return MediaGateActions, which name links and nodes to destroy, links to create, clients to hold
 * or release, and questions for the user, and a test then reports the effect, for example with
 * removed(). A question carries the client's serial, and decide() takes that serial back with the
 * verdict. Most tests let links appear and cut them; the CameraGateHoldingBeforeLinks tests switch
 * the gate to holding clients before any link exists.
 */
#include "camera_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace {

// A small graph: the session manager (client 10) made a camera (node 20) and a screen-capture
// source (node 21); a program (client 30, serial 300) has a consumer's node (31).
constexpr std::uint32_t kCamera = 20;
constexpr std::uint32_t kScreen = 21;
constexpr std::uint32_t kProgram = 30;
// Verdicts go by serial, not by id, because an id can be given to another client once its owner
// has gone.
constexpr std::uint64_t kProgramSerial = 300;
constexpr std::uint32_t kConsumer = 31;

class CameraGateTest : public ::testing::Test {
protected:
    // Reports the graph in the usual order, each client before its nodes. Tests about late clients
    // add their own nodes and leave this graph as it is.
    void SetUp() override {
        gate.clientAdded({.id = 10,
                          .serial = 100,
                          .programName = "/usr/bin/wireplumber",
                          .processId = 1000,
                          .sessionManager = true});
        gate.nodeAdded({.id = kCamera,
                        .clientId = 10,
                        .mediaClass = "Video/Source",
                        .deviceApi = "v4l2",
                        .cameraName = "/dev/video0"});
        gate.nodeAdded({.id = kScreen,
                        .clientId = 10,
                        .mediaClass = "Video/Source",
                        .deviceApi = {},
                        .cameraName = "screen"});
        gate.clientAdded({.id = kProgram,
                          .serial = kProgramSerial,
                          .programName = "/usr/bin/cheese",
                          .processId = 3000,
                          .sessionManager = false});
        consumerHeld = gate.nodeAdded({.id = kConsumer,
                                       .clientId = kProgram,
                                       .mediaClass = "Stream/Input/Video",
                                       .deviceApi = {},
                                       .cameraName = "cheese"});
    }

    CameraGate gate;
    // What the gate answered when the consumer's node appeared, kept because SetUp runs before a
    // test can look.
    MediaGateActions consumerHeld;
};

TEST_F(CameraGateTest, AConsumerIsHeldAndItsCameraLinkCutAndAskedAboutOnce) {
    // Where permissions do not keep a link from being made, nothing is held before it.
    EXPECT_TRUE(consumerHeld.empty());
    const MediaGateActions first =
        gate.linkAdded({.id = 40, .outputNode = kCamera, .inputNode = kConsumer});
    // The link is cut straight away, without waiting for the verdict.
    EXPECT_THAT(first.destroyLinks, ElementsAre(40u));
    ASSERT_EQ(first.ask.size(), 1u);
    EXPECT_EQ(first.ask[0].clientSerial, kProgramSerial);
    EXPECT_EQ(first.ask[0].processId, 3000);
    EXPECT_EQ(first.ask[0].programName, "/usr/bin/cheese");
    EXPECT_EQ(first.ask[0].cameraName, "/dev/video0");
    // The session manager links it again while the user thinks: cut, and not asked twice.
    const MediaGateActions again =
        gate.linkAdded({.id = 41, .outputNode = kCamera, .inputNode = kConsumer});
    EXPECT_THAT(again.destroyLinks, ElementsAre(41u));
    EXPECT_THAT(again.ask, IsEmpty());
    // A screen-capture source is no camera.
    EXPECT_TRUE(gate.linkAdded({.id = 42, .outputNode = kScreen, .inputNode = kConsumer}).empty());
    // Node 21 has the same media class as the camera but no device API, and that keeps it off this
    // list.
    EXPECT_THAT(gate.cameraNodes(), ElementsAre(kCamera));
}

TEST_F(CameraGateTest, AllowLinksTheWaitingConsumerAndLetsItsLinksBe) {
    gate.linkAdded({.id = 40, .outputNode = kCamera, .inputNode = kConsumer});
    // Reports that the cut has happened. The gate must still remember which camera the consumer
    // was waiting for.
    gate.removed(40);
    const MediaGateActions allowed = gate.decide(kProgramSerial, MediaVerdict::allow);
    // Nothing was held, since setHoldBeforeLinks was not called, so there is nothing to release.
    EXPECT_THAT(allowed.releaseClients, IsEmpty());
    // The gate asks for a new link from the remembered pair, output node first, because the old
    // link is gone.
    EXPECT_THAT(allowed.createLinks, ElementsAre(Pair(kCamera, kConsumer)));
    EXPECT_TRUE(gate.linkAdded({.id = 43, .outputNode = kCamera, .inputNode = kConsumer}).empty());
    // Only link 43 counts; 40 was cut and reported as removed.
    EXPECT_EQ(gate.cameraLinkCount(), 1u);
}

TEST_F(CameraGateTest, BlockRemovesTheConsumersNodeAndEveryLaterLink) {
    gate.linkAdded({.id = 40, .outputNode = kCamera, .inputNode = kConsumer});
    const MediaGateActions blocked = gate.decide(kProgramSerial, MediaVerdict::block);
    // Cutting links alone would let the session manager link the node again, so the node itself is
    // removed.
    EXPECT_THAT(blocked.destroyNodes, ElementsAre(kConsumer));
    EXPECT_THAT(blocked.createLinks, IsEmpty());
    // The verdict belongs to the client, not to the node: a fresh node of the same program is
    // treated as blocked without a new question.
    gate.nodeAdded({.id = 32,
                    .clientId = kProgram,
                    .mediaClass = "Stream/Input/Video",
                    .deviceApi = {},
                    .cameraName = {}});
    const MediaGateActions later =
        gate.linkAdded({.id = 44, .outputNode = kCamera, .inputNode = 32});
    EXPECT_THAT(later.destroyLinks, ElementsAre(44u));
    EXPECT_THAT(later.destroyNodes, ElementsAre(32u));
    EXPECT_THAT(later.ask, IsEmpty());
}

TEST_F(CameraGateTest, ConsumersNobodyCanNameNeverGetACamera) {
    struct Case {
        const char* what;
        std::uint32_t consumerNode;
    };
    // A client whose program could not be verified, and a node of a client not known yet.
    gate.clientAdded(
        {.id = 50, .serial = 500, .programName = {}, .processId = 5000, .sessionManager = false});
    // Client 50 is known, but its empty program name leaves nothing to show the user.
    gate.nodeAdded({.id = 51,
                    .clientId = 50,
                    .mediaClass = "Stream/Input/Video",
                    .deviceApi = {},
                    .cameraName = {}});
    // No client 60 is added in this test, so the owner of this node stays unknown.
    gate.nodeAdded({.id = 61,
                    .clientId = 60,
                    .mediaClass = "Stream/Input/Video",
                    .deviceApi = {},
                    .cameraName = {}});
    std::uint32_t link = 70;
    for (const Case& c : {Case{"unverified program", 51}, Case{"unknown client", 61}}) {
        SCOPED_TRACE(c.what);
        const MediaGateActions actions =
            gate.linkAdded({.id = link, .outputNode = kCamera, .inputNode = c.consumerNode});
        EXPECT_THAT(actions.destroyLinks, ElementsAre(link));
        // Cut without a question, since there is no program to name in one.
        EXPECT_THAT(actions.ask, IsEmpty());
        // Every link needs an id of its own, as the gate tells links apart by it.
        ++link;
    }
}

TEST_F(CameraGateTest, TheShutOffCutsAllowedLinksAndDecidesAnewWhenOff) {
    // Given before any link or question exists; the gate keeps it for links that come later, so
    // link 40 is let through.
    gate.decide(kProgramSerial, MediaVerdict::allow);
    gate.linkAdded({.id = 40, .outputNode = kCamera, .inputNode = kConsumer});
    const MediaGateActions on = gate.setShutOff(true);
    // Turning the shut-off on reaches back to links that were already allowed, not only to new
    // ones.
    EXPECT_THAT(on.destroyLinks, ElementsAre(40u));
    gate.removed(40);
    // An allowed program gets no camera while the shut-off is on, and is not asked about.
    const MediaGateActions during =
        gate.linkAdded({.id = 41, .outputNode = kCamera, .inputNode = kConsumer});
    EXPECT_THAT(during.destroyLinks, ElementsAre(41u));
    EXPECT_THAT(during.ask, IsEmpty());
    gate.removed(41);
    // Turning it off also forgets the earlier verdict. The next link is asked about again,
    // although the program had been allowed before.
    gate.setShutOff(false);
    EXPECT_EQ(gate.linkAdded({.id = 42, .outputNode = kCamera, .inputNode = kConsumer}).ask.size(),
              1u);
}

TEST_F(CameraGateTest, ADecisionForAClientThatWentIsPassedOverAndIdsMayComeBack) {
    gate.linkAdded({.id = 40, .outputNode = kCamera, .inputNode = kConsumer});
    gate.removed(40);
    // Link, consumer and client are reported gone one by one, so nothing of serial 300 is left
    // when the late verdict arrives.
    gate.removed(kConsumer);
    gate.removed(kProgram);
    // The id comes back at once as another program's client: the old decision is not its.
    gate.clientAdded({.id = kProgram,
                      .serial = 301,
                      .programName = "/usr/bin/other",
                      .processId = 3001,
                      .sessionManager = false});
    // The verdict names serial 300, while id 30 now belongs to serial 301, so it must neither
    // create a link nor count for the newcomer.
    EXPECT_TRUE(gate.decide(kProgramSerial, MediaVerdict::allow).empty());
    gate.nodeAdded({.id = kConsumer,
                    .clientId = kProgram,
                    .mediaClass = "Stream/Input/Video",
                    .deviceApi = {},
                    .cameraName = {}});
    const MediaGateActions actions =
        gate.linkAdded({.id = 45, .outputNode = kCamera, .inputNode = kConsumer});
    // Being asked shows that the old allow was not inherited; an allowed client's link would pass
    // without a question.
    ASSERT_EQ(actions.ask.size(), 1u);
    EXPECT_EQ(actions.ask[0].programName, "/usr/bin/other");
}

TEST_F(CameraGateTest, AClientWhosePropertiesComeAfterItsLinkIsAskedAboutWhenTheyCome) {
    // Its node is known, its client not yet: the link is cut at once, the question waits.
    gate.nodeAdded({.id = 91,
                    .clientId = 90,
                    .mediaClass = "Stream/Input/Video",
                    .deviceApi = {},
                    .cameraName = {}});
    const MediaGateActions early =
        gate.linkAdded({.id = 92, .outputNode = kCamera, .inputNode = 91});
    EXPECT_THAT(early.destroyLinks, ElementsAre(92u));
    EXPECT_THAT(early.ask, IsEmpty());
    // Although the link is gone before the client is known, the consumer goes on waiting for the
    // camera.
    gate.removed(92);
    // The question comes back from clientAdded here, so a caller has to carry out the actions of
    // this call as well as those of linkAdded.
    const MediaGateActions known = gate.clientAdded({.id = 90,
                                                     .serial = 900,
                                                     .programName = "/usr/bin/late",
                                                     .processId = 9000,
                                                     .sessionManager = false});
    ASSERT_EQ(known.ask.size(), 1u);
    EXPECT_EQ(known.ask[0].clientSerial, 900u);
    // The pair comes from link 92, which was cut and removed before anyone could be asked.
    EXPECT_THAT(gate.decide(900, MediaVerdict::allow).createLinks, ElementsAre(Pair(kCamera, 91u)));
}

TEST(CameraGateHoldingBeforeLinks, AConsumerThatWantsACameraIsHeldAndAskedAboutBeforeAnyLink) {
    CameraGate gate;
    // Set before anything is reported, so that each node is judged under this mode from the start.
    gate.setHoldBeforeLinks(true);
    gate.clientAdded({.id = 10,
                      .serial = 100,
                      .programName = "/usr/bin/wireplumber",
                      .processId = 1000,
                      .sessionManager = true});
    // Has another device API than the fixture's camera and is still treated as one.
    gate.nodeAdded({.id = kCamera,
                    .clientId = 10,
                    .mediaClass = "Video/Source",
                    .deviceApi = "libcamera",
                    .cameraName = "Front camera"});
    gate.clientAdded({.id = kProgram,
                      .serial = kProgramSerial,
                      .programName = "/usr/bin/cheese",
                      .processId = 3000,
                      .sessionManager = false});
    // A consumer that wants no camera (a screen cast's) is left to the links.
    EXPECT_TRUE(gate.nodeAdded({.id = 33,
                                .clientId = kProgram,
                                .mediaClass = "Stream/Input/Video",
                                .deviceApi = {},
                                .cameraName = {},
                                .wantsCamera = false})
                    .empty());
    // The same as node 33 but for its id and wantsCamera, so the flag alone makes the gate hold
    // the client.
    const MediaGateActions wants = gate.nodeAdded({.id = kConsumer,
                                                   .clientId = kProgram,
                                                   .mediaClass = "Stream/Input/Video",
                                                   .deviceApi = {},
                                                   .cameraName = {},
                                                   .wantsCamera = true});
    // The client is held, not the node: the id here is 30, not 31.
    EXPECT_THAT(wants.holdClients, ElementsAre(kProgram));
    ASSERT_EQ(wants.ask.size(), 1u);
    // No link says which camera is meant, so the question names the one camera in the graph.
    EXPECT_EQ(wants.ask[0].cameraName, "Front camera");
    // ACCEPT lets it near the cameras and links it; the shut-off holds it again.
    const MediaGateActions allowed = gate.decide(kProgramSerial, MediaVerdict::allow);
    EXPECT_THAT(allowed.releaseClients, ElementsAre(kProgram));
    // A link is created though none was ever cut; the waiting consumer is paired with the camera
    // on the strength of wantsCamera.
    EXPECT_THAT(allowed.createLinks, ElementsAre(Pair(kCamera, kConsumer)));
    EXPECT_THAT(gate.setShutOff(true).holdClients, ElementsAre(kProgram));
}

TEST(CameraGateHoldingBeforeLinks,
     AConsumerWhoseClientIsNotKnownYetIsHeldAtOnceAndAskedAboutLater) {
    CameraGate gate;
    gate.setHoldBeforeLinks(true);
    gate.clientAdded({.id = 10,
                      .serial = 100,
                      .programName = "/usr/bin/wireplumber",
                      .processId = 1000,
                      .sessionManager = true});
    gate.nodeAdded({.id = kCamera,
                    .clientId = 10,
                    .mediaClass = "Video/Source",
                    .deviceApi = "v4l2",
                    .cameraName = "/dev/video0"});
    // Its node comes before its client's properties: held, with nobody to ask yet.
    const MediaGateActions early = gate.nodeAdded({.id = kConsumer,
                                                   .clientId = kProgram,
                                                   .mediaClass = "Stream/Input/Video",
                                                   .deviceApi = {},
                                                   .cameraName = {},
                                                   .wantsCamera = true});
    // The hold needs only the client id that the node carries, so it works before the client
    // itself has been reported.
    EXPECT_THAT(early.holdClients, ElementsAre(kProgram));
    EXPECT_THAT(early.ask, IsEmpty());
    // The hold is also kept as state, not just handed out once as an action.
    EXPECT_THAT(gate.heldClients(), ElementsAre(kProgram));
    const MediaGateActions known = gate.clientAdded({.id = kProgram,
                                                     .serial = kProgramSerial,
                                                     .programName = "/usr/bin/cheese",
                                                     .processId = 3000,
                                                     .sessionManager = false});
    // Already held, so clientAdded brings the question and no second hold.
    EXPECT_THAT(known.holdClients, IsEmpty());
    ASSERT_EQ(known.ask.size(), 1u);
    EXPECT_EQ(known.ask[0].clientSerial, kProgramSerial);
    const MediaGateActions allowed = gate.decide(kProgramSerial, MediaVerdict::allow);
    // One release undoes the early hold, although the client became known only after it.
    EXPECT_THAT(allowed.releaseClients, ElementsAre(kProgram));
    EXPECT_THAT(allowed.createLinks, ElementsAre(Pair(kCamera, kConsumer)));
}

TEST_F(CameraGateTest, TheSessionManagerIsTheOneThatMadeTheCameras) {
    // The process id comes from client 10, which owns camera node 20.
    EXPECT_EQ(gate.sessionManagerProcess(), 1000u);
    // A second program by the session manager's name that made no camera does not count.
    gate.clientAdded({.id = 80,
                      .serial = 800,
                      .programName = "/usr/bin/wireplumber",
                      .processId = 8000,
                      .sessionManager = true});
    // Client 80 has the same name and flag, but owning the camera decides in favour of client 10.
    EXPECT_EQ(gate.sessionManagerProcess(), 1000u);
    // Without cameras, two candidates vouch for neither.
    gate.removed(kCamera);
    // With the camera gone nothing tells clients 10 and 80 apart, so the answer is no process
    // instead of a guess.
    EXPECT_EQ(gate.sessionManagerProcess(), std::nullopt);
}

}  // namespace

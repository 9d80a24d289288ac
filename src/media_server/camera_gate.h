#pragma once

// Which links of a media server's graph may carry a camera's picture. It knows the server's
// clients, nodes and links as the registry announces them, and turns each change, and each
// decision the controller sends, into what the guard must do on the server: destroy a link
// or a node, create a link, hold a client away from the cameras or let it near them again.
// Plain data in, plain actions out: the PipeWire side carries them out on its own thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A client of the media server as the guard knows it.
struct MediaClient {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;  // ids are reused at once; serials never
    // The name the lists decide by, from what the kernel said of the client at connect;
    // empty when none could be verified: such a client is never allowed.
    std::string programName;
    std::int32_t processId = 0;  // the kernel's word at connect (pipewire.sec.pid)
    // The client that creates the camera nodes: it is never asked about.
    bool sessionManager = false;
};

struct MediaNode {
    std::uint32_t id = 0;
    std::uint32_t clientId = 0;  // the client that created it
    std::string mediaClass;
    std::string deviceApi;
    std::string cameraName;  // what the user is told: the device file, else the description
    // A consumer that says it wants a camera (its role, or a camera as its target): on a
    // server that links only what a client may see, it is held and asked about before any
    // link is made.
    bool wantsCamera = false;
};

struct MediaLink {
    std::uint32_t id = 0;
    std::uint32_t outputNode = 0;
    std::uint32_t inputNode = 0;
};

// A client that wants a camera and that the controller is to decide about.
struct MediaCameraRequest {
    std::uint64_t clientSerial = 0;
    std::int32_t processId = 0;
    std::string programName;
    std::string cameraName;
};

enum class MediaVerdict { allow, block };

// What the guard must do on the server, in this order.
struct MediaGateActions {
    std::vector<std::uint32_t> destroyLinks;
    std::vector<std::uint32_t> destroyNodes;
    // Clients whose permissions on the camera nodes (and their ports) go to none, or back.
    std::vector<std::uint32_t> holdClients;
    std::vector<std::uint32_t> releaseClients;
    // Camera node, then the consumer's node.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> createLinks;
    std::vector<MediaCameraRequest> ask;

    bool empty() const;
    void append(const MediaGateActions& more);
};

class CameraGate {
public:
    // Whether the server links a client only to nodes and ports the client may see: then a
    // consumer that wants a camera is held by its permissions before it is linked. Otherwise
    // each camera link is cut as it appears.
    void setHoldBeforeLinks(bool holds) { holdBeforeLinks_ = holds; }

    MediaGateActions clientAdded(const MediaClient& client);
    MediaGateActions nodeAdded(const MediaNode& node);
    MediaGateActions linkAdded(const MediaLink& link);
    // A client, node or link went; its id may come back at once as another object.
    void removed(std::uint32_t id);

    // The controller's decision for a client's program. A client that went meanwhile is
    // passed over.
    MediaGateActions decide(std::uint64_t clientSerial, MediaVerdict verdict);
    // On: every camera link is cut and none is let through; off: the clients are decided
    // anew.
    MediaGateActions setShutOff(bool on);

    // A Video/Source node that the session manager made for a camera device.
    bool isCameraNode(std::uint32_t nodeId) const;
    std::vector<std::uint32_t> cameraNodes() const;
    // The camera links now in the graph.
    std::size_t cameraLinkCount() const;
    const MediaClient* client(std::uint32_t id) const;
    // The clients kept away from the cameras now.
    std::vector<std::uint32_t> heldClients() const;
    std::optional<std::uint32_t> sessionManagerProcess() const;

private:
    enum class Standing { unasked, asked, allowed, blocked };
    struct ClientState {
        MediaClient client;
        Standing standing = Standing::unasked;
        // The consumers' nodes whose camera links were cut while it was undecided: camera
        // node, then consumer node.
        std::set<std::pair<std::uint32_t, std::uint32_t>> waiting;
        // Its permissions on the cameras are none.
        bool held = false;
    };

    // The client whose node is the link's input; null when that node or client is unknown.
    ClientState* consumerOf(const MediaLink& link);
    MediaGateActions judgeLink(const MediaLink& link);
    MediaGateActions askFor(ClientState& state, std::uint32_t cameraNode);
    // Holds every client with a consumer's node that wants a camera and may not have the
    // cameras now.
    MediaGateActions holdConsumers();
    bool hasCameraConsumer(std::uint32_t clientId) const;
    // A consumer's node that wants a camera, on a server that holds before links.
    MediaGateActions consumerAdded(const MediaNode& node);

    std::map<std::uint32_t, ClientState> clients_;
    std::map<std::uint32_t, MediaNode> nodes_;
    std::map<std::uint32_t, MediaLink> links_;
    // Camera links cut before their consumer's client was known (its properties come a
    // round trip after it connects): camera node, then consumer node, by client id.
    std::map<std::uint32_t, std::set<std::pair<std::uint32_t, std::uint32_t>>> unclaimed_;
    // Clients held for a consumer's node that came before their properties.
    std::set<std::uint32_t> heldUnknown_;
    bool shutOff_ = false;
    bool holdBeforeLinks_ = false;
};

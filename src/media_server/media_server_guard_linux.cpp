// The media server guard for PipeWire. One pw_thread_loop runs the connection: the registry's
// announcements go into the CameraGate, whose actions are carried out at once on that thread,
// since a consumer's link to a camera carries its first frame about 2 ms after it appears.
// Everything the owner calls takes the loop's lock.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "media_server_guard.h"
#include "program_name.h"

namespace {

// How often a guard without a server tries to reach one.
constexpr std::chrono::nanoseconds kReconnectInterval = std::chrono::seconds(2);

// The programs that create the camera nodes of a PipeWire session.
constexpr std::string_view kSessionManagers[] = {"wireplumber", "pipewire-media-session"};
// The camera portal's own program: the app ID it puts on a client is believable.
constexpr std::string_view kPortalPrograms[] = {"xdg-desktop-portal"};

// "/usr/bin/wireplumber" gives "wireplumber"; a name without a slash is returned whole.
std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Compares the last part of the path only. An empty program name matches nothing.
template <std::size_t N>
bool isOneOf(std::string_view program, const std::string_view (&names)[N]) {
    // A sandbox's name is what its metadata says, never one of these programs.
    if (isSandboxName(program)) {
        return false;
    }
    for (const std::string_view name : names) {
        if (baseName(program) == name) {
            return true;
        }
    }
    return false;
}

// A missing dictionary, a missing key and an empty value all give an empty string; callers cannot
// tell them apart.
std::string lookup(const spa_dict* props, const char* key) {
    const char* value = props == nullptr ? nullptr : spa_dict_lookup(props, key);
    return value == nullptr ? std::string() : std::string(value);
}

// The whole text must be the number: "42" gives 42, while "42x", an empty text, a value too large
// for the type, or "-1" for an unsigned type give nothing.
template <typename Number>
std::optional<Number> lookupNumber(const spa_dict* props, const char* key) {
    const std::string text = lookup(props, key);
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// The version's (major, minor, micro), zeros where it cannot be read.
std::array<int, 3> versionNumbers(std::string_view version) {
    // "0.3.76" gives {0, 3, 76} and "1.2" gives {1, 2, 0}. Text after the third number is ignored.
    std::array<int, 3> numbers{};
    for (int& number : numbers) {
        const auto [end, error] =
            std::from_chars(version.data(), version.data() + version.size(), number);
        // from_chars leaves the number untouched on failure, so it keeps its zero.
        if (error != std::errc()) {
            break;
        }
        version.remove_prefix(static_cast<std::size_t>(end - version.data()));
        if (!version.starts_with('.')) {
            break;
        }
        version.remove_prefix(1);
    }
    return numbers;
}

// The inode of the socket at the other end of a connected Unix socket; 0 when unknown.
std::uint64_t peerSocketInode(int socketFd) {
    // The kernel is asked through its socket diagnostics, which find a Unix socket by inode; fstat
    // gives the inode of our own end. Every failure ends in 0, which holderOfSocket takes as
    // unknown.
    struct stat own {};
    if (fstat(socketFd, &own) != 0) {
        return 0;
    }
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return 0;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the request is for one socket, so a single recv is enough for the answer.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    // All bits set in both halves mean that no cookie is compared; the inode alone selects the
    // socket.
    message.request.udiag_cookie[0] = ~0u;
    message.request.udiag_cookie[1] = ~0u;
    std::uint64_t peer = 0;
    if (send(diag, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        // Aligned for the header, since the bytes are read through an nlmsghdr pointer.
        alignas(nlmsghdr) char answer[8192];
        const ssize_t length = recv(diag, answer, sizeof answer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        // A refusal comes back as a message of another type and leaves the peer at 0.
        if (length > 0 && NLMSG_OK(header, static_cast<unsigned>(length)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            auto* diagMessage = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
            // What remains after the two fixed parts is attributes. With a 16-byte netlink header
            // and a 16-byte unix_diag_msg, a message of 40 bytes leaves 8: one attribute header
            // and a 4-byte inode.
            auto attributesLength =
                static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diagMessage));
            for (auto* attribute = reinterpret_cast<rtattr*>(diagMessage + 1);
                 RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == UNIX_DIAG_PEER &&
                    RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                    std::uint32_t inode = 0;
                    std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
                    peer = inode;
                }
            }
        }
    }
    close(diag);
    return peer;
}

// The one process that holds the socket with that inode; 0 when none or several do.
std::int32_t holderOfSocket(std::uint64_t inode) {
    if (inode == 0) {
        return 0;
    }
    // This is how /proc shows a socket among a process's descriptors: inode 48213 reads
    // "socket:[48213]".
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::set<std::int32_t> holders;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename();
        std::int32_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names made wholly of digits are processes; entries such as "self" or "sys" are
        // passed over.
        if (parsed != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        // A process whose descriptors may not be read yields an empty walk and is skipped, so it
        // is never counted as a holder.
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError) == wanted) {
                holders.insert(pid);
                break;
            }
        }
    }
    // If a process and its child both hold the socket, neither can be named as the server. The 0
    // then keeps report() from claiming that the cameras are guarded.
    return holders.size() == 1 ? *holders.begin() : 0;
}

// Runs one connection at a time. The registry's events reach addGlobal, which binds clients and
// video sources to learn their full properties; these go to gate_, and carryOut performs what it
// answers. The callbacks run on the loop's thread with its lock held, and the owner's calls take
// the same lock, so the members need no other protection. Whatever belongs to one connection is
// reset by disconnect(); shutOff_ and reported_ outlive it.
class PipeWireGuard final : public MediaServerGuard {
public:
    explicit PipeWireGuard(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    ~PipeWireGuard() override {
        if (loop_ == nullptr) {
            return;
        }
        // Joins the loop's thread, so no callback runs during the teardown. The lock must not be
        // held here, since that thread may need it to finish. The rest goes in order of
        // dependence: the connection before its context, the timer and context before the loop.
        pw_thread_loop_stop(loop_);
        disconnect();
        if (reconnectTimer_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), reconnectTimer_);
        }
        if (context_ != nullptr) {
            pw_context_destroy(context_);
        }
        pw_thread_loop_destroy(loop_);
    }

    void start(Callbacks callbacks) override {
        // A second start does nothing, and an empty path leaves loop_ null, so the other calls
        // find nothing to lock and no connection.
        if (loop_ != nullptr || socketPath_.empty()) {
            return;
        }
        callbacks_ = std::move(callbacks);
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("camwarden-media", nullptr);
        if (loop_ == nullptr) {
            return;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
        // The loop stays, though it never runs: later calls can lock it and find core_ null, and
        // the destructor frees it.
        if (context_ == nullptr) {
            return;
        }
        reconnectTimer_ =
            pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &onReconnectTimer, this);
        pw_thread_loop_lock(loop_);
        // The first attempt is made here, before the thread runs; if it fails, the timer it sets
        // fires once the loop has started.
        connect();
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_start(loop_);
    }

    void decide(std::uint64_t clientSerial, MediaVerdict verdict) override {
        Locked locked(loop_);
        // A verdict that arrives between two connections is dropped, because disconnect() has
        // emptied the gate that asked.
        if (core_ != nullptr) {
            carryOut(gate_.decide(clientSerial, verdict));
        }
    }

    void setShutOff(bool on) override {
        Locked locked(loop_);
        // Kept outside the gate, which is replaced at each disconnect; connect() hands it to the
        // new one.
        shutOff_ = on;
        if (core_ != nullptr) {
            carryOut(gate_.setShutOff(on));
        }
    }

    MediaServerState state() const override {
        Locked locked(loop_);
        // The state last told to the owner, not one worked out anew.
        return reported_;
    }

    std::size_t cameraLinkCount() const override {
        Locked locked(loop_);
        return gate_.cameraLinkCount();
    }

private:
    // The loop's lock, when there is a loop; a guard that never started has nothing to lock.
    struct Locked {
        explicit Locked(pw_thread_loop* loop) : loop(loop) {
            if (loop != nullptr) {
                pw_thread_loop_lock(loop);
            }
        }
        ~Locked() {
            if (loop != nullptr) {
                pw_thread_loop_unlock(loop);
            }
        }
        pw_thread_loop* loop;
    };

    // Its address is handed to the listeners as their data, so it must not move: bound_ holds it
    // through a unique_ptr. The listener has to be unhooked before the proxy is destroyed.
    struct BoundObject {
        PipeWireGuard* guard = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        // Clients: the serial and the kernel's pid, from the registry.
        std::uint64_t serial = 0;
        std::int32_t processId = 0;
        // Nodes: what the registry said.
        MediaNode node;
    };

    // ---- connection ----------------------------------------------------------------------

    void connect() {
        // The socket is opened here rather than by the library, because onCoreDone needs the
        // descriptor to find the process at the other end. Failures that may pass plan another
        // attempt.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            scheduleReconnect();
            return;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its final null: sun_path has 108 bytes on Linux, so 107
        // characters are the most. The path never changes, so a retry would be pointless.
        if (socketPath_.size() >= sizeof address.sun_path) {
            close(fd);
            return;
        }
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            scheduleReconnect();
            return;
        }
        core_ = pw_context_connect_fd(
            context_, fd,
            pw_properties_new(PW_KEY_APP_NAME, "camwarden", PW_KEY_CLIENT_NAME,
                              "camwarden camera guard", nullptr),
            0);
        // The descriptor is not closed here: pw_context_connect_fd takes it over and closes it on
        // an error too.
        if (core_ == nullptr) {
            scheduleReconnect();
            return;
        }
        socketFd_ = fd;
        // A shut-off that is on holds for the graph of the new connection too.
        gate_.setShutOff(shutOff_);
        // Static, because the listener keeps a pointer to this table for as long as it is hooked.
        static const pw_core_events coreEvents = {
            .version = PW_VERSION_CORE_EVENTS,
            .info = &onCoreInfo,
            .done = &onCoreDone,
            .ping = nullptr,
            .error = &onCoreError,
            .remove_id = nullptr,
            .bound_id = nullptr,
            .add_mem = nullptr,
            .remove_mem = nullptr,
        };
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = {
            .version = PW_VERSION_REGISTRY_EVENTS,
            .global = &onGlobal,
            .global_remove = &onGlobalRemove,
        };
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        // The graph is read once this round trip comes back.
        syncSequence_ = pw_core_sync(core_, PW_ID_CORE, 0);
    }

    // Undoes connect() and may be called when nothing is connected. The proxies belong to the
    // core, so they go before it. The server's ids mean nothing on the next connection, so all
    // that is kept by id is emptied as well.
    void disconnect() {
        for (auto& [id, object] : bound_) {
            spa_hook_remove(&object->listener);
            pw_proxy_destroy(object->proxy);
        }
        bound_.clear();
        // Only the local handles go: createLink asks for links that outlive the connection that
        // made them.
        for (pw_proxy* link : createdLinks_) {
            pw_proxy_destroy(link);
        }
        createdLinks_.clear();
        if (registry_ != nullptr) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_ != nullptr) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        gate_ = CameraGate();
        ports_.clear();
        ownClient_ = PW_ID_ANY;
        blinded_ = false;
        broken_ = false;
        graphRead_ = false;
        serverVersion_.clear();
        serverProcess_ = 0;
        serverProgram_.clear();
    }

    void scheduleReconnect(std::chrono::nanoseconds after = kReconnectInterval) {
        if (reconnectTimer_ == nullptr) {
            return;
        }
        // Splits the time into whole seconds and the rest: 2 s gives {2, 0}, 1 ns gives {0, 1}. A
        // value of zero would disarm the timer, so an immediate turn is asked for with 1 ns.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after);
        timespec value{.tv_sec = static_cast<time_t>(seconds.count()),
                       .tv_nsec = static_cast<long>((after - seconds).count())};
        // Without an interval the timer fires once, counted from now; setting it again replaces
        // the earlier time.
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), reconnectTimer_, &value, nullptr,
                             false);
    }

    static void onReconnectTimer(void* data, std::uint64_t) {
        auto* self = static_cast<PipeWireGuard*>(data);
        // Takes two firings: the first clears the broken connection away, the second, one interval
        // later, connects. A firing while a connection stands does nothing.
        if (self->broken_) {
            self->disconnect();
            self->scheduleReconnect();
            return;
        }
        if (self->core_ == nullptr) {
            self->connect();
            self->report();
        }
    }

    static void onCoreInfo(void* data, const pw_core_info* info) {
        auto* self = static_cast<PipeWireGuard*>(data);
        if (info->version != nullptr) {
            self->serverVersion_ = info->version;
            // Until the version is known it reads as zeros, and the guard acts as with a server
            // whose permissions do not gate links. The gate is new on each connection, so it is
            // told each time.
            self->gate_.setHoldBeforeLinks(self->permissionsGateLinks());
        }
    }

    static void onCoreDone(void* data, std::uint32_t id, int sequence) {
        auto* self = static_cast<PipeWireGuard*>(data);
        // Only the answer to the sync sent by connect() counts: by then the server has announced
        // the objects that existed before it.
        if (id == PW_ID_CORE && sequence == self->syncSequence_) {
            // The server is whoever holds the other end of this very connection, which it
            // has accepted by now: under socket activation the socket's credentials would
            // name the activator.
            self->serverProcess_ = holderOfSocket(peerSocketInode(self->socketFd_));
            self->serverProgram_ =
                self->serverProcess_ > 0 ? queryProgramName(self->serverProcess_) : std::string();
            // Set even when no process was found; report() still needs both before it says that
            // the cameras are guarded.
            self->graphRead_ = true;
            self->report();
        }
    }

    static void onCoreError(void* data, std::uint32_t id, int, int result, const char*) {
        auto* self = static_cast<PipeWireGuard*>(data);
        // The connection itself broke: the server went. Errors of single objects (a link
        // that could not be made, one destroyed twice) change nothing here.
        if (id == PW_ID_CORE && result == -EPIPE) {
            // Told at once; the connection is taken down from the loop, outside the core's
            // own event.
            self->broken_ = true;
            self->report();
            self->scheduleReconnect(std::chrono::nanoseconds(1));
        }
    }

    // ---- the graph -----------------------------------------------------------------------

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        static_cast<PipeWireGuard*>(data)->addGlobal(id, type, props);
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<PipeWireGuard*>(data);
        // What this connection stops seeing may have been taken from its sight by another
        // client of the user: a camera, its ports, or this connection's own client.
        if (id == self->ownClient_) {
            self->blinded_ = true;
        } else if (self->gate_.isCameraNode(id) ||
                   (self->ports_.contains(id) && self->gate_.isCameraNode(self->ports_[id]))) {
            self->checkOwnPermissions();
        }
        // Only now may the records go: the checks above ask whether the id was a camera or a
        // camera's port, which nobody could tell once it is erased.
        if (const auto found = self->bound_.find(id); found != self->bound_.end()) {
            spa_hook_remove(&found->second->listener);
            pw_proxy_destroy(found->second->proxy);
            self->bound_.erase(found);
        }
        self->ports_.erase(id);
        self->gate_.removed(id);
        self->report();
    }

    void addGlobal(std::uint32_t id, std::string_view type, const spa_dict* props) {
        if (type == PW_TYPE_INTERFACE_Client) {
            // The client's own properties may say anything; what the server put in them at
            // connect (pipewire.*) it cannot change. They are read from the bound object.
            auto object = bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
            if (object == nullptr) {
                return;
            }
            // The serial is taken from the registry's announcement and kept on the object, so that
            // clientInfo can pass it on with the properties.
            object->serial = lookupNumber<std::uint64_t>(props, PW_KEY_OBJECT_SERIAL).value_or(0);
            static const pw_client_events events = {
                .version = PW_VERSION_CLIENT_EVENTS,
                .info = &onClientInfo,
                .permissions = &onClientPermissions,
            };
            pw_client_add_listener(reinterpret_cast<pw_client*>(object->proxy), &object->listener,
                                   &events, object);
        } else if (type == PW_TYPE_INTERFACE_Node) {
            MediaNode node{
                .id = id,
                .clientId = lookupNumber<std::uint32_t>(props, PW_KEY_CLIENT_ID).value_or(0),
                .mediaClass = lookup(props, PW_KEY_MEDIA_CLASS),
                .deviceApi = {},
                .cameraName = lookup(props, PW_KEY_NODE_NAME),
                .wantsCamera = wantsCamera(props)};
            // Given to the gate before any round trip, so a consumer can be held at once. A source
            // is not yet a camera here, as its deviceApi is empty; nodeInfo adds it again. A
            // missing client id becomes 0, which the gate never holds.
            carryOut(gate_.nodeAdded(node));
            // A source's device is told only in its full properties.
            if (node.mediaClass == "Video/Source") {
                auto object = bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
                if (object == nullptr) {
                    return;
                }
                // nodeInfo starts from this copy and compares with it.
                object->node = node;
                static const pw_node_events events = {
                    .version = PW_VERSION_NODE_EVENTS,
                    .info = &onNodeInfo,
                    .param = nullptr,
                };
                pw_node_add_listener(reinterpret_cast<pw_node*>(object->proxy), &object->listener,
                                     &events, object);
            }
        } else if (type == PW_TYPE_INTERFACE_Port) {
            const auto node = lookupNumber<std::uint32_t>(props, PW_KEY_NODE_ID);
            if (node) {
                ports_[id] = *node;
                // A port announced after its camera is not covered by the permissions sent before,
                // so they are sent again for every held client, now with this port.
                if (gate_.isCameraNode(*node)) {
                    for (const std::uint32_t client : gate_.heldClients()) {
                        setCameraPermissions(client, 0);
                    }
                }
            }
        } else if (type == PW_TYPE_INTERFACE_Link) {
            const auto output = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_OUTPUT_NODE);
            const auto input = lookupNumber<std::uint32_t>(props, PW_KEY_LINK_INPUT_NODE);
            if (output && input) {
                carryOut(gate_.linkAdded({.id = id, .outputNode = *output, .inputNode = *input}));
                report();
            }
        }
    }

    // A consumer that names a camera as its role or its target.
    bool wantsCamera(const spa_dict* props) const {
        // The role is enough by itself, even before any camera is known.
        if (lookup(props, PW_KEY_MEDIA_ROLE) == "Camera") {
            return true;
        }
        const std::string target = lookup(props, PW_KEY_TARGET_OBJECT);
        for (const std::uint32_t camera : gate_.cameraNodes()) {
            const auto object = bound_.find(camera);
            // An empty target must not match a camera whose name is empty as well.
            if (!target.empty() &&
                (target == std::to_string(camera) ||
                 (object != bound_.end() && target == object->second->node.cameraName))) {
                return true;
            }
        }
        return false;
    }

    // The map owns the object; the pointer returned is good until onGlobalRemove or disconnect()
    // erases the entry, which both do after destroying the proxy.
    BoundObject* bind(std::uint32_t id, const char* type, std::uint32_t version) {
        auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
        if (proxy == nullptr) {
            return nullptr;
        }
        auto object = std::make_unique<BoundObject>();
        object->guard = this;
        object->id = id;
        object->proxy = proxy;
        BoundObject* raw = object.get();
        bound_[id] = std::move(object);
        return raw;
    }

    static void onClientInfo(void* data, const pw_client_info* info) {
        auto* object = static_cast<BoundObject*>(data);
        // Without this bit there are no properties to go by. Acting on such an info would fix the
        // client as one without a name, since clientInfo listens only to the first.
        if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
            object->guard->clientInfo(*object, info->props);
        }
    }

    void clientInfo(BoundObject& object, const spa_dict* props) {
        // Only the first info counts: the kernel's word does not change.
        if (gate_.client(object.id) != nullptr) {
            return;
        }
        // No readable process id gives 0 and so an empty program name, which the gate never allows
        // a camera.
        const std::int32_t pid = lookupNumber<std::int32_t>(props, PW_KEY_SEC_PID).value_or(0);
        // This connection finds its own client by process id and takes the first match; from then
        // on its permissions show whether something is hidden from it.
        if (pid == getpid() && ownClient_ == PW_ID_ANY) {
            ownClient_ = object.id;
            checkOwnPermissions();
        }
        std::string program = pid > 0 ? queryProgramName(pid) : std::string();
        // A portal's client is the portal's connection made for an app: the app ID it carries
        // is the portal's word, believed only when the portal's own program made it.
        if (lookup(props, PW_KEY_ACCESS) == "portal" && isOneOf(program, kPortalPrograms)) {
            const std::string appId = lookup(props, "pipewire.access.portal.app_id");
            // If the app ID is not valid, the client keeps the portal's own program name and is
            // decided by that.
            if (isValidFlatpakAppId(appId)) {
                program = std::string(kFlatpakNamePrefix) + appId;
            }
        }
        MediaClient client{.id = object.id,
                           .serial = object.serial,
                           .programName = program,
                           .processId = pid,
                           .sessionManager = isOneOf(program, kSessionManagers)};
        // The bound object is in place already, so a hold among these actions finds the proxy it
        // needs.
        carryOut(gate_.clientAdded(client));
        report();
    }

    static void onClientPermissions(void* data, std::uint32_t, std::uint32_t count,
                                    const pw_permission* permissions) {
        auto* object = static_cast<BoundObject*>(data);
        PipeWireGuard* self = object->guard;
        if (object->id != self->ownClient_) {
            return;
        }
        // The guard sees all or it guards nothing: any object hidden from this connection
        // may be a camera whose links it cannot cut.
        bool blinded = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            // One object without the read bit is enough: of three entries, two readable and one
            // not, the guard counts as blinded.
            blinded = blinded || (permissions[i].permissions & PW_PERM_R) == 0;
        }
        // Assigned rather than added up, so a later list in which everything is readable lifts the
        // mark again.
        self->blinded_ = blinded;
        self->report();
    }

    // Asks for the entire list; the answer arrives later in onClientPermissions. Before this
    // connection's own client is known, the lookup finds nothing and no request is sent.
    void checkOwnPermissions() {
        const auto own = bound_.find(ownClient_);
        if (own != bound_.end()) {
            pw_client_get_permissions(reinterpret_cast<pw_client*>(own->second->proxy), 0,
                                      UINT32_MAX);
        }
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* object = static_cast<BoundObject*>(data);
        // Later infos tell of state changes and may carry no properties.
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
            object->guard->nodeInfo(*object, info->props);
        }
    }

    // Completes a source with what its announcement lacked. This is the point at which it can
    // become a camera for the gate, which then holds the consumers already there.
    void nodeInfo(BoundObject& object, const spa_dict* props) {
        MediaNode node = object.node;
        node.deviceApi = lookup(props, "device.api");
        const std::string path = lookup(props, "api.v4l2.path");
        const std::string description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        // The device file wins, then the description, then the name it already had: with
        // "/dev/video0" and "USB Camera" both present, the user is told "/dev/video0".
        node.cameraName = !path.empty()          ? path
                          : !description.empty() ? description
                                                 : node.cameraName;
        // An unchanged node is not added again: for a camera, that would clear the hold marks and
        // send every held client's permissions once more.
        if (node.deviceApi == object.node.deviceApi && node.cameraName == object.node.cameraName) {
            return;
        }
        object.node = node;
        carryOut(gate_.nodeAdded(node));
        report();
    }

    // ---- carrying out --------------------------------------------------------------------

    void carryOut(const MediaGateActions& actions) {
        // Without a connection there is nobody to send the actions to, so they are dropped.
        if (registry_ == nullptr) {
            return;
        }
        for (const std::uint32_t link : actions.destroyLinks) {
            pw_registry_destroy(registry_, link);
        }
        for (const std::uint32_t node : actions.destroyNodes) {
            pw_registry_destroy(registry_, node);
        }
        for (const std::uint32_t client : actions.holdClients) {
            setCameraPermissions(client, 0);
        }
        // Has to come before the links are created, since a server that gates links by permissions
        // refuses a client a camera it cannot see.
        for (const std::uint32_t client : actions.releaseClients) {
            setCameraPermissions(client, PW_PERM_ALL);
        }
        for (const auto& [camera, consumer] : actions.createLinks) {
            createLink(camera, consumer);
        }
        // Only the registry's events lead to questions, so this runs on the loop's thread, with
        // the lock held. No link can be cut while the callback runs, so it should return quickly.
        for (const MediaCameraRequest& request : actions.ask) {
            if (callbacks_.cameraRequested) {
                callbacks_.cameraRequested(request);
            }
        }
    }

    bool permissionsGateLinks() const {
        // From 0.3.76 on, the server links a client's node only to nodes and ports that client
        // may see; before, permissions do not keep a link from being made.
        const auto [major, minor, micro] = versionNumbers(serverVersion_);
        // Compared number by number from the left: (0, 3, 65) is below the limit, (1, 0, 0) is
        // above it whatever follows.
        return std::tuple(major, minor, micro) >= std::tuple(0, 3, 76);
    }

    // Sets the same permissions on each camera and each of its ports. On a server where
    // permissions do not gate links, and for a client that is not bound, it sends nothing.
    void setCameraPermissions(std::uint32_t clientId, std::uint32_t permissions) {
        const auto object = bound_.find(clientId);
        if (!permissionsGateLinks() || object == bound_.end()) {
            return;
        }
        std::vector<pw_permission> list;
        // Camera 40 with ports 41 and 42 gives three entries. Other objects are not named, so the
        // client's rights to them stay as they are.
        for (const std::uint32_t camera : gate_.cameraNodes()) {
            list.push_back(PW_PERMISSION_INIT(camera, permissions));
            for (const auto& [port, node] : ports_) {
                if (node == camera) {
                    list.push_back(PW_PERMISSION_INIT(port, permissions));
                }
            }
        }
        if (!list.empty()) {
            pw_client_update_permissions(reinterpret_cast<pw_client*>(object->second->proxy),
                                         static_cast<std::uint32_t>(list.size()), list.data());
        }
    }

    // Names only the two nodes and leaves the choice of ports to the factory. The new link is
    // announced through the registry like any other and judged there; it stands because the client
    // is allowed by then.
    void createLink(std::uint32_t camera, std::uint32_t consumer) {
        const std::string output = std::to_string(camera);
        const std::string input = std::to_string(consumer);
        pw_properties* props =
            pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, output.c_str(), PW_KEY_LINK_INPUT_NODE,
                              input.c_str(), PW_KEY_OBJECT_LINGER, "true", nullptr);
        auto* link = static_cast<pw_proxy*>(pw_core_create_object(
            core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        // The request has been written out by now, so the properties are no longer needed.
        pw_properties_free(props);
        if (link != nullptr) {
            // Kept so that disconnect() can destroy the handle.
            createdLinks_.push_back(link);
        }
    }

    // ---- telling the owner ---------------------------------------------------------------

    void report() {
        MediaServerState state;
        // Each condition is needed: a connection, a graph read to its end, a known server process,
        // nothing hidden from this connection, and no break. If one fails, the other fields keep
        // their defaults, so the owner gets no stale process or program.
        state.guarding =
            core_ != nullptr && graphRead_ && serverProcess_ > 0 && !blinded_ && !broken_;
        if (state.guarding) {
            state.serverProcess = serverProcess_;
            state.serverProgram = serverProgram_;
            state.serverVersion = serverVersion_;
            state.bestEffort = !permissionsGateLinks();
            if (const auto manager = gate_.sessionManagerProcess()) {
                state.sessionManagerProcess = static_cast<std::int32_t>(*manager);
                // Clients and nodes share bound_; for a node's id the gate knows no client and
                // gives null, which is skipped.
                for (const auto& [id, object] : bound_) {
                    const MediaClient* client = gate_.client(id);
                    if (client != nullptr && client->processId == state.sessionManagerProcess) {
                        state.sessionManagerProgram = client->programName;
                    }
                }
            }
        }
        // Called after almost every event, so the owner is told only of real changes.
        if (state == reported_) {
            return;
        }
        // Stored before the callback, so that state() already gives the new value to whoever asks
        // during it.
        reported_ = state;
        if (callbacks_.stateChanged) {
            callbacks_.stateChanged(state);
        }
    }

    const std::string socketPath_;
    Callbacks callbacks_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    // Null whenever there is no connection; the owner's calls and the timer go by this.
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_source* reconnectTimer_ = nullptr;
    int syncSequence_ = 0;
    // The connection's socket, owned by the core.
    int socketFd_ = -1;
    bool graphRead_ = false;
    bool shutOff_ = false;
    // This connection's own client, and whether another client hid objects from it.
    std::uint32_t ownClient_ = PW_ID_ANY;
    bool blinded_ = false;
    // The server closed the connection; it is taken down on the loop's next turn.
    bool broken_ = false;
    std::string serverVersion_;
    std::int32_t serverProcess_ = 0;
    std::string serverProgram_;
    CameraGate gate_;
    // Bound clients and video sources by their global id.
    std::map<std::uint32_t, std::unique_ptr<BoundObject>> bound_;
    std::map<std::uint32_t, std::uint32_t> ports_;  // port id to its node
    std::vector<pw_proxy*> createdLinks_;
    // Survives a disconnect, so that report() compares with what the owner last heard.
    MediaServerState reported_;
};

}  // namespace

std::string defaultMediaServerSocket() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    // A variable that is set but empty counts as not set.
    const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (name.starts_with('/')) {
        return name;
    }
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        const char* folder = std::getenv(variable);
        // An empty or relative folder is passed over for the next variable. With only
        // XDG_RUNTIME_DIR set, to "/run/user/1000", the result is "/run/user/1000/pipewire-0".
        if (folder != nullptr && *folder == '/') {
            return std::string(folder) + "/" + name;
        }
    }
    return {};
}

// Only stores the path; no thread or connection exists before start().
std::unique_ptr<MediaServerGuard> makeMediaServerGuard(std::string socketPath) {
    return std::make_unique<PipeWireGuard>(std::move(socketPath));
}

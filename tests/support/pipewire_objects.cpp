/*
 * Takes a snapshot of a PipeWire server's objects over a short-lived client connection, driven by
 * hand on the calling thread. The registry announces each object to onGlobal, which records it and
 * binds nodes and clients; their info events then fill in the remaining properties. Two syncs, one
 * after the other, mark when the announcements and then the bind answers are in. All callbacks
 * share one Listing and run only inside pw_loop_iterate, so it needs no lock.
 */
#include "pipewire_objects.h"

#include <pipewire/pipewire.h>

#include <cstring>
#include <list>
#include <string_view>

namespace {

// A client session that lists the registry, binds every node and client for their full
// properties, and ends after the second round trip: the first brings all globals, the
// second every answer to the binds.
struct Listing {
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    // Number of the sync being waited for; onDone ignores a done event that carries another one.
    int pendingSync = 0;
    int roundTrips = 0;
    bool failed = false;
    std::vector<PipeWireObject> objects;

    struct Bound {
        Listing* listing = nullptr;
        // An index rather than a pointer, because objects keeps growing while globals arrive and
        // may move its elements.
        std::size_t index = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };
    // A list, so that the hooks registered with libpipewire keep their addresses.
    std::list<Bound> bound;

    bool done() const { return failed || roundTrips == 2; }
};

// Merges into what is already there: the info event adds to the registry's properties and replaces
// those with the same key. A null value is stored as an empty string.
void takeProperties(PipeWireObject& object, const spa_dict* dict) {
    if (dict == nullptr) {
        return;
    }
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        object.properties[item->key] = item->value != nullptr ? item->value : "";
    }
}

void onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<Listing::Bound*>(data);
    takeProperties(bound->listing->objects[bound->index], info->props);
}

void onClientInfo(void* data, const pw_client_info* info) {
    auto* bound = static_cast<Listing::Bound*>(data);
    takeProperties(bound->listing->objects[bound->index], info->props);
}

// The listener keeps a pointer to this table rather than a copy, so the table has to outlive every
// proxy that uses it.
const pw_node_events nodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onNodeInfo;
    return events;
}();

const pw_client_events clientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = onClientInfo;
    return events;
}();

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props) {
    auto* listing = static_cast<Listing*>(data);
    constexpr std::string_view prefix = "PipeWire:Interface:";
    // "PipeWire:Interface:Node" is stored as "Node"; a type without the prefix is kept whole.
    std::string_view shortType = type;
    if (shortType.starts_with(prefix)) {
        shortType.remove_prefix(prefix.size());
    }
    PipeWireObject object;
    object.id = id;
    object.type = shortType;
    takeProperties(object, props);
    listing->objects.push_back(std::move(object));

    const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    const bool client = std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0;
    if (!node && !client) {
        return;
    }
    // Sent while the first round trip is still being handled, so the bind reaches the server ahead
    // of the second sync.
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(
        listing->registry, id, type, node ? PW_VERSION_NODE : PW_VERSION_CLIENT, 0));
    if (proxy == nullptr) {
        return;
    }
    Listing::Bound& bound = listing->bound.emplace_back();
    bound.listing = listing;
    bound.index = listing->objects.size() - 1;
    bound.proxy = proxy;
    pw_proxy_add_object_listener(proxy, &bound.listener,
                                 node ? static_cast<const void*>(&nodeEvents) : &clientEvents,
                                 &bound);
}

void onDone(void* data, std::uint32_t id, int seq) {
    auto* listing = static_cast<Listing*>(data);
    if (id != PW_ID_CORE || seq != listing->pendingSync) {
        return;
    }
    // The first done raises the count from 0 to 1 and sends the second sync; the next raises it to
    // 2, which makes done() true and ends the loop.
    if (++listing->roundTrips < 2) {
        listing->pendingSync = pw_core_sync(listing->core, PW_ID_CORE, listing->pendingSync);
    }
}

void onError(void* data, std::uint32_t id, int, int, const char*) {
    // An object that went away between its announcement and the bind is no failure.
    if (id == PW_ID_CORE) {
        static_cast<Listing*>(data)->failed = true;
    }
}

}  // namespace

std::string PipeWireObject::property(const std::string& key) const {
    const auto found = properties.find(key);
    return found != properties.end() ? found->second : std::string();
}

std::optional<std::vector<PipeWireObject>> listPipeWireObjects(const std::filesystem::path& socket,
                                                               std::chrono::milliseconds bound) {
    pw_init(nullptr, nullptr);
    pw_loop* loop = pw_loop_new(nullptr);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    Listing listing;
    listing.core = pw_context_connect(
        context, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
    if (listing.core != nullptr) {
        pw_core_events coreEvents{};
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.done = onDone;
        coreEvents.error = onError;
        pw_core_add_listener(listing.core, &listing.coreListener, &coreEvents, &listing);
        listing.registry = pw_core_get_registry(listing.core, PW_VERSION_REGISTRY, 0);
        pw_registry_events registryEvents{};
        registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents.global = onGlobal;
        pw_registry_add_listener(listing.registry, &listing.registryListener, &registryEvents,
                                 &listing);
        listing.pendingSync = pw_core_sync(listing.core, PW_ID_CORE, 0);

        const auto deadline = std::chrono::steady_clock::now() + bound;
        pw_loop_enter(loop);
        while (!listing.done() && std::chrono::steady_clock::now() < deadline) {
            // With 0.4 ms left the count truncates to 0, and it can be negative if the deadline
            // passes after the loop's check. A timeout of 0 would spin and -1 would wait without
            // limit, hence the minimum of 1.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pw_loop_iterate(loop, static_cast<int>(std::max<long long>(left.count(), 1)));
        }
        pw_loop_leave(loop);

        // Hooks are unlinked before their proxies are destroyed, and the proxies go before the
        // connection they belong to.
        for (Listing::Bound& each : listing.bound) {
            spa_hook_remove(&each.listener);
            pw_proxy_destroy(each.proxy);
        }
        spa_hook_remove(&listing.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(listing.registry));
        spa_hook_remove(&listing.coreListener);
        pw_core_disconnect(listing.core);
    }
    pw_context_destroy(context);
    pw_loop_destroy(loop);
    // A deadline that passes after only one round trip also gives nothing, so a caller never gets
    // a list with properties still on their way.
    if (listing.core == nullptr || listing.failed || !listing.done()) {
        return std::nullopt;
    }
    return std::move(listing.objects);
}

// The result points into the caller's vector and is valid only as long as that element stays in
// place. A missing property reads as empty, so searching for an empty value also matches objects
// without the key.
const PipeWireObject* findPipeWireObject(const std::vector<PipeWireObject>& objects,
                                         const std::string& type, const std::string& key,
                                         const std::string& value) {
    for (const PipeWireObject& object : objects) {
        if (object.type == type && object.property(key) == value) {
            return &object;
        }
    }
    return nullptr;
}

/*
 * Keeps a model of the media server's graph and turns each change to it into a list of actions,
 * which the caller carries out. Clients, nodes and links may arrive in different orders, so a
 * consumer seen before its client is remembered by client id and taken up by clientAdded. While a
 * client is undecided, its pairs of camera and consumer node collect in its waiting set; askFor
 * puts the question once, and decide turns the pairs into links to create or nodes to destroy. The
 * shut-off outranks what was decided for a client. Nothing here locks, so the caller must make its
 * calls one at a time.
 */
#include "camera_gate.h"

#include <algorithm>

namespace {

// Matches by prefix, so a class with a suffix after "Stream/Input/Video" is a consumer too, while
// "Video/Source" is not.
bool isConsumerClass(const std::string& mediaClass) {
    return mediaClass.starts_with("Stream/Input/Video");
}

}  // namespace

bool MediaGateActions::empty() const {
    return destroyLinks.empty() && destroyNodes.empty() && holdClients.empty() &&
           releaseClients.empty() && createLinks.empty() && ask.empty();
}

// Joins the lists kind by kind and keeps duplicates. The order of work lies in the fields, not in
// the time of appending: a link destroyed by `more` still goes before a link created by this one.
void MediaGateActions::append(const MediaGateActions& more) {
    const auto add = [](auto& to, const auto& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    add(destroyLinks, more.destroyLinks);
    add(destroyNodes, more.destroyNodes);
    add(holdClients, more.holdClients);
    add(releaseClients, more.releaseClients);
    add(createLinks, more.createLinks);
    add(ask, more.ask);
}

MediaGateActions CameraGate::clientAdded(const MediaClient& client) {
    // Held already when its consumer's node came first.
    const bool held = heldUnknown_.erase(client.id) != 0;
    // Replaces the whole entry, so only the hold is carried over; the standing starts at unasked.
    ClientState& state = clients_[client.id] =
        ClientState{.client = client, .standing = Standing::unasked, .waiting = {}, .held = held};
    MediaGateActions actions;
    if (const auto unclaimed = unclaimed_.find(client.id); unclaimed != unclaimed_.end()) {
        // Copied, since erasing the entry would destroy the set that is still needed below.
        const auto pairs = unclaimed->second;
        unclaimed_.erase(unclaimed);
        if (!shutOff_ && client.programName.empty()) {
            for (const auto& pair : pairs) {
                actions.destroyNodes.push_back(pair.second);
            }
            return actions;
        }
        if (!shutOff_) {
            // The set is never empty here, because removed() drops emptied entries, so begin() is
            // valid. Its first pair has the lowest camera id: of (40, 71) and (52, 71), the user
            // is asked about camera 40.
            state.waiting = pairs;
            actions.append(askFor(state, pairs.begin()->first));
        }
    }
    // Its consumer's node usually comes before its properties do (they take a round trip):
    // held and asked about now, before the session manager links it.
    if (holdBeforeLinks_) {
        // If the question was put above, the standing is already asked, and this loop can add
        // waiting pairs but no second question. consumerAdded leaves nodes_ alone, so it may be
        // called while walking it.
        for (const auto& [id, node] : nodes_) {
            if (node.clientId == client.id && node.wantsCamera &&
                isConsumerClass(node.mediaClass)) {
                actions.append(consumerAdded(node));
            }
        }
    }
    return actions;
}

// May be called again for an id when more is known of the node: a source announced without its
// deviceApi becomes a camera only at the later call, which overwrites the entry.
MediaGateActions CameraGate::nodeAdded(const MediaNode& node) {
    nodes_[node.id] = node;
    if (isCameraNode(node.id)) {
        // A new camera is closed to every consumer that may not have the cameras.
        for (auto& [id, state] : clients_) {
            // Without this, holdConsumers would pass over a client that is held already, and its
            // denied permissions cover only the cameras known when they were set.
            state.held = false;
        }
        return holdConsumers();
    }
    if (holdBeforeLinks_ && node.wantsCamera && isConsumerClass(node.mediaClass)) {
        return consumerAdded(node);
    }
    return {};
}

// The hold comes first and is returned on each path, even when there is nobody to ask yet or no
// camera to ask about.
MediaGateActions CameraGate::consumerAdded(const MediaNode& node) {
    MediaGateActions actions = holdConsumers();
    const auto found = clients_.find(node.clientId);
    // A client not known yet is held at once: its properties take a round trip, and the
    // session manager may link it meanwhile. It is asked about once they come.
    if (found == clients_.end() && node.clientId != 0 &&
        heldUnknown_.insert(node.clientId).second) {
        actions.holdClients.push_back(node.clientId);
    }
    // In ascending order of id, so front() is the camera with the lowest id.
    const std::vector<std::uint32_t> cameras = cameraNodes();
    if (shutOff_ || found == clients_.end() || cameras.empty()) {
        return actions;
    }
    ClientState& state = found->second;
    switch (state.standing) {
        case Standing::allowed:
            return actions;
        case Standing::blocked:
            actions.destroyNodes.push_back(node.id);
            return actions;
        case Standing::unasked:
        case Standing::asked:
            break;
    }
    if (state.client.programName.empty()) {
        actions.destroyNodes.push_back(node.id);
        return actions;
    }
    // Linked, once allowed, to the first camera: it could not see any to choose from.
    state.waiting.emplace(cameras.front(), node.id);
    // A client already asked about only gains a waiting pair; the one verdict settles all of them.
    if (state.standing == Standing::unasked) {
        actions.append(askFor(state, cameras.front()));
    }
    return actions;
}

// Recorded whatever the judgement, and kept until removed() is told, so a link ordered to be cut
// still counts in cameraLinkCount until the server reports it gone.
MediaGateActions CameraGate::linkAdded(const MediaLink& link) {
    links_[link.id] = link;
    return judgeLink(link);
}

// Nodes, links and clients share one id space, so the map that holds the id tells what went. A
// node takes its pairs along: when 71 goes, (40, 71) is dropped and (40, 72) stays. askFor relies
// on this, as it looks up the camera of a stored pair.
void CameraGate::removed(std::uint32_t id) {
    if (nodes_.erase(id) != 0) {
        const auto involves = [id](const auto& pair) {
            return pair.first == id || pair.second == id;
        };
        for (auto& [clientId, state] : clients_) {
            std::erase_if(state.waiting, involves);
        }
        for (auto& [clientId, pairs] : unclaimed_) {
            std::erase_if(pairs, involves);
        }
        std::erase_if(unclaimed_, [](const auto& entry) { return entry.second.empty(); });
        return;
    }
    if (links_.erase(id) != 0) {
        return;
    }
    // The next client with this id must inherit neither a standing nor pairs nor a hold.
    clients_.erase(id);
    unclaimed_.erase(id);
    heldUnknown_.erase(id);
}

// The pointer leads into clients_ and is good until that entry is erased.
CameraGate::ClientState* CameraGate::consumerOf(const MediaLink& link) {
    const auto node = nodes_.find(link.inputNode);
    if (node == nodes_.end()) {
        return nullptr;
    }
    const auto state = clients_.find(node->second.clientId);
    return state == clients_.end() ? nullptr : &state->second;
}

MediaGateActions CameraGate::judgeLink(const MediaLink& link) {
    MediaGateActions actions;
    if (!isCameraNode(link.outputNode)) {
        return actions;
    }
    ClientState* state = consumerOf(link);
    // Nobody may have a camera while the shut-off is on, nor a consumer nobody can name.
    if (shutOff_ || state == nullptr) {
        actions.destroyLinks.push_back(link.id);
        // A client whose properties are on their way is decided once they come.
        if (const auto node = nodes_.find(link.inputNode); !shutOff_ && node != nodes_.end()) {
            unclaimed_[node->second.clientId].emplace(link.outputNode, link.inputNode);
        }
        return actions;
    }
    switch (state->standing) {
        case Standing::allowed:
            return actions;
        case Standing::blocked:
            actions.destroyLinks.push_back(link.id);
            // Its node goes too, or the session manager would link it again and again.
            actions.destroyNodes.push_back(link.inputNode);
            return actions;
        case Standing::unasked:
        case Standing::asked:
            break;
    }
    // The link is cut before anybody is asked, and the pair kept below lets decide() make it anew.
    actions.destroyLinks.push_back(link.id);
    if (state->client.programName.empty()) {
        // No name to decide by, and so nobody to ask: it never has a camera.
        actions.destroyNodes.push_back(link.inputNode);
        return actions;
    }
    // A set, so the same two nodes linked three times while the question is open leave one pair,
    // and one link after an allow.
    state->waiting.emplace(link.outputNode, link.inputNode);
    if (state->standing == Standing::unasked) {
        actions.append(askFor(*state, link.outputNode));
    }
    return actions;
}

// The standing changes here, so that later links and nodes of the client do not ask again. The
// camera must be in nodes_, or at() throws.
MediaGateActions CameraGate::askFor(ClientState& state, std::uint32_t cameraNode) {
    state.standing = Standing::asked;
    MediaGateActions actions;
    actions.ask.push_back({.clientSerial = state.client.serial,
                           .processId = state.client.processId,
                           .programName = state.client.programName,
                           .cameraName = nodes_.at(cameraNode).cameraName});
    return actions;
}

// Looks the client up by serial, so a late verdict cannot fall on another client that has taken
// over the id.
MediaGateActions CameraGate::decide(std::uint64_t clientSerial, MediaVerdict verdict) {
    MediaGateActions actions;
    const auto found = std::ranges::find_if(clients_, [clientSerial](const auto& entry) {
        return entry.second.client.serial == clientSerial;
    });
    if (found == clients_.end()) {
        return actions;
    }
    ClientState& state = found->second;
    const std::uint32_t clientId = found->first;
    if (verdict == MediaVerdict::allow) {
        state.standing = Standing::allowed;
        // During the shut-off the verdict is only noted: nothing is released or linked, and ending
        // the shut-off sets the standing back to unasked.
        if (shutOff_) {
            return actions;
        }
        if (state.held) {
            state.held = false;
            actions.releaseClients.push_back(clientId);
        }
        for (const auto& pair : state.waiting) {
            if (nodes_.contains(pair.first) && nodes_.contains(pair.second)) {
                actions.createLinks.push_back(pair);
            }
        }
    } else {
        state.standing = Standing::blocked;
        // One consumer may wait for several cameras: (40, 71) and (52, 71) must destroy node 71
        // once, not twice.
        std::set<std::uint32_t> consumers;
        for (const auto& pair : state.waiting) {
            consumers.insert(pair.second);
        }
        actions.destroyNodes.assign(consumers.begin(), consumers.end());
    }
    state.waiting.clear();
    return actions;
}

MediaGateActions CameraGate::setShutOff(bool on) {
    MediaGateActions actions;
    if (on == shutOff_) {
        return actions;
    }
    // Must be set before holdConsumers runs below: it reads the flag, and with it on even an
    // allowed client is held.
    shutOff_ = on;
    if (on) {
        for (const auto& [id, link] : links_) {
            if (isCameraNode(link.outputNode)) {
                actions.destroyLinks.push_back(id);
            }
        }
        for (auto& [id, state] : clients_) {
            // Otherwise an allow that comes after the shut-off ended would create links asked for
            // before it.
            state.waiting.clear();
        }
        actions.append(holdConsumers());
        return actions;
    }
    // What was decided before the shut-off is decided again, by the lists as they are now.
    for (auto& [id, state] : clients_) {
        // The hold marks stay as they are: a held client is released only by an allow verdict.
        state.standing = Standing::unasked;
    }
    return actions;
}

// The held mark makes this repeatable: a client is listed once, until nodeAdded clears the mark
// for a new camera. On a server where permissions do not gate links it lists nobody.
MediaGateActions CameraGate::holdConsumers() {
    MediaGateActions actions;
    for (auto& [id, state] : clients_) {
        const bool mayHave = state.standing == Standing::allowed && !shutOff_;
        if (holdBeforeLinks_ && !state.held && !mayHave && !state.client.sessionManager &&
            hasCameraConsumer(id)) {
            state.held = true;
            actions.holdClients.push_back(id);
        }
    }
    return actions;
}

bool CameraGate::hasCameraConsumer(std::uint32_t clientId) const {
    return std::ranges::any_of(nodes_, [clientId](const auto& entry) {
        return entry.second.clientId == clientId && entry.second.wantsCamera &&
               isConsumerClass(entry.second.mediaClass);
    });
}

bool CameraGate::isCameraNode(std::uint32_t nodeId) const {
    const auto node = nodes_.find(nodeId);
    // Screen-capture and other sources name no camera device API.
    return node != nodes_.end() && node->second.mediaClass == "Video/Source" &&
           (node->second.deviceApi == "v4l2" || node->second.deviceApi == "libcamera");
}

std::vector<std::uint32_t> CameraGate::cameraNodes() const {
    std::vector<std::uint32_t> cameras;
    for (const auto& [id, node] : nodes_) {
        if (isCameraNode(id)) {
            cameras.push_back(id);
        }
    }
    return cameras;
}

std::size_t CameraGate::cameraLinkCount() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        links_, [this](const auto& entry) { return isCameraNode(entry.second.outputNode); }));
}

const MediaClient* CameraGate::client(std::uint32_t id) const {
    const auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : &found->second.client;
}

// Includes clients whose properties have not come, so that a camera port announced meanwhile is
// closed to them too. No id appears twice, as clientAdded moves it from heldUnknown_ to its state.
std::vector<std::uint32_t> CameraGate::heldClients() const {
    std::vector<std::uint32_t> held(heldUnknown_.begin(), heldUnknown_.end());
    for (const auto& [id, state] : clients_) {
        if (state.held) {
            held.push_back(id);
        }
    }
    return held;
}

std::optional<std::uint32_t> CameraGate::sessionManagerProcess() const {
    // The client that made the cameras, when one did; else the one session manager
    // connected. Two candidates vouch for neither.
    std::set<std::int32_t> makers;
    std::set<std::int32_t> candidates;
    for (const auto& [id, node] : nodes_) {
        if (!isCameraNode(id)) {
            continue;
        }
        const auto state = clients_.find(node.clientId);
        if (state != clients_.end() && state->second.client.sessionManager) {
            makers.insert(state->second.client.processId);
        }
    }
    for (const auto& [id, state] : clients_) {
        if (state.client.sessionManager) {
            candidates.insert(state.client.processId);
        }
    }
    // With makers {812} and candidates {812, 990} the answer is 812; with no makers and the same
    // candidates there is none. Process ids are compared, so two connections of one process count
    // as one.
    const std::set<std::int32_t>& chosen = makers.empty() ? candidates : makers;
    if (chosen.size() != 1 || *chosen.begin() <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*chosen.begin());
}

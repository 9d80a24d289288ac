#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One object of a PipeWire server as a client sees it.
struct PipeWireObject {
    std::uint32_t id = 0;
    // The interface without its "PipeWire:Interface:" prefix: "Node", "Client", "Link"...
    std::string type;
    // Nodes and clients carry all their properties, other objects those the registry shows.
    std::map<std::string, std::string> properties;

    // A property's value, empty when the object has none.
    std::string property(const std::string& key) const;
};

// The objects of the server listening at `socket`, asked as a client of it; nothing when it
// cannot be reached or does not answer within the bound.
std::optional<std::vector<PipeWireObject>> listPipeWireObjects(
    const std::filesystem::path& socket, std::chrono::milliseconds bound = std::chrono::seconds(5));

// The first object of the type whose property has that value, or null.
const PipeWireObject* findPipeWireObject(const std::vector<PipeWireObject>& objects,
                                         const std::string& type, const std::string& key,
                                         const std::string& value);

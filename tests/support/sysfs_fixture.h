#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A sysfs tree laid out as the kernel lays it out for USB cameras: the video4linux class
// entries are links into the devices tree, each entry's `device` link leads to the USB
// interface, and the USB device above it has `product` and `idVendor`.
class SysfsFixture {
public:
    explicit SysfsFixture(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "class");
    }

    const std::filesystem::path& root() const { return root_; }

    // The interface folder of a USB device plugged into the given port, bound to the named
    // kernel driver when one is given (its `driver` link, as the kernel makes it).
    std::filesystem::path addUsbDevice(const std::string& port, const std::string& product,
                                       const std::string& driver = {});
    // A video4linux entry ("video0") of the given hardware with its `name` and, when given,
    // its "major:minor" `dev` file.
    void addVideoEntry(const std::string& node, const std::filesystem::path& hardware,
                       const std::string& name, const std::string& dev = {});
    // A USB camera on the given port, its entry named "video<port>".
    void addCamera(const std::string& port, const std::string& name, const std::string& product,
                   const std::string& dev = {});
    // A USB Video Class camera as a laptop has one: the uvcvideo driver bound to its
    // interface, and two entries, the capture node and the metadata node beside it, both
    // with the camera's own name. captureNode is "video0"; the metadata node follows it.
    void addUvcCamera(const std::string& port, const std::string& captureNode,
                      const std::string& metadataNode, const std::string& name,
                      const std::string& product, const std::string& captureDev = {},
                      const std::string& metadataDev = {});

private:
    std::filesystem::path root_;
};

// Writes bytes to a file, making its folders.
void writeFixtureFile(const std::filesystem::path& path, const std::string& bytes);
// A file's bytes, or none when it cannot be read.
std::optional<std::string> readFixtureFile(const std::filesystem::path& path);
// A filter list's bytes: each name ended by a NUL, then one more NUL.
std::string multiString(const std::vector<std::string>& names);

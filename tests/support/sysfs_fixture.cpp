/*
 * Builds a small sysfs tree of real folders, files and symbolic links under one root. The camera
 * helpers build on each other: addUsbDevice makes the interface folder, and addVideoEntry hangs a
 * node below it and links that node from the class folder. Links are relative, so they resolve
 * inside the tree wherever the root is. Making a link that already exists throws, so each node
 * name can be added once.
 */
#include "sysfs_fixture.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

void writeFixtureFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> readFixtureFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // An empty file gives an empty string, not nullopt, which is kept for a file that cannot be
    // opened.
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string multiString(const std::vector<std::string>& names) {
    std::string bytes;
    // {"a", "bc"} becomes a, NUL, b, c, NUL, NUL; an empty list is a single NUL.
    for (const std::string& name : names) {
        bytes += name;
        bytes.push_back('\0');
    }
    bytes.push_back('\0');
    return bytes;
}

fs::path SysfsFixture::addUsbDevice(const std::string& port, const std::string& product,
                                    const std::string& driver) {
    const fs::path usb = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / port;
    writeFixtureFile(usb / "idVendor", "046d\n");
    writeFixtureFile(usb / "product", product + "\n");
    const fs::path interface = usb / (port + ":1.0");
    fs::create_directories(interface);
    if (!driver.empty()) {
        const fs::path driverFolder = root_ / "bus" / "usb" / "drivers" / driver;
        fs::create_directories(driverFolder);
        fs::create_directory_symlink(fs::relative(driverFolder, interface), interface / "driver");
    }
    return interface;
}

void SysfsFixture::addUvcCamera(const std::string& port, const std::string& captureNode,
                                const std::string& metadataNode, const std::string& name,
                                const std::string& product, const std::string& captureDev,
                                const std::string& metadataDev) {
    // Both nodes hang below the same interface, so their device links lead to the same hardware.
    const fs::path interface = addUsbDevice(port, product, "uvcvideo");
    addVideoEntry(captureNode, interface, name, captureDev);
    addVideoEntry(metadataNode, interface, name, metadataDev);
}

void SysfsFixture::addVideoEntry(const std::string& node, const fs::path& hardware,
                                 const std::string& name, const std::string& dev) {
    const fs::path entry = hardware / "video4linux" / node;
    writeFixtureFile(entry / "name", name + "\n");
    if (!dev.empty()) {
        writeFixtureFile(entry / "dev", dev + "\n");
    }
    // A relative link resolves from the folder holding it, so the target is computed from entry
    // and comes out as "../..".
    fs::create_directory_symlink(fs::relative(hardware, entry), entry / "device");
    const fs::path classFolder = root_ / "class" / "video4linux";
    fs::create_directories(classFolder);
    fs::create_directory_symlink(fs::relative(entry, classFolder), classFolder / node);
}

void SysfsFixture::addCamera(const std::string& port, const std::string& name,
                             const std::string& product, const std::string& dev) {
    addVideoEntry("video" + port, addUsbDevice(port, product), name, dev);
}

#include "sysfs_fixture.h"

#include <fstream>

namespace fs = std::filesystem;

void writeFixtureFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

fs::path SysfsFixture::addUsbDevice(const std::string& port, const std::string& product) {
    const fs::path usb = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / port;
    writeFixtureFile(usb / "idVendor", "046d\n");
    writeFixtureFile(usb / "product", product + "\n");
    const fs::path interface = usb / (port + ":1.0");
    fs::create_directories(interface);
    return interface;
}

void SysfsFixture::addVideoEntry(const std::string& node, const fs::path& hardware,
                                 const std::string& name, const std::string& dev) {
    const fs::path entry = hardware / "video4linux" / node;
    writeFixtureFile(entry / "name", name + "\n");
    if (!dev.empty()) {
        writeFixtureFile(entry / "dev", dev + "\n");
    }
    fs::create_directory_symlink(fs::relative(hardware, entry), entry / "device");
    const fs::path classFolder = root_ / "class" / "video4linux";
    fs::create_directories(classFolder);
    fs::create_directory_symlink(fs::relative(entry, classFolder), classFolder / node);
}

void SysfsFixture::addCamera(const std::string& port, const std::string& name,
                             const std::string& product, const std::string& dev) {
    addVideoEntry("video" + port, addUsbDevice(port, product), name, dev);
}

/*
 * Checks that constructing the controller calls open() on its device once, whether or not a
 * protocol server was set up at the path beforehand.
 */
#include "access_controller.h"

#include <gtest/gtest.h>

#include "filter_exchange.h"
#include "pelk.h"
#include "protocol_server_fixture.h"
#include "temporary_directory.h"

namespace {

// The real device, with its open attempts counted.
class CountingDevice : public ControlDevice {
public:
    CountingDevice(std::string path, int& opens) : real_(makeControlDevice(path)), opens_(opens) {}
    bool isOpen() const override { return real_->isOpen(); }
    bool open() override {
        // Counted before forwarding, so an attempt that fails counts too.
        ++opens_;
        return real_->open();
    }
    void close() override { real_->close(); }
    bool transfer(PacketBuffer& buffer, std::chrono::milliseconds wait) override {
        return real_->transfer(buffer, wait);
    }
    std::chrono::milliseconds timeout() const override { return real_->timeout(); }

private:
    std::unique_ptr<ControlDevice> real_;
    // The device is handed over to the controller, so the count is kept outside it; the int must
    // outlive the device.
    int& opens_;
};

TEST(AccessController, ConstructionMakesExactlyOneAttemptToOpenTheDevice) {
    TemporaryDirectory directory;
    const std::string path = (directory / "device").string();
    CPelk window;
    {
        // The inner scope ends this controller before the server is set up on the same path.
        int opens = 0;
        CAccessController absent(&window, {std::make_unique<CountingDevice>(path, opens), ""});
        EXPECT_EQ(opens, 1);
    }
    ProtocolServerFixture server(path);
    int opens = 0;
    CAccessController present(&window, {std::make_unique<CountingDevice>(path, opens), ""});
    EXPECT_EQ(opens, 1);
}

}  // namespace

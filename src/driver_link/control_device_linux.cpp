// The control device on Linux: a SOCK_SEQPACKET Unix socket served by tarqd. A request
// is one 16-byte message, an answer one 24-byte message.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control_device.h"

namespace {

using std::chrono::milliseconds;

// The six words of an answer or an event, as received.
void decodeAnswer(const std::byte* bytes, FilterPacket& packet) {
    packet.command = readWord(bytes, 0);
    packet.processId = static_cast<std::int32_t>(readWord(bytes, 1));
    packet.index = readWord(bytes, 2);
    packet.result = readWord(bytes, 3);
    packet.requestCount = readWord(bytes, 4);
    packet.status = readWord(bytes, 5);
}

class UnixControlDevice final : public ControlDevice {
public:
    UnixControlDevice(std::string path, milliseconds timeout)
        : path_(std::move(path)), timeout_(timeout) {}
    ~UnixControlDevice() override { close(); }

    UnixControlDevice(const UnixControlDevice&) = delete;
    UnixControlDevice& operator=(const UnixControlDevice&) = delete;

    bool isOpen() const override { return fd_ >= 0; }

    bool open() override {
        if (isOpen() && !peerHungUp()) {
            return true;
        }
        close();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.empty() || path_.size() >= sizeof(address.sun_path)) {
            return false;
        }
        std::memcpy(address.sun_path, path_.data(), path_.size());

        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        // The send time-out also bounds connect() on a Unix socket.
        if (!setTimeouts(fd, timeout_) ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        waitSet_ = timeout_;
        return true;
    }

    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool transfer(PacketBuffer& buffer, milliseconds wait) override {
        if (!isOpen() || wait <= milliseconds::zero()) {
            return false;
        }
        std::byte request[kRequestSize];
        const FilterPacket& packet = buffer.packet;
        writeWord(request, 0, packet.command);
        writeWord(request, 1, static_cast<std::uint32_t>(packet.processId));
        writeWord(request, 2, packet.index);
        writeWord(request, 3, packet.result);

        if (!send(request, wait)) {
            // A driver that restarted left this connection hung up; it never saw the
            // request, so it goes out once more on a new connection.
            const bool hungUp = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
            close();
            if (!hungUp || !open() || !send(request, wait)) {
                close();
                return false;
            }
        }
        auto* bytes = reinterpret_cast<std::byte*>(&buffer);
        const ssize_t received =
            retryOnInterrupt([&] { return ::recv(fd_, bytes, kAnswerLimit, 0); });
        if (received < static_cast<ssize_t>(kAnswerSize)) {
            // Error, time-out, end of stream or a short answer: the connection is out of
            // step with the driver, so start again with a new one.
            close();
            return false;
        }
        static_assert(kAnswerLimit < sizeof(PacketBuffer));
        bytes[received] = std::byte{0};
        decodeAnswer(bytes, buffer.packet);
        return true;
    }

    milliseconds timeout() const override { return timeout_; }

    int eventDescriptor() const override { return fd_; }

    Waiting receiveWaiting(PacketBuffer& buffer) override {
        if (!isOpen()) {
            return Waiting::Gone;
        }
        auto* bytes = reinterpret_cast<std::byte*>(&buffer);
        const ssize_t received =
            retryOnInterrupt([&] { return ::recv(fd_, bytes, kAnswerLimit, MSG_DONTWAIT); });
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Waiting::None;
        }
        if (received < static_cast<ssize_t>(kAnswerSize)) {
            close();
            return Waiting::Gone;
        }
        bytes[received] = std::byte{0};
        decodeAnswer(bytes, buffer.packet);
        return Waiting::Message;
    }

private:
    // A driver that went away, or restarted, leaves the connection hung up, and anything
    // waiting to be read would put the answers out of step: either way start anew.
    bool peerHungUp() const {
        pollfd descriptor{fd_, POLLIN | POLLRDHUP, 0};
        return ::poll(&descriptor, 1, 0) != 0;
    }

    bool send(const std::byte (&request)[kRequestSize], milliseconds wait) {
        // Only a changed wait costs the two system calls.
        if (wait != waitSet_) {
            if (!setTimeouts(fd_, wait)) {
                return false;
            }
            waitSet_ = wait;
        }
        // MSG_NOSIGNAL: a vanished driver must not kill the program with SIGPIPE.
        return retryOnInterrupt([&] {
                   return ::send(fd_, request, sizeof request, MSG_NOSIGNAL);
               }) == static_cast<ssize_t>(sizeof request);
    }

    template <typename Call>
    static ssize_t retryOnInterrupt(Call call) {
        ssize_t n;
        do {
            n = call();
        } while (n < 0 && errno == EINTR);
        return n;
    }

    static bool setTimeouts(int fd, milliseconds wait) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(micros / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
               ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    std::string path_;
    milliseconds timeout_;
    // The time-outs the open socket carries.
    milliseconds waitSet_{0};
    int fd_ = -1;
};

}  // namespace

std::string defaultControlDevicePath() {
    return "/run/FilterMasterDevice";
}

std::unique_ptr<ControlDevice> makeControlDevice(std::string path, milliseconds timeout) {
    return std::make_unique<UnixControlDevice>(std::move(path), timeout);
}

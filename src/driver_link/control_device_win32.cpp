// The control device on Windows: the filter driver's device object, opened once and kept
// while it answers. A request is the command word written from the buffer's start; the
// driver takes the argument words from the same buffer. The answer is read back into it.

#include <windows.h>

#include <bit>
#include <optional>

#include "control_device.h"
#include "win32_text.h"

namespace {

// The buffer itself is what the driver reads, so its words must already be in wire order.
static_assert(std::endian::native == std::endian::little);

constexpr DWORD kCommandWordSize = 4;

class Win32ControlDevice final : public ControlDevice {
public:
    Win32ControlDevice(std::string path, std::chrono::milliseconds timeout)
        : path_(std::move(path)), timeout_(timeout) {}
    ~Win32ControlDevice() override {
        close();
        if (event_ != nullptr) {
            ::CloseHandle(event_);
        }
    }

    Win32ControlDevice(const Win32ControlDevice&) = delete;
    Win32ControlDevice& operator=(const Win32ControlDevice&) = delete;

    bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

    bool open() override {
        if (isOpen()) {
            return true;
        }
        const std::optional<std::wstring> path = wideFromUtf8(path_);
        if (!path || path->empty()) {
            return false;
        }
        if (event_ == nullptr) {
            event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (event_ == nullptr) {
                return false;
            }
        }
        // Overlapped, so that a request the driver never completes can be given up on
        // after the time-out instead of holding the window's thread for good.
        handle_ = ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        return isOpen();
    }

    bool transfer(PacketBuffer& buffer, std::chrono::milliseconds wait) override {
        if (!isOpen()) {
            return false;
        }
        wait_ = wait;
        auto* bytes = reinterpret_cast<std::byte*>(&buffer);
        const std::optional<DWORD> written = runToEnd([&](OVERLAPPED* overlapped) {
            return ::WriteFile(handle_, bytes, kCommandWordSize, nullptr, overlapped);
        });
        if (written != kCommandWordSize) {
            close();
            return false;
        }
        const std::optional<DWORD> received = runToEnd([&](OVERLAPPED* overlapped) {
            return ::ReadFile(handle_, bytes, static_cast<DWORD>(kAnswerLimit), nullptr,
                              overlapped);
        });
        if (!received || *received < kAnswerSize) {
            // Error, time-out or a short answer: the handle is out of step with the
            // driver, so the next operation opens it anew.
            close();
            return false;
        }
        // The driver may follow the answer with the program's path; it ends here at the
        // latest, whatever the driver sent.
        bytes[*received] = std::byte{0};
        return true;
    }

    std::chrono::milliseconds timeout() const override { return timeout_; }

    void close() override {
        if (isOpen()) {
            ::CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    // Runs one overlapped call to its end. The bytes it moved, or nothing when it failed
    // or had to be cancelled after the time-out.
    template <typename Call>
    std::optional<DWORD> runToEnd(Call call) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        if (!call(&overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
            return std::nullopt;
        }
        const DWORD waited = ::WaitForSingleObject(event_, static_cast<DWORD>(wait_.count()));
        if (waited != WAIT_OBJECT_0) {
            ::CancelIoEx(handle_, &overlapped);
        }
        // Waited for even after a cancel: until the call has ended the buffer is in use.
        DWORD count = 0;
        if (!::GetOverlappedResult(handle_, &overlapped, &count, TRUE) || waited != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        return count;
    }

    std::string path_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds wait_{kTransferTimeout};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

}  // namespace

std::string defaultControlDevicePath() {
    return R"(\\.\FilterMasterDevice)";
}

std::unique_ptr<ControlDevice> makeControlDevice(std::string path,
                                                 std::chrono::milliseconds timeout) {
    return std::make_unique<Win32ControlDevice>(std::move(path), timeout);
}

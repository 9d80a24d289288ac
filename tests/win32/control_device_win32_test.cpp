// The control device's transport on Windows, against a named pipe standing in for the
// driver's device: the same CreateFileW, WriteFile and ReadFile calls reach it.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "filter_exchange.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// Lays the words out one after another, four bytes each: {100} gives 4 bytes, the six words of a
// full answer give 24.
Bytes wordBytes(std::initializer_list<std::uint32_t> words) {
    Bytes bytes(words.size() * 4);
    std::size_t i = 0;
    for (const std::uint32_t word : words) {
        writeWord(bytes.data(), i++, word);
    }
    return bytes;
}

// Adds no NUL of its own, so a caller that wants one must put it in the text.
Bytes withText(Bytes bytes, const std::string& text) {
    for (const char c : text) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    return bytes;
}

// The process id keeps parallel test runs apart, the counter keeps pipes within one run apart.
std::wstring uniquePipeName(const wchar_t* purpose) {
    static std::atomic<int> counter{0};
    return LR"(\\.\pipe\camwarden-)" + std::wstring(purpose) + L"-" +
           std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

// Cuts each character down to a char, which is enough for the ASCII pipe names made here.
std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// A hand-made driver: a message-mode pipe that records each request and answers with the
// next reply of its script; a reply of nothing holds that request unanswered. A client that
// goes away may come back: a fresh instance of the pipe is always listening.
class PipePeer {
public:
    using Reply = std::optional<Bytes>;

    // The first instance exists before the thread starts, so a client can open the pipe as soon as
    // the constructor returns.
    PipePeer(std::wstring name, std::vector<Reply> replies)
        : name_(std::move(name)), replies_(std::move(replies)) {
        // Manual reset: once set it stays set, so both the wait in finish() and the later check in
        // serveConnection() see it.
        stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        listening_ = newInstance();
        if (listening_ == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot create the pipe, error " << ::GetLastError();
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses both handles, so it is told to stop and joined before they are closed.
    ~PipePeer() {
        ::SetEvent(stop_);
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listening_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(listening_);
        }
        ::CloseHandle(stop_);
    }

    // Gives a copy made under the lock, because the serving thread may be adding a request at the
    // same moment.
    std::vector<Bytes> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    // Overlapped mode lets finish() wait for a call and for the stop event together; a blocking
    // call could not be interrupted by the destructor. Message mode keeps each write one unit for
    // the reader.
    HANDLE newInstance() const {
        return ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 8192, 8192, 0, nullptr);
    }

    // Waits for an overlapped call to end; false when it failed or the peer is stopping.
    bool finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL done, DWORD& count) const {
        // The last error belongs to the call just made, so nothing may run between that call and
        // this check.
        if (!done && ::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        const HANDLE events[] = {overlapped.hEvent, stop_};
        // With both events set the lower index wins, so a finished call still counts. On a stop
        // the call is cancelled and then waited for, because the system may write to the
        // OVERLAPPED and the request buffer on the caller's stack until it has really ended.
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &count, TRUE);
            return false;
        }
        return ::GetOverlappedResult(pipe, &overlapped, &count, FALSE) != FALSE;
    }

    // Runs on the peer's thread and takes one client at a time. Leaving at the first break keeps
    // the unconnected instance in listening_, where the destructor closes it; a connected one is
    // closed here.
    void serve() {
        const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (;;) {
            const HANDLE pipe = listening_;
            OVERLAPPED overlapped{};
            overlapped.hEvent = event;
            ::ResetEvent(event);
            DWORD count = 0;
            const BOOL done = ::ConnectNamedPipe(pipe, &overlapped);
            // A client that opened the pipe before this call is reported as ERROR_PIPE_CONNECTED.
            // That is a success with nothing pending, but finish() would take it for a failure and
            // end the thread.
            if (!(!done && ::GetLastError() == ERROR_PIPE_CONNECTED) &&
                !finish(pipe, overlapped, done, count)) {
                break;
            }
            // Made before the client is served, so that one which drops its handle and opens again
            // at once finds an instance to connect to.
            listening_ = newInstance();
            ++connections_;
            const bool stopping = !serveConnection(pipe, event);
            ::CloseHandle(pipe);
            if (stopping || listening_ == INVALID_HANDLE_VALUE) {
                break;
            }
        }
        ::CloseHandle(event);
    }

    // Serves one client until it goes; false when the peer is told to stop.
    bool serveConnection(HANDLE pipe, HANDLE event) {
        for (;;) {
            // Larger than the four-byte requests expected; a message that does not fit makes the
            // read fail and ends the connection.
            std::byte request[64];
            OVERLAPPED overlapped{};
            overlapped.hEvent = event;
            ::ResetEvent(event);
            DWORD count = 0;
            const BOOL read = ::ReadFile(pipe, request, sizeof request, nullptr, &overlapped);
            if (!finish(pipe, overlapped, read, count)) {
                // finish() returns false both for a lost client and for a stop. Polling the event
                // without waiting tells them apart: true sends serve() on to the next client.
                return ::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
            }
            Reply reply;
            {
                const std::lock_guard lock(mutex_);
                requests_.emplace_back(request, request + count);
                // Once the script has run out, reply stays empty and further requests are recorded
                // but held unanswered too.
                if (next_ < replies_.size()) {
                    reply = replies_[next_++];
                }
            }
            if (!reply) {
                // Going back to the read is how the peer notices that a client has given up:
                // closing its handle makes that read fail.
                continue;
            }
            ::ResetEvent(event);
            const BOOL written = ::WriteFile(pipe, reply->data(), static_cast<DWORD>(reply->size()),
                                             nullptr, &overlapped);
            if (!finish(pipe, overlapped, written, count)) {
                return ::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
            }
        }
    }

    std::wstring name_;
    std::vector<Reply> replies_;
    // Counts across connections, so a client that comes back gets the next reply, not the first
    // one again.
    std::size_t next_ = 0;
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::atomic<int> connections_{0};
    HANDLE stop_ = nullptr;
    // Belongs to the serving thread while it runs; the destructor touches it only after the join.
    HANDLE listening_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
};

// The device is made before any peer exists, so the tests rely on it opening the pipe at the first
// exchange and not at creation. pipeName must stay declared above device, whose initializer reads
// it.
class ControlDeviceTest : public ::testing::Test {
protected:
    bool exchange(FilterCommand command, std::int32_t processId = 0, std::uint32_t index = 0) {
        return exchangePacket(*device, buffer, command, processId, index);
    }

    const std::wstring pipeName = uniquePipeName(L"device");
    std::unique_ptr<ControlDevice> device = makeControlDevice(narrow(pipeName));
    PacketBuffer buffer{};
};

// The scripted words stand in the order command, process id, index, result, request count, status.
// So {104, 0, 1, 4102, 3, 500} answers ReadEntry for index 1 with result 4102 and request count 3.
TEST_F(ControlDeviceTest, WritesTheCommandWordAndReadsTheAnswersOfEachCommand) {
    PipePeer peer(pipeName,
                  {wordBytes({100, 0, 0, 2, 0, 500}), wordBytes({104, 0, 1, 4102, 3, 500}),
                   wordBytes({102, 4101, 0, 0, 0, 500}), wordBytes({103, 4102, 0, 0, 0, 500}),
                   wordBytes({101, 4101, 0, 0, 0, 500})});

    ASSERT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 2u);
    ASSERT_TRUE(exchange(ReadEntry, 0, 1));
    EXPECT_EQ(buffer.packet.result, 4102u);
    EXPECT_EQ(buffer.packet.requestCount, 3u);
    EXPECT_TRUE(exchange(Block, 4101));
    EXPECT_TRUE(exchange(Allow, 4102));
    EXPECT_TRUE(exchange(Pause, 4101));

    // Four bytes each, the command word; the driver reads the rest from the caller's buffer.
    EXPECT_EQ(peer.requests(),
              (std::vector<Bytes>{wordBytes({100}), wordBytes({104}), wordBytes({102}),
                                  wordBytes({103}), wordBytes({101})}));
    // One handle for the whole run.
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(device->isOpen());
}

TEST_F(ControlDeviceTest, EndsTheAnswerWithANulWhereverTheDriverStopped) {
    const std::string path = R"(C:\Program Files\Cam\cam.exe)";
    const Bytes answer = wordBytes({104, 0, 0, 4101, 1, 500});
    const struct {
        const char* name;
        Bytes reply;
        // Offset of the byte just after the received ones, where the NUL must stand. The path has
        // 28 characters, so it is 24 + 28 + 1 = 53 with its own NUL and 52 without. The last case
        // needs a buffer with room for one byte beyond kAnswerLimit.
        std::size_t end;
        std::string text;
    } cases[] = {
        {"the answer alone", answer, 24, ""},
        {"the program path with its NUL", withText(answer, path + '\0'), 24 + path.size() + 1,
         path},
        {"the program path without a NUL", withText(answer, path), 24 + path.size(), path},
        {"as much as the limit allows", withText(answer, std::string(kAnswerLimit - 24, 'p')),
         kAnswerLimit, std::string(kAnswerLimit - 24, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = uniquePipeName(L"path");
        PipePeer peer(name, {c.reply});
        device = makeControlDevice(narrow(name));
        // Filled with a non-zero byte so that a NUL found later was written by this exchange and
        // not left from a cleared buffer.
        std::memset(&buffer, 0xAA, sizeof buffer);

        ASSERT_TRUE(exchange(ReadEntry, 0, 0));

        const auto* bytes = reinterpret_cast<const char*>(&buffer);
        EXPECT_EQ(buffer.packet.result, 4101u);
        EXPECT_EQ(bytes[c.end], '\0');
        EXPECT_EQ(std::string(bytes + kAnswerSize), c.text);
    }
}

TEST_F(ControlDeviceTest, RefusalsAreFailuresThatKeepTheHandle) {
    // The driver works on the caller's buffer: the request's words stand in its answer.
    PipePeer peer(pipeName, {wordBytes({104, 0, 9, 0, 0, 400}), wordBytes({100, 0, 0, 0, 0, 500})});

    // The transfer itself works; it is the status word 400 that makes the exchange fail. The next
    // request then goes out on the same connection.
    EXPECT_FALSE(exchange(ReadEntry, 0, 9));
    EXPECT_EQ(buffer.packet.status, kStatusRefused);
    EXPECT_TRUE(device->isOpen());
    EXPECT_TRUE(exchange(CountEntries));
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ControlDeviceTest, ShortAnswersFailAndTheNextOperationOpensAnew) {
    // The first answer has five words, 20 bytes instead of 24, so its status word is absent. The
    // device drops its handle, and the second exchange makes the second connection.
    PipePeer peer(pipeName, {wordBytes({100, 0, 0, 7, 0}), wordBytes({100, 0, 0, 7, 0, 500})});

    EXPECT_FALSE(exchange(CountEntries));
    EXPECT_FALSE(device->isOpen());

    EXPECT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 7u);
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(ControlDeviceTest, AnAnswerThatNeverComesFailsAfterTheTimeOut) {
    device = makeControlDevice(narrow(pipeName), 100ms);
    // The empty first reply holds the request until the 100 ms run out. The device then closes its
    // handle, which frees the peer to serve the new connection with the second reply.
    PipePeer peer(pipeName, {std::nullopt, wordBytes({100, 0, 0, 1, 0, 500})});

    EXPECT_FALSE(exchange(CountEntries));
    EXPECT_FALSE(device->isOpen());
    EXPECT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 1u);
}

TEST_F(ControlDeviceTest, DriverGoneMidRunFailsAndALaterDriverIsOpenedAnew) {
    {
        PipePeer peer(pipeName, {wordBytes({100, 0, 0, 3, 0, 500})});
        ASSERT_TRUE(exchange(CountEntries));
        ASSERT_EQ(buffer.packet.status, kStatusDone);
    }
    // The buffer still holds the last answer's 500: that must not count as success.
    EXPECT_FALSE(exchange(CountEntries));
    EXPECT_FALSE(device->isOpen());
    // The first failure was on the handle to the vanished pipe; this one is the attempt to open a
    // name that no longer exists. Neither may keep the device from opening the restarted peer.
    EXPECT_FALSE(exchange(CountEntries));

    PipePeer restarted(pipeName, {wordBytes({100, 0, 0, 0, 0, 500})});
    EXPECT_TRUE(exchange(CountEntries));
    EXPECT_EQ(buffer.packet.result, 0u);
}

TEST(ControlDeviceDefaults, TheDriversDeviceAndFiveSecondTimeOut) {
    EXPECT_EQ(defaultControlDevicePath(), R"(\\.\FilterMasterDevice)");
    EXPECT_EQ(kTransferTimeout, std::chrono::seconds(5));

    // No filter driver here: opening its device fails, and so does every exchange.
    const std::unique_ptr<ControlDevice> device = makeControlDevice();
    PacketBuffer buffer{};
    EXPECT_FALSE(ensureDeviceOpen(*device));
    EXPECT_FALSE(exchangePacket(*device, buffer, CountEntries, 0, 0));
    EXPECT_FALSE(device->isOpen());
}

}  // namespace

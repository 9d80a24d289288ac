// A process for the guard tests to drive: it reads one command per line on stdin and
// answers one line on stdout.
//   open PATH                 open and close again: "ok" or the errno's name ("EPERM")
//   hold PATH                 open and keep it open: "ok" or the errno's name
//   hold-in-thread PATH       the same from a thread with a descriptor table of its own
//   access PATH               access() for reading and writing, as a media server checks a
//                             camera: "ok" or the errno's name
//   send SOCKET CMD PID IDX   one exchange over a new connection: "STATUS RESULT COUNT"
//   connect SOCKET            a connection kept for send-kept, across exec too: "ok"
//   send-kept CMD PID IDX     one exchange over the kept connection: "STATUS RESULT COUNT"
//   event MS                  the next message on the kept connection, waited for up to MS
//                             milliseconds: "KIND RESULT COUNT" (an event's words), or "none"
//   exec PATH                 executes PATH (a probe) in this process, keeping the connection
//                             and the pipes; the new program answers "ok" first
//   pid                       its process id, as its own PID namespace numbers it
//   fork-open N PATH          N children each open PATH once and wait until the probe ends:
//                             "OK EPERM", how many opens succeeded and how many were refused
//   release                   closes what hold kept open: "ok"
//   cycle N PATH              opens PATH and closes it again, N times: "ok" or the errno's name
//   uses SOCKET               the cameras' uses its user sees, oldest first: "PID:UID ..."
//                             ("" for none), or "failed"
//   history SOCKET            its user's history, newest first: "KIND:PID:UID:VALUE ...", or
//                             "failed"
// Started with a descriptor number as its one argument, it takes that as the kept connection.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_activity.h"
#include "filter_exchange.h"

namespace {

std::string openResult(const std::string& path, std::vector<int>& held, bool hold) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ::strerrorname_np(errno);
    }
    if (hold) {
        held.push_back(fd);
    } else {
        ::close(fd);
    }
    return "ok";
}

// The thread unshares its descriptor table, so the process's own table never holds the node.
std::string holdInThread(const std::string& path) {
    std::promise<std::string> opened;
    std::future<std::string> result = opened.get_future();
    std::thread([&opened, path] {
        if (::unshare(CLONE_FILES) != 0) {
            opened.set_value(std::string("unshare: ") + ::strerrorname_np(errno));
            return;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        opened.set_value(fd < 0 ? ::strerrorname_np(errno) : "ok");
        for (;;) {
            ::pause();
        }
    }).detach();
    return result.get();
}

std::string exchange(const std::string& socket, std::uint32_t command, std::int32_t processId,
                     std::uint32_t index) {
    const auto device = makeControlDevice(socket);
    PacketBuffer buffer{};
    exchangePacket(*device, buffer, static_cast<FilterCommand>(command), processId, index);
    return std::to_string(buffer.packet.status) + " " + std::to_string(buffer.packet.result) + " " +
           std::to_string(buffer.packet.requestCount);
}

std::string forkOpen(int children, const std::string& path) {
    int results[2];
    if (::pipe2(results, O_CLOEXEC) != 0) {
        return ::strerrorname_np(errno);
    }
    int started = 0;
    for (; started < children; ++started) {
        const pid_t child = ::fork();
        if (child < 0) {
            break;
        }
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const char result = fd >= 0 ? 'o' : errno == EPERM ? 'p' : 'e';
            [[maybe_unused]] const auto written = ::write(results[1], &result, 1);
            for (;;) {
                ::pause();
            }
        }
    }
    ::close(results[1]);
    int opened = 0;
    int refused = 0;
    for (int i = 0; i < started; ++i) {
        char result = 0;
        if (::read(results[0], &result, 1) != 1) {
            break;
        }
        opened += result == 'o' ? 1 : 0;
        refused += result == 'p' ? 1 : 0;
    }
    ::close(results[0]);
    return std::to_string(opened) + " " + std::to_string(refused);
}

int connectTo(const std::string& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // no CLOEXEC: it outlives an exec
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string exchangeOn(int fd, std::uint32_t command, std::int32_t processId, std::uint32_t index) {
    std::byte request[kRequestSize]{};
    writeWord(request, 0, command);
    writeWord(request, 1, static_cast<std::uint32_t>(processId));
    writeWord(request, 2, index);
    std::byte answer[kAnswerLimit]{};
    if (fd < 0 || ::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
        ::recv(fd, answer, sizeof answer, 0) < static_cast<ssize_t>(kAnswerSize)) {
        return "failed";
    }
    return std::to_string(readWord(answer, 5)) + " " + std::to_string(readWord(answer, 3)) + " " +
           std::to_string(readWord(answer, 4));
}

std::string cycle(int times, const std::string& path) {
    for (int i = 0; i < times; ++i) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return ::strerrorname_np(errno);
        }
        ::close(fd);
    }
    return "ok";
}

std::string uses(const std::string& socket) {
    const auto device = makeControlDevice(socket);
    const auto found = readCameraUses(*device);
    if (!found) {
        return "failed";
    }
    std::string text;
    for (const CameraUseRecord& use : *found) {
        text += (text.empty() ? "" : " ") + std::to_string(use.processId) + ":" +
                std::to_string(use.user);
    }
    return text;
}

std::string history(const std::string& socket) {
    const auto device = makeControlDevice(socket);
    const auto page = readHistoryPage(*device, 0, 100000);
    if (!page) {
        return "failed";
    }
    std::string text;
    for (const HistoryRecord& event : *page) {
        text += (text.empty() ? "" : " ") + std::to_string(event.kind) + ":" +
                std::to_string(event.processId) + ":" + std::to_string(event.user) + ":" +
                std::to_string(event.value);
    }
    return text;
}

std::string nextEvent(int fd, int milliseconds) {
    pollfd ready{fd, POLLIN, 0};
    std::byte message[kAnswerLimit]{};
    if (fd < 0 || ::poll(&ready, 1, milliseconds) != 1 ||
        ::recv(fd, message, sizeof message, MSG_DONTWAIT) < static_cast<ssize_t>(kAnswerSize)) {
        return "none";
    }
    return std::to_string(readWord(message, 1)) + " " + std::to_string(readWord(message, 3)) + " " +
           std::to_string(readWord(message, 4));
}

}  // namespace

int main(int argc, char** argv) {
    int kept = argc > 1 ? std::stoi(argv[1]) : -1;
    if (argc > 1) {
        std::cout << "ok" << std::endl;  // the answer to the exec that started us
    }
    std::vector<int> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer = "unknown command";
        if (command == "noop") {
            answer = "ok";
        } else if (command == "open" || command == "hold") {
            std::string path;
            words >> path;
            answer = openResult(path, held, command == "hold");
        } else if (command == "access") {
            std::string path;
            words >> path;
            answer = ::access(path.c_str(), R_OK | W_OK) == 0 ? "ok" : ::strerrorname_np(errno);
        } else if (command == "hold-in-thread") {
            std::string path;
            words >> path;
            answer = holdInThread(path);
        } else if (command == "send" || command == "send-kept") {
            std::string socket;
            if (command == "send") {
                words >> socket;
            }
            std::uint32_t request = 0;
            std::int32_t processId = 0;
            std::uint32_t index = 0;
            words >> request >> processId >> index;
            answer = command == "send" ? exchange(socket, request, processId, index)
                                       : exchangeOn(kept, request, processId, index);
        } else if (command == "connect") {
            std::string socket;
            words >> socket;
            kept = connectTo(socket);
            answer = kept < 0 ? ::strerrorname_np(errno) : "ok";
        } else if (command == "event") {
            int milliseconds = 0;
            words >> milliseconds;
            answer = nextEvent(kept, milliseconds);
        } else if (command == "pid") {
            answer = std::to_string(::getpid());
        } else if (command == "release") {
            for (const int fd : held) {
                ::close(fd);
            }
            held.clear();
            answer = "ok";
        } else if (command == "cycle") {
            int times = 0;
            std::string path;
            words >> times >> path;
            answer = cycle(times, path);
        } else if (command == "uses" || command == "history") {
            std::string socket;
            words >> socket;
            answer = command == "uses" ? uses(socket) : history(socket);
        } else if (command == "fork-open") {
            int children = 0;
            std::string path;
            words >> children >> path;
            answer = forkOpen(children, path);
        } else if (command == "exec") {
            std::string path;
            words >> path;
            const std::string fd = std::to_string(kept);
            char* const arguments[] = {path.data(), const_cast<char*>(fd.c_str()), nullptr};
            ::execv(path.c_str(), arguments);
            answer = ::strerrorname_np(errno);
        }
        std::cout << answer << std::endl;
    }
    return 0;
}

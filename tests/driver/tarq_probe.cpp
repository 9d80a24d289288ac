// A process for the guard tests to drive: it reads one command per line on stdin and
// answers one line on stdout.
//   open PATH               open and close again: "ok" or the errno's name ("EPERM")
//   hold PATH               open and keep it open: "ok" or the errno's name
//   send SOCKET CMD PID IDX one exchange over the control protocol: "STATUS RESULT COUNT"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

std::string exchange(const std::string& socket, std::uint32_t command, std::int32_t processId,
                     std::uint32_t index) {
    const auto device = makeControlDevice(socket);
    PacketBuffer buffer{};
    exchangePacket(*device, buffer, static_cast<FilterCommand>(command), processId, index);
    return std::to_string(buffer.packet.status) + " " + std::to_string(buffer.packet.result) + " " +
           std::to_string(buffer.packet.requestCount);
}

}  // namespace

int main() {
    std::vector<int> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string path;
        words >> command >> path;
        std::string answer = "unknown command";
        if (command == "open" || command == "hold") {
            answer = openResult(path, held, command == "hold");
        } else if (command == "send") {
            std::uint32_t request = 0;
            std::int32_t processId = 0;
            std::uint32_t index = 0;
            words >> request >> processId >> index;
            answer = exchange(path, request, processId, index);
        }
        std::cout << answer << std::endl;
    }
    return 0;
}

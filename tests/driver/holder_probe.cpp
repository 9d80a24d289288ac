// A process for the holder sweep tests to drive: it reads one command per line on stdin and
// answers one line on stdout.
//   hold PATH                 opens PATH and keeps it open: "ok" or the errno's name
//   fill N PATH               N descriptors of PATH, kept (the descriptor limit raised as far
//                             as it may be): "ok" or the errno's name
//   threads N                 N more threads that share its descriptor table: "ok"
//   own-table-thread [PATH]   a thread that unshares its descriptor table and then opens
//                             PATH there, if given: "ok"
//   fork keep|close           a child that keeps the descriptors or closes them, then waits:
//                             its process id
//   chain N PATH PROGRAM      a chain of N descendants, each the child of the one before;
//                             each opens PATH (kept across exec) and executes PROGRAM idle:
//                             their process ids, oldest first
//   pid                       its process id
// Started as `holder_probe idle [FD]`, it writes its process id to FD, if given, and waits.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void waitForever() {
    for (;;) {
        ::pause();
    }
}

std::string errorName() {
    return ::strerrorname_np(errno);
}

std::string hold(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? errorName() : "ok";
}

std::string fill(long count, const std::string& path) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur < wanted) {
        // Past the hard limit only with CAP_SYS_RESOURCE; up to it always.
        limit.rlim_cur = wanted;
        limit.rlim_max = std::max(limit.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    const int first = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (first < 0) {
        return errorName();
    }
    for (long i = 1; i < count; ++i) {
        if (::fcntl(first, F_DUPFD_CLOEXEC, 0) < 0) {
            return errorName();
        }
    }
    return "ok";
}

// The threads wait for the process's end; nothing ever joins them.
std::string startThreads(int count) {
    for (int i = 0; i < count; ++i) {
        std::thread(waitForever).detach();
    }
    return "ok";
}

std::string ownTableThread(const std::string& path) {
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    std::thread([&started, path] {
        if (::unshare(CLONE_FILES) != 0) {
            started.set_value("unshare: " + errorName());
            return;
        }
        started.set_value(path.empty() ? "ok" : hold(path));
        waitForever();
    }).detach();
    return result.get();
}

std::string forkChild(bool keep) {
    const pid_t child = ::fork();
    if (child < 0) {
        return errorName();
    }
    if (child == 0) {
        if (!keep) {
            ::close_range(3, ~0U, 0);
        }
        waitForever();
    }
    return std::to_string(child);
}

std::string chain(int length, const std::string& path, const std::string& program) {
    // Made before forking: between fork and exec only system calls are made.
    int reports[2];
    if (::pipe(reports) != 0) {
        return errorName();
    }
    const std::string reportFd = std::to_string(reports[1]);
    char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("idle"),
                               const_cast<char*>(reportFd.c_str()), nullptr};
    for (int depth = 0; depth < length; ++depth) {
        const pid_t child = ::fork();
        if (child < 0) {
            return errorName();
        }
        if (child != 0) {
            if (depth == 0) {
                break;  // the probe itself: the chain goes on below its first child
            }
            ::execv(program.c_str(), arguments);  // a member, once its child is made
            ::_exit(127);
        }
        if (::open(path.c_str(), O_RDONLY) < 0) {  // kept across exec
            ::_exit(126);
        }
        if (depth == length - 1) {
            ::execv(program.c_str(), arguments);
            ::_exit(127);
        }
    }
    ::close(reports[1]);
    // Each member writes its id once it runs the program: read them all.
    std::vector<pid_t> members;
    std::string text;
    char buffer[256];
    ssize_t size = 0;
    while ((size = ::read(reports[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(size));
    }
    ::close(reports[0]);
    std::istringstream ids(text);
    for (pid_t id = 0; ids >> id;) {
        members.push_back(id);
    }
    std::sort(members.begin(), members.end());
    std::string answer;
    for (const pid_t member : members) {
        answer += (answer.empty() ? "" : " ") + std::to_string(member);
    }
    return members.size() == static_cast<std::size_t>(length) ? answer : "chain broken";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "idle") {
        if (argc > 2) {
            const int fd = std::stoi(argv[2]);
            const std::string line = std::to_string(::getpid()) + "\n";
            [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
        waitForever();
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer = "unknown command";
        if (command == "hold") {
            std::string path;
            words >> path;
            answer = hold(path);
        } else if (command == "fill") {
            long count = 0;
            std::string path;
            words >> count >> path;
            answer = fill(count, path);
        } else if (command == "threads") {
            int count = 0;
            words >> count;
            answer = startThreads(count);
        } else if (command == "own-table-thread") {
            std::string path;
            words >> path;
            answer = ownTableThread(path);
        } else if (command == "fork") {
            std::string mode;
            words >> mode;
            answer = forkChild(mode == "keep");
        } else if (command == "chain") {
            int length = 0;
            std::string path;
            std::string program;
            words >> length >> path >> program;
            answer = chain(length, path, program);
        } else if (command == "pid") {
            answer = std::to_string(::getpid());
        }
        std::cout << answer << std::endl;
    }
    return 0;
}

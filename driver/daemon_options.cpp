#include "daemon_options.h"

#include <utility>

namespace {

std::string* optionField(DaemonOptions& options, const std::string& name) {
    const std::pair<const char*, std::string*> fields[] = {
        {"--socket", &options.socketPath},
        {"--sys-root", &options.sysRoot},
        {"--filter-lists", &options.filterLists},
        {"--cgroup", &options.cgroup},
        {"--trusted-program", &options.trustedProgram},
    };
    for (const auto& [option, field] : fields) {
        if (name == option) {
            return field;
        }
    }
    return nullptr;
}

ParsedCommandLine failure(std::string message) {
    return {std::nullopt, std::move(message) + "\n" + daemonUsage(), true};
}

}  // namespace

std::string daemonUsage() {
    return "usage: tarqd [--socket PATH] [--sys-root PATH] [--filter-lists PATH]\n"
           "             [--cgroup PATH] [--trusted-program PATH]\n"
           "  --socket PATH           control socket (default /run/FilterMasterDevice)\n"
           "  --sys-root PATH         sysfs to find the video devices in (default /sys)\n"
           "  --filter-lists PATH     the devices' filter lists (default /etc/tarq/devices)\n"
           "  --cgroup PATH           cgroup v2 directory to guard (default: the root, so\n"
           "                          every process)\n"
           "  --trusted-program PATH  besides root, the program whose verdicts count\n"
           "                          (default " TARQ_TRUSTED_PROGRAM
           ")\n"
           "SIGHUP reads the filter lists again; SIGTERM and SIGINT stop it.\n";
}

ParsedCommandLine parseDaemonOptions(const std::vector<std::string>& arguments) {
    DaemonOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--help" || word == "-h") {
            return {std::nullopt, daemonUsage(), false};
        }
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        std::string* field = optionField(options, name);
        if (field == nullptr) {
            return failure("unknown option: " + word);
        }
        if (equals != std::string::npos) {
            *field = word.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            *field = arguments[++i];
        } else {
            return failure(name + " needs a value");
        }
        if (field->empty()) {
            return failure(name + " needs a value");
        }
    }
    return {std::move(options), {}, false};
}

/*
 * Turns tarqd's argument words into a DaemonOptions, or into a text to print. parseDaemonOptions
 * walks the words from left to right, asks optionField where each value belongs, and writes it
 * through the returned pointer into its own options object. The first help, version or faulty word
 * ends the walk and drops whatever was gathered so far. Errors go through failure, which puts the
 * usage below the message and sets the flag that tells them from a requested text.
 */
#include "daemon_options.h"

#include <charconv>
#include <utility>

#include "camwarden_version.h"

namespace {

// Where an option's value goes: a single value, one more of a repeatable option, or a count
// of at least 1.
struct OptionField {
    // At most one of the three is set, and all null means the name is unknown. They point into the
    // DaemonOptions given to optionField, so they must not outlive it.
    std::string* single = nullptr;
    std::vector<std::string>* repeated = nullptr;
    std::uint32_t* count = nullptr;
};

OptionField optionField(DaemonOptions& options, const std::string& name) {
    // Built anew on each call, because the pointers belong to the options passed in. The place
    // within the inner braces picks the kind, in OptionField's member order: first single, second
    // repeated, third count.
    const std::pair<const char*, OptionField> fields[] = {
        {"--socket", {&options.socketPath}},
        {"--sys-root", {&options.sysRoot}},
        {"--filter-lists", {&options.filterLists}},
        {"--cgroup", {&options.cgroup}},
        {"--pin-folder", {&options.pinFolder}},
        {"--allow-user", {nullptr, &options.allowedUsers}},
        {"--allow-group", {nullptr, &options.allowedGroups}},
        {"--dev", {&options.devFolder}},
        {"--history", {&options.historyPath}},
        {"--history-days", {nullptr, nullptr, &options.historyDays}},
        {"--history-events", {nullptr, nullptr, &options.historyEvents}},
    };
    for (const auto& [option, field] : fields) {
        // Only the full name matches: "--sock" is not taken for "--socket".
        if (name == option) {
            return field;
        }
    }
    return {};
}

ParsedCommandLine failure(std::string message) {
    return {std::nullopt, std::move(message) + "\n" + daemonUsage(), true};
}

}  // namespace

std::string daemonUsage() {
    // The defaults in this text are written out by hand, apart from the group's name; a changed
    // default in DaemonOptions has to be changed here too.
    return std::string(
               "usage: tarqd [--help] [--version]\n"
               "       tarqd [--socket PATH] [--sys-root PATH] [--filter-lists PATH]\n"
               "             [--cgroup PATH] [--pin-folder PATH]\n"
               "             [--allow-user NAME]... [--allow-group NAME]... [--dev PATH]\n"
               "             [--history PATH] [--history-days N] [--history-events N]\n"
               "  -h, --help           print this help and exit\n"
               "  --version            print the version and exit\n"
               "  --socket PATH        control socket (default /run/FilterMasterDevice)\n"
               "  --sys-root PATH      sysfs to find the video devices in (default /sys)\n"
               "  --filter-lists PATH  the devices' filter lists (default /etc/tarq/devices)\n"
               "  --cgroup PATH        cgroup v2 directory to guard (default: the root, so\n"
               "                       every process)\n"
               "  --pin-folder PATH    where the guard stays in the BPF file system while tarqd\n"
               "                       is not running (default /sys/fs/bpf/tarq)\n"
               "  --allow-user NAME    besides root, a user who may read the list and give\n"
               "                       verdicts (repeatable)\n"
               "  --allow-group NAME   the same for every member of a group (repeatable);\n"
               "                       with neither option, the group ") +
           kDefaultControlGroup +
           " when it exists\n"
           "  --dev PATH           where the video devices' nodes are (default /dev)\n"
           "  --history PATH       the history of camera activity, an SQLite file\n"
           "                       (default /var/lib/tarq/history.db)\n"
           "  --history-days N     history kept for N days (default 90)\n"
           "  --history-events N   at most N events kept (default 100000)\n"
           "SIGHUP reads the filter lists again; SIGTERM and SIGINT stop it and take the\n"
           "guard away. Ended in any other way, it leaves the guard in place: the cameras\n"
           "stay closed to undecided processes until the next tarqd takes the guard over.\n";
}

std::string daemonVersion() {
    return std::string("tarqd ") + kCamwardenVersion + "\n";
}

ParsedCommandLine parseDaemonOptions(const std::vector<std::string>& arguments) {
    DaemonOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // Tested where an option name is expected, so an error in an earlier word is reported
        // instead of the help.
        if (word == "--help" || word == "-h") {
            return {std::nullopt, daemonUsage(), false};
        }
        if (word == "--version") {
            return {std::nullopt, daemonVersion(), false};
        }
        // Only the first equals sign splits, so "--dev=/a=b" gives the value "/a=b". Without one,
        // find returns npos and substr takes the whole word as the name.
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const OptionField field = optionField(options, name);
        if (field.single == nullptr && field.repeated == nullptr && field.count == nullptr) {
            return failure("unknown option: " + word);
        }
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // Stepping i here keeps the loop from reading the value as an option. The next word is
            // taken whatever it looks like, even with leading dashes.
            value = arguments[++i];
        } else {
            return failure(name + " needs a value");
        }
        // Catches "--dev=" as well as an empty word after "--dev", so an empty value can only come
        // from a default, as with cgroup.
        if (value.empty()) {
            return failure(name + " needs a value");
        }
        if (field.count != nullptr) {
            std::uint32_t count = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), count);
            // The number must use up the whole value: "90d" stops at the d and is refused. "-5"
            // and "+5" do not parse as unsigned, "4294967296" is out of range for 32 bits, and 0
            // is turned away separately.
            if (error != std::errc() || end != value.data() + value.size() || count == 0) {
                return failure(name + " needs a whole number of at least 1: " + value);
            }
            *field.count = count;
        } else if (field.single != nullptr) {
            *field.single = std::move(value);
        } else {
            // Each use adds a name, while a single value or a count given twice keeps the last
            // one.
            field.repeated->push_back(std::move(value));
        }
    }
    // With no arguments the loop never runs, and the defaults of DaemonOptions are returned as
    // they are.
    return {std::move(options), {}, false};
}

// camwarden's controller run as another user, for the tests of what users share: it takes
// the given uid and groups, then works on a fixture folder laid out as ControllerFixture
// lays it out. Every box it meets is answered with OK and printed as "box: <text>".
//
// Usage: camwarden_as_user UID GID[,GID...] FOLDER allow|block PROGRAM
//        camwarden_as_user UID GID[,GID...] FOLDER install
// After allow or block it prints "allowed: <paths>" and "blocked: <paths>" as the lists
// read then, and whether the program is on them ("listed: yes" or "listed: no").

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "access_controller.h"
#include "device_filter_store_linux.h"
#include "embedded_images.h"
#include "modal_answerer.h"
#include "pelk.h"
#include "systemd_service_manager.h"
#include "window_controls.h"

namespace {

bool becomeUser(const char* uidText, const std::string& groupsText) {
    std::vector<gid_t> groups;
    for (std::size_t start = 0; start <= groupsText.size();) {
        const std::size_t comma = std::min(groupsText.find(',', start), groupsText.size());
        groups.push_back(static_cast<gid_t>(std::stoul(groupsText.substr(start, comma - start))));
        start = comma + 1;
    }
    const auto uid = static_cast<uid_t>(std::stoul(uidText));
    // Taking another uid makes a process undumpable; the leak checker of the sanitizer
    // build must still be able to stop its threads at exit.
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(groups.front()) == 0 &&
           ::setuid(uid) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

void printList(const char* name, const CAccessController::RecordList& list) {
    std::string paths;
    for (const auto& record : list) {
        paths += (paths.empty() ? "" : ",") + record->path.toStdString();
    }
    std::printf("%s: %s\n", name, paths.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || !becomeUser(argv[1], argv[2])) {
        std::fprintf(stderr, "usage: %s UID GIDS FOLDER allow|block PROGRAM | install\n", argv[0]);
        return 64;
    }
    // A user's own umask, as a login would give it.
    ::umask(022);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A runtime folder of this user's own, gone at the end, instead of Qt's shared default.
    std::string runtime = (std::filesystem::temp_directory_path() / "camwarden-user-XXXXXX");
    if (::mkdtemp(runtime.data()) != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    struct RemoveRuntime {
        std::string path;
        ~RemoveRuntime() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeRuntime{runtime};
    registerEmbeddedImages();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const std::filesystem::path folder = argv[3];
    const std::string action = argv[4];
    CPelk window("/nonexistent/trayicon.png", makeControlDevice((folder / "driver").string()));
    CAccessController controller(
        &window,
        {makeControlDevice((folder / "driver").string()), folder.string(),
         std::make_unique<SystemdServiceManager>(
             folder / "systemd", (folder / "systemctl").string(), folder / "systemd-running"),
         std::make_unique<SysfsDeviceFilterStore>(folder / "sys", folder / "devices")});
    connectWindowToController(window, controller);

    ModalAnswerer answerer({ModalAnswerer::press("OK"), ModalAnswerer::press("OK")});
    controller.openStore();
    if (action == "install") {
        controller.checkInstallation();
    } else if ((action == "allow" || action == "block") && argc == 6) {
        const QString program = argv[5];
        if (action == "allow") {
            controller.addToWhiteList(program, 0, 0);
        } else {
            controller.addToBlackList(program, 0, 0);
        }
        printList("allowed", controller.whiteListRecords());
        printList("blocked", controller.blackListRecords());
        std::printf("listed: %s\n", controller.findRecord(program) != nullptr ? "yes" : "no");
    } else {
        return 64;
    }
    for (const QString& box : answerer.seen()) {
        std::printf("box: %s\n", box.toStdString().c_str());
    }
    return 0;
}

#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <string>
#include <vector>

#include "application_style.h"
#include "command_line.h"
#include "controller_thread.h"
#include "embedded_images.h"
#include "pelk.h"
#include "window_controls.h"

namespace {

// The embedded images stay registered for as long as the process runs.
struct EmbeddedImages {
    EmbeddedImages() { registerEmbeddedImages(); }
    ~EmbeddedImages() { unregisterEmbeddedImages(); }
};

}  // namespace

int main(int argc, char* argv[]) {
    // Before any Qt object: --help and --version must work without a display.
    const ProgramCommandLine commandLine =
        parseProgramCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
        case ProgramCommandLine::Action::ShowHelp:
        case ProgramCommandLine::Action::ShowVersion:
            std::fputs(commandLine.message.c_str(), stdout);
            return 0;
        case ProgramCommandLine::Action::Refuse:
            std::fputs(commandLine.message.c_str(), stderr);
            return kCommandLineUsageStatus;
        case ProgramCommandLine::Action::Run:
            break;
    }

    const EmbeddedImages images;
    QApplication application(argc, argv);
    // The program lives in the tray: hiding or closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(applicationStyleName()));

    // Declared in this order so that the controller goes before the window. The window
    // stays hidden: at start only the tray icon shows. The controller talks to the driver on
    // a thread of its own, so that the window never waits for it.
    CPelk window;
    ControllerThread controller(&window);
    connectWindowToController(
        window, [&controller](ControllerThread::Work work) { controller.post(std::move(work)); });
    controller.post([](CAccessController& access) {
        access.refreshStatus();
        access.openStore();
        // Asks the driver at once, so the status area is true from the start.
        access.watchDriver();
    });

    return QApplication::exec();
}

#include <QApplication>
#include <QStyleFactory>

#include "access_controller.h"
#include "application_style.h"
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
    const EmbeddedImages images;
    QApplication application(argc, argv);
    // The program lives in the tray: hiding or closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(applicationStyleName()));

    // Declared in this order so that the controller goes before the window. The window
    // stays hidden: at start only the tray icon shows.
    CPelk window;
    CAccessController controller(&window);
    connectWindowToController(window, controller);
    controller.refreshStatus();
    controller.openStore();
    // Asks the driver at once, so the status area is true from the start.
    controller.watchDriver();

    return QApplication::exec();
}

/*
 * Turns the window's signals into pieces of work for the controller and hands each to a runner,
 * which decides when and on which thread it runs. The window is also the context object of each
 * connection, so the connections end with it.
 */
#include "window_controls.h"

#include "access_controller.h"
#include "pelk.h"

void connectWindowToController(CPelk& window, ControllerRunner run) {
    QObject::connect(
        &window, &CPelk::removeFromWhiteListRequested, &window, [run](const QString& path) {
            // The path is copied into the work, because the signal's reference may be gone if the
            // runner defers it.
            run([path](CAccessController& controller) { controller.removeFromWhiteList(path); });
        });
    QObject::connect(
        &window, &CPelk::removeFromBlackListRequested, &window, [run](const QString& path) {
            run([path](CAccessController& controller) { controller.removeFromBlackList(path); });
        });
    QObject::connect(&window, &CPelk::checkRequested, &window,
                     [run] { run([](CAccessController& controller) { controller.debug(); }); });
    QObject::connect(&window, &CPelk::shutAllRequested, &window,
                     [run] { run([](CAccessController& controller) { controller.shutAll(); }); });
    QObject::connect(&window, &CPelk::historyShownChanged, &window, [run](bool shown) {
        run([shown](CAccessController& controller) { controller.watchHistory(shown); });
    });
}

void connectWindowToController(CPelk& window, CAccessController& controller) {
    // This runner does the work at once, inside the signal's call. It holds only a reference, so
    // the controller must outlive these connections.
    connectWindowToController(
        window,
        [&controller](const std::function<void(CAccessController&)>& work) { work(controller); });
}

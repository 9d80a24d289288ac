#include "window_controls.h"

#include "access_controller.h"
#include "pelk.h"

void connectWindowToController(CPelk& window, CAccessController& controller) {
    QObject::connect(&window, &CPelk::removeFromWhiteListRequested, &window,
                     [&controller](const QString& path) { controller.removeFromWhiteList(path); });
    QObject::connect(&window, &CPelk::removeFromBlackListRequested, &window,
                     [&controller](const QString& path) { controller.removeFromBlackList(path); });
    QObject::connect(&window, &CPelk::checkRequested, &window,
                     [&controller] { controller.debug(); });
    QObject::connect(&window, &CPelk::shutAllRequested, &window,
                     [&controller] { controller.shutAll(); });
}

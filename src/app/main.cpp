#include <QApplication>
#include <QStyleFactory>

#include "access_controller.h"
#include "application_style.h"
#include "pelk.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // The program lives in the tray: hiding or closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(applicationStyleName()));

    // Declared in this order so that the controller goes before the window.
    CPelk window;
    CAccessController controller(&window);
    window.controller = &controller;

    return QApplication::exec();
}

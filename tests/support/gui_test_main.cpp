// main for tests that need a QApplication. Discovery runs the binary outside CTest's
// environment, so the offscreen platform is chosen here when nothing else is.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "embedded_images.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    registerEmbeddedImages();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "embedded_images.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must not be used inside a namespace.
static void initIcons() {
    Q_INIT_RESOURCE(icons);
}

static void cleanupIcons() {
    Q_CLEANUP_RESOURCE(icons);
}

void registerEmbeddedImages() {
    initIcons();
}

void unregisterEmbeddedImages() {
    cleanupIcons();
}

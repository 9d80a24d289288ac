/*
 * Names Qt's native-looking Windows style, which Qt provides on Windows only.
 */
#include "application_style.h"

const char* applicationStyleName() {
    return "windowsvista";
}

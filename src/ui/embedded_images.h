#pragma once

// The images compiled into the program, under ":/icons/icons/". Registered by main for
// the whole run; the bundle lives in a static library, so it must be asked for by name.
void registerEmbeddedImages();
void unregisterEmbeddedImages();

#include "media_server_guard.h"

// Windows has no media server between its programs and the cameras' driver stack: the filter
// driver sees every program that opens a camera itself.

std::string defaultMediaServerSocket() {
    return {};
}

std::unique_ptr<MediaServerGuard> makeMediaServerGuard(std::string) {
    return nullptr;
}

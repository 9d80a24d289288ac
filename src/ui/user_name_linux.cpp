/*
 * Looks the id up with getpwuid_r, whose strings live in a local buffer.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "user_name.h"

QString userName(std::uint32_t user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown id also returns 0, but leaves found null.
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return QString::number(user);
}

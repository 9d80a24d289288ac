#include "user_name.h"

// The Windows driver gives no users: it offers no activity.
QString userName(std::uint32_t user) {
    return QString::number(user);
}

#include "process_identity.h"

#include <QString>

#include "process_query.h"

QString processImagePath(std::int32_t processId) {
    return QString::fromStdString(queryProcessImagePath(processId));
}

QString processBaseName(std::int32_t processId) {
    return QString::fromStdString(queryProcessBaseName(processId));
}

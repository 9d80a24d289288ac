#include "process_identity.h"

#include <QString>

#include "process_query.h"

QString processImagePath(std::int32_t processId) {
    return QString::fromStdString(queryProcessImagePath(processId));
}

QString processBaseName(std::int32_t processId) {
    return QString::fromStdString(queryProcessBaseName(processId));
}

QString programPathOf(std::int32_t processId, const std::string& driverPath) {
    return driverPath.empty() ? processImagePath(processId)
                              : QString::fromStdString(driverPath);
}

QString programBaseNameOf(std::int32_t processId, const std::string& driverPath) {
    if (driverPath.empty()) {
        return processBaseName(processId);
    }
    // The driver names programs only on Linux, where '/' separates folders.
    return QString::fromStdString(driverPath.substr(driverPath.rfind('/') + 1));
}

#include "process_identity.h"

#include <QFile>

#include "process_query.h"

QString processImagePath(std::int32_t processId) {
    return QFile::decodeName(QByteArray::fromStdString(queryProcessImagePath(processId)));
}

QString processBaseName(std::int32_t processId) {
    return QFile::decodeName(QByteArray::fromStdString(queryProcessBaseName(processId)));
}

QString programPathOf(std::int32_t processId, const std::string& driverPath) {
    return driverPath.empty() ? processImagePath(processId)
                              : QFile::decodeName(QByteArray::fromStdString(driverPath));
}

QString programBaseNameOf(std::int32_t processId, const std::string& driverPath) {
    if (driverPath.empty()) {
        return processBaseName(processId);
    }
    return QFile::decodeName(
        QByteArray::fromStdString(driverPath.substr(driverPath.rfind('/') + 1)));
}

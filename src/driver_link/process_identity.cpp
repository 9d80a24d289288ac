#include "process_identity.h"

#include <QFile>

#include "process_query.h"

QString processImagePath(std::int32_t processId) {
    return QFile::decodeName(QByteArray::fromStdString(queryProcessImagePath(processId)));
}

QString processBaseName(std::int32_t processId) {
    return QFile::decodeName(QByteArray::fromStdString(queryProcessBaseName(processId)));
}

#pragma once

// Rows of texts written as a CSV file (RFC 4180): fields with a comma, a quote, a line break or
// spaces at either end quoted, quotes doubled, lines ended by CR LF, UTF-8.

#include <QString>
#include <QStringList>
#include <vector>

// One field as it stands in the file.
QString csvField(const QString& text);

// Writes the rows to path, replacing the file; false, with the reason in error, when it could
// not be written whole.
bool writeCsvFile(const QString& path, const std::vector<QStringList>& rows, QString* error);

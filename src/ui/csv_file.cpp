/*
 * Builds the whole CSV text in memory, passing each field through csvField, and then writes it in
 * one go through QSaveFile.
 */
#include "csv_file.h"

#include <QSaveFile>

QString csvField(const QString& text) {
    const bool quoted = text.contains(',') || text.contains('"') || text.contains('\n') ||
                        text.contains('\r') || text.startsWith(' ') || text.endsWith(' ');
    if (!quoted) {
        return text;
    }
    QString field = text;
    // Inner quotes are doubled before the outer pair is added, so a"b becomes "a""b".
    field.replace('"', "\"\"");
    return '"' + field + '"';
}

bool writeCsvFile(const QString& path, const std::vector<QStringList>& rows, QString* error) {
    QString text;
    for (const QStringList& row : rows) {
        QStringList fields;
        for (const QString& field : row) {
            fields << csvField(field);
        }
        text += fields.join(',') + "\r\n";
    }
    // Written aside and put in place at once: a failure never leaves half a file.
    QSaveFile file(path);
    // Checked left to right: a failed open or write skips commit(), which leaves the previous file
    // as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error != nullptr) {
            *error = file.errorString();
        }
        return false;
    }
    return true;
}

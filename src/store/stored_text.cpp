/*
 * Moves program texts between QString and the bytes the database holds. The writing functions
 * split on holdsRawBytes: such texts keep their exact bytes, all others become UTF-8. Reading back
 * tries strict UTF-8 first and falls back to Latin-1, and storedForms uses that same reader to
 * decide which older form may count as a match.
 */
#include "stored_text.h"

#include <QStringDecoder>

#include "program_text.h"

QByteArray encodeStoredText(const QString& text) {
    return holdsRawBytes(text) ? QByteArray::fromStdString(programBytes(text)) : text.toUtf8();
}

SqlValue storedValue(const QString& text) {
    if (holdsRawBytes(text)) {
        return SqlBlob{programBytes(text)};
    }
    return text.toUtf8().toStdString();
}

QString decodeStoredText(const char* bytes) {
    if (bytes == nullptr) {
        return {};
    }
    const QByteArrayView view(bytes);
    // Stateless makes a sequence cut off at the end count as an error, so it too reaches the
    // Latin-1 fallback.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(view);
    if (!utf8.hasError()) {
        return text;
    }
    return QString::fromLatin1(view);
}

QString decodeStoredValue(const char* bytes, int size, bool blob) {
    if (bytes == nullptr) {
        return {};
    }
    if (blob) {
        return programText(std::string_view(bytes, static_cast<std::size_t>(size)));
    }
    return decodeStoredText(bytes);
}

std::vector<QByteArray> storedForms(const QString& text) {
    std::vector<QByteArray> forms{encodeStoredText(text)};
    if (holdsRawBytes(text)) {
        return forms;
    }
    const QByteArray latin1 = text.toLatin1();
    // For "é" the byte E9 is added beside C3 A9; plain ASCII gives equal bytes and one form.
    if (latin1 != forms.front() && QString::fromLatin1(latin1) == text &&
        decodeStoredText(latin1.constData()) == text) {
        forms.push_back(latin1);
    }
    return forms;
}

std::vector<SqlValue> storedFormValues(const QString& text) {
    if (holdsRawBytes(text)) {
        return {storedValue(text)};
    }
    std::vector<SqlValue> values;
    for (const QByteArray& form : storedForms(text)) {
        values.emplace_back(form.toStdString());
    }
    return values;
}

#include "stored_text.h"

#include <QStringDecoder>

QByteArray encodeStoredText(const QString& text) {
    return text.toUtf8();
}

QString decodeStoredText(const char* bytes) {
    if (bytes == nullptr) {
        return {};
    }
    const QByteArrayView view(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(view);
    if (!utf8.hasError()) {
        return text;
    }
    return QString::fromLatin1(view);
}

std::vector<QByteArray> storedForms(const QString& text) {
    std::vector<QByteArray> forms{encodeStoredText(text)};
    const QByteArray latin1 = text.toLatin1();
    if (latin1 != forms.front() && QString::fromLatin1(latin1) == text &&
        decodeStoredText(latin1.constData()) == text) {
        forms.push_back(latin1);
    }
    return forms;
}

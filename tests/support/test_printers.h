#pragma once

// Readable gtest output for the project's and Qt's types.

#include <QImage>
#include <QString>
#include <QStringList>
#include <ostream>

#include "process_table.h"

// The enumerator's value is the index, so this list must keep the order of Verdict and grow with
// it.
inline void PrintTo(Verdict verdict, std::ostream* out) {
    const char* names[] = {"None", "Pause", "Block", "Allow"};
    *out << names[static_cast<int>(verdict)];
}

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[' << list.join(", ").toStdString() << ']';
}

// The cache key tells apart images of equal size: copies sharing their pixels have the same key,
// while separately made images differ even with equal pixels.
inline void PrintTo(const QImage& image, std::ostream* out) {
    *out << "QImage " << image.width() << 'x' << image.height() << " key " << image.cacheKey();
}

#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

// Text crosses into the database as UTF-8. A stored text that is not valid UTF-8 was
// written as Latin-1 by an older version and is read that way.
QByteArray encodeStoredText(const QString& text);
QString decodeStoredText(const char* bytes);

// Every byte form under which `text` may be stored: its UTF-8 form, and its Latin-1 form
// when an older version wrote it that way (a form that decodeStoredText reads back as
// `text`). Lookups and deletions match any of them.
std::vector<QByteArray> storedForms(const QString& text);

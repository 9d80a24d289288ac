#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "sql_statement.h"

// Text crosses into the database as UTF-8. A program path that holds bytes which are not
// UTF-8 (program_text.h) is stored as those exact bytes in a BLOB, so that it stays apart
// from every other path and is never taken for the older Latin-1 form. A stored text that
// is not valid UTF-8 was written as Latin-1 by an older version and is read that way.

// The bytes stored for `text`: its UTF-8 form, or its exact bytes when it holds raw bytes.
QByteArray encodeStoredText(const QString& text);
// The same bytes as a value to bind: a BLOB when the text holds raw bytes, else TEXT.
SqlValue storedValue(const QString& text);
// A TEXT column's bytes back as text.
QString decodeStoredText(const char* bytes);
// A column's bytes back as text, BLOB or TEXT.
QString decodeStoredValue(const char* bytes, int size, bool blob);

// Every byte form under which `text` may be stored: its UTF-8 form, and its Latin-1 form
// when an older version wrote it that way (a form that decodeStoredText reads back as
// `text`); a text with raw bytes has only its exact bytes. Lookups and deletions match any.
std::vector<QByteArray> storedForms(const QString& text);
// The same forms as values to bind, each as it is stored.
std::vector<SqlValue> storedFormValues(const QString& text);

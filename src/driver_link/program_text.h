#pragma once

// A program's identity is its path's bytes, exactly as the system gives them. In the lists,
// the tables and the prompt it travels as a Qt string that keeps every byte: UTF-8 as its
// characters, and any byte that is not part of valid UTF-8 as the lone code unit
// U+DC00 + byte, which no string decoded from UTF-8 holds and which is drawn as a
// replacement character. Two paths that differ only in such bytes stay two strings, and
// the bytes come back unchanged.

#include <QString>
#include <string>
#include <string_view>

QString programText(std::string_view bytes);
// The bytes programText was given. A lone surrogate that stands for no byte (text typed by
// hand, never a decoded path) becomes U+FFFD.
std::string programBytes(const QString& text);
// Whether the text holds a byte that is not UTF-8, so that it has no faithful UTF-8 form.
bool holdsRawBytes(const QString& text);

#pragma once

// Which of a device's two filter lists is meant, and what an edit does to it: the words
// that the list files, the list editing and InjectFilter's arguments share.

enum class FilterListKind { upper, lower };
enum class FilterAction { first, last, before, after, remove };

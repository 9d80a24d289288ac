#include "process_record.h"

#include <cctype>
#include <climits>

#include "stored_text.h"

int parseInteger(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

ProcessRecord recordFromRow(const char* const columns[5]) {
    ProcessRecord record;
    record.path = decodeStoredText(columns[0]);
    record.irpcount = parseInteger(columns[2]);
    record.procid = parseInteger(columns[3]);
    record.messagecount = parseInteger(columns[4]);
    return record;
}

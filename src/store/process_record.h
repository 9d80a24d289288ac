#pragma once

#include <sqlite3.h>

#include <QString>

// One remembered program of the allowed or blocked list, built from a tblprocess row.
struct ProcessRecord {
    QString path;    // the program path's bytes, held as text by the rule of program_text.h
    int procid = 0;  // the process last seen running it; 0 when none is known
    int irpcount = 0;
    int messagecount = 0;  // 1 once its camera use has been announced
};

// Decimal integer in the manner of atoi: leading blanks, an optional sign, digits up to
// the first non-digit; 0 for null or text without leading digits. Saturates instead of
// overflowing.
int parseInteger(const char* text);

// Column texts of a "select * from tblprocess" row: path, status, irpcount, procid,
// messagecount. Columns may be null.
ProcessRecord recordFromRow(const char* const columns[5]);
// The same from the current row of a "select * from tblprocess" statement, the path read
// as it was stored (a BLOB holds a path's exact bytes).
ProcessRecord recordFromStatement(sqlite3_stmt* row);

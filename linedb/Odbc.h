#pragma once
// ODBC as the line's database uses it: handles that free themselves, texts through the
// wide (UTF-16) calls on both systems, so that no driver manager's or driver's idea of a
// local character set touches a USB string, and the diagnostics as one line.
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <vector>

static_assert(sizeof(SQLWCHAR) == 2, "ODBC's wide texts are UTF-16 on both systems");

namespace odbc {

std::u16string Utf16(const std::string& Utf8);
std::string Utf8(const std::u16string& Utf16);

// The diagnostics of the last call on Handle: "SQLSTATE: message" (the first record),
// with Hide, when not empty, blanked out wherever it appears.
std::string Diagnostic(SQLSMALLINT HandleType, SQLHANDLE Handle, const std::string& Hide,
                       std::string* State = nullptr);

inline bool Ok(SQLRETURN Result) {
    return Result == SQL_SUCCESS || Result == SQL_SUCCESS_WITH_INFO;
}

class THandle {
public:
    THandle() = default;
    THandle(SQLSMALLINT Type, SQLHANDLE Parent);
    ~THandle();
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    SQLHANDLE Get() const { return Handle_; }
    bool Valid() const { return Handle_ != SQL_NULL_HANDLE; }

private:
    SQLSMALLINT Type_ = 0;
    SQLHANDLE Handle_ = SQL_NULL_HANDLE;
};

// A parameter's value, kept until the statement has run.
struct TParameter {
    enum class TKind { Text, Integer, Real, Small } Kind = TKind::Text;
    std::u16string Text;
    SQLULEN ColumnSize = 0; // of a text's column
    int64_t Integer = 0;
    double Real = 0;
    int16_t Small = 0;
    SQLLEN Length = 0;
};

// Binds each of Parameters (the statement's markers in order) and executes Statement.
SQLRETURN ExecuteWith(SQLHSTMT Statement, std::vector<TParameter>& Parameters);

// Column Column of the current row as text (UTF-8); empty for NULL.
bool ColumnText(SQLHSTMT Statement, SQLUSMALLINT Column, std::string& Text);

} // namespace odbc

/*
 * Carries text and parameter values between the program's UTF-8 strings and the wide ODBC calls,
 * and turns a driver's diagnostics into one line. Diagnostic and ColumnText pass what the driver
 * returns through Utf8, while ExecuteWith expects parameter texts that are UTF-16 already. A
 * THandle owns one ODBC handle from allocation to release, and the functions here work on raw
 * handles that they never free.
 */
#include "Odbc.h"

namespace odbc {

std::u16string Utf16(const std::string& Utf8) {
    // The journal's texts are well-formed UTF-8 (its writer replaces what is not); a byte
    // that still breaks the form becomes U+FFFD.
    std::u16string out;
    out.reserve(Utf8.size());
    for (size_t at = 0; at < Utf8.size();) {
        const auto lead = static_cast<unsigned char>(Utf8[at]);
        // Only the lead byte picks the length: 0xE2 gives 3. A stray continuation byte such as
        // 0x85 counts as 2 here and is refused by the next check.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1Fu
                        : length == 3 ? lead & 0x0Fu
                                      : lead & 0x07u;
        // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 lie past U+10FFFF.
        // The size test comes before the loop, so a sequence cut off by the end of the string is
        // never read beyond it.
        bool whole = (lead < 0x80 || lead >= 0xC2) && lead <= 0xF4 && at + length <= Utf8.size();
        for (size_t i = 1; whole && i < length; ++i) {
            const auto next = static_cast<unsigned char>(Utf8[at + i]);
            whole = (next & 0xC0u) == 0x80u;
            code = (code << 6) | (next & 0x3Fu);
        }
        // After a failure only one byte is skipped, so the next one is tried as a lead again: E2
        // 82 41 gives two U+FFFD and then "A".
        if (!whole || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out += u'\uFFFD';
            ++at;
            continue;
        }
        at += length;
        if (code >= 0x10000) {
            // The 20 bits left are split into two halves: U+1F600 becomes 0xF600, which gives D83D
            // and DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::string Utf8(const std::u16string& Utf16) {
    std::string out;
    out.reserve(Utf16.size());
    for (size_t at = 0; at < Utf16.size(); ++at) {
        char32_t code = Utf16[at];
        // The bounds test must precede the look at the next unit. A high surrogate at the very end
        // therefore falls to the next branch and becomes U+FFFD, as a lone low one does.
        if (code >= 0xD800 && code <= 0xDBFF && at + 1 < Utf16.size() && Utf16[at + 1] >= 0xDC00 &&
            Utf16[at + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (Utf16[at + 1] - 0xDC00);
            ++at;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // Six bits go into each continuation byte, the rest into the lead: U+20AC becomes E2
            // 82 AC.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string Diagnostic(SQLSMALLINT HandleType, SQLHANDLE Handle, const std::string& Hide,
                       std::string* State) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN result = SQLGetDiagRecW(HandleType, Handle, 1, state, &native, message,
                                            static_cast<SQLSMALLINT>(std::size(message)), &length);
    // A message too long for the buffer returns SQL_SUCCESS_WITH_INFO, which Ok accepts, so it is
    // used cut short. When there is no record, State is left untouched.
    if (!Ok(result))
        return "no diagnostic from the driver";
    const std::string stateText = Utf8(std::u16string(reinterpret_cast<const char16_t*>(state), 5));
    std::string text = Utf8(std::u16string(reinterpret_cast<const char16_t*>(message)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    if (!Hide.empty())
        for (size_t at = text.find(Hide); at != std::string::npos; at = text.find(Hide, at))
            text.replace(at, Hide.size(), "***");
    if (State != nullptr)
        *State = stateText;
    return stateText + ": " + text;
}

THandle::THandle(SQLSMALLINT Type, SQLHANDLE Parent) : Type_(Type) {
    // Null after a failure makes Valid false and the destructor do nothing.
    if (!Ok(SQLAllocHandle(Type, Parent, &Handle_)))
        Handle_ = SQL_NULL_HANDLE;
}

THandle::~THandle() {
    if (Handle_ == SQL_NULL_HANDLE)
        return;
    if (Type_ == SQL_HANDLE_DBC)
        SQLDisconnect(Handle_); // refused when not connected, which is as good
    // An environment cannot be freed while it has connections, and disconnecting also drops the
    // connection's statements. Child handles must therefore be destroyed before their parent, for
    // example by being declared after it.
    SQLFreeHandle(Type_, Handle_);
}

// Binding stores addresses, not values: the driver reads each element's value and Length during
// SQLExecute. The vector must not grow, move or die before then, nor before a later execution that
// reuses these bindings.
SQLRETURN ExecuteWith(SQLHSTMT Statement, std::vector<TParameter>& Parameters) {
    // ODBC numbers parameter markers from 1.
    SQLUSMALLINT number = 1;
    for (TParameter& p : Parameters) {
        SQLRETURN bound = SQL_ERROR;
        switch (p.Kind) {
        case TParameter::TKind::Text:
            // ODBC counts this length in bytes, so "AB" gives 4. The buffer size passed below adds
            // the 2 bytes of the terminating zero that the string keeps.
            p.Length = static_cast<SQLLEN>(p.Text.size() * sizeof(char16_t));
            // An empty text is bound with a buffer of its own, never a null pointer.
            bound = SQLBindParameter(Statement, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                     p.ColumnSize, 0, p.Text.data(), p.Length + 2, &p.Length);
            break;
        case TParameter::TKind::Integer:
            // For a fixed-size type this field only serves as the indicator; 0 differs from
            // SQL_NULL_DATA, so the value counts as present.
            p.Length = 0;
            bound = SQLBindParameter(Statement, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT,
                                     0, 0, &p.Integer, 0, &p.Length);
            break;
        case TParameter::TKind::Real:
            p.Length = 0;
            bound = SQLBindParameter(Statement, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE,
                                     0, 0, &p.Real, 0, &p.Length);
            break;
        case TParameter::TKind::Small:
            p.Length = 0;
            bound = SQLBindParameter(Statement, number, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT,
                                     0, 0, &p.Small, 0, &p.Length);
            break;
        }
        if (!Ok(bound))
            return bound;
        ++number;
    }
    // The result goes back as it is. SQL_NO_DATA, which an UPDATE or DELETE that touches no row
    // can give, is not a success to Ok.
    return SQLExecute(Statement);
}

// Each SQLGetData call on the same column continues where the last one stopped, so a long value is
// gathered in pieces. Text is assigned only at the end and keeps its old value on failure.
bool ColumnText(SQLHSTMT Statement, SQLUSMALLINT Column, std::string& Text) {
    std::u16string wide;
    SQLWCHAR buffer[512];
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN result =
            SQLGetData(Statement, Column, SQL_C_WCHAR, buffer, sizeof buffer, &length);
        if (result == SQL_NO_DATA)
            break;
        if (!Ok(result))
            return false;
        if (length == SQL_NULL_DATA)
            break;
        // Truncated (01004): the buffer is full but for its terminating zero; else the rest.
        const size_t units = length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof buffer)
                                 ? std::size(buffer) - 1
                                 : static_cast<size_t>(length) / sizeof(SQLWCHAR);
        // The driver reports the length that was left before the call: 700 units arrive as 511
        // (1400 bytes reported, buffer 1024) and then 189 (378 bytes).
        wide.append(reinterpret_cast<const char16_t*>(buffer), units);
        if (result == SQL_SUCCESS)
            break;
    }
    Text = Utf8(wide);
    return true;
}

} // namespace odbc

/*
 * Turns text into a form that stays on one line by replacing bytes with printable escapes, built
 * up in a new string. VisibleText walks by character: ASCII is settled from the byte alone, and
 * anything higher goes through Utf8Sequence, whose length decides how far the walk moves.
 * OneLineText walks by byte and never decodes, so its input may be in any ASCII-based one-byte
 * set.
 */
#include "VisibleText.h"

#include <cstdint>
#include <cstdio>

namespace {

void AppendEscape(std::string& Out, const char* Format, unsigned Value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, Format, Value);
    Out += escape;
}

// The control character's short escape, if it has one.
const char* ShortEscape(unsigned char Byte) {
    switch (Byte) {
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    default:
        return nullptr;
    }
}

// The length of the well-formed UTF-8 sequence at Text[At] (2 to 4) and its code point;
// 0 when the bytes there are not one (overlong forms, surrogates and code points beyond
// U+10FFFF are not well formed).
size_t Utf8Sequence(std::string_view Text, size_t At, uint32_t& CodePoint) {
    // At must lie inside Text, since the lead byte is read before the length check.
    const auto byte = [&](size_t I) { return static_cast<unsigned char>(Text[At + I]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        CodePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed ranges do the rejecting: E0 80 would be overlong, and ED A0 would start the
        // surrogates at U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
        CodePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
        CodePoint = lead & 0x07u;
    }
    if (length == 0 || At + length > Text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if (i == 1 ? b < low || b > high : b < 0x80 || b > 0xBF)
            return 0;
        CodePoint = CodePoint << 6 | (b & 0x3Fu);
    }
    return length;
}

} // namespace

std::string VisibleText(std::string_view Text) {
    std::string shown;
    shown.reserve(Text.size());
    for (size_t at = 0; at < Text.size();) {
        const auto byte = static_cast<unsigned char>(Text[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += static_cast<char>(byte);
            ++at;
            continue;
        }
        if (byte < 0x80) { // C0 controls and DEL
            if (const char* escape = ShortEscape(byte))
                shown += escape;
            else
                AppendEscape(shown, "\\x%02x", byte);
            ++at;
            continue;
        }
        uint32_t codePoint = 0;
        const size_t length = Utf8Sequence(Text, at, codePoint);
        if (length == 0) {
            AppendEscape(shown, "\\x%02x", byte);
            // Only one byte is skipped, so E2 41 gives \xe2 and then a plain A.
            ++at;
        } else if (codePoint <= 0x9F || codePoint == 0x2028 || codePoint == 0x2029) {
            AppendEscape(shown, "\\u%04x", codePoint);
            at += length;
        } else {
            shown.append(Text.substr(at, length));
            at += length;
        }
    }
    return shown;
}

std::string OneLineText(std::string_view Text) {
    std::string shown;
    shown.reserve(Text.size());
    for (const char c : Text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || byte == '\r')
            shown += ShortEscape(byte);
        else if (byte == '\v' || byte == '\f')
            AppendEscape(shown, "\\x%02x", byte);
        else
            shown += c;
    }
    return shown;
}

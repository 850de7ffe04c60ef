/*
 * Converts between Intel HEX text and the program-memory image in both directions, and decides
 * whether a file is such text at all. Reading works line by line: a trimmed line goes through
 * DecodeLine, which checks its form and checksum, and its record type then decides whether it
 * stores data, moves the base address or ends the file. The first fault stops the reading and is
 * reported with its line number. Writing builds records with the same layout and checksum rule, so
 * its output can be read back to the same image.
 */
#include "IntelHex.h"

#include <cstdio>
#include <vector>

namespace {

enum TRecordType : uint8_t {
    DataRecord = 0x00,
    EndOfFileRecord = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

// Byte count, two address bytes, record type, checksum.
constexpr size_t RecordOverheadBytes = 5;

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Written out rather than left to std::isspace, which depends on the locale and must not be given
// a negative char.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Digits is a minimum width, so Hex(0x10000, 4) still gives all five digits.
std::string Hex(unsigned long Value, int Digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lX", Digits, Value);
    return text;
}

// The bytes of one record's line, after the colon; false with the reason in Why.
bool DecodeLine(std::string_view Line, std::vector<uint8_t>& Bytes, std::string& Why) {
    // Line must not be empty, as front() needs a character; ReadIntelHex skips blank lines before
    // it calls.
    if (Line.front() != ':') {
        Why = "does not start with ':'";
        return false;
    }
    const std::string_view digits = Line.substr(1);
    if (digits.size() % 2 != 0) {
        Why = "has an odd number of hex digits";
        return false;
    }
    Bytes.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigit(digits[i]);
        const int low = HexDigit(digits[i + 1]);
        if (high < 0 || low < 0) {
            // Columns count from 1 and include the colon: in ":0G" the bad digit is the low one of
            // the pair at i = 0, so column 3.
            Why = "has a character that is not a hex digit at column " +
                  std::to_string(i + (high < 0 ? 2 : 3));
            return false;
        }
        Bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    // Must precede the count check, whose subtraction would wrap on a shorter record. Together
    // they let ReadIntelHex index the header and the data without further checks.
    if (Bytes.size() < RecordOverheadBytes) {
        Why = "is too short for a record";
        return false;
    }
    if (Bytes[0] != Bytes.size() - RecordOverheadBytes) {
        Why = "says it holds " + std::to_string(Bytes[0]) + " data bytes but holds " +
              std::to_string(Bytes.size() - RecordOverheadBytes);
        return false;
    }
    // A record's bytes, checksum included, add up to 0 modulo 256: 00 00 00 01 FF gives 0x100,
    // which is 0 in a byte.
    uint8_t sum = 0;
    for (uint8_t b : Bytes)
        sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) {
        const uint8_t given = Bytes.back();
        Why = "has the checksum " + Hex(given, 2) + " where its bytes call for " +
              Hex(static_cast<uint8_t>(given - sum), 2);
        return false;
    }
    return true;
}

} // namespace

bool ReadIntelHex(std::string_view Text, TProgramImage& Image, std::string& Error) {
    // Addresses that no record names stay 0xFF, which is why WriteIntelHex can leave such rows
    // out. The caller's image is overwritten even when reading fails later.
    Image.fill(0xFF);
    // Tells a byte set by a record from the 0xFF filling, which Image alone cannot show.
    std::vector<bool> given(ProgramMemoryBytes, false);
    std::vector<uint8_t> bytes;
    uint32_t base = 0;  // from the last extended address record
    size_t endLine = 0; // the end-of-file record's line, once seen
    size_t lineNumber = 0;
    const auto fail = [&](size_t Line, const std::string& Why) {
        Error = "line " + std::to_string(Line) + ": " + Why;
        return false;
    };
    while (!Text.empty()) {
        const size_t newline = Text.find('\n');
        const std::string_view line = Trim(Text.substr(0, newline));
        Text.remove_prefix(newline == std::string_view::npos ? Text.size() : newline + 1);
        // Blank lines count too, so that the number matches the line in the file.
        ++lineNumber;
        if (line.empty())
            continue;
        if (endLine != 0)
            return fail(lineNumber,
                        "a record after the end-of-file record of line " + std::to_string(endLine));
        std::string why;
        if (!DecodeLine(line, bytes, why))
            return fail(lineNumber, "the record " + why);
        const size_t count = bytes[0];
        const uint32_t offset = (uint32_t{bytes[1]} << 8) | bytes[2];
        const uint8_t* data = bytes.data() + 4;
        const auto needCount = [&](size_t Expected) {
            return count == Expected
                       ? true
                       : fail(lineNumber, "a record of type " + Hex(bytes[3], 2) + " holds " +
                                              std::to_string(Expected) + " data bytes, not " +
                                              std::to_string(count));
        };
        switch (bytes[3]) {
        case DataRecord:
            for (size_t i = 0; i < count; ++i) {
                // The sum does not wrap at 64 KiB: base 0, offset 0xFFFF and two data bytes reach
                // 0x10000, which is refused.
                const uint32_t address = base + offset + static_cast<uint32_t>(i);
                if (address >= ProgramMemoryBytes)
                    return fail(lineNumber,
                                "address " + Hex(address, 4) +
                                    " lies beyond the 64 KiB program memory (0x0000..0xFFFF)");
                // Overlapping records are accepted as long as they agree on the byte.
                if (given[address] && Image[address] != data[i])
                    return fail(lineNumber, "the byte at " + Hex(address, 4) + " is " +
                                                Hex(data[i], 2) + " here but " +
                                                Hex(Image[address], 2) + " in an earlier record");
                given[address] = true;
                Image[address] = data[i];
            }
            break;
        case EndOfFileRecord:
            if (!needCount(0))
                return false;
            endLine = lineNumber;
            break;
        case ExtendedSegmentAddress:
            if (!needCount(2))
                return false;
            // A segment counts in steps of 16 bytes: 0x0100 gives base 0x1000. The new base
            // replaces the old one.
            base = ((uint32_t{data[0]} << 8) | data[1]) << 4;
            break;
        case ExtendedLinearAddress:
            if (!needCount(2))
                return false;
            // The upper 16 address bits; with any value but 0, the next data byte is out of range.
            base = ((uint32_t{data[0]} << 8) | data[1]) << 16;
            break;
        // Start addresses carry nothing for the image, so only their length is checked.
        case StartSegmentAddress:
        case StartLinearAddress:
            if (!needCount(4))
                return false;
            break;
        default:
            return fail(lineNumber, "unknown record type " + Hex(bytes[3], 2));
        }
    }
    if (endLine == 0)
        return fail(lineNumber == 0 ? 1 : lineNumber,
                    "the file ends without an end-of-file record (:00000001FF)");
    return true;
}

std::string WriteIntelHex(const TProgramImage& Image) {
    constexpr size_t RowBytes = 16;
    const auto record = [](uint8_t Type, uint16_t Offset, const uint8_t* Data, size_t Count) {
        std::string line = ":";
        uint8_t sum = 0;
        const auto put = [&](uint8_t b) {
            static constexpr char Digits[] = "0123456789ABCDEF";
            line += Digits[b >> 4];
            line += Digits[b & 15];
            sum = static_cast<uint8_t>(sum + b);
        };
        put(static_cast<uint8_t>(Count));
        put(static_cast<uint8_t>(Offset >> 8));
        put(static_cast<uint8_t>(Offset));
        put(Type);
        for (size_t i = 0; i < Count; ++i)
            put(Data[i]);
        // The two's complement brings the sum to 0: the end record adds up to 1, so its checksum
        // is FF.
        put(static_cast<uint8_t>(-sum));
        return line + "\n";
    };
    const uint8_t upper[2] = {0, 0};
    std::string text = record(ExtendedLinearAddress, 0, upper, 2);
    for (size_t at = 0; at < Image.size(); at += RowBytes) {
        bool erased = true;
        for (size_t i = 0; i < RowBytes; ++i)
            erased = erased && Image[at + i] == 0xFF;
        // Only rows that are 0xFF throughout are dropped; a mixed row is written whole.
        if (!erased)
            text += record(DataRecord, static_cast<uint16_t>(at), Image.data() + at, RowBytes);
    }
    return text + record(EndOfFileRecord, 0, nullptr, 0);
}

bool LooksLikeIntelHex(std::string_view File) {
    const std::string_view content = Trim(File);
    if (content.empty() || content.front() != ':')
        return false;
    // Text of another size cannot be a raw image, so the colon decides, and ReadIntelHex reports
    // any fault in it.
    if (File.size() != ProgramMemoryBytes)
        return true;
    // A raw image of the right size that happens to start with ':' has bytes no text has.
    for (char c : File) {
        // Unsigned, because bytes from 0x80 up may be negative as char and would pass for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x7F || (u < 0x20 && !IsBlank(c)))
            return false;
    }
    return true;
}

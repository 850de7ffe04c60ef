#include "AnsiText.h"

#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

std::string Convert(std::string_view in, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("no iconv codec from ") + from + " to " + to);
    std::string out;
    out.resize(in.size() * 4 + 4);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1))
            break;
        if (errno == EILSEQ || errno == EINVAL) {
            // Keep going past what the target cannot hold, as a lossy converter would.
            *dst++ = '?';
            --dstLeft;
            ++src;
            --srcLeft;
            while (srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80) {
                ++src;
                --srcLeft;
            }
        } else {
            break;
        }
    }
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

} // namespace

AnsiString AnsiFromUtf8(std::string_view utf8) {
    return Convert(utf8, "CP1251", "UTF-8");
}

AnsiString AnsiFromCodeset(std::string_view text, const char* codeset) {
    // Through UTF-8, which holds every character of every set, so that what Windows-1251
    // lacks is replaced character by character, whatever the source's byte widths.
    const std::string_view name = codeset;
    if (name == "UTF-8" || name == "utf8")
        return AnsiFromUtf8(text);
    return AnsiFromUtf8(Convert(text, "UTF-8", codeset));
}

std::string Utf8FromAnsi(std::string_view ansi) {
    return Convert(ansi, "UTF-8", "CP1251");
}

/*
 * Tells whether a stream is a terminal and how wide it is, converts Windows-1251 text to the
 * locale's character set, and writes text out with a flush. The conversion falls back to UTF-8
 * when iconv does not know the locale's set.
 */
#include "Terminal.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::string_view Codeset() {
    // The locale is set once, before any thread starts; from then on it is only read.
    const char* codeset = nl_langinfo(CODESET); // NOLINT(concurrency-mt-unsafe)
    return codeset != nullptr ? codeset : "";
}

} // namespace

bool IsTerminal(std::FILE* Stream) {
    return isatty(fileno(Stream)) == 1;
}

// Gives 0 when the size cannot be read, as for a file or a pipe.
int TerminalColumns(std::FILE* Stream) {
    winsize size{};
    return ioctl(fileno(Stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string LocaleText(const AnsiString& Text) {
    const std::string_view codeset = Codeset();
    if (codeset == "UTF-8" || codeset.empty())
        return Utf8FromAnsi(Text);
    const std::string target = std::string(codeset) + "//TRANSLIT";
    iconv_t cd = iconv_open(target.c_str(), "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return Utf8FromAnsi(Text);
    std::string in = Text;
    // Four output bytes for each input byte and 16 spare: 3 bytes of text get 28.
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0 && iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        // These two errors cost one input byte, and the loop resumes after it; another error keeps
        // what was converted so far.
        if (errno != EILSEQ && errno != EINVAL)
            break;
        // A character the locale's set cannot show, even approximately.
        ++inPtr;
        --inLeft;
        if (outLeft > 0) {
            *outPtr++ = '?';
            --outLeft;
        }
    }
    iconv_close(cd);
    // outLeft counts the bytes never written, so this cuts the unused tail.
    out.resize(out.size() - outLeft);
    return out;
}

void WriteText(std::FILE* Stream, const std::string& Text) {
    std::fwrite(Text.data(), 1, Text.size(), Stream);
    std::fflush(Stream);
}

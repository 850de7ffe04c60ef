#include "Locale.h"

#include <chrono>
#include <clocale>
#include <ctime>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <string_view>

namespace {

// The character set of the texts that a locale category gives: that category's
// locale may differ from the one of LC_CTYPE, whose set nl_langinfo(CODESET) names.
AnsiString FromCategory(std::string_view text, int category) {
    // The locale is set once, before any thread starts; these calls only read it.
    const char* name = std::setlocale(category, nullptr); // NOLINT(concurrency-mt-unsafe)
    locale_t loc = newlocale(LC_CTYPE_MASK, name != nullptr ? name : "C", static_cast<locale_t>(0));
    const char* codeset = loc != static_cast<locale_t>(0) ? nl_langinfo_l(CODESET, loc) : nullptr;
    AnsiString out =
        AnsiFromCodeset(text, codeset != nullptr && *codeset != '\0' ? codeset : "ANSI_X3.4-1968");
    if (loc != static_cast<locale_t>(0))
        freelocale(loc);
    return out;
}

} // namespace

AnsiString LongTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const char* format = nl_langinfo(T_FMT); // NOLINT(concurrency-mt-unsafe): as above
    if (format == nullptr || *format == '\0')
        format = "%H:%M:%S";
    char text[128];
    size_t n = std::strftime(text, sizeof text, format, &local);
    return FromCategory(std::string_view(text, n), LC_TIME);
}

AnsiString DecimalSeparator() {
    // Asked for after every block of a run, and the conversion opens a converter:
    // the answer is kept for as long as the numeric locale stays the same.
    thread_local std::string keptFor;
    thread_local AnsiString kept;
    const char* name = std::setlocale(LC_NUMERIC, nullptr); // NOLINT(concurrency-mt-unsafe)
    if (name != nullptr && !kept.empty() && keptFor == name)
        return kept;
    const lconv* lc = std::localeconv(); // NOLINT(concurrency-mt-unsafe): as above
    if (lc == nullptr || lc->decimal_point == nullptr || lc->decimal_point[0] == '\0')
        kept = ".";
    else
        kept = FromCategory(lc->decimal_point, LC_NUMERIC);
    keptFor = name != nullptr ? name : "";
    return kept;
}

double TimeOfDayFraction() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    double dayMs = local.tm_hour * 3600000.0 + local.tm_min * 60000.0 + local.tm_sec * 1000.0 +
                   static_cast<double>(ms);
    return dayMs / 86400000.0;
}

#include "Locale.h"

#include <chrono>
#include <clocale>
#include <ctime>
#include <langinfo.h>

AnsiString LongTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const char* format = nl_langinfo(T_FMT);
    if (format == nullptr || *format == '\0')
        format = "%H:%M:%S";
    char text[128];
    size_t n = std::strftime(text, sizeof text, format, &local);
    // The locale's own text is in its own encoding; time texts are digits,
    // separators and AM/PM marks, which Windows-1251 holds where they are ASCII.
    return AnsiFromUtf8(std::string_view(text, n));
}

char DecimalSeparator() {
    const lconv* lc = std::localeconv();
    if (lc == nullptr || lc->decimal_point == nullptr || lc->decimal_point[0] == '\0')
        return '.';
    return lc->decimal_point[0];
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

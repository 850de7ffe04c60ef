#pragma once
// The user's locale and clock, as the program's texts use them. On Linux, call
// setlocale(LC_ALL, "") once at program start so that these follow the environment;
// on Windows they follow the user's regional settings.
#include "AnsiText.h"

// The local time of day in the locale's time format (Linux: nl_langinfo(T_FMT);
// Windows: the user's long time format), converted to Windows-1251.
AnsiString LongTimeText();

// The locale's decimal separator, whole (it can take several bytes in the locale's
// character set), converted from that set.
AnsiString DecimalSeparator();

// The local time of day as a fraction of a day, with milliseconds.
double TimeOfDayFraction();

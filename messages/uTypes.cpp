/*
 * Holds the node names and status texts, converted once from the UTF-8 source to Windows-1251, and
 * the two helpers that look up a name and fill a placeholder. A report is built by passing a text
 * and its argument through FormatReport.
 */
#include "uTypes.h"

namespace {

template <size_t N> std::array<AnsiString, N> FromUtf8(const std::array<const char*, N>& utf8) {
    std::array<AnsiString, N> out;
    for (size_t i = 0; i < N; ++i)
        out[i] = AnsiFromUtf8(utf8[i]);
    return out;
}

} // namespace

// "А12" .. "А31" begin with the Cyrillic capital А, as the module's tools name them.
const std::array<AnsiString, 32> NodeNames = FromUtf8<32>({
    "",
    "PC",
    "Главный модуль",
    "GSM",
    "Slave-модуль",
    "Трансивер",
    "VIV-Ozezuve",
    "Расширитель-1",
    "Расширитель-2",
    "Расширитель-3",
    "Расширитель-4",
    "Модуль запуска",
    "А12",
    "А13",
    "Sentrimax",
    "Расширитель входов",
    "А16",
    "А17",
    "А18",
    "А19",
    "Датчик удара",
    "МКВ датчик-1",
    "МКВ датчик-2",
    "Датчик наклона",
    "CAN-модуль",
    "Трансивер метки ", // the trailing blank is part of the name
    "Датчик наклона 2",
    "А27",
    "А28",
    "А29",
    "А30",
    "А31",
});

// The position is the status code, so the order must match the constants in the header:
// StatusTooLong is 8, the ninth text.
const std::array<AnsiString, 13> StatusTexts = FromUtf8<13>({
    "%s не отвечает на запрос",
    "ошибка при передаче данных в сеть",
    "адаптер не найден",
    "высокий уровень помех в сети",
    "внутренняя ошибка #1",
    "внутренняя ошибка #2",
    "неверный формат сообщения",
    "внутренняя ошибка #4", // there is no #3
    "слишком длинное сообщение",
    "\"%s\": отказано в доступе",
    "адаптер обнаружен",
    "сеть недоступна",
    "сеть обнаружена",
});

// The mask keeps the index inside the 32 names: 0x23 gives 3, "GSM". Address 0 has an empty name.
AnsiString NodeName(uint8_t Address) {
    return NodeNames[Address & 0x1F];
}

AnsiString FormatReport(const AnsiString& Text, const AnsiString& Arg) {
    const size_t at = Text.find("%s");
    if (at == AnsiString::npos)
        return Text;
    AnsiString out = Text;
    // Only the first placeholder is replaced, and a "%s" inside Arg stays as it is.
    out.replace(at, 2, Arg);
    return out;
}

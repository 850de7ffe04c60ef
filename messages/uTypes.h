#pragma once
// The user texts of the network layer: node names by bus address and status texts
// by status code, as Windows-1251 text.
#include "AnsiText.h"

#include <array>
#include <cstdint>

// Indexed by node address 0..31. Built when the program starts; not for use by
// other static initialisers.
extern const std::array<AnsiString, 32> NodeNames;

// Indexed by status code 0..12. Codes 0 and 9 carry one %s placeholder.
extern const std::array<AnsiString, 13> StatusTexts;

// The name of the node at Address AND 0x1F.
AnsiString NodeName(uint8_t Address);

// A report text: Text with its %s replaced by Arg; a text without a placeholder
// comes back unchanged.
AnsiString FormatReport(const AnsiString& Text, const AnsiString& Arg);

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

// The status codes the network layer reports, each the index of its text.
constexpr uint8_t StatusNoReply = 0;       // a request had no reply after its last attempt
constexpr uint8_t StatusSendFailed = 1;    // a frame did not go out whole
constexpr uint8_t StatusAdapterFault = 2;  // the write failed, or the adapter acknowledged nothing
constexpr uint8_t StatusNoisy = 3;         // woken without a reply: the line is too noisy to trust
constexpr uint8_t StatusBadMessage = 6;    // a frame or message failed its checks and was refused
constexpr uint8_t StatusTooLong = 8;       // a received frame longer than any message
constexpr uint8_t StatusAdapterFound = 10; // the adapter opened

// The name of the node at Address AND 0x1F.
AnsiString NodeName(uint8_t Address);

// A report text: Text with its %s replaced by Arg; a text without a placeholder
// comes back unchanged.
AnsiString FormatReport(const AnsiString& Text, const AnsiString& Arg);

#pragma once
// The station's page as the program carries it: its files, compiled in (made from
// flash/page by page/Embed.cmake).
#include <cstddef>
#include <string_view>

struct TPageFile {
    const char* Path; // as requested: "/", "/station.js"
    const char* Type; // its Content-Type
    std::string_view Body;
};

extern const TPageFile PageFiles[];
extern const size_t PageFileCount;

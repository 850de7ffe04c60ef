// doz-window-texts: prints what a window shows, for the tests under wine
// (scripts/test-windows-installer.sh reads the installer's first page with it).
//
//   doz-window-texts TITLE   the title of the first visible top-level window whose title
//                            holds TITLE, then the text of each of its controls that has
//                            one, one a line (UTF-8); status 1 when there is none
#include "WindowText.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct TSearch {
    std::wstring Part;
    HWND Found = nullptr;
};

BOOL CALLBACK LookAtTopLevel(HWND window, LPARAM search_address) {
    auto& search = *reinterpret_cast<TSearch*>(search_address);
    if (!IsWindowVisible(window) || TextOf(window).find(search.Part) == std::wstring::npos)
        return TRUE;
    search.Found = window;
    return FALSE;
}

BOOL CALLBACK CollectText(HWND control, LPARAM texts_address) {
    auto& texts = *reinterpret_cast<std::vector<std::wstring>*>(texts_address);
    if (IsWindowVisible(control)) {
        std::wstring text = TextOf(control);
        if (!text.empty())
            texts.push_back(std::move(text));
    }
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: doz-window-texts TITLE\n", stderr);
        return 64;
    }
    TSearch search{argv[1]};
    EnumWindows(LookAtTopLevel, reinterpret_cast<LPARAM>(&search));
    if (search.Found == nullptr)
        return 1;
    std::vector<std::wstring> texts{TextOf(search.Found)};
    EnumChildWindows(search.Found, CollectText, reinterpret_cast<LPARAM>(&texts));
    for (const auto& text : texts) {
        // One line a text: a text's own line breaks become spaces.
        std::string line = Utf8(text);
        for (char& c : line)
            if (c == '\r' || c == '\n')
                c = ' ';
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

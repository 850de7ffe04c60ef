// The Intel HEX reader on any text: never reads or writes out of bounds, always names
// the line of what it refuses, and whatever it accepts it accepts again when written
// back out and read anew, to the same image.
#include "IntelHex.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    (void)LooksLikeIntelHex(Text);
    TProgramImage Image;
    std::string Error;
    if (!ReadIntelHex(Text, Image, Error)) {
        Check(!Error.empty());
        return 0;
    }
    TProgramImage Again;
    Check(ReadIntelHex(WriteIntelHex(Image), Again, Error));
    Check(Again == Image);
    return 0;
}

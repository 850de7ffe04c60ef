// Turns the firmware file given to the build into the 64 KiB program-memory image
// that is compiled into the programmer:
//   doz-firmware-image IN OUT           IN raw (65,536 bytes) or Intel HEX -> OUT raw
//   doz-firmware-image --to-hex IN OUT  IN raw -> OUT Intel HEX
// Prints "raw" or "intel-hex" (what IN was) on success; on failure one line on
// standard error and status 1.
#include "IntelHex.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool ReadFile(const char* Path, std::string& Bytes) {
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        return false;
    Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFile(const std::string& Path, std::string_view Bytes) {
    // The same bytes as before keep their file's time, so nothing is rebuilt for them.
    if (std::string old; ReadFile(Path.c_str(), old) && old == Bytes)
        return true;
    // Under another name first: a build never sees half an image.
    const std::string temp = Path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
        if (!out.flush())
            return false;
    }
    return std::rename(temp.c_str(), Path.c_str()) == 0;
}

int Fail(const std::string& Why) {
    std::cerr << Why << "\n";
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    const bool toHex = argc == 4 && std::strcmp(argv[1], "--to-hex") == 0;
    if (argc != 3 && !toHex)
        return Fail("usage: doz-firmware-image [--to-hex] IN OUT");
    const char* inPath = argv[toHex ? 2 : 1];
    const std::string outPath = argv[toHex ? 3 : 2];
    std::string file;
    if (!ReadFile(inPath, file))
        return Fail(std::string(inPath) + ": cannot be read");

    TProgramImage image{};
    const bool hex = !toHex && LooksLikeIntelHex(file);
    if (hex) {
        std::string error;
        if (!ReadIntelHex(file, image, error))
            return Fail(std::string(inPath) + ": Intel HEX " + error);
    } else if (file.size() == image.size()) {
        std::memcpy(image.data(), file.data(), image.size());
    } else {
        return Fail(std::string(inPath) + " holds " + std::to_string(file.size()) +
                    " bytes and is not Intel HEX; a raw image of the module's program memory "
                    "holds 65536 bytes");
    }
    const std::string out = toHex ? WriteIntelHex(image) : std::string(image.begin(), image.end());
    if (!WriteFile(outPath, out))
        return Fail(outPath + ": cannot be written");
    std::cout << (hex ? "intel-hex" : "raw") << "\n";
    return 0;
}

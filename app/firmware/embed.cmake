# Turns the raw image into a C++ source of constant data:
#   cmake -DIN=image.bin -DOUT=FirmwareImage.cpp -DSTAND_IN=true|false -P embed.cmake
file(SIZE "${IN}" size)
if(NOT size EQUAL 65536)
    message(FATAL_ERROR "Firmware image ${IN} holds ${size} bytes; it must hold 65536.")
endif()
file(SHA256 "${IN}" sha256)
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include \"FirmwareImage.h\"\n\nconst bool FirmwareImageIsStandIn = ${STAND_IN};\nconst char* const FirmwareImageSha256 = \"${sha256}\";\n\nconst uint8_t FirmwareImage[FirmwareImageSize] = {\n${bytes}};\n")
file(RENAME "${OUT}.tmp" "${OUT}")

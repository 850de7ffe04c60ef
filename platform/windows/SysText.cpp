#include "SysText.h"

#include <cstring>

std::string SysErrorText(int err) {
    char buf[128];
    // strerror_s writes into buf only, unlike strerror's shared buffer.
    if (strerror_s(buf, sizeof buf, err) != 0)
        return "error " + std::to_string(err);
    return buf;
}

#include "SysText.h"

#include <cstring>

std::string SysErrorText(int err) {
    char buf[128];
    // The GNU strerror_r returns either buf or a static text; both stay valid here.
    return strerror_r(err, buf, sizeof buf);
}

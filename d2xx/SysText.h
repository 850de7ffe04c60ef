#pragma once
// The system's text for an errno value, safe to call from any thread.
#include <cstring>
#include <string>

inline std::string SysErrorText(int err) {
    char buf[128];
    // The GNU strerror_r returns either buf or a static text; both stay valid here.
    return strerror_r(err, buf, sizeof buf);
}

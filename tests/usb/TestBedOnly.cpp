// Linked into the programs built with the test image: that image is not the stand-in, so
// those programs open real adapters. They are for the tests of the real adapter's path
// and run only inside a umockdev test bed, whose /sys shows the emulated adapters alone;
// started anywhere else, they refuse before main.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

bool InTestBed() {
    const char* dir = std::getenv("UMOCKDEV_DIR"); // NOLINT(concurrency-mt-unsafe)
    if (dir == nullptr || *dir == '\0')
        return false;
    void* preload = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (preload == nullptr)
        return false;
    dlclose(preload);
    return true;
}

struct TTestBedOnly {
    TTestBedOnly() {
        if (InTestBed())
            return;
        std::fputs("this test program is built to reach real adapters and runs only in a "
                   "umockdev test bed (umockdev-wrapper, with UMOCKDEV_DIR set)\n",
                   stderr);
        std::_Exit(125);
    }
};

const TTestBedOnly Guard;

} // namespace

#pragma once
// The Qt application of a test program that shows widgets: one QApplication for the
// whole process, created by whichever test needs it first and kept until the process
// ends, on the platform the test environment names (offscreen).
#include <QApplication>
#include <QThreadPool>

inline void EnsureTestApplication() {
    static int argc = 1;
    static char arg0[] = "doz_test";
    static char* argv[] = {arg0, nullptr};
    if (QCoreApplication::instance() == nullptr)
        new QApplication(argc, argv); // lives until the process ends
    // Qt's raster painter spreads large fills over the global thread pool, whose threads
    // name themselves through one shared string that ThreadSanitizer cannot see Qt guard.
    // One pooled thread for the whole program keeps that out.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
}

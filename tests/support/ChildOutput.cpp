/*
 * Pumps a child's output into a shared string on a separate thread, blocking in read without the
 * lock.
 */
#include "ChildOutput.h"

#include <unistd.h>

std::thread ReadChildOutput(int Fd, std::string& Text, std::mutex& Lock,
                            std::condition_variable& Changed, std::function<void()> AtEnd) {
    return std::thread([Fd, &Text, &Lock, &Changed, AtEnd = std::move(AtEnd)] {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(Fd, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(Lock);
            Text.append(buf, static_cast<size_t>(n));
            Changed.notify_all();
        }
        close(Fd);
        std::lock_guard<std::mutex> lock(Lock);
        // AtEnd runs with Lock held, so it must not take Lock itself.
        if (AtEnd)
            AtEnd();
        Changed.notify_all();
    });
}

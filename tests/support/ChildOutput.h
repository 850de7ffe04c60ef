#pragma once
// A child program's output read as it comes, for a test that waits on what it says.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Reads Fd (a pipe from a child) on a thread of its own until it closes, appending each
// piece to Text under Lock and notifying Changed; then closes Fd and, under Lock, runs
// AtEnd (when given) and notifies Changed once more. Text, Lock and Changed must outlive
// the thread: join it first.
std::thread ReadChildOutput(int Fd, std::string& Text, std::mutex& Lock,
                            std::condition_variable& Changed, std::function<void()> AtEnd = {});

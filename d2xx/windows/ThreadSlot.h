#pragma once
// Per-thread storage for an object with a destructor, freed by the system as its thread
// ends. Not a thread_local: with this compiler (emulated TLS) a thread_local object with
// a destructor can be destroyed after its storage has been freed, at thread exit.
// Kept apart from windows.h, whose types clash with the driver's.
class TThreadSlot {
public:
    using TFree = void(__stdcall*)(void* Value);
    // Free is called on a thread's value as that thread ends. A slot lives as long as
    // the process (freeing it would free every thread's value at once).
    explicit TThreadSlot(TFree Free);
    // The calling thread's value; null until it sets one.
    void* Get() const;
    // The calling thread's value, owned by the slot from here on.
    void Set(void* Value);

private:
    unsigned long Index_;
};

/*
 * Keeps one pointer per thread in a Windows fiber-local slot; when FlsAlloc has no index left, Get
 * gives null and Set stores nothing.
 */
#include "ThreadSlot.h"

#include <windows.h>

TThreadSlot::TThreadSlot(TFree Free) : Index_(FlsAlloc(Free)) {}

void* TThreadSlot::Get() const {
    return Index_ == FLS_OUT_OF_INDEXES ? nullptr : FlsGetValue(Index_);
}

void TThreadSlot::Set(void* Value) {
    if (Index_ != FLS_OUT_OF_INDEXES)
        FlsSetValue(Index_, Value);
}

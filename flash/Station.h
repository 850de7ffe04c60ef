#pragma once
// doz-flash --watch: the production station. Every adapter present or plugged in later
// gets a thread of its own that holds the adapter open, asks for a module every half
// second, programs each module that answers, once, and waits for it to be taken away
// before the next.
#include "FlashOptions.h"

class TStopRequests;
class TStationView;

// Runs until a stop request, then prints each adapter's counts; returns the exit status
// of the worst run (as with --all). Everything the station shows is also kept in View,
// for whoever else shows it.
int Watch(const TFlashOptions& Options, TStopRequests& StopRequests, TStationView& View);

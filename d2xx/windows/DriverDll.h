#pragma once
// FTDI's D2XX driver, FTD2XX.DLL, loaded at run time: the program needs neither an
// import library nor the DLL to build, and says what to install when it is missing.
#include <string>

using TDriverProc = void (*)();

// Loads FTD2XX.DLL from the program's folder or the system's, never from the current
// folder or PATH, and looks up each of Names into Procs. True when the DLL and every
// function are there; otherwise false with Problem saying what is missing, for people.
// The DLL stays loaded for the rest of the process.
bool LoadDriverDll(const char* const* Names, int Count, TDriverProc* Procs, std::string& Problem);

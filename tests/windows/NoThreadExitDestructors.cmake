# cmake -DNM=<mingw nm> -DPROGRAMS=<a.exe;b.dll> -P NoThreadExitDestructors.cmake
# Fails when a program links __cxa_thread_atexit, that is, holds a thread_local object
# with a destructor: with this compiler's emulated TLS such an object can be destroyed
# after its storage has been freed as its thread ends, a crash that comes only now and
# then. Per-thread objects with destructors go in a TThreadSlot instead.
cmake_minimum_required(VERSION 3.25)
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${NM} ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed OR NOT symbols)
        message(FATAL_ERROR "${NM} ${program} lists no symbols")
    endif()
    if(symbols MATCHES " T __cxa_thread_atexit\n")
        message(FATAL_ERROR "${program} links __cxa_thread_atexit: a thread_local with a destructor")
    endif()
endforeach()

# cmake -DNM=<nm> -DPROGRAMS=<a;b> -P NoTestSeams.cmake
# Fails when a program that ships carries a test seam: the hooks that tests compile
# into the D2XX layer, the adapter link or the platform's events (their *_seams
# libraries), such as SetSystemRoots, which would let the program look for adapters
# outside /sys and /dev.
cmake_minimum_required(VERSION 3.25)
set(seam_names "SetSystemRoots|TD2xxSeams|TLinkSeams|TPlatformSeams")
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${NM} --demangle ${program} OUTPUT_VARIABLE symbols
        RESULT_VARIABLE failed)
    if(failed OR NOT symbols)
        message(FATAL_ERROR "${NM} ${program} lists no symbols")
    endif()
    # The bare names first: the expression that lists whole lines is slow over a
    # sanitizer build's megabytes of symbols, so it runs only when there is a seam to list.
    string(REGEX MATCH "${seam_names}" found "${symbols}")
    if(found)
        string(REGEX MATCHALL "[^\n]*(${seam_names})[^\n]*" seams "${symbols}")
        list(JOIN seams "\n" seams)
        message(FATAL_ERROR "${program} carries test seams:\n${seams}")
    endif()
endforeach()

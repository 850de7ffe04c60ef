# cmake -DNM=<nm> -DPROGRAMS=<a;b> -P NoTestSeams.cmake
# Fails when a program that ships carries a test seam: the hooks that tests compile
# into the D2XX layer, the adapter link or the platform's events (their *_seams
# libraries), such as SetSystemRoots, which would let the program look for adapters
# outside /sys and /dev.
cmake_minimum_required(VERSION 3.25)
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${NM} --demangle ${program} OUTPUT_VARIABLE symbols
        RESULT_VARIABLE failed)
    if(failed OR NOT symbols)
        message(FATAL_ERROR "${NM} ${program} lists no symbols")
    endif()
    # A plain search first: the line-listing expression is slow over a sanitizer build's
    # megabytes of symbols, so it runs only on a program that has a seam to list.
    set(found FALSE)
    foreach(name SetSystemRoots TD2xxSeams TLinkSeams TPlatformSeams)
        string(FIND "${symbols}" "${name}" at)
        if(NOT at EQUAL -1)
            set(found TRUE)
        endif()
    endforeach()
    if(found)
        string(REGEX MATCHALL "[^\n]*(SetSystemRoots|TD2xxSeams|TLinkSeams|TPlatformSeams)[^\n]*"
            seams "${symbols}")
        list(JOIN seams "\n" seams)
        message(FATAL_ERROR "${program} carries test seams:\n${seams}")
    endif()
endforeach()

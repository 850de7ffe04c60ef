# cmake -DOBJDUMP=<mingw objdump> -DPROGRAMS=<a.exe;b.exe> -P CheckImports.cmake
# Fails when a program imports a DLL that is not Windows' own: the programs must run
# on a bare Windows, and FTD2XX.DLL comes with FTDI's driver (they load it at run
# time), never with them.
cmake_minimum_required(VERSION 3.25)
# odbc32: Windows' own ODBC driver manager, which doz-flash.exe's --database calls;
# ws2_32 and mswsock: Windows' sockets and their extensions (AcceptEx), which the station
# page's Asio calls.
set(system_dlls advapi32 comctl32 comdlg32 dwmapi gdi32 kernel32 msvcrt mswsock odbc32 ole32
    oleaut32 shell32 shlwapi user32 uxtheme winmm ws2_32)
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump
        RESULT_VARIABLE failed)
    string(REGEX MATCHALL "\tDLL Name: [^\n]+" imports "${dump}")
    if(failed OR NOT imports)
        message(FATAL_ERROR "${OBJDUMP} -p ${program} lists no imports")
    endif()
    foreach(line IN LISTS imports)
        string(REGEX REPLACE "^\tDLL Name: " "" dll "${line}")
        string(TOLOWER "${dll}" dll)
        string(REGEX REPLACE "\\.dll$" "" name "${dll}")
        if(NOT name IN_LIST system_dlls)
            message(FATAL_ERROR "${program} imports ${dll}, which is not a system DLL")
        endif()
    endforeach()
endforeach()

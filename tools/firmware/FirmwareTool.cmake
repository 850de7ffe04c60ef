# doz_firmware_tool(<var>): builds the firmware image converter (FirmwareImageTool.cpp)
# for the configure step and sets <var> to its path. Built again only when its
# sources change, so that configuring stays quick.
set(DOZ_FIRMWARE_TOOL_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(doz_firmware_tool out_var)
    set(sources "${DOZ_FIRMWARE_TOOL_DIR}/FirmwareImageTool.cpp"
                "${DOZ_FIRMWARE_TOOL_DIR}/IntelHex.cpp" "${DOZ_FIRMWARE_TOOL_DIR}/IntelHex.h")
    set(stamp_text "${CMAKE_CXX_COMPILER}")
    foreach(source IN LISTS sources)
        file(SHA256 "${source}" hash)
        string(APPEND stamp_text " ${hash}")
    endforeach()
    set(tool "${CMAKE_BINARY_DIR}/firmware-tool/doz-firmware-image")
    set(stamp "${tool}.stamp")
    if(EXISTS "${tool}" AND EXISTS "${stamp}")
        file(READ "${stamp}" old_stamp)
        if(old_stamp STREQUAL stamp_text)
            set(${out_var} "${tool}" PARENT_SCOPE)
            return()
        endif()
    endif()
    if(CMAKE_CROSSCOMPILING)
        # The converter runs on the build machine, so it is built with that machine's
        # compiler, not the cross compiler.
        set(DOZ_HOST_CXX "c++" CACHE STRING "The build machine's C++ compiler")
        file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/firmware-tool")
        execute_process(COMMAND ${DOZ_HOST_CXX} -std=c++20 -O1 -I "${DOZ_FIRMWARE_TOOL_DIR}"
                "${DOZ_FIRMWARE_TOOL_DIR}/FirmwareImageTool.cpp" "${DOZ_FIRMWARE_TOOL_DIR}/IntelHex.cpp"
                -o "${tool}"
            RESULT_VARIABLE status ERROR_VARIABLE log)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "The firmware image converter does not build:\n${log}")
        endif()
        file(WRITE "${stamp}" "${stamp_text}")
        set(${out_var} "${tool}" PARENT_SCOPE)
        return()
    endif()
    try_compile(built "${CMAKE_BINARY_DIR}/firmware-tool/build"
        SOURCES "${DOZ_FIRMWARE_TOOL_DIR}/FirmwareImageTool.cpp" "${DOZ_FIRMWARE_TOOL_DIR}/IntelHex.cpp"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${DOZ_FIRMWARE_TOOL_DIR}"
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
        COPY_FILE "${tool}"
        OUTPUT_VARIABLE log)
    if(NOT built)
        message(FATAL_ERROR "The firmware image converter does not build:\n${log}")
    endif()
    file(WRITE "${stamp}" "${stamp_text}")
    set(${out_var} "${tool}" PARENT_SCOPE)
endfunction()

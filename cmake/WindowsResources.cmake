# The Windows programs' resources: the project's icon, made from
# packaging/doz-programmer.svg at build time (rsvg-convert renders each size,
# icotool packs them), and version information; a program may add its manifest.
#
# doz_windows_resources(TARGET "File description" [MANIFEST file])
# The icon is resource 1 (a window loads it with MAKEINTRESOURCE(1)); the manifest,
# when given, is the program's own (resource 1 of type RT_MANIFEST).
set(DOZ_WINDOWS_ICON ${CMAKE_BINARY_DIR}/windows/doz-programmer.ico)
set(doz_windows_resources_dir ${CMAKE_CURRENT_LIST_DIR})

find_program(DOZ_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(DOZ_ICOTOOL icotool REQUIRED)

function(doz_windows_icon_target)
    if(TARGET doz_windows_icon)
        return()
    endif()
    set(svg ${CMAKE_SOURCE_DIR}/packaging/doz-programmer.svg)
    set(dir ${CMAKE_BINARY_DIR}/windows/icon)
    set(pngs)
    set(commands)
    # 256 goes in as PNG (-r), as Windows Vista and later store it; the rest as bitmaps.
    foreach(size 16 24 32 48 64 256)
        list(APPEND commands COMMAND ${DOZ_RSVG_CONVERT} -w ${size} -h ${size} -o
            ${dir}/${size}.png ${svg})
        if(size EQUAL 256)
            list(APPEND pngs -r ${dir}/${size}.png)
        else()
            list(APPEND pngs ${dir}/${size}.png)
        endif()
    endforeach()
    add_custom_command(OUTPUT ${DOZ_WINDOWS_ICON}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        ${commands}
        COMMAND ${DOZ_ICOTOOL} -c -o ${DOZ_WINDOWS_ICON} ${pngs}
        DEPENDS ${svg}
        COMMENT "Making the Windows icon from doz-programmer.svg")
    add_custom_target(doz_windows_icon DEPENDS ${DOZ_WINDOWS_ICON})
endfunction()

function(doz_windows_resources target description)
    cmake_parse_arguments(R "" "MANIFEST" "" ${ARGN})
    doz_windows_icon_target()
    set(DOZ_RC_ICON ${DOZ_WINDOWS_ICON})
    set(DOZ_RC_DESCRIPTION "${description}")
    set(DOZ_RC_NAME ${target})
    set(DOZ_RC_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
    set(DOZ_RC_VERSION_MINOR ${PROJECT_VERSION_MINOR})
    set(DOZ_RC_VERSION ${PROJECT_VERSION})
    if(DOZ_FIRMWARE_IS_STAND_IN)
        set(DOZ_RC_PRODUCT "DOZ Iviro programmer (stand-in firmware image)")
    else()
        set(DOZ_RC_PRODUCT "DOZ Iviro programmer")
    endif()
    set(DOZ_RC_MANIFEST "")
    if(R_MANIFEST)
        set(DOZ_RC_MANIFEST "1 24 \"${R_MANIFEST}\"")
    endif()
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${doz_windows_resources_dir}/WindowsResources.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${DOZ_WINDOWS_ICON};${R_MANIFEST}")
    add_dependencies(${target} doz_windows_icon)
endfunction()

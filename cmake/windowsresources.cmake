# SPDX-License-Identifier: GPL-3.0-or-later
# What Windows shows of our executables: the icon (dist/tallyloop.svg drawn at
# the sizes Explorer and the taskbar ask for, packed into an .ico) and a
# version resource made from the project's version, which Explorer's
# Properties > Details lists. The icon is drawn when CMake configures, and
# again whenever the drawing changes.
find_program(TALLYLOOP_RSVG_CONVERT rsvg-convert)
find_program(TALLYLOOP_ICOTOOL icotool)
if(NOT TALLYLOOP_RSVG_CONVERT OR NOT TALLYLOOP_ICOTOOL)
    message(FATAL_ERROR "the Windows icon is drawn with rsvg-convert (librsvg2-bin) and packed "
        "with icotool (icoutils): install them (scripts/windows does)")
endif()
set(icon_svg ${PROJECT_SOURCE_DIR}/dist/tallyloop.svg)
set(TALLYLOOP_WINDOWS_ICON ${CMAKE_BINARY_DIR}/dist/tallyloop.ico)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_svg})
set(icon_pngs)
# The small sizes as bitmaps, which every Windows draws; 256 as PNG, as
# Windows keeps its largest size.
foreach(size 16 20 24 32 40 48 64 256)
    set(png ${CMAKE_BINARY_DIR}/dist/icon/tallyloop-${size}.png)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/dist/icon)
    execute_process(COMMAND ${TALLYLOOP_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "rsvg-convert could not draw ${icon_svg} at ${size} pixels")
    endif()
    if(size EQUAL 256)
        list(APPEND icon_pngs --raw=${png})
    else()
        list(APPEND icon_pngs ${png})
    endif()
endforeach()
execute_process(COMMAND ${TALLYLOOP_ICOTOOL} -c -o ${TALLYLOOP_WINDOWS_ICON} ${icon_pngs}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "icotool could not pack the icon into ${TALLYLOOP_WINDOWS_ICON}")
endif()

# tallyloop_windows_resources(TARGET DESCRIPTION): TARGET's executable gets the
# icon and a version resource that names it and describes it as DESCRIPTION.
function(tallyloop_windows_resources target description)
    set(TALLYLOOP_RC_NAME ${target})
    set(TALLYLOOP_RC_DESCRIPTION "${description}")
    set(TALLYLOOP_RC_ICON ${TALLYLOOP_WINDOWS_ICON})
    foreach(part MAJOR MINOR PATCH)
        set(TALLYLOOP_RC_${part} ${PROJECT_VERSION_${part}})
        if(TALLYLOOP_RC_${part} STREQUAL "")
            set(TALLYLOOP_RC_${part} 0)
        endif()
    endforeach()
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
    configure_file(${PROJECT_SOURCE_DIR}/dist/windows/resources.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${TALLYLOOP_WINDOWS_ICON})
endfunction()

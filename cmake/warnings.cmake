# SPDX-License-Identifier: GPL-3.0-or-later
# The warnings every target of ours is built with, in one place: the INTERFACE
# target tallyloop_warnings. The Windows build (scripts/windows) uses the same.
set(TALLYLOOP_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

add_library(tallyloop_warnings INTERFACE)
target_compile_options(tallyloop_warnings INTERFACE ${TALLYLOOP_WARNING_FLAGS}
    $<$<BOOL:${TALLYLOOP_WERROR}>:-Werror>)

# tallyloop_target(TARGET [QT]): TARGET is built with our warnings and, with
# QT, runs Qt's meta-object compiler (only targets that use Qt need it).
function(tallyloop_target target)
    cmake_parse_arguments(ARG "QT" "" "" ${ARGN})
    target_link_libraries(${target} PRIVATE tallyloop_warnings)
    if(ARG_QT)
        set_target_properties(${target} PROPERTIES AUTOMOC ON)
    endif()
endfunction()

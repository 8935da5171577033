# SPDX-License-Identifier: GPL-3.0-or-later
# The presets compile through ccache where it is installed: a build tree made
# again (CI's clean clone, a new preset) compiles only what changed. Read as
# the first project() begins (CMAKE_PROJECT_TOP_LEVEL_INCLUDES), so that a
# plain configure, as a distribution makes it, never meets it. A launcher
# given on the command line is kept; -DTALLYLOOP_CCACHE=OFF goes without.
option(TALLYLOOP_CCACHE "Compile through ccache when it is installed" ON)
if(TALLYLOOP_CCACHE)
    find_program(TALLYLOOP_CCACHE_PROGRAM ccache)
    if(TALLYLOOP_CCACHE_PROGRAM)
        foreach(lang C CXX)
            if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
                set(CMAKE_${lang}_COMPILER_LAUNCHER "${TALLYLOOP_CCACHE_PROGRAM}")
            endif()
        endforeach()
    endif()
endif()

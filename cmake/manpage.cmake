# SPDX-License-Identifier: GPL-3.0-or-later
# The manual pages in dist/man read as they are from the source tree
# (`man -l dist/man/PAGE.1`): their title line names "Tallyloop" alone. The
# pages the build installs or renders carry the version beside it.
#   tallyloop_versioned_man_page(PAGE OUTPUT)
# writes dist/man/PAGE with the version into OUTPUT, only when that changes,
# so that a configure rebuilds nothing.
function(tallyloop_versioned_man_page page output)
    set(source ${PROJECT_SOURCE_DIR}/dist/man/${page})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    string(REPLACE "\"Tallyloop\" \"User Commands\""
        "\"Tallyloop ${PROJECT_VERSION}\" \"User Commands\"" versioned "${text}")
    if(versioned STREQUAL text)
        message(FATAL_ERROR "dist/man/${page}: its .TH line names no Tallyloop")
    endif()
    set(written "")
    if(EXISTS ${output})
        file(READ ${output} written)
    endif()
    if(NOT written STREQUAL versioned)
        file(WRITE ${output} "${versioned}")
    endif()
endfunction()

# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows package is a folder: tallyloop.exe and pipegauge.exe with every
# DLL they load beside them (libusb, Qt, the compiler's runtime) and Qt's
# plugins in the subfolders Qt looks in. `cmake --install` fills it (the
# "windows" preset installs to build-windows/Tallyloop); the build's bin/
# folder gets the same DLLs, so that programs and tests run from it under Wine.
find_file(TALLYLOOP_LIBUSB_DLL libusb-1.0.dll PATHS ${TALLYLOOP_WINDOWS_LIBUSB}/bin REQUIRED
    NO_DEFAULT_PATH)
set(runtime_dlls ${TALLYLOOP_LIBUSB_DLL})
set(plugins)
set(test_plugins)
if(TALLYLOOP_WINDOW)
    find_package(Qt${TALLYLOOP_QT_MAJOR} REQUIRED COMPONENTS Core Gui Widgets)
    # Where the Qt that was found lies: its CMake files are in lib/cmake/.
    get_filename_component(qt_prefix "${Qt${TALLYLOOP_QT_MAJOR}_DIR}/../../.." ABSOLUTE)
    set(qt_bin_dir ${qt_prefix}/bin)
    set(qt_plugin_dir ${qt_prefix}/plugins)
    foreach(module Core Gui Widgets)
        list(APPEND runtime_dlls ${qt_bin_dir}/Qt${TALLYLOOP_QT_MAJOR}${module}.dll)
    endforeach()
    # The window's platform and style; offscreen for the tests.
    set(plugins platforms/qwindows.dll styles/qwindowsvistastyle.dll)
    set(test_plugins platforms/qoffscreen.dll)
endif()
# The compiler's own runtime: where the compiler says it is.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "the compiler does not know where ${dll} is")
    endif()
    list(APPEND runtime_dlls ${path})
endforeach()

file(COPY ${runtime_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
if(TALLYLOOP_TESTS)
    file(COPY ${qt_bin_dir}/Qt${TALLYLOOP_QT_MAJOR}Test.dll DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()
foreach(plugin ${plugins} ${test_plugins})
    get_filename_component(kind ${plugin} DIRECTORY)
    file(COPY ${qt_plugin_dir}/${plugin} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${kind})
endforeach()

install(FILES ${runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(plugin ${plugins})
    get_filename_component(kind ${plugin} DIRECTORY)
    install(FILES ${qt_plugin_dir}/${plugin} DESTINATION ${CMAKE_INSTALL_BINDIR}/${kind})
endforeach()

# What the package tells its users: the licences of everything it holds (ours,
# libusb's, Qt's with the notices of the code Qt carries, the compiler
# runtime's) under licenses\, with licenses\README.txt saying what is under
# which (the installer shows it); the README and the manual pages as HTML.
# scripts/windows puts libusb's and Qt's licence texts beside their builds.
set(legal_dir ${CMAKE_INSTALL_BINDIR}/licenses)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${legal_dir}/Tallyloop RENAME LICENSE.txt)
set(TALLYLOOP_LIBUSB_VERSION ${LIBUSB_VERSION})
foreach(file COPYING.txt SOURCE.txt)
    if(NOT EXISTS ${TALLYLOOP_WINDOWS_LIBUSB}/licenses/${file})
        message(FATAL_ERROR "${TALLYLOOP_WINDOWS_LIBUSB}/licenses/${file} is missing: "
            "scripts/windows puts libusb's licence there")
    endif()
    install(FILES ${TALLYLOOP_WINDOWS_LIBUSB}/licenses/${file} DESTINATION ${legal_dir}/libusb)
endforeach()
set(TALLYLOOP_QT_NOTICE "")
if(TALLYLOOP_WINDOW)
    set(qt_legal LICENSE.LGPLv3.txt LICENSE.GPL3.txt THIRD-PARTY.txt SOURCE.txt)
    foreach(file ${qt_legal})
        if(NOT EXISTS ${qt_prefix}/licenses/${file})
            message(FATAL_ERROR "${qt_prefix}/licenses/${file} is missing: "
                "scripts/windows puts Qt's licence texts there")
        endif()
        install(FILES ${qt_prefix}/licenses/${file} DESTINATION ${legal_dir}/Qt)
    endforeach()
    set(TALLYLOOP_QT_NOTICE "
Qt ${Qt${TALLYLOOP_QT_MAJOR}Core_VERSION} (Qt${TALLYLOOP_QT_MAJOR}Core.dll, Qt${TALLYLOOP_QT_MAJOR}Gui.dll, \
Qt${TALLYLOOP_QT_MAJOR}Widgets.dll, platforms\\, styles\\)
    GNU Lesser General Public License, version 3, which adds to the GNU
    General Public License, version 3.
    The licences: licenses\\Qt\\LICENSE.LGPLv3.txt, licenses\\Qt\\LICENSE.GPL3.txt
    The code of others that Qt carries, with its notices:
    licenses\\Qt\\THIRD-PARTY.txt
    Its source and how it was built: licenses\\Qt\\SOURCE.txt
")
endif()
# The compiler's runtime DLLs: the licence of the Debian package that holds each.
find_program(TALLYLOOP_DPKG_QUERY dpkg-query REQUIRED)
set(runtime_packages)
foreach(dll ${runtime_dlls})
    get_filename_component(name ${dll} NAME)
    if(name MATCHES "^(libstdc\\+\\+-6|libgcc_s_seh-1|libwinpthread-1)\\.dll$")
        get_filename_component(real ${dll} REALPATH)
        execute_process(COMMAND ${TALLYLOOP_DPKG_QUERY} -S ${real}
            OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
        string(REGEX REPLACE ":.*" "" package "${owner}")
        if(NOT status EQUAL 0 OR NOT EXISTS /usr/share/doc/${package}/copyright)
            message(FATAL_ERROR "no Debian package's licence found for ${real}")
        endif()
        list(APPEND runtime_packages ${package})
    endif()
endforeach()
list(REMOVE_DUPLICATES runtime_packages)
foreach(package ${runtime_packages})
    install(FILES /usr/share/doc/${package}/copyright DESTINATION ${legal_dir}/compiler-runtime
        RENAME ${package}.txt)
endforeach()
file(READ ${PROJECT_SOURCE_DIR}/dist/windows/licenses.txt.in notice)
string(REGEX REPLACE "^#[^\n]*\n" "" notice "${notice}")
string(CONFIGURE "${notice}" notice @ONLY)
file(WRITE ${CMAKE_BINARY_DIR}/dist/licenses/README.txt "${notice}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/dist/windows/licenses.txt.in)
install(FILES ${CMAKE_BINARY_DIR}/dist/licenses/README.txt DESTINATION ${legal_dir})

# The README as HTML pages beside the manuals, with every page and picture
# it links to (dist/windows/docpages.py), so that no link of it is dead.
find_program(TALLYLOOP_CMARK_GFM cmark-gfm REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(readme_dir ${CMAKE_BINARY_DIR}/dist/readme)
# The pages it reads are known once it has run: Ninja takes them from its
# depfile.
set(readme_depfile)
if(CMAKE_GENERATOR MATCHES "Ninja")
    set(readme_depfile DEPFILE ${CMAKE_BINARY_DIR}/dist/readme.d)
endif()
add_custom_command(OUTPUT ${readme_dir}/README.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${readme_dir}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/dist/windows/docpages.py
        ${PROJECT_SOURCE_DIR} ${readme_dir} ${TALLYLOOP_CMARK_GFM} README.md
        ${CMAKE_BINARY_DIR}/dist/readme.d
    DEPENDS ${PROJECT_SOURCE_DIR}/dist/windows/docpages.py ${PROJECT_SOURCE_DIR}/README.md
    ${readme_depfile})
add_custom_target(windows_readme ALL DEPENDS ${readme_dir}/README.html)
install(DIRECTORY ${readme_dir}/ DESTINATION ${CMAKE_INSTALL_BINDIR}/doc)
# The manual pages, as mandoc renders them to HTML, with the version.
include(${PROJECT_SOURCE_DIR}/cmake/manpage.cmake)
find_program(TALLYLOOP_MANDOC mandoc REQUIRED)
set(pages pipegauge)
if(TALLYLOOP_WINDOW)
    list(APPEND pages tallyloop)
endif()
set(manuals)
foreach(page ${pages})
    tallyloop_versioned_man_page(${page}.1 ${CMAKE_BINARY_DIR}/dist/man/${page}.1)
    set(html ${CMAKE_BINARY_DIR}/dist/doc/${page}.html)
    add_custom_command(OUTPUT ${html}
        COMMAND ${TALLYLOOP_MANDOC} -T html ${CMAKE_BINARY_DIR}/dist/man/${page}.1 > ${html}
        DEPENDS ${CMAKE_BINARY_DIR}/dist/man/${page}.1)
    list(APPEND manuals ${html})
endforeach()
add_custom_target(windows_manuals ALL DEPENDS ${manuals})
install(FILES ${manuals} DESTINATION ${CMAKE_INSTALL_BINDIR}/doc)

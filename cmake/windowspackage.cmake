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
    get_target_property(qt_core_dll Qt::Core IMPORTED_LOCATION_RELEASE)
    get_filename_component(qt_bin_dir "${qt_core_dll}" DIRECTORY)
    get_filename_component(qt_plugin_dir "${qt_bin_dir}/../plugins" ABSOLUTE)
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

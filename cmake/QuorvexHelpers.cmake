# Adds every direct child folder of ROOT that has a CMakeLists.txt, in name order.
function(qvx_add_children root)
    file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${root} ${CMAKE_SOURCE_DIR}/${root}/*)
    list(SORT children)
    foreach(child ${children})
        if(EXISTS ${CMAKE_SOURCE_DIR}/${root}/${child}/CMakeLists.txt)
            add_subdirectory(${root}/${child})
        endif()
    endforeach()
endfunction()

# qvx_subsystem(NAME SOURCES file... DEPS target...): the static library of the library's subsystem
# in this folder, made of exactly the sources listed. DEPS are exactly the subsystems whose headers
# its files include, along the subsystem's "builds on" lines (the include_graph test holds the
# sources to both).
function(qvx_subsystem name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qvx_companion(NAME SOURCES... LIBS ... [FILE name.ext MAP file.map DESCRIPTION text]): an
# outside library of the package, built into the service folder as libNAME.so, or on Windows as
# FILE with the exports of MAP and a version resource.
function(qvx_companion name)
    cmake_parse_arguments(ARG "" "FILE;MAP;DESCRIPTION" "SOURCES;LIBS" ${ARGN})
    add_library(${name} SHARED ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include
                                               ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(WIN32)
        qvx_windows_module(${name} FILE ${ARG_FILE} DESCRIPTION "${ARG_DESCRIPTION}" MAP ${ARG_MAP}
                           FOLDER ${QVX_SERVICE_DIR})
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
        install(TARGETS ${name} RUNTIME DESTINATION ${QVX_INSTALL_SERVICE_DIR})
        return()
    endif()
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QVX_SERVICE_DIR})
    if(ARG_MAP)
        target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_MAP} -Wl,--no-undefined)
        set_target_properties(${name} PROPERTIES LINK_DEPENDS ${ARG_MAP})
    endif()
    install(TARGETS ${name} LIBRARY DESTINATION ${QVX_INSTALL_SERVICE_DIR})
endfunction()

# qvx_test(NAME SOURCES... LIBS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary registered
# with CTest. Tests find the build's service folder through ProgramFiles and run in their own
# scratch folder.
function(qvx_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include
                                               ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    set(program_files ${QVX_PROGRAM_FILES})
    if(WIN32)
        # The tests of the Windows build run under Wine (whose Program Files folder is the build's,
        # see wine-run.sh): paths in the environment are Windows paths, and the POSIX calls the
        # tests make for their own set-up come from a small shim.
        qvx_wine_path(program_files ${QVX_PROGRAM_FILES})
        target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/win_compat.h)
        target_compile_definitions(${name} PRIVATE QVX_TEST_EMULATOR="${QVX_LINUX_BUILD}/bin/qvx-emulator")
        target_link_libraries(${name} PRIVATE ws2_32)
    endif()
    target_compile_definitions(${name} PRIVATE
        QVX_TEST_SERVICE_DIR="${QVX_SERVICE_DIR}" QVX_TEST_PROGRAM_FILES="${QVX_PROGRAM_FILES}"
        QVX_TEST_LIB_DIR="${QVX_LIB_DIR}" QVX_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QVX_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "ProgramFiles=${program_files}")
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# qvx_man_page(NAME.N.in): the manual page of a tool in this folder, with the project's version
# filled in, into man/manN of the build tree (man -M BUILD/man NAME shows it before installing)
# and into the manual folder of the installation.
function(qvx_man_page source)
    get_filename_component(page ${source} NAME)
    string(REGEX REPLACE "\\.in$" "" page ${page})
    string(REGEX MATCH "[0-9]$" section ${page})
    set(QVX_MAN_VERSION ${PROJECT_VERSION})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${source} ${CMAKE_BINARY_DIR}/man/man${section}/${page} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/man/man${section}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

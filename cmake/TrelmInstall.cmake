# Installation: headers, both libraries, a CMake package and pkg-config files.
#
# Two install components, which the Debian packages follow (TrelmPackaging.cmake):
#   runtime      the shared objects and their SONAME links
#   development  headers, the .so links to link with, the CMake package and
#                the pkg-config files
# `cmake --install` without --component installs both.
#
# Headers go under ${CMAKE_INSTALL_INCLUDEDIR}/Trelm6, a folder of our own, so
# that core/ and concurrent/ collide with no other package's; the exported
# targets and the .pc files put that folder on the include path, and programs
# include <concurrent/threadengine> and <core/threadpool> as in the source tree.

set(TRELM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/Trelm6)

install(TARGETS Trelm6Core Trelm6Concurrent
    EXPORT Trelm6ConcurrentTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime
        NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/core ${PROJECT_SOURCE_DIR}/include/concurrent
    DESTINATION ${TRELM_INSTALL_INCLUDEDIR}
    COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/include/core/trelmcore_export.h
    DESTINATION ${TRELM_INSTALL_INCLUDEDIR}/core
    COMPONENT development)
install(FILES
    ${PROJECT_BINARY_DIR}/include/concurrent/trelmconcurrent_export.h
    ${PROJECT_BINARY_DIR}/include/concurrent/version
    DESTINATION ${TRELM_INSTALL_INCLUDEDIR}/concurrent
    COMPONENT development)

set(TRELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trelm6Concurrent)
install(EXPORT Trelm6ConcurrentTargets
    NAMESPACE Trelm6::
    DESTINATION ${TRELM_CMAKE_DIR}
    COMPONENT development)

configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/Trelm6ConcurrentConfig.cmake.in
    ${PROJECT_BINARY_DIR}/Trelm6ConcurrentConfig.cmake
    INSTALL_DESTINATION ${TRELM_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/Trelm6ConcurrentConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/Trelm6ConcurrentConfig.cmake
    ${PROJECT_BINARY_DIR}/Trelm6ConcurrentConfigVersion.cmake
    DESTINATION ${TRELM_CMAKE_DIR}
    COMPONENT development)

# pkg-config. By default the paths are relative to the .pc file, which sits in
# ${libdir}/pkgconfig: pkg-config expands ${pcfiledir} to wherever it found the
# file, so an installed tree still works after it has been moved. The prefix
# is as many levels up as the libdir is deep (lib/x86_64-linux-gnu/pkgconfig is
# three below it). An absolute libdir or includedir is written as it is; with
# an absolute libdir (or one that climbs out of the prefix) the .pc file
# cannot tell where the prefix went, so the prefix is the one given at
# configure time, as in the exported CMake targets.
#
# A system package is never moved, and pkg-config leaves out of its flags only
# the system directories it recognises, such as -L/usr/lib/x86_64-linux-gnu, not
# a path that leads there through ${pcfiledir}/..: the package preset turns the
# relocatable form off for absolute paths from CMAKE_INSTALL_PREFIX.
option(TRELM_RELOCATABLE_PKGCONFIG
    "pkg-config files find the prefix from their own location (off: absolute paths)" ON)

# pkg-config splits its flags on blanks: a blank within a path is escaped.
function(_trelm_pc_escape out path)
    string(REPLACE " " "\\ " path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

cmake_path(NORMAL_PATH CMAKE_INSTALL_LIBDIR OUTPUT_VARIABLE _trelm_libdir)
string(REGEX REPLACE "/$" "" _trelm_libdir "${_trelm_libdir}")
if(TRELM_RELOCATABLE_PKGCONFIG AND NOT IS_ABSOLUTE "${_trelm_libdir}"
        AND NOT _trelm_libdir MATCHES "^\\.\\.(/|$)")
    set(TRELM_PC_PREFIX "\${pcfiledir}/..")
    string(REPLACE "/" ";" _trelm_levels "${_trelm_libdir}")
    foreach(_level IN LISTS _trelm_levels)
        if(NOT _level STREQUAL "." AND NOT _level STREQUAL "")
            string(APPEND TRELM_PC_PREFIX "/..")
        endif()
    endforeach()
else()
    _trelm_pc_escape(TRELM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        _trelm_pc_escape(TRELM_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
    else()
        _trelm_pc_escape(TRELM_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
    endif()
endforeach()

foreach(pc Trelm6Core Trelm6Concurrent)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/TrelmPackaging.cmake)

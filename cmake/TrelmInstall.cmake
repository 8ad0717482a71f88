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

# pkg-config. By default the paths are plain absolute ones in the prefix
# installed to (`cmake --install --prefix` may choose another than the
# configure did, so the files are written at install time, by
# TrelmPkgConfigFile.cmake): -I/opt/trelm/include/Trelm6, which pkg-config
# leaves out of the flags where it is one of the system's own directories.
#
# An installed tree that is to be moved needs TRELM_RELOCATABLE_PKGCONFIG: the
# paths are then relative to the .pc file, which sits in ${libdir}/pkgconfig,
# and pkg-config expands ${pcfiledir} to wherever it found the file. The
# prefix is as many levels up as the libdir is deep (lib/x86_64-linux-gnu/
# pkgconfig is three below it), and the flags carry that climb as it is
# (-L/opt/trelm/lib/pkgconfig/../../lib). An absolute libdir or includedir is
# written as it is; with an absolute libdir (or one that climbs out of the
# prefix) the .pc file cannot tell where the prefix went, so the prefix is the
# one given at configure time, as in the exported CMake targets.
option(TRELM_RELOCATABLE_PKGCONFIG
    "pkg-config files find the prefix from their own location, for a tree that is moved (off: plain absolute paths)"
    OFF)

set(_trelm_pc_relocatable FALSE)
cmake_path(NORMAL_PATH CMAKE_INSTALL_LIBDIR OUTPUT_VARIABLE _trelm_libdir)
string(REGEX REPLACE "/$" "" _trelm_libdir "${_trelm_libdir}")
if(TRELM_RELOCATABLE_PKGCONFIG AND NOT IS_ABSOLUTE "${_trelm_libdir}"
        AND NOT _trelm_libdir MATCHES "^\\.\\.(/|$)")
    set(_trelm_pc_relocatable TRUE)
endif()

if(_trelm_pc_relocatable)
    # pkg-config splits its flags on blanks: a blank within a path is escaped.
    function(_trelm_pc_escape out path)
        string(REPLACE " " "\\ " path "${path}")
        set(${out} "${path}" PARENT_SCOPE)
    endfunction()

    set(TRELM_PC_PREFIX "\${pcfiledir}/..")
    string(REPLACE "/" ";" _trelm_levels "${_trelm_libdir}")
    foreach(_level IN LISTS _trelm_levels)
        if(NOT _level STREQUAL "." AND NOT _level STREQUAL "")
            string(APPEND TRELM_PC_PREFIX "/..")
        endif()
    endforeach()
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
else()
    foreach(pc Trelm6Core Trelm6Concurrent)
        set(_trelm_pc_output ${PROJECT_BINARY_DIR}/pkgconfig-install/${pc}.pc)
        install(CODE "
            set(TRELM_PC_TEMPLATE [==[${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in]==])
            set(TRELM_PC_OUTPUT [==[${_trelm_pc_output}]==])
            set(TRELM_PC_LIBDIR_SETTING [==[${CMAKE_INSTALL_LIBDIR}]==])
            set(TRELM_PC_INCLUDEDIR_SETTING [==[${CMAKE_INSTALL_INCLUDEDIR}]==])
            set(PROJECT_VERSION [==[${PROJECT_VERSION}]==])
            include([==[${PROJECT_SOURCE_DIR}/cmake/TrelmPkgConfigFile.cmake]==])"
            COMPONENT development)
        install(FILES ${_trelm_pc_output}
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
            COMPONENT development)
    endforeach()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/TrelmPackaging.cmake)

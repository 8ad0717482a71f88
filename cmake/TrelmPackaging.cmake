# Debian packages, one for each install component (TrelmInstall.cmake):
#
#   libtrelm6concurrent6     the two shared objects and their SONAME links
#   libtrelm6concurrent-dev  headers, the .so links, the CMake package and the
#                            pkg-config files; needs the runtime package of
#                            exactly its own version
#
# Built by `cmake --workflow --preset package` (configured for the prefix
# /usr, where GNUInstallDirs picks the multiarch libdir such as
# lib/x86_64-linux-gnu), into build/package/deb/. The runtime package's
# dependencies come from dpkg-shlibdeps (package dpkg-dev), which CPack runs
# through `file` (package file).

# Only for a build of this project itself, not when it is part of another's.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelm6concurrent)
set(CPACK_PACKAGE_VENDOR "TrelmConcurrent developers")
set(CPACK_PACKAGE_CONTACT "TrelmConcurrent developers <trelm-dev@example.org>")
# The packages' Homepage field: none unless the project's page is given.
set(TRELM_HOMEPAGE_URL "" CACHE STRING
    "The project's web page, for the Debian packages' Homepage field (none if empty)")
if(TRELM_HOMEPAGE_URL)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TRELM_HOMEPAGE_URL}")
endif()
# The packages install where the build was configured to, so that the libdir
# GNUInstallDirs chose for that prefix is the one in the packages.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# Turns the component dependency into "libtrelm6concurrent6 (= <version>)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Each package's synopsis is the first line of its own description; a common
# summary would be put in front of both. The lines are kept short, as dpkg
# shows them as they are.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
string(CONCAT _trelm_about
    "A thread engine that runs one job on the calling thread or fans it out\n"
    "over a thread pool, block sizes for parallel loops measured from their\n"
    "overhead, and parallel loops, reductions and invocations on top of both,\n"
    "blocking or asynchronous.\n")

# Both packages carry the dependencies that dpkg-shlibdeps finds; only the
# runtime package has shared objects. Its shlibs file lets dpkg-shlibdeps of a
# program linked against the libraries find the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtrelm6concurrent${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "parallel algorithms and thread engine for C++ - shared libraries\n"
    "${_trelm_about}"
    "\n"
    "This package holds the shared libraries: libTrelm6Core (thread pool,\n"
    "future interface, semaphore, mutex, timer, exceptions that cross threads)\n"
    "and libTrelm6Concurrent (thread engine, block sizes, parallel algorithms).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtrelm6concurrent-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "parallel algorithms and thread engine for C++ - development files\n"
    "${_trelm_about}"
    "\n"
    "This package holds the headers, under ${CMAKE_INSTALL_FULL_INCLUDEDIR}/Trelm6 and\n"
    "included as <concurrent/algorithms>, <core/threadpool>, ..., the CMake\n"
    "package Trelm6Concurrent (targets Trelm6::Concurrent and Trelm6::Core)\n"
    "and the pkg-config files Trelm6Concurrent and Trelm6Core. Programs using\n"
    "them need C++20 or later.")

# The runtime package's shared objects are in the dynamic linker's path: the
# ldconfig trigger updates its cache once per dpkg run, as for Debian's own
# library packages. CPack would otherwise write a postinst and a postrm that
# call ldconfig themselves; the two of cmake/debian/ stand in for them and do
# nothing (lintian's maintainer-script-empty is overridden for them, in
# cmake/debian/*.lintian-overrides).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's changelog of the packages themselves (the release's own changes
# are in CHANGELOG.md), compressed as Debian asks: gzip -9 without a name or
# a time stamp. Its date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP TRELM_DEBIAN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.Debian.in
    ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
find_program(TRELM_GZIP gzip)
if(TRELM_GZIP)
    execute_process(COMMAND ${TRELM_GZIP} -9nc
        INPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian
        OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        RESULT_VARIABLE _trelm_gzip_status)
else()
    set(_trelm_gzip_status "gzip not found")
endif()

# Each package carries the licence and the changelog where Debian looks for
# them. Only the packages: EXCLUDE_FROM_ALL keeps these out of a plain
# `cmake --install`, while CPack, which installs one component at a time,
# still gets them.
foreach(_trelm_component RUNTIME DEVELOPMENT)
    string(TOLOWER ${_trelm_component} _trelm_name)
    set(_trelm_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_trelm_component}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${_trelm_doc}
        RENAME copyright
        COMPONENT ${_trelm_name}
        EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/${_trelm_name}.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${CPACK_DEBIAN_${_trelm_component}_PACKAGE_NAME}
        COMPONENT ${_trelm_name}
        EXCLUDE_FROM_ALL)
    if(_trelm_gzip_status EQUAL 0)
        install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
            DESTINATION ${_trelm_doc}
            COMPONENT ${_trelm_name}
            EXCLUDE_FROM_ALL)
    endif()
endforeach()

include(CPack)

# Installation: headers, both libraries, a CMake package and pkg-config files.

install(TARGETS Trelm6Core Trelm6Concurrent
    EXPORT Trelm6ConcurrentTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/core ${PROJECT_SOURCE_DIR}/include/concurrent
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/core/trelmcore_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/core)
install(FILES ${PROJECT_BINARY_DIR}/include/concurrent/trelmconcurrent_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/concurrent)

set(TRELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trelm6Concurrent)
install(EXPORT Trelm6ConcurrentTargets
    NAMESPACE Trelm6::
    DESTINATION ${TRELM_CMAKE_DIR})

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
    DESTINATION ${TRELM_CMAKE_DIR})

# pkg-config: paths relative to the .pc file's prefix, so the package can be
# moved after installation.
foreach(pc Trelm6Core Trelm6Concurrent)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

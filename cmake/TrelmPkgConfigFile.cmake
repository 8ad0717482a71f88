# Writes one pkg-config file for the prefix being installed to, at install
# time: `cmake --install --prefix` may choose another prefix than the
# configure did, and the paths in the file are plain, normalised absolute
# ones, such as -L/opt/trelm/lib, which pkg-config leaves out of the flags
# where they are the system's own. Run from an install(CODE) rule of
# TrelmInstall.cmake, which sets:
#   TRELM_PC_TEMPLATE    the .pc.in file
#   TRELM_PC_OUTPUT      the .pc file to write, which an install(FILES) rule
#                        then installs
#   TRELM_PC_LIBDIR_SETTING, TRELM_PC_INCLUDEDIR_SETTING
#                        CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR as
#                        configured: relative to the prefix, or absolute
#   PROJECT_VERSION
# CMAKE_INSTALL_PREFIX is the prefix of this install.

# pkg-config splits its flags on blanks: a blank within a path is escaped.
function(_trelm_pc_escape out path)
    string(REPLACE " " "\\ " path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(_trelm_pc_normal out path)
    cmake_path(NORMAL_PATH path)
    if(NOT path STREQUAL "/")
        string(REGEX REPLACE "/+$" "" path "${path}")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

_trelm_pc_normal(_prefix "${CMAKE_INSTALL_PREFIX}")
_trelm_pc_escape(TRELM_PC_PREFIX "${_prefix}")
foreach(_dir LIBDIR INCLUDEDIR)
    set(_setting "${TRELM_PC_${_dir}_SETTING}")
    if(IS_ABSOLUTE "${_setting}" OR _prefix STREQUAL "/")
        # Under the prefix / a path through ${prefix} would begin with //.
        if(NOT IS_ABSOLUTE "${_setting}")
            set(_setting "/${_setting}")
        endif()
        _trelm_pc_normal(_path "${_setting}")
        _trelm_pc_escape(TRELM_PC_${_dir} "${_path}")
    else()
        _trelm_pc_normal(_path "${_prefix}/${_setting}")
        if(_path MATCHES "^${_prefix}/")
            string(LENGTH "${_prefix}" _length)
            string(SUBSTRING "${_path}" ${_length} -1 _below)
            _trelm_pc_escape(TRELM_PC_${_dir} "\${prefix}${_below}")
        else()
            # A setting that climbs out of the prefix (../lib).
            _trelm_pc_escape(TRELM_PC_${_dir} "${_path}")
        endif()
    endif()
endforeach()
configure_file("${TRELM_PC_TEMPLATE}" "${TRELM_PC_OUTPUT}" @ONLY)

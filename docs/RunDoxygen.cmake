# Builds the API reference and checks it, for the target trelm_docs and the
# test docs.reference (docs/CMakeLists.txt passes the variables):
#
#   cmake -DDOXYGEN=<doxygen> -DCONFIG=<Doxyfile> -DHTML=<html dir>
#         [-DPYTHON=<python3> -DCHECK=<check-undocumented.py> -DXML=<xml dir>
#          -DSOURCE_INCLUDE=<dir> -DBINARY_INCLUDE=<dir>] -P RunDoxygen.cmake
#
# Fails when Doxygen warns (the Doxyfile makes every warning fatal) or when
# check-undocumented.py finds what Doxygen does not warn about. Doxygen
# finishes its output even when it fails, so both run and report every
# finding at once.

execute_process(COMMAND "${DOXYGEN}" "${CONFIG}" RESULT_VARIABLE doxygen_rc)

set(check_rc 0)
if(PYTHON)
    execute_process(
        COMMAND "${PYTHON}" "${CHECK}" "${XML}" "${SOURCE_INCLUDE}" "${BINARY_INCLUDE}"
        RESULT_VARIABLE check_rc)
else()
    message(STATUS "docs: Python 3 not found: enumerators, classes and headers without a "
                   "description of their own are not checked")
endif()

if(NOT doxygen_rc EQUAL 0 OR NOT check_rc EQUAL 0)
    message(FATAL_ERROR "docs: the API reference has the problems above "
                        "(every Doxygen warning counts)")
endif()
message(STATUS "docs: API reference in ${HTML}/index.html")

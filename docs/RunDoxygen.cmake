# Builds the API reference and checks it, for the target trelm_docs and the
# test docs.reference (docs/CMakeLists.txt passes the variables):
#
#   cmake -DDOXYGEN=<doxygen> -DCONFIG=<Doxyfile> -DHTML=<html dir>
#         [-DPYTHON=<python3> -DCHECK=<check-undocumented.py> -DXML=<xml dir>
#          -DSOURCE_INCLUDE=<dir> -DBINARY_INCLUDE=<dir>] -P RunDoxygen.cmake
#
# Fails when Doxygen warns (the Doxyfile makes every warning fatal) or when
# check-undocumented.py finds what Doxygen does not warn about.

execute_process(COMMAND "${DOXYGEN}" "${CONFIG}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "docs: Doxygen found the problems above; every warning fails the reference")
endif()

if(PYTHON)
    execute_process(
        COMMAND "${PYTHON}" "${CHECK}" "${XML}" "${SOURCE_INCLUDE}" "${BINARY_INCLUDE}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "docs: the parts of the API above have no documentation")
    endif()
else()
    message(STATUS "docs: Python 3 not found: enumerators, classes and headers without a "
                   "description of their own are not checked")
endif()

message(STATUS "docs: API reference in ${HTML}/index.html")

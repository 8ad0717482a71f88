# A plain configure needs no test tools: without GoogleTest the tests are
# left out with one line saying so, unless TRELM_BUILD_TESTS=ON asks for them,
# which then stops the configure. Each case configures a scratch build of the
# tree with GoogleTest hidden; nothing is built.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch directory> -DGENERATOR=<generator>
#         -DCXX_COMPILER=<compiler> -P optional_tests.cmake

file(REMOVE_RECURSE "${WORK_DIR}")

# Each row: the TRELM_BUILD_TESTS argument (or "unset")|whether the configure
# succeeds|text expected in its output.
set(cases
    "unset|TRUE|Tests: off \\(GoogleTest not found"
    "OFF|TRUE|Tests: off \\(TRELM_BUILD_TESTS is off\\)"
    "ON|FALSE|GTest")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 asked)
    list(GET parts 1 succeeds)
    list(GET parts 2 text)
    set(option "")
    if(NOT asked STREQUAL "unset")
        set(option "-DTRELM_BUILD_TESTS=${asked}")
    endif()
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/tests-${asked}"
                -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
                -DCMAKE_BUILD_TYPE=Release -DTRELM_BUILD_EXAMPLES=OFF
                -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ${option}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(output "${out}${err}")
    if(succeeds AND NOT status EQUAL 0)
        message(FATAL_ERROR "TRELM_BUILD_TESTS ${asked} without GoogleTest: the configure "
                            "failed (${status}), expected it to go on without tests:\n${output}")
    elseif(NOT succeeds AND status EQUAL 0)
        message(FATAL_ERROR "TRELM_BUILD_TESTS ${asked} without GoogleTest: the configure "
                            "succeeded, expected an error:\n${output}")
    endif()
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
    if(NOT flat MATCHES "${text}")
        message(FATAL_ERROR "TRELM_BUILD_TESTS ${asked} without GoogleTest: no '${text}' "
                            "in the output:\n${output}")
    endif()
    if(succeeds AND EXISTS "${WORK_DIR}/tests-${asked}/tests")
        message(FATAL_ERROR "TRELM_BUILD_TESTS ${asked} without GoogleTest: the tests were "
                            "configured all the same")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

# The demo preset sets TRELM_REQUIRE_DEMO: without libpng, its configure
# must stop with a message naming the package to install, not go on to a
# build with no demo in it. Other configures go on without the demo. Each
# case configures a scratch build of the tree with libpng hidden; nothing is
# built.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch directory> -DGENERATOR=<generator>
#         -DCXX_COMPILER=<compiler> -P configure_test.cmake

file(REMOVE_RECURSE "${WORK_DIR}")

# Each row: TRELM_REQUIRE_DEMO|whether the configure succeeds|text expected
# in its output.
set(cases
    "ON|FALSE|install libpng-dev"
    "OFF|TRUE|trelm-demo is not built")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 required)
    list(GET parts 1 succeeds)
    list(GET parts 2 text)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/require-${required}"
                -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
                -DTRELM_BUILD_TESTS=OFF -DTRELM_BUILD_EXAMPLES=ON
                -DTRELM_REQUIRE_DEMO=${required} -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(output "${out}${err}")
    if(succeeds AND NOT status EQUAL 0)
        message(FATAL_ERROR "TRELM_REQUIRE_DEMO=${required} without libpng: the configure "
                            "failed (${status}), expected it to go on without the demo:\n${output}")
    elseif(NOT succeeds AND status EQUAL 0)
        message(FATAL_ERROR "TRELM_REQUIRE_DEMO=${required} without libpng: the configure "
                            "succeeded, expected an error:\n${output}")
    endif()
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
    if(NOT flat MATCHES "${text}")
        message(FATAL_ERROR "TRELM_REQUIRE_DEMO=${required} without libpng: no '${text}' "
                            "in the output:\n${output}")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

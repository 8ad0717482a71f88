# Runs trelm-demo a few times and checks its exit status and output.
#   cmake -DDEMO=<path to trelm-demo> -DWORK_DIR=<scratch directory> -P smoke_test.cmake

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A small render without the reference run writes a real PNG.
set(png "${WORK_DIR}/small.png")
execute_process(
    COMMAND "${DEMO}" --size 96x64 --max-iterations 200 --threads 3 --no-serial --output "${png}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "small render: status ${status}\n${out}\n${err}")
endif()
if(NOT EXISTS "${png}")
    message(FATAL_ERROR "small render wrote no ${png}\n${out}\n${err}")
endif()
file(READ "${png}" signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${png} is not a PNG (starts with ${signature})")
endif()
if(NOT out MATCHES "block sizes")
    message(FATAL_ERROR "no summary table in the output:\n${out}")
endif()

# --trace and --timeline: the last frame's loop as JSON that a viewer
# opens (every pixel in exactly one block, the rows and times of each) and
# as a PNG.
set(trace "${WORK_DIR}/trace.json")
set(timeline "${WORK_DIR}/timeline.png")
execute_process(
    COMMAND "${DEMO}" --size 96x64 --max-iterations 200 --threads 3 --frames 3 --no-serial
            --output "${WORK_DIR}/traced.png" --trace "${trace}" --timeline "${timeline}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS "${trace}" OR NOT EXISTS "${timeline}")
    message(FATAL_ERROR "render with --trace and --timeline: status ${status}\n${out}\n${err}")
endif()
file(READ "${timeline}" signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${timeline} is not a PNG (starts with ${signature})")
endif()
find_program(PYTHON3 python3)
if(PYTHON3)
    execute_process(
        COMMAND "${PYTHON3}" -c [=[
import json, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
blocks = [e for e in events if e["ph"] == "X"]
assert blocks, "no block"
seen = [0] * 96 * 64
for e in blocks:
    assert {"name", "ts", "dur", "pid", "tid", "args"} <= e.keys(), e
    assert e["dur"] >= 0, e
    for i in range(e["args"]["begin"], e["args"]["end"]):
        seen[i] += 1
assert seen == [1] * len(seen), "pixels not in exactly one block"
rows = {e["tid"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
assert {e["tid"] for e in blocks} <= rows, "a block on a thread without a name"
]=] "${trace}"
        RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${trace} is not the trace of the frame:\n${err}")
    endif()
endif()

# With the reference run: the one-thread image must equal the parallel one.
execute_process(
    COMMAND "${DEMO}" --size 80x40 --max-iterations 100 --output "${WORK_DIR}/both.png"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "speed-up" OR NOT err MATCHES "same image")
    message(FATAL_ERROR "render with reference run: status ${status}\n${out}\n${err}")
endif()

# Bad command lines, as option|value (NONE: no value): status 2, one line
# naming the culprit, no file.
set(cases
    "--threads|0"
    "--threads|abc"
    "--threads|99999999999999999999"
    "--size|100"
    "--size|0x10"
    "--size|20000x20000"
    "--max-iterations|-5"
    "--output|/nonexistent-dir/x.png"
    "--frames|0"
    "--frames|10000"
    "--frames-dir|/nonexistent-dir/frames"
    "--trace|/nonexistent-dir/t.json"
    "--trace|${WORK_DIR}"
    "--timeline|/nonexistent-dir/t.png"
    "--timeline|${WORK_DIR}/"
    "--bogus|NONE"
    "stray|NONE")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 option)
    list(GET parts 1 value)
    set(args "${option}")
    if(NOT value STREQUAL "NONE")
        list(APPEND args "${value}")
    endif()
    # A good --output first: the case's own option, given later, wins.
    execute_process(COMMAND "${DEMO}" --output "${WORK_DIR}/bad.png" ${args}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 2)
        message(FATAL_ERROR "'${args}': status ${status}, expected 2\n${out}\n${err}")
    endif()
    string(STRIP "${err}" line)
    if(line MATCHES "\n" OR NOT line MATCHES "${option}")
        message(FATAL_ERROR "'${args}': expected one line naming ${option}, got:\n${err}")
    endif()
    if(EXISTS "${WORK_DIR}/bad.png")
        message(FATAL_ERROR "'${args}' wrote a file")
    endif()
endforeach()

# A missing value is an error too, and --help is not.
execute_process(COMMAND "${DEMO}" --threads RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "--threads needs a value")
    message(FATAL_ERROR "'--threads' without a value: status ${status}\n${err}")
endif()
execute_process(COMMAND "${DEMO}" --help RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "--max-iterations")
    message(FATAL_ERROR "--help: status ${status}\n${out}")
endif()
# The help tells the limits the refusals above enforce, the pixel count too.
string(REGEX REPLACE "[ \n]+" " " help "${out}")
if(NOT help MATCHES "65536, at most 100 million pixels in all")
    message(FATAL_ERROR "--help does not give the limits of --size:\n${out}")
endif()

# --version: the project's version, and nothing rendered.
execute_process(COMMAND "${DEMO}" --version RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "trelm-demo ${VERSION}\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "--version: status ${status}, expected 'trelm-demo ${VERSION}':\n${out}${err}")
endif()

# One iteration, one thread: singular both.
execute_process(
    COMMAND "${DEMO}" --size 8x8 --max-iterations 1 --threads 1 --no-serial
            --output "${WORK_DIR}/one.png"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err MATCHES "\\(up to 1 iteration\\) on 1 thread\n")
    message(FATAL_ERROR "one iteration on one thread: status ${status}\n${err}")
endif()

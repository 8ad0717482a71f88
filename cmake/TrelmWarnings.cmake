# Project-wide warning and sanitizer flags, applied through one interface target
# so that every library, test, example and benchmark builds the same way.
add_library(trelm_build_flags INTERFACE)
target_compile_options(trelm_build_flags INTERFACE -Wall -Wextra -Wpedantic)
if(TRELM_WERROR)
    target_compile_options(trelm_build_flags INTERFACE -Werror)
endif()

if(TRELM_SANITIZE)
    string(REPLACE "," ";" _trelm_sanitizers "${TRELM_SANITIZE}")
    set(_trelm_san_flags -fsanitize=${TRELM_SANITIZE} -fno-omit-frame-pointer)
    if("undefined" IN_LIST _trelm_sanitizers)
        # Halt on the first report instead of printing and carrying on.
        list(APPEND _trelm_san_flags -fno-sanitize-recover=all)
    endif()
    add_compile_options(${_trelm_san_flags})
    add_link_options(-fsanitize=${TRELM_SANITIZE})
endif()

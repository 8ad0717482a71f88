// <concurrent/version> alone, first in its translation unit: it must need no
// other header, and carry the version of the project it was generated for
// (TRELM_EXPECTED_VERSION_*, from project() through CMake). Compiling it is
// the test, with -Wundef: every macro it offers for #if must be defined.
#include <concurrent/version>

#include <string_view>

#if TRELM_VERSION < TRELM_VERSION_CHECK(6, 0, 0) || TRELM_VERSION_MAJOR != 6
#error "TRELM_VERSION does not compare as version 6.x"
#endif

#define TRELM_TEST_STRING(x) #x
#define TRELM_TEST_VERSION_STRING(major, minor, patch)                                             \
    TRELM_TEST_STRING(major) "." TRELM_TEST_STRING(minor) "." TRELM_TEST_STRING(patch)

static_assert(TRELM_VERSION_MAJOR == TRELM_EXPECTED_VERSION_MAJOR);
static_assert(TRELM_VERSION_MINOR == TRELM_EXPECTED_VERSION_MINOR);
static_assert(TRELM_VERSION_PATCH == TRELM_EXPECTED_VERSION_PATCH);
static_assert(std::string_view(TRELM_VERSION_STRING)
              == TRELM_TEST_VERSION_STRING(TRELM_EXPECTED_VERSION_MAJOR,
                                           TRELM_EXPECTED_VERSION_MINOR,
                                           TRELM_EXPECTED_VERSION_PATCH));
static_assert(TRELM_VERSION
              == TRELM_VERSION_CHECK(TRELM_EXPECTED_VERSION_MAJOR, TRELM_EXPECTED_VERSION_MINOR,
                                     TRELM_EXPECTED_VERSION_PATCH));

// The integers order as the versions do, each number weighing more than all
// those after it at their largest.
static_assert(TRELM_VERSION_CHECK(6, 1, 0) > TRELM_VERSION_CHECK(6, 0, 255));
static_assert(TRELM_VERSION_CHECK(7, 0, 0) > TRELM_VERSION_CHECK(6, 255, 255));
static_assert(TRELM_VERSION_CHECK(6, 0, 1) > TRELM_VERSION_CHECK(6, 0, 0));
// Arguments are expressions, not just literals.
static_assert(TRELM_VERSION_CHECK(3 + 3, 1 - 1, 0) == TRELM_VERSION_CHECK(6, 0, 0));

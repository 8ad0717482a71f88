// Failure reporting shared by the fuzz targets: print what disagreed, then
// abort, which libFuzzer turns into a crash report and an artifact holding
// the input.
#ifndef TRELM_TESTS_FUZZ_FUZZ_CHECK_H
#define TRELM_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TrelmFuzz {

[[noreturn]] inline void fail(const char* what, long step)
{
    std::fprintf(stderr, "fuzz check failed at step %ld: %s\n", step, what);
    std::abort();
}

inline std::uint64_t bitsOf(double d)
{
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// Reads up to eight bytes, little-endian; a short tail is padded with zeros.
inline std::uint64_t readU64(const std::uint8_t*& data, const std::uint8_t* end)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && data != end; ++i, ++data)
        v |= std::uint64_t{*data} << (8 * i);
    return v;
}

// The lowest `n` bits of `v`, n < 64.
inline std::uint64_t lowBits(std::uint64_t v, int n)
{
    return v & ((std::uint64_t{1} << n) - 1);
}

} // namespace TrelmFuzz

#define TRELM_FUZZ_CHECK(cond, step)                                                               \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::TrelmFuzz::fail(#cond, (step));                                                      \
    } while (false)

#endif // TRELM_TESTS_FUZZ_FUZZ_CHECK_H

// kernels.h: the work the loop benchmarks hand to every implementation, the
// same code for every loop, so that only the way the iterations are
// distributed differs.
#ifndef TRELM_BENCH_KERNELS_H
#define TRELM_BENCH_KERNELS_H

#include "mandelbrot.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace TrelmBench {

// The uniform tiny body, about 3 ns per index on current x86 cores. A square
// root with errno semantics and a division keep compilers from vectorising
// it, so the cost per index stays the same whether it is inlined into an
// OpenMP loop, a oneTBB body or a block of ours.
inline float tinyValue(int i) noexcept
{
    const float x = float(i) * 1e-7f + 1.0f;
    return std::sqrt(x) / (x + 0.5f);
}

inline void tinyKernel(int first, int last, float* out) noexcept
{
    for (int i = first; i < last; ++i)
        out[i] = tinyValue(i);
}

// The irregular tiny body of the grain sweep, about 100 ns per index on
// current x86 cores. Each index runs between 3 and 27 steps of a dependent
// square root and division, chosen by a hash of the index: neighbouring
// indices differ up to ninefold in a pattern no partitioner can predict, yet
// the same on every run, so that every side gets the very same work. The
// loop-carried dependence and the varying trip count keep compilers from
// vectorising it.
inline std::uint32_t scrambled(std::uint32_t x) noexcept
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

inline float irregularValue(int i) noexcept
{
    const int steps = 3 + int(scrambled(std::uint32_t(i)) % 25U);
    float x = 1.0f + float(i & 1023) * 1e-3f;
    for (int step = 0; step < steps; ++step)
        x = std::sqrt(x) / (x + 0.5f) + 1.0f;
    return x;
}

inline void irregularKernel(int first, int last, float* out) noexcept
{
    for (int i = first; i < last; ++i)
        out[i] = irregularValue(i);
}

// The irregular body: the demo's Mandelbrot picture, by rows. A point inside
// the set costs maxIterations, a point outside as many as it takes to
// escape, so rows that cross the set cost many times more than those above
// and below it.
class MandelbrotRows
{
public:
    MandelbrotRows(int width, int height, int maxIterations)
        : image(width, height, maxIterations), maxIterations(maxIterations)
    {
    }

    int height() const noexcept { return image.height(); }
    // Starts from a blank picture, so that a loop that skips rows is caught.
    void clear()
    {
        image = TrelmDemo::MandelbrotImage(image.width(), image.height(), maxIterations);
    }
    // Renders rows [firstRow, lastRow). Safe on disjoint ranges from several
    // threads at once.
    void renderRows(int firstRow, int lastRow) noexcept
    {
        image.renderPixels(firstRow * image.width(), lastRow * image.width());
    }
    // To check that every loop rendered all of the picture.
    std::uint64_t checksum() const noexcept { return image.checksum(); }

private:
    TrelmDemo::MandelbrotImage image;
    int maxIterations;
};

} // namespace TrelmBench

#endif // TRELM_BENCH_KERNELS_H

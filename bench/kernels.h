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

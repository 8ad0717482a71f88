// kernels.h: the work the loop benchmarks hand to every implementation. Each
// kernel is compiled once, out of line, so that every loop runs exactly the
// same machine code and only the way the iterations are distributed differs.
#ifndef TRELM_BENCH_KERNELS_H
#define TRELM_BENCH_KERNELS_H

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

// The irregular body: rows of the Mandelbrot set around (-0.75, 0), three
// units wide, smoothly coloured. The same picture and arithmetic as the
// demo's renderer, by rows instead of pixels: a point inside the set costs
// maxIterations, a point outside as many as it takes to escape, so rows that
// cross the set cost many times more than those above and below it.
class MandelbrotRows
{
public:
    MandelbrotRows(int width, int height, int maxIterations);

    int height() const noexcept { return h; }
    // Sets every pixel to 0, so that a loop that skips rows is caught.
    void clear() noexcept;
    // Renders rows [firstRow, lastRow). Safe on disjoint ranges from several
    // threads at once.
    void renderRows(int firstRow, int lastRow) noexcept;
    // FNV-1a over the pixels, to check that every loop rendered all of them.
    std::uint64_t checksum() const noexcept;

private:
    void colour(std::uint8_t* pixel, double smoothCount) noexcept;

    int w;
    int h;
    int maxIterations;
    double scale;
    double originX;
    double originY;
    std::vector<std::uint8_t> pixels; // w * h * 3, row-major RGB
};

} // namespace TrelmBench

#endif // TRELM_BENCH_KERNELS_H

/*
 * Renders the Mandelbrot set into an RGB byte buffer, one independent row at a time, so that a
 * loop can share out the rows. The constructor fixes the mapping from pixels to the plane,
 * rendering iterates and colours each pixel, and the checksum condenses the finished buffer for
 * comparison.
 */
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace TrelmBench {

namespace {

constexpr double centreX = -0.75;
constexpr double centreY = 0.0;
constexpr double viewWidth = 3.0;
// A large escape radius makes the smooth iteration count nearly exact.
constexpr double escapeRadiusSquared = 256.0 * 256.0;
constexpr double pi = 3.14159265358979323846;

} // namespace

// Half-step shifts put samples at pixel centres: at width 2048 the step is 3/2048 and column 0
// lies half a step right of -2.25.
MandelbrotRows::MandelbrotRows(int width, int height, int maxIterations)
    : w(width),
      h(height),
      maxIterations(maxIterations),
      scale(viewWidth / width),
      originX(centreX - viewWidth / 2 + scale / 2),
      originY(centreY + scale * height / 2 - scale / 2),
      pixels(std::size_t(width) * std::size_t(height) * 3)
{
}

void MandelbrotRows::renderRows(int firstRow, int lastRow) noexcept
{
    // Writes stay within the given rows; an empty range does nothing.
    for (int row = firstRow; row < lastRow; ++row) {
        std::uint8_t* pixel = pixels.data() + std::size_t(row) * std::size_t(w) * 3;
        const double cy = originY - row * scale;
        for (int column = 0; column < w; ++column, pixel += 3) {
            const double cx = originX + column * scale;
            double x = 0.0;
            double y = 0.0;
            double x2 = 0.0;
            double y2 = 0.0;
            int n = 0;
            while (n < maxIterations && x2 + y2 <= escapeRadiusSquared) {
                // y must change first, since it needs the old x; x uses only the saved squares.
                y = 2.0 * x * y + cy;
                x = x2 - y2 + cx;
                x2 = x * x;
                y2 = y * y;
                ++n;
            }
            // A point escaping on the very last step also counts as inside.
            if (n == maxIterations)
                colour(pixel, -1.0);
            else
                colour(pixel, n + 1.0 - std::log2(std::log(x2 + y2) / 2.0));
        }
    }
}

void MandelbrotRows::clear() noexcept
{
    std::fill(pixels.begin(), pixels.end(), std::uint8_t{0});
}

// A cosine palette over the smooth iteration count; negative means inside.
void MandelbrotRows::colour(std::uint8_t* pixel, double smoothCount) noexcept
{
    if (smoothCount < 0) {
        pixel[0] = pixel[1] = pixel[2] = 0;
        return;
    }
    const double t = std::sqrt(smoothCount) * 0.35;
    const double phase[3] = {0.0, 0.6, 1.0};
    for (int c = 0; c < 3; ++c) {
        const double v = 0.5 + 0.5 * std::cos(2.0 * pi * (t + phase[c]));
        // v lies within 0 to 1, so the rounded value fits a byte.
        pixel[c] = std::uint8_t(std::lround(v * 255.0));
    }
}

std::uint64_t MandelbrotRows::checksum() const noexcept
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t byte : pixels) {
        // Mixing before multiplying makes the result depend on byte order; overflow wraps modulo
        // 2^64.
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace TrelmBench

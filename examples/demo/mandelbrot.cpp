#include "mandelbrot.h"

#include <cmath>

namespace TrelmDemo {

namespace {

constexpr double centreX = -0.75;
constexpr double centreY = 0.0;
constexpr double viewWidth = 3.0;
// A large escape radius makes the smooth iteration count nearly exact.
constexpr double escapeRadiusSquared = 256.0 * 256.0;
constexpr double pi = 3.14159265358979323846;

} // namespace

MandelbrotImage::MandelbrotImage(int width, int height, int maxIterations)
    : w(width),
      h(height),
      maxIterations(maxIterations),
      scale(viewWidth / width),
      originX(centreX - viewWidth / 2 + scale / 2),
      originY(centreY + scale * height / 2 - scale / 2),
      pixels(std::size_t(width) * std::size_t(height) * 3)
{
}

void MandelbrotImage::renderPixels(int first, int last) noexcept
{
    int row = first / w;
    int column = first % w;
    for (int index = first; index < last; ++index) {
        const double cx = originX + column * scale;
        const double cy = originY - row * scale;
        double x = 0.0;
        double y = 0.0;
        double x2 = 0.0;
        double y2 = 0.0;
        int n = 0;
        while (n < maxIterations && x2 + y2 <= escapeRadiusSquared) {
            y = 2.0 * x * y + cy;
            x = x2 - y2 + cx;
            x2 = x * x;
            y2 = y * y;
            ++n;
        }
        if (n == maxIterations)
            colour(index, -1.0);
        else
            colour(index, n + 1.0 - std::log2(std::log(x2 + y2) / 2.0));
        if (++column == w) {
            column = 0;
            ++row;
        }
    }
}

// A cosine palette over the smooth iteration count; negative means inside.
void MandelbrotImage::colour(int index, double smoothCount) noexcept
{
    std::uint8_t* const p = pixels.data() + std::size_t(index) * 3;
    if (smoothCount < 0) {
        p[0] = p[1] = p[2] = 0;
        return;
    }
    const double t = std::sqrt(smoothCount) * 0.35;
    const double phase[3] = {0.0, 0.6, 1.0};
    for (int c = 0; c < 3; ++c) {
        const double v = 0.5 + 0.5 * std::cos(2.0 * pi * (t + phase[c]));
        p[c] = std::uint8_t(std::lround(v * 255.0));
    }
}

std::uint64_t MandelbrotImage::checksum() const noexcept
{
    // FNV-1a, 64 bits.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t byte : pixels) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace TrelmDemo

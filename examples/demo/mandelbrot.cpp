#include "mandelbrot.h"

#include <cmath>

namespace TrelmDemo {

namespace {

// Where the zoom closes in: a point of the border in the valley between
// the main cardioid and the disc on its left, where spirals go on at every
// scale.
constexpr double zoomTargetX = -0.743643887037151;
constexpr double zoomTargetY = 0.131825904205330;
// How much narrower the last frame is than the first.
constexpr double zoomDepth = 1e4;
// A large escape radius makes the smooth iteration count nearly exact.
constexpr double escapeRadiusSquared = 256.0 * 256.0;

} // namespace

View zoomFrame(int frame, int frameCount) noexcept
{
    if (frameCount <= 1)
        return wholeSet;
    // Narrower by the same factor from frame to frame, as a steady zoom
    // looks. The target keeps its place on the screen: every point moves
    // away from it in proportion to the zoom, the centre too.
    const double zoom = std::pow(zoomDepth, double(frame) / double(frameCount - 1));
    View view;
    view.width = wholeSet.width / zoom;
    view.centreX = zoomTargetX + (wholeSet.centreX - zoomTargetX) / zoom;
    view.centreY = zoomTargetY + (wholeSet.centreY - zoomTargetY) / zoom;
    return view;
}

MandelbrotImage::MandelbrotImage(int width, int height, int maxIterations, View view)
    : w(width), h(height), maxIterations(maxIterations),
      pixels(std::size_t(width) * std::size_t(height) * 3)
{
    setView(view);
}

void MandelbrotImage::setView(View view) noexcept
{
    scale = view.width / w;
    originX = view.centreX - view.width / 2 + scale / 2;
    originY = view.centreY + scale * h / 2 - scale / 2;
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

// A cyclic gradient over the smooth iteration count, from deep blue through
// white to gold; negative means inside the set (black).
void MandelbrotImage::colour(int index, double smoothCount) noexcept
{
    static constexpr double stops[][3] = {
        {0, 7, 100}, {32, 107, 203}, {237, 255, 255}, {255, 170, 0}, {0, 2, 0}};
    constexpr int stopCount = 5;
    std::uint8_t* const p = pixels.data() + std::size_t(index) * 3;
    if (smoothCount < 0) {
        p[0] = p[1] = p[2] = 0;
        return;
    }
    // The square root spreads the colours evenly from the rim of the view
    // to the border of the set.
    const double t = std::sqrt(smoothCount) * 0.6;
    const double position = (t - std::floor(t / stopCount) * stopCount);
    const int from = int(position) % stopCount;
    const int to = (from + 1) % stopCount;
    const double blend = position - std::floor(position);
    for (int c = 0; c < 3; ++c)
        p[c] = std::uint8_t(std::lround(stops[from][c] + (stops[to][c] - stops[from][c]) * blend));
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

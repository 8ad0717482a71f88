// The picture trelm-demo renders: the Mandelbrot set, smoothly coloured.
#ifndef TRELM_DEMO_MANDELBROT_H
#define TRELM_DEMO_MANDELBROT_H

#include <cstdint>
#include <vector>

namespace TrelmDemo {

// An RGB image of the set around (-0.75, 0), three units wide. Points inside
// the set cost maxIterations each and are black; points outside cost as many
// iterations as they take to escape, so rows crossing the set are far more
// expensive than rows above and below it.
class MandelbrotImage
{
public:
    // Allocates the pixels; throws std::bad_alloc when they do not fit.
    MandelbrotImage(int width, int height, int maxIterations);

    int width() const noexcept { return w; }
    int height() const noexcept { return h; }
    int pixelCount() const noexcept { return w * h; }

    // Renders pixels [first, last) in row-major order. Safe to call from
    // several threads at once on disjoint ranges.
    void renderPixels(int first, int last) noexcept;

    const std::uint8_t* rgb() const noexcept { return pixels.data(); }
    // A fingerprint of the pixels, to compare two renders.
    std::uint64_t checksum() const noexcept;

private:
    void colour(int index, double smoothCount) noexcept;

    int w;
    int h;
    int maxIterations;
    double scale;   // units per pixel, the same on both axes
    double originX; // the point at the centre of pixel (0, 0)
    double originY;
    std::vector<std::uint8_t> pixels; // w * h * 3, row-major
};

} // namespace TrelmDemo

#endif // TRELM_DEMO_MANDELBROT_H

// The picture trelm-demo renders: the Mandelbrot set, smoothly coloured.
#ifndef TRELM_DEMO_MANDELBROT_H
#define TRELM_DEMO_MANDELBROT_H

#include <cstdint>
#include <vector>

namespace TrelmDemo {

// The part of the plane an image shows: its centre, and its width in units
// (the height follows from the image's shape).
struct View
{
    double centreX = -0.75;
    double centreY = 0.0;
    double width = 3.0;
};

// The whole set, three units wide around (-0.75, 0).
constexpr View wholeSet{};

// Frame `frame` of a zoom of `frameCount` frames (from 0 to frameCount - 1)
// into the set: the first shows the whole set, each next one is narrower by
// the same factor, closing in on a point of the border where the spirals
// are, which stays in place on the screen; the last is 10^4 times narrower
// than the first. One frame alone is the whole set.
View zoomFrame(int frame, int frameCount) noexcept;

// An RGB image of a view of the set. Points inside the set cost
// maxIterations each and are black; points outside cost as many iterations
// as they take to escape, so rows crossing the set are far more expensive
// than rows above and below it.
class MandelbrotImage
{
public:
    // Allocates the pixels; throws std::bad_alloc when they do not fit.
    MandelbrotImage(int width, int height, int maxIterations, View view = wholeSet);

    int width() const noexcept { return w; }
    int height() const noexcept { return h; }
    int pixelCount() const noexcept { return w * h; }

    // Shows another part of the plane from the next render on; the pixels
    // stay as they are until rendered again. Not while a render runs.
    void setView(View view) noexcept;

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
    double scale = 0;   // units per pixel, the same on both axes
    double originX = 0; // the point at the centre of pixel (0, 0)
    double originY = 0;
    std::vector<std::uint8_t> pixels; // w * h * 3, row-major
};

} // namespace TrelmDemo

#endif // TRELM_DEMO_MANDELBROT_H

/*
 * Turns a recorded trace into an RGB image in two passes over the same job, block and recruit
 * lists. The first pass finds which threads occur and the span of time covered, which together fix
 * the picture's height and the mapping from nanoseconds to columns. The second paints through a
 * clipping rectangle fill, from back to front: background, rows, grid, blocks, job marks, recruit
 * ticks. Later fills overwrite earlier ones, so the order of the loops decides what stays visible.
 */
#include "timeline.h"

#include <algorithm>
#include <array>
#include <map>

namespace TrelmDemo {

namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr int margin = 8;
constexpr int rowHeight = 22;
constexpr int rowGap = 6;
constexpr int tick = 5; // the recruits' marks, above each row

const Rgb background{24, 24, 28};
const Rgb rowBackground{44, 44, 52};
const Rgb grid{70, 70, 80};
const Rgb edge{12, 12, 16};
const Rgb started{90, 220, 110};
const Rgb arrived{240, 240, 240};
const Rgb takenBack{235, 70, 70};
const Rgb jobBegins{240, 200, 60};

// From blue (0) through green to red (1).
Rgb colourAt(double x)
{
    // Clamping keeps each mixed channel between its two end values, so the narrowing to a byte
    // cannot overflow. Both halves give (80, 200, 120) at 0.5, so the ramp has no jump; 0.25 gives
    // (70, 155, 175).
    x = std::clamp(x, 0.0, 1.0);
    const auto mix = [](double a, double b, double t) { return std::uint8_t(a + (b - a) * t); };
    if (x < 0.5)
        return {mix(60, 80, x * 2), mix(110, 200, x * 2), mix(230, 120, x * 2)};
    return {mix(80, 240, x * 2 - 1), mix(200, 110, x * 2 - 1), mix(120, 60, x * 2 - 1)};
}

// Holds only a reference: the picture must outlive it, and rgb must already have its full size
// when fill() writes.
class Canvas
{
public:
    explicit Canvas(TimelinePicture& picture) : m_picture(picture) {}

    // The rectangle is half-open: x1 and y1 are not painted. Clipping lets callers pass bounds
    // outside the picture, and an empty or reversed rectangle paints nothing.
    void fill(int x0, int y0, int x1, int y1, const Rgb& colour)
    {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, m_picture.width);
        y1 = std::min(y1, m_picture.height);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                std::uint8_t* pixel =
                    &m_picture
                         .rgb[(std::size_t(y) * std::size_t(m_picture.width) + std::size_t(x)) * 3];
                pixel[0] = colour[0];
                pixel[1] = colour[1];
                pixel[2] = colour[2];
            }
    }

private:
    TimelinePicture& m_picture;
};

} // namespace

TimelinePicture drawTimeline(const TrelmConcurrent::ParallelTrace& trace, int width)
{
    using TrelmConcurrent::ParallelTrace;
    const std::vector<ParallelTrace::Job> jobs = trace.jobs();
    const std::vector<ParallelTrace::Block> blocks = trace.blocks();
    const std::vector<ParallelTrace::Recruits> recruits = trace.recruits();

    // Rows by thread number; the range of time shown.
    std::map<int, int> rowOf;
    std::int64_t first = 0;
    std::int64_t last = 0;
    // Until the first event is seen, first and last hold no real time; folding their zeros in
    // would stretch the range back to 0.
    bool any = false;
    const auto see = [&](int thread, std::int64_t from, std::int64_t to) {
        rowOf.emplace(thread, 0);
        first = any ? std::min(first, from) : from;
        last = any ? std::max(last, to) : to;
        any = true;
    };
    for (const auto& job : jobs)
        see(job.thread, job.startNs, job.startNs);
    for (const auto& block : blocks)
        see(block.thread, block.startNs, block.endNs);
    for (const auto& event : recruits)
        see(event.thread, event.atNs, event.atNs);
    // The map iterates in ascending key order, so threads 3, 7 and 12 get rows 0, 1 and 2.
    int row = 0;
    for (auto& [thread, at] : rowOf)
        at = row++;

    TimelinePicture picture;
    picture.width = std::max(width, 2 * margin + 10);
    // An empty trace still gets one bare row.
    const int rows = std::max(row, 1);
    picture.height = 2 * margin + rows * (rowHeight + rowGap + tick) - rowGap;
    picture.rgb.assign(std::size_t(picture.width) * std::size_t(picture.height) * 3, 0);
    Canvas canvas(picture);
    canvas.fill(0, 0, picture.width, picture.height, background);

    const int plotWidth = picture.width - 2 * margin;
    // At least 1, so that a trace with a single instant does not divide by zero.
    const double span = double(std::max<std::int64_t>(last - first, 1));
    const auto xAt = [&](std::int64_t ns) {
        return margin + int(double(ns - first) / span * double(plotWidth - 1));
    };
    // Rows repeat every 33 pixels, with tops at 13, 46, 79 and so on; the tick strip lies just
    // above each top.
    const auto rowTop = [&](int r) { return margin + r * (rowHeight + rowGap + tick) + tick; };

    for (int r = 0; r < rows; ++r)
        canvas.fill(margin, rowTop(r), margin + plotWidth, rowTop(r) + rowHeight, rowBackground);
    for (int tenth = 0; tenth <= 10; ++tenth) {
        const int x = margin + (plotWidth - 1) * tenth / 10;
        canvas.fill(x, margin, x + 1, picture.height - margin, grid);
    }

    std::map<int, std::int64_t> countOf;
    // At least 1, because the count becomes a divisor below.
    for (const auto& job : jobs)
        countOf[job.id] = std::max<std::int64_t>(job.count, 1);
    for (const auto& block : blocks) {
        const int top = rowTop(rowOf[block.thread]);
        const int x0 = xAt(block.startNs);
        // At least two pixels wide, so that the shortest block shows.
        const int x1 = std::max(xAt(block.endNs) + 1, x0 + 2);
        const auto count = countOf.find(block.job);
        // The block's midpoint as a fraction of its job: indices 20 to 40 of 100 give 0.3. A block
        // whose job is not listed gets 0.0, the blue end.
        const double where = count == countOf.end() ? 0.0
                                                    : (double(block.begin) + double(block.end))
                                                          / 2.0 / double(count->second);
        canvas.fill(x0, top, x1, top + rowHeight, edge);
        canvas.fill(x0 + 1, top + 1, x1 - 1, top + rowHeight - 1, colourAt(where));
    }
    for (const auto& job : jobs) {
        const int top = rowTop(rowOf[job.thread]) - tick;
        const int x = xAt(job.startNs);
        canvas.fill(x, top, x + 2, top + tick + rowHeight, jobBegins);
    }
    for (const auto& event : recruits) {
        const int top = rowTop(rowOf[event.thread]) - tick;
        const int x = xAt(event.atNs);
        const Rgb& colour = event.event == ParallelTrace::RecruitEvent::Started   ? started
                            : event.event == ParallelTrace::RecruitEvent::Arrived ? arrived
                                                                                  : takenBack;
        canvas.fill(x, top, x + 2, top + tick, colour);
    }
    return picture;
}

} // namespace TrelmDemo

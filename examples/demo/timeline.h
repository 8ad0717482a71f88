// A picture of a traced job: threads (rows) against time, each block drawn.
#ifndef TRELM_DEMO_TIMELINE_H
#define TRELM_DEMO_TIMELINE_H

#include <concurrent/trace>

#include <cstdint>
#include <vector>

namespace TrelmDemo {

struct TimelinePicture
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // width * height * 3 bytes, row-major
};

// Draws what `trace` holds: one row per thread, in the order of the threads'
// numbers, time running left to right from the first event to the last.
// Each block is a bar coloured by where its indices lie in the job (from
// blue at the start of the range to red at its end), with a dark edge, so
// that neighbouring blocks stand apart; a recruit's start is a green tick
// above its row, its arrival a white one, recruits taken back a red one;
// a yellow line marks where the job began, on the thread that started it.
// Vertical grid lines mark every tenth of the time shown.
TimelinePicture drawTimeline(const TrelmConcurrent::ParallelTrace& trace, int width);

} // namespace TrelmDemo

#endif // TRELM_DEMO_TIMELINE_H

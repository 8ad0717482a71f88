// How trelm-demo shows the progress of a render: a bar redrawn in place on a
// terminal, a plain line now and then anywhere else.
#ifndef TRELM_DEMO_PROGRESS_H
#define TRELM_DEMO_PROGRESS_H

#include <string>

namespace TrelmDemo {

// True when progress on `fd` can be a bar redrawn in place: `fd` is a
// terminal that understands a carriage return and "erase to end of line"
// (any but TERM=dumb).
bool drawsBarOn(int fd);

// The width of the terminal on `fd`, read afresh on each call (a cheap
// ioctl), so that a resized window is followed at the next redraw: its
// window size, else $COLUMNS, else 80.
int terminalColumns(int fd);

enum class JobState { running, pausing, paused, cancelling };

struct BarView
{
    const char* label = ""; // what is rendering, e.g. "parallel"
    double fraction = 0;    // done, from 0 to 1
    double seconds = 0;
    JobState state = JobState::running;
    bool keys = false; // p and q work: the line says so while there is room
};

// One redraw of the bar, without the carriage return and the erase around
// it, in at most columns - 1 characters: a line as wide as the terminal
// wraps on many terminals, and every redraw would then start a new line.
// What does not fit goes, least useful first: the label, the key hints
// (the state itself stays: "paused"), the time, the bar. The percentage
// goes last, and is cut only when there are fewer than five columns.
std::string barLine(const BarView& view, int columns);

// The plain line for a log, no control characters:
// "trelm-demo: parallel: 42% (860 of 2048 rows), 1.2 s". The loop runs over
// pixels in no fixed order; rows are the pixels done, in rows' worth.
std::string plainLine(const char* label, long long donePixels, int width, int height,
                      double seconds);

// The plain line for a sequence of frames, `fraction` done over all of
// them, frame `framesDone` + 1 in progress:
// "trelm-demo: parallel: 42% (frame 43 of 100), 1.2 s".
std::string plainFramesLine(const char* label, double fraction, int framesDone, int frames,
                            double seconds);

} // namespace TrelmDemo

#endif // TRELM_DEMO_PROGRESS_H

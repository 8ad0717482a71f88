#include "progress.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <sys/ioctl.h>
#include <unistd.h>

namespace TrelmDemo {

namespace {

constexpr int fallbackColumns = 80;
constexpr std::size_t labelWidth = 10;
constexpr std::size_t maxBarWidth = 32; // the # and - between the brackets
constexpr std::size_t minBarWidth = 10; // any narrower, and it tells less than the percentage

// How much of the state a layout shows.
enum class Detail {
    hints, // the state and the keys that work: "paused  p: resume  q: quit"
    word,  // the state alone, nothing while running: "paused"
    none,
};

const char* stateText(JobState state, Detail detail, bool keys)
{
    const bool hints = detail == Detail::hints;
    switch (detail == Detail::none ? JobState::running : state) {
    case JobState::running: return hints && keys ? "p: pause  q: quit" : "";
    case JobState::pausing: return hints ? "pausing..." : "pausing";
    case JobState::paused: return hints && keys ? "paused  p: resume  q: quit" : "paused";
    case JobState::cancelling: return hints ? "cancelling..." : "cancelling";
    }
    return "";
}

// The room the hints take in the widest state: reserved whatever the state,
// so that the bar keeps its width when the job pauses or resumes.
std::size_t widestHints(bool keys)
{
    std::size_t widest = 0;
    for (const JobState state :
         {JobState::running, JobState::pausing, JobState::paused, JobState::cancelling})
        widest = std::max(widest, std::strlen(stateText(state, Detail::hints, keys)));
    return widest;
}

struct Layout
{
    bool indent; // two spaces first, under the messages above the bar
    bool label;
    bool bar;
    bool time;
    Detail detail;
};

// From the richest to the barest; the first that fits is drawn.
constexpr Layout layouts[] = {
    // "  parallel   [#####-----]  42%    12.3 s  p: pause  q: quit"
    {.indent = true, .label = true, .bar = true, .time = true, .detail = Detail::hints},
    // "  [#####-----]  42%    12.3 s  p: pause  q: quit"
    {.indent = true, .label = false, .bar = true, .time = true, .detail = Detail::hints},
    // "[#####-----]  42%    12.3 s  paused"
    {.indent = false, .label = false, .bar = true, .time = true, .detail = Detail::word},
    // "[#####-----]  42%  paused"
    {.indent = false, .label = false, .bar = true, .time = false, .detail = Detail::word},
    // " 42%    12.3 s  paused"
    {.indent = false, .label = false, .bar = false, .time = true, .detail = Detail::word},
    // " 42%  paused"
    {.indent = false, .label = false, .bar = false, .time = false, .detail = Detail::word},
    // " 42%"
    {.indent = false, .label = false, .bar = false, .time = false, .detail = Detail::none},
};

} // namespace

bool drawsBarOn(int fd)
{
    const char* term = std::getenv("TERM");
    return isatty(fd) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

int terminalColumns(int fd)
{
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        const char* const end = columns + std::strlen(columns);
        int value = 0;
        const auto [stop, error] = std::from_chars(columns, end, value);
        if (error == std::errc() && stop == end && value > 0)
            return value;
    }
    return fallbackColumns;
}

std::string barLine(const BarView& view, int columns)
{
    const std::size_t room = columns > 1 ? std::size_t(columns) - 1 : 0;
    const double fraction = std::clamp(view.fraction, 0.0, 1.0);
    const int percent = int(fraction * 100);
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%6.1f s", view.seconds);

    for (const Layout& layout : layouts) {
        std::string head = layout.indent ? "  " : "";
        if (layout.label) {
            const std::string label = view.label;
            head.append(label).append(labelWidth - std::min(labelWidth, label.size()), ' ');
            head += ' ';
        }
        std::string tail = percentText;
        if (layout.time)
            tail.append("  ").append(timeText);
        const std::string state = stateText(view.state, layout.detail, view.keys);
        std::size_t stateRoom = state.size();
        if (layout.detail == Detail::hints)
            stateRoom = widestHints(view.keys);
        if (stateRoom > 0)
            tail.append("  ").append(state);

        std::size_t used = head.size() + tail.size() - state.size() + stateRoom;
        if (!layout.bar) {
            if (used <= room)
                return head + tail;
            continue;
        }
        used += 3; // the brackets and the space after them
        if (used + minBarWidth > room)
            continue;
        const std::size_t width = std::min(maxBarWidth, room - used);
        const auto filled = std::size_t(fraction * double(width));
        return head + "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] "
               + tail;
    }
    // Fewer columns than "100%" takes with its padding.
    std::string bare = std::to_string(percent) + "%";
    return bare.size() <= room ? bare : std::string();
}

std::string plainLine(const char* label, long long donePixels, int width, int height,
                      double seconds)
{
    const long long total = std::max(1LL, (long long)width * height);
    const long long done = std::clamp(donePixels, 0LL, total);
    char line[160];
    std::snprintf(line, sizeof line, "trelm-demo: %s: %lld%% (%lld of %d rows), %.1f s", label,
                  done * 100 / total, done / std::max(1, width), height, seconds);
    return line;
}

std::string plainFramesLine(const char* label, double fraction, int framesDone, int frames,
                            double seconds)
{
    const int total = std::max(1, frames);
    const int current = std::clamp(framesDone + 1, 1, total);
    char line[160];
    std::snprintf(line, sizeof line, "trelm-demo: %s: %d%% (frame %d of %d), %.1f s", label,
                  int(std::clamp(fraction, 0.0, 1.0) * 100), current, total, seconds);
    return line;
}

} // namespace TrelmDemo

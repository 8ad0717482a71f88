// Command line of trelm-demo.
#ifndef TRELM_DEMO_OPTIONS_H
#define TRELM_DEMO_OPTIONS_H

#include <string>
#include <string_view>

namespace TrelmDemo {

// Frames in the zoom by default: a few seconds on a machine of many cores,
// so that the bar, p and q can be tried during the parallel run.
constexpr int defaultFrames = 80;

struct Options
{
    int threads = 0; // 0: every hardware thread
    int width = 800;
    int height = 450;
    int maxIterations = 1000;
    int frames = defaultFrames;            // of the zoom; 1: the whole set alone
    std::string output = "mandelbrot.png"; // the last frame
    std::string framesDir;                 // where every frame goes too; empty: nowhere
    std::string trace;     // Chrome trace-event JSON of the last frame's job; empty: none
    std::string timeline;  // a PNG of that job's threads against time; empty: none
    bool serialRun = true; // the one-thread reference run
    bool help = false;
    bool version = false;
};

// The largest image we agree to render: its RGB buffer stays near 300 MB,
// and the pixel count fits the loop's int indices with room to spare.
constexpr long long maxPixels = 100'000'000;
constexpr int maxSide = 65'536;
constexpr int maxThreads = 1024;
constexpr int maxIterationLimit = 100'000'000;
// Frame files are numbered with four digits.
constexpr int maxFrames = 9'999;

// The name of frame `frame` (from 0) in `directory`: frame-0001.png for
// the first.
std::string frameFileName(const std::string& directory, int frame);

// Fills `options` from argv. Returns an empty string on success, otherwise
// one line saying what is wrong, naming the option. "--name value" and
// "--name=value" are both accepted.
std::string parseOptions(int argc, const char* const* argv, Options& options);

// The --help text.
std::string usage(const char* program);

// `text` between single quotes, for messages that name what the user typed.
std::string inQuotes(std::string_view text);

} // namespace TrelmDemo

#endif // TRELM_DEMO_OPTIONS_H

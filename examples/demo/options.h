// Command line of trelm-demo.
#ifndef TRELM_DEMO_OPTIONS_H
#define TRELM_DEMO_OPTIONS_H

#include <string>
#include <string_view>

namespace TrelmDemo {

struct Options
{
    int threads = 0; // 0: every hardware thread
    int width = 2048;
    int height = 2048;
    int maxIterations = 1000;
    std::string output = "mandelbrot.png";
    bool serialRun = true; // the one-thread reference run
    bool help = false;
};

// The largest image we agree to render: its RGB buffer stays near 300 MB,
// and the pixel count fits the loop's int indices with room to spare.
constexpr long long maxPixels = 100'000'000;
constexpr int maxSide = 65'536;
constexpr int maxThreads = 1024;
constexpr int maxIterationLimit = 100'000'000;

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

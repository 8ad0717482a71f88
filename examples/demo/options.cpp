/*
 * Turns the command line into an Options value and builds the messages the user sees about it.
 * parseOptions walks the arguments once, from left to right, and hands numbers, sizes and file
 * names to the small checkers above it. Errors travel as text: an empty string means success,
 * anything else is the message for the user, so callers test the result with empty(). Values are
 * stored as soon as each one passes, so after an error the Options may hold the arguments that
 * came before it. The help text is assembled from the same limits the checks use.
 */
#include "options.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace TrelmDemo {

namespace {

// A whole decimal number in [low, high], nothing before or after it.
bool parseInt(std::string_view text, long long low, long long high, long long& value)
{
    // An empty value is a plain failure, as in "--threads=" or the missing side of "800x".
    if (text.empty())
        return false;
    const char* const end = text.data() + text.size();
    // from_chars skips no spaces and takes no plus sign, and a number too large for long long
    // comes back as an error instead of wrapping.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The test against end refuses trailing text: "12x" parses as 12 but stops at the x. A number
    // out of range has already been written to value by then, so value counts only when the result
    // is true.
    return error == std::errc() && stop == end && value >= low && value <= high;
}

// Takes the same bounds as the parseInt call before it; the two must be kept equal, or the message
// names a range that is not the one enforced.
std::string rangeError(std::string_view option, std::string_view value, long long low,
                       long long high)
{
    return std::string(option) + ": " + inQuotes(value) + " is not a whole number from "
           + std::to_string(low) + " to " + std::to_string(high);
}

std::string parseSize(std::string_view value, Options& options)
{
    // Splits at the first x of either case: "800x600" has it at 3, giving "800" and "600". In
    // "1x2x3" the second part is "2x3", which parseInt refuses.
    const std::size_t x = value.find_first_of("xX");
    long long width = 0;
    long long height = 0;
    // The npos test has to come first, as x + 1 would otherwise wrap to 0. With the x at the very
    // end, substr(x + 1) starts at the end of the text, which is allowed and yields an empty view.
    if (x == std::string_view::npos || !parseInt(value.substr(0, x), 1, maxSide, width)
        || !parseInt(value.substr(x + 1), 1, maxSide, height))
        return "--size: " + inQuotes(value) + " is not WIDTHxHEIGHT with each side from 1 to "
               + std::to_string(maxSide);
    // Each side may be within maxSide while the product is still too large. The product is taken
    // in long long, before the sides are narrowed to int.
    if (width * height > maxPixels)
        return "--size: " + inQuotes(value) + " is " + std::to_string(width * height)
               + " pixels; at most " + std::to_string(maxPixels)
               + " are allowed (3 bytes each in memory)";
    // Both sides are stored only after all checks, so a refused size leaves the earlier one whole.
    options.width = int(width);
    options.height = int(height);
    return {};
}

// What the name alone tells. Whether the output can be written is for
// OutputFile::open(), which tries, before the render: a device may take the
// picture in a directory nobody may write to, a new file may not.
std::string checkOutput(const std::string& path, const char* option = "--output")
{
    // Must precede path.back(), which is undefined on an empty string.
    if (path.empty())
        return std::string(option) + ": the file name is empty";
    // With an error code the query does not throw; a path that does not exist, or cannot be
    // examined, counts as no directory and passes here.
    std::error_code ignored;
    // The trailing slash is tested by itself because it also catches a directory that does not
    // exist yet.
    if (path.back() == '/' || std::filesystem::is_directory(path, ignored))
        return std::string(option) + ": " + inQuotes(path) + " names a directory, not a file";
    return {};
}

} // namespace

// Expects a directory that is not empty, since it reads the last character; parseOptions refuses
// an empty --frames-dir.
std::string frameFileName(const std::string& directory, int frame)
{
    char name[32];
    // Frames count from 0 but file names from 1: frame 0 becomes frame-0001.png. Four digits are a
    // minimum, so frame 9999 gives frame-10000.png, which sorts before frame-9999.png by name.
    std::snprintf(name, sizeof name, "frame-%04d.png", frame + 1);
    return (directory.back() == '/' ? directory : directory + "/") + name;
}

std::string inQuotes(std::string_view text)
{
    // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) about
    // "'" + std::string(text) at -O2.
    std::string result;
    // Room for the text and its two quotes, so the appends below need no further allocation.
    result.reserve(text.size() + 2);
    result.push_back('\'');
    result.append(text);
    result.push_back('\'');
    return result;
}

std::string parseOptions(int argc, const char* const* argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Returns at once: later arguments go unread and the output name unchecked, so "--help
        // --bogus" succeeds. An error further left is still reported first.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return {};
        }
        if (argument == "--version") {
            options.version = true;
            return {};
        }
        // Compared whole, so "--no-serial=1" does not match here and ends as an unknown option.
        if (argument == "--no-serial") {
            options.serialRun = false;
            continue;
        }
        if (argument.substr(0, 2) != "--")
            return "unexpected argument " + inQuotes(argument) + " (options start with --)";

        std::string_view name = argument;
        std::string_view value;
        bool hasValue = false;
        // Only the first equals sign splits, so "--output=a=b.png" names the file a=b.png.
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            hasValue = true;
        }
        // A new option with a value needs its name here and a branch below; without the branch its
        // value would land in options.output.
        const bool takesValue = name == "--threads" || name == "--size"
                                || name == "--max-iterations" || name == "--output"
                                || name == "--frames" || name == "--frames-dir" || name == "--trace"
                                || name == "--timeline";
        if (!takesValue)
            return "unknown option " + inQuotes(name) + " (see --help)";
        // Tests hasValue, not whether value is empty: "--output=" gives an empty value and must
        // not swallow the next argument.
        if (!hasValue) {
            if (i + 1 == argc)
                return std::string(name) + " needs a value (see --help)";
            // Moves the loop past the value. The next argument is taken whatever it looks like, so
            // "--output --help" names a file called --help.
            value = argv[++i];
        }

        long long number = 0;
        if (name == "--threads") {
            if (!parseInt(value, 1, maxThreads, number))
                return rangeError(name, value, 1, maxThreads);
            options.threads = int(number);
        } else if (name == "--max-iterations") {
            if (!parseInt(value, 1, maxIterationLimit, number))
                return rangeError(name, value, 1, maxIterationLimit);
            options.maxIterations = int(number);
        } else if (name == "--frames") {
            if (!parseInt(value, 1, maxFrames, number))
                return rangeError(name, value, 1, maxFrames);
            options.frames = int(number);
        } else if (name == "--size") {
            if (std::string error = parseSize(value, options); !error.empty())
                return error;
        } else if (name == "--frames-dir") {
            if (value.empty())
                return "--frames-dir: the directory name is empty";
            options.framesDir = std::string(value);
        } else if (name == "--trace" || name == "--timeline") {
            const std::string path(value);
            // The option is passed as a literal because name is a view into the argument and has
            // no terminating null of its own in "--trace=FILE".
            if (std::string error = checkOutput(path, name == "--trace" ? "--trace" : "--timeline");
                !error.empty())
                return error;
            (name == "--trace" ? options.trace : options.timeline) = path;
        } else {
            options.output = std::string(value);
        }
    }
    // Checked once after the loop, so the default name is covered too, and when --output is
    // repeated only the last one has to pass.
    return checkOutput(options.output);
}

std::string usage(const char* program)
{
    // Keeps the division below exact; otherwise the help would state a limit lower than the one
    // parseSize applies.
    static_assert(maxPixels % 1'000'000 == 0, "the help says how many million pixels");
    const std::string pixelLimit = std::to_string(maxPixels / 1'000'000) + " million";
    // Sizes, limits and the frame count come from the constants, but the defaults 1000 and
    // mandelbrot.png are typed into the text and must be changed by hand along with Options. A
    // closing parenthesis directly followed by a double quote ends a raw string, so the text
    // itself cannot contain that pair.
    return std::string("Usage: ") + program + R"( [options]

Renders a zoom into the Mandelbrot set with TrelmConcurrent: a sequence of
frames, one after another as a program's frame loop runs them, each frame a
parallel loop over its pixels on every core. Writes the last frame as a PNG,
then renders that frame again on one thread to measure the speed-up. Rows
through the set cost many times more than rows outside it, so the workers'
block sizes adapt as they go.

Options:
  --threads N          worker threads, 1 to )"
           + std::to_string(maxThreads) + R"( (default: all hardware threads)
  --size WxH           frame size in pixels (default: )"
           + std::to_string(Options().width) + "x" + std::to_string(Options().height)
           + R"(); each side
                       from 1 to )"
           + std::to_string(maxSide) + ", at most " + pixelLimit + R"( pixels in all
                       (a frame takes 3 bytes a pixel in memory)
  --max-iterations N   iterations before a point counts as inside, 1 to
                       )"
           + std::to_string(maxIterationLimit) + R"( (default: 1000)
  --frames N           frames in the zoom, 1 to )"
           + std::to_string(maxFrames) + " (default: " + std::to_string(defaultFrames)
           + R"(); the first
                       shows the whole set, each next one is narrower, the
                       last 10000 times; 1 renders the whole set alone
  --output FILE        the PNG of the last frame (default: mandelbrot.png)
  --frames-dir DIR     also write every frame into DIR, as frame-0001.png,
                       frame-0002.png and so on, each once rendered (the time
                       spent writing is not counted); DIR is made if missing
  --trace FILE         write a timeline of the last frame's loop as Chrome
                       trace-event JSON: which thread ran which block when,
                       and when the recruits were started, arrived or were
                       taken back (open it in Perfetto or chrome://tracing)
  --timeline FILE      draw that timeline as a PNG: a row per thread, time
                       from left to right, each block a bar coloured by where
                       its pixels lie in the frame (blue at the top, red at
                       the bottom); ticks above a row mark recruits started
                       (green), arrived (white) and taken back (red), a
                       yellow line the start of the loop
  --no-serial          skip the one-thread reference run
  --version            print the version of TrelmConcurrent
  --help               show this text

The output is checked and opened before the render. A file is written under a
temporary name next to it (.FILE.XXXXXX) and renamed over FILE once complete,
so FILE holds either its old contents or the whole new picture, never part of
one; a read-only FILE (no write permission for its owner) is refused, also
for root. A character device (/dev/null) or a FIFO is written directly and
never removed; a FIFO needs a reader already (the demo does not wait for
one). Block devices, sockets and terminals are refused. The frames in DIR,
the trace and the timeline are written the same way, and a name among them
that could not be written is refused before the render too.

Progress goes to standard error, over the whole zoom: on a terminal, a bar
redrawn in place that fits the window; anywhere else (a file, a pipe, a log),
a plain line every two seconds.

On a terminal: p pauses and resumes (the frame in progress stops once its
blocks in progress are done), q or Ctrl-C cancels the render or the writing;
a cancelled render writes no FILE, and the frames already in DIR stay.
SIGINT, SIGTERM and SIGHUP cancel the same way, except those ignored when the
demo starts (as SIGHUP is under nohup), which stay ignored. Other signals
that end the program first restore the terminal and remove the temporary
file. Standard input, output or error closed at the start is opened on
/dev/null first.

Exit status:
  0        done
  1        the picture could not be written, the one-thread image differs,
           not enough memory, or standard output could not be written
  2        bad options, or an output that cannot be written (before rendering)
  128+N    cancelled by signal N: 130 for SIGINT (and for q or Ctrl-C), 143 for
           SIGTERM, 129 for SIGHUP
)";
}

} // namespace TrelmDemo

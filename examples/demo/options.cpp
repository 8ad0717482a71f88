#include "options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace TrelmDemo {

namespace {

// A whole decimal number in [low, high], nothing before or after it.
bool parseInt(std::string_view text, long long low, long long high, long long& value)
{
    if (text.empty())
        return false;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && value >= low && value <= high;
}

std::string inQuotes(std::string_view text)
{
    // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) about
    // "'" + std::string(text) at -O2.
    std::string result;
    result.reserve(text.size() + 2);
    result.push_back('\'');
    result.append(text);
    result.push_back('\'');
    return result;
}

std::string rangeError(std::string_view option, std::string_view value, long long low,
                       long long high)
{
    return std::string(option) + ": " + inQuotes(value) + " is not a whole number from "
           + std::to_string(low) + " to " + std::to_string(high);
}

std::string parseSize(std::string_view value, Options& options)
{
    const std::size_t x = value.find_first_of("xX");
    long long width = 0;
    long long height = 0;
    if (x == std::string_view::npos || !parseInt(value.substr(0, x), 1, maxSide, width)
        || !parseInt(value.substr(x + 1), 1, maxSide, height))
        return "--size: " + inQuotes(value) + " is not WIDTHxHEIGHT with each side from 1 to "
               + std::to_string(maxSide);
    if (width * height > maxPixels)
        return "--size: " + inQuotes(value) + " is " + std::to_string(width * height)
               + " pixels; at most " + std::to_string(maxPixels)
               + " are allowed (3 bytes each in memory)";
    options.width = int(width);
    options.height = int(height);
    return {};
}

// The directory of the output must exist and be writable now, so that a
// long render does not end in a file that cannot be written.
std::string checkOutput(const std::string& path)
{
    if (path.empty())
        return "--output: the file name is empty";
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::error_code ignored;
    if (slash + 1 == path.size() || std::filesystem::is_directory(path, ignored))
        return "--output: " + inQuotes(path) + " names a directory, not a file";
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return "--output: cannot write into the directory " + inQuotes(directory) + " ("
               + std::strerror(errno) + ")";
    return {};
}

} // namespace

std::string parseOptions(int argc, const char* const* argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return {};
        }
        if (argument == "--no-serial") {
            options.serialRun = false;
            continue;
        }
        if (argument.substr(0, 2) != "--")
            return "unexpected argument " + inQuotes(argument) + " (options start with --)";

        std::string_view name = argument;
        std::string_view value;
        bool hasValue = false;
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            hasValue = true;
        }
        const bool takesValue = name == "--threads" || name == "--size"
                                || name == "--max-iterations" || name == "--output";
        if (!takesValue)
            return "unknown option " + inQuotes(name) + " (see --help)";
        if (!hasValue) {
            if (i + 1 == argc)
                return std::string(name) + " needs a value (see --help)";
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
        } else if (name == "--size") {
            if (std::string error = parseSize(value, options); !error.empty())
                return error;
        } else {
            options.output = std::string(value);
        }
    }
    return checkOutput(options.output);
}

std::string usage(const char* program)
{
    return std::string("Usage: ") + program + R"( [options]

Renders the Mandelbrot set on every core with TrelmConcurrent, writes it as a
PNG, then renders it again on one thread to measure the speed-up. The loop
runs over pixels; rows through the set cost many times more than
rows outside it, so the workers' block sizes adapt as they go.

Options:
  --threads N          worker threads (default: all hardware threads)
  --size WxH           image size in pixels (default: 2048x2048)
  --max-iterations N   iterations before a point counts as inside (default: 1000)
  --output FILE        the PNG to write (default: mandelbrot.png)
  --no-serial          skip the one-thread reference run
  --help               show this text

On a terminal: p pauses and resumes, q or Ctrl-C cancels (nothing is written
for a cancelled render; exit status 130). Bad options give exit status 2.
)";
}

} // namespace TrelmDemo

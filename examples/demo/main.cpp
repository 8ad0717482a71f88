// trelm-demo: renders the Mandelbrot set on every core through the parallel
// loop engine, with a progress bar, pause, resume and cancel, then compares
// against a one-thread run.
#include "console.h"
#include "mandelbrot.h"
#include "options.h"
#include "outputfile.h"
#include "progress.h"

#include <concurrent/algorithms>

#include <core/threadpool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using TrelmDemo::Console;

constexpr int exitBadUsage = 2;
constexpr int exitFailure = 1;

// The exit status of work cancelled: 128 + the signal that asked for it, as
// a shell reports a program that signal ended; 130, SIGINT's, for a key.
int exitCancelled()
{
    const int signo = Console::interruptSignal();
    return 128 + (signo != 0 ? signo : 2);
}

// How often the bar is redrawn on a terminal, and how often a plain line
// is printed anywhere else (a log gains a line, not a screenful; --help
// says two seconds).
constexpr int barRefreshMs = 100;
constexpr auto plainInterval = std::chrono::seconds(2);

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct PhaseResult
{
    bool completed = false;
    double seconds = 0; // wall time, pauses excluded
    long long done = 0; // pixels rendered
    long long total = 0;
    TrelmConcurrent::ParallelLoopStatistics statistics;
};

TrelmDemo::JobState stateOf(const TrelmConcurrent::ParallelHandle<void>& job, bool cancelling)
{
    using TrelmDemo::JobState;
    return cancelling           ? JobState::cancelling
           : job.isSuspended()  ? JobState::paused
           : job.isSuspending() ? JobState::pausing
                                : JobState::running;
}

void drawBar(const char* label, const TrelmConcurrent::ParallelHandle<void>& job, double seconds,
             bool cancelling, bool keys)
{
    TrelmDemo::BarView view;
    view.label = label;
    view.fraction = double(job.progressValue()) / std::max(1, job.progressMaximum());
    view.seconds = seconds;
    view.state = stateOf(job, cancelling);
    view.keys = keys;
    // The width is read at every redraw: a resized window is followed.
    const std::string line = TrelmDemo::barLine(view, TrelmDemo::terminalColumns(STDERR_FILENO));
    // \r and "erase to end of line": one line, redrawn in place.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

void printPlainLine(const char* label, const TrelmConcurrent::ParallelHandle<void>& job,
                    const TrelmDemo::MandelbrotImage& image, double seconds, bool cancelling)
{
    const TrelmDemo::JobState state = stateOf(job, cancelling);
    const char* note = state == TrelmDemo::JobState::paused       ? ", paused"
                       : state == TrelmDemo::JobState::cancelling ? ", cancelling"
                                                                  : "";
    std::fprintf(
        stderr, "%s%s\n",
        TrelmDemo::plainLine(label, job.progressValue(), image.width(), image.height(), seconds)
            .c_str(),
        note);
    std::fflush(stderr);
}

// Renders the whole image on `pool` through the asynchronous loop, showing
// progress (a bar when `bar`, else a plain line now and then) and taking
// keys when the console is interactive.
PhaseResult render(const char* label, TrelmThreadPool& pool, TrelmDemo::MandelbrotImage& image,
                   Console& console, bool bar)
{
    PhaseResult result;
    result.total = image.pixelCount();

    const Clock::time_point start = Clock::now();
    TrelmConcurrent::ParallelHandle<void> job = TrelmConcurrent::parallelForAsync(
        pool, 0, image.pixelCount(),
        [&image](int first, int last) { image.renderPixels(first, last); });

    // A waiter thread notes the moment the job ends and wakes the main
    // loop, which otherwise sleeps between redraws: the wall time is then
    // exact instead of rounded up to the next redraw.
    std::atomic<bool> finished{false};
    Clock::time_point finishedAt;
    std::thread waiter([&] {
        job.waitForFinished();
        finishedAt = Clock::now();
        finished.store(true, std::memory_order_release);
        Console::wake();
    });

    Clock::duration paused{};
    Clock::time_point pausedSince;
    bool cancelling = false;
    auto elapsed = [&] {
        const Clock::time_point now =
            job.isSuspending() || job.isSuspended() ? pausedSince : Clock::now();
        return secondsBetween(start, now) - std::chrono::duration<double>(paused).count();
    };

    Clock::time_point nextPlainLine = start + plainInterval;
    while (!finished.load(std::memory_order_acquire)) {
        int timeoutMs = barRefreshMs;
        if (!bar) {
            // Rounded up: woken a little early, the loop would spin until then.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(nextPlainLine - Clock::now());
            timeoutMs = int(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
        }
        const std::string keys = console.wait(timeoutMs);
        bool cancel = Console::interrupted();
        for (const char key : keys) {
            if (TrelmDemo::isCancelKey(key)) {
                cancel = true;
            } else if ((key == 'p' || key == 'P') && !cancelling) {
                if (job.isSuspending() || job.isSuspended()) {
                    paused += Clock::now() - pausedSince;
                    job.resume();
                } else {
                    pausedSince = Clock::now();
                    job.suspend();
                }
            }
        }
        if (cancel && !cancelling) {
            if (job.isSuspending() || job.isSuspended())
                paused += Clock::now() - pausedSince;
            cancelling = true;
            job.cancel();
        }
        if (finished.load(std::memory_order_acquire))
            break;
        if (bar) {
            drawBar(label, job, elapsed(), cancelling, console.interactive());
        } else if (const Clock::time_point now = Clock::now(); now >= nextPlainLine) {
            printPlainLine(label, job, image, elapsed(), cancelling);
            while (nextPlainLine <= now)
                nextPlainLine += plainInterval;
        }
    }
    waiter.join();

    if (bar)
        std::fprintf(stderr, "\r\x1b[K");
    // A job that failed (a pool that could not start a thread, a render that
    // threw) reads cancelled too: report why, not a cancellation.
    job.throwPossibleException();
    result.seconds =
        secondsBetween(start, finishedAt) - std::chrono::duration<double>(paused).count();
    result.statistics = job.statistics();
    result.completed = !job.isCanceled();
    result.done = job.progressValue();
    return result;
}

void reportCancelled(const char* what, const PhaseResult& result)
{
    std::fprintf(stderr, "trelm-demo: %s cancelled after %lld of %lld pixels (%.0f%%)\n", what,
                 result.done, result.total, 100.0 * double(result.done) / double(result.total));
}

std::string absolutePath(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

int runDemo(const TrelmDemo::Options& options)
{
    const int threads = options.threads > 0 ? options.threads : TrelmThreadPool::idealThreadCount();
    Console console(Console::isTerminal());
    const bool bar = TrelmDemo::drawsBarOn(STDERR_FILENO);

    // Before the render: a name that cannot be written is refused now, not
    // after minutes of work.
    TrelmDemo::OutputFile output;
    if (const std::string error = output.open(options.output); !error.empty()) {
        std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
        return exitBadUsage;
    }

    TrelmDemo::MandelbrotImage image(options.width, options.height, options.maxIterations);
    std::fprintf(stderr,
                 "trelm-demo: rendering %dx%d pixels (up to %d iteration%s) on %d thread%s\n",
                 options.width, options.height, options.maxIterations,
                 options.maxIterations == 1 ? "" : "s", threads, threads == 1 ? "" : "s");

    PhaseResult parallel;
    {
        TrelmThreadPool pool(threads);
        parallel = render("parallel", pool, image, console, bar);
    }
    if (!parallel.completed) {
        reportCancelled("render", parallel);
        std::fprintf(stderr, "trelm-demo: nothing written\n");
        return exitCancelled();
    }
    std::fprintf(stderr, "trelm-demo: parallel run done in %.3f s\n", parallel.seconds);

    // Writing a large picture takes seconds and shows no bar, but q and the
    // stop signals still cancel it.
    std::string error;
    switch (output.write(
        image.width(), image.height(), image.rgb(),
        [&console] { return console.cancelRequested(); }, error)) {
    case TrelmDemo::OutputFile::Outcome::written: break;
    case TrelmDemo::OutputFile::Outcome::cancelled:
        if (output.writesInPlace())
            std::fprintf(stderr, "trelm-demo: writing cancelled; %s got part of the picture\n",
                         options.output.c_str());
        else
            std::fprintf(stderr, "trelm-demo: writing cancelled; nothing written\n");
        return exitCancelled();
    case TrelmDemo::OutputFile::Outcome::failed:
        std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
        return exitFailure;
    }
    const std::string written = absolutePath(options.output);

    PhaseResult serial;
    if (options.serialRun) {
        std::fprintf(stderr, "trelm-demo: one-thread reference run...\n");
        const std::uint64_t parallelChecksum = image.checksum();
        TrelmThreadPool one(1);
        serial = render("1 thread", one, image, console, bar);
        if (!serial.completed) {
            reportCancelled("one-thread run", serial);
            std::fprintf(stderr, "trelm-demo: the parallel render was written to %s\n",
                         written.c_str());
            return exitCancelled();
        }
        if (image.checksum() != parallelChecksum) {
            std::fprintf(stderr,
                         "trelm-demo: the one-thread image differs from the parallel one\n");
            return exitFailure;
        }
        std::fprintf(stderr, "trelm-demo: one-thread run done in %.3f s, same image\n",
                     serial.seconds);
    }

    const TrelmConcurrent::ParallelLoopStatistics& stats = parallel.statistics;
    std::printf("\n");
    std::printf("  %-16s %d\n", "threads", threads);
    std::printf("  %-16s %d\n", "workers joined", stats.workers);
    std::printf("  %-16s %.3f s\n", "parallel run", parallel.seconds);
    if (options.serialRun) {
        std::printf("  %-16s %.3f s\n", "one-thread run", serial.seconds);
        std::printf("  %-16s %.1fx\n", "speed-up",
                    serial.seconds / std::max(parallel.seconds, 1e-9));
    } else {
        std::printf("  %-16s %s\n", "one-thread run", "skipped (--no-serial)");
    }
    std::printf("  %-16s %d .. %d pixels\n", "block sizes", stats.minBlockSize, stats.maxBlockSize);
    std::printf("\n");
    std::printf("wrote %s (%dx%d)\n", written.c_str(), image.width(), image.height());
    return 0;
}

// A summary that never reached stdout (a full disk, a closed pipe) is a
// failure like any other, reported on stderr.
int checkStdout(int status)
{
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stdout))
        return status;
    if (flushed)
        std::fprintf(stderr, "trelm-demo: cannot write to standard output\n");
    else
        std::fprintf(stderr, "trelm-demo: cannot write to standard output: %s\n",
                     std::strerror(error));
    return status == 0 ? exitFailure : status;
}

// Whoever started us may have left some of descriptors 0 to 2 closed (some
// supervisors do). The next files opened would take their numbers, the
// wake-up pipe or the picture itself, and messages meant for standard error
// would go into them; each one closed is opened on /dev/null instead.
bool openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, this one, as those below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a file. Without /dev/null there is nowhere to
    // say so, but the status tells.
    if (!openStandardDescriptors())
        return exitFailure;
    TrelmDemo::Options options;
    if (const std::string error = TrelmDemo::parseOptions(argc, argv, options); !error.empty()) {
        std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
        return exitBadUsage;
    }
    if (options.help) {
        std::fputs(TrelmDemo::usage("trelm-demo").c_str(), stdout);
        return checkStdout(0);
    }
    try {
        return checkStdout(runDemo(options));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "trelm-demo: not enough memory for a %dx%d image\n", options.width,
                     options.height);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trelm-demo: %s\n", error.what());
    }
    return exitFailure;
}

// trelm-demo: renders a zoom into the Mandelbrot set, frame after frame, each
// frame a parallel loop on every core, with a progress bar, pause, resume and
// cancel, then renders the last frame again on one thread to compare.
#include "console.h"
#include "mandelbrot.h"
#include "options.h"
#include "outputfile.h"
#include "progress.h"
#include "timeline.h"

#include <concurrent/algorithms>
#include <concurrent/trace>
#include <concurrent/version>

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
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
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

// Time spent working, pauses left out: runs from start() to stop(), as many
// times as needed.
class Stopwatch
{
public:
    void start(Clock::time_point now)
    {
        if (!running) {
            running = true;
            since = now;
        }
    }
    void stop(Clock::time_point now)
    {
        if (running) {
            running = false;
            total += std::max(Clock::duration::zero(), now - since);
        }
    }
    double seconds(Clock::time_point now) const
    {
        const Clock::duration sum = running ? total + (now - since) : total;
        return std::chrono::duration<double>(sum).count();
    }

private:
    bool running = false;
    Clock::time_point since;
    Clock::duration total{};
};

struct PhaseResult
{
    bool completed = false;
    double seconds = 0;          // working time of all the frames, pauses excluded
    double lastFrameSeconds = 0; // of the last frame rendered
    int framesDone = 0;
    long long done = 0; // pixels of the frame in progress when cancelled
    long long total = 0;
    TrelmConcurrent::ParallelLoopStatistics statistics; // of the last frame rendered
};

// Called with each frame once rendered, its number in the zoom; says
// whether to go on (false: stop, the reason already told).
using FrameDone = std::function<bool(int frame)>;

// Renders frames [first, first + count) of a zoom of `frameCount` frames on
// `pool`, one after another, each an asynchronous loop over its pixels, as a
// program's frame loop would. Shows progress over the whole sequence (a bar
// when `bar`, else a plain line now and then) and takes keys when the
// console is interactive: a pause stops the frame in progress and holds
// back the next one. With a `trace`, each frame's loop records into it,
// which forgets the frame before: it ends holding the last one.
PhaseResult render(const char* label, TrelmThreadPool& pool, TrelmDemo::MandelbrotImage& image,
                   int first, int count, int frameCount, Console& console, bool bar,
                   const FrameDone& frameDone, TrelmConcurrent::ParallelTrace* trace = nullptr)
{
    using TrelmDemo::JobState;
    PhaseResult result;
    result.total = image.pixelCount();

    std::optional<TrelmConcurrent::ParallelHandle<void>> job;
    // A waiter thread notes the moment a frame's job ends and wakes the
    // main loop, which otherwise sleeps between redraws: the time is then
    // exact instead of rounded up to the next redraw.
    std::thread waiter;
    std::atomic<bool> finished{false};
    Clock::time_point finishedAt;
    auto joinWaiter = [&] {
        if (waiter.joinable())
            waiter.join();
    };

    Stopwatch working;
    double frameStartSeconds = 0;
    bool pauseWanted = false;
    bool cancelling = false;
    int frame = 0; // from 0 to count

    auto startFrame = [&] {
        image.setView(TrelmDemo::zoomFrame(first + frame, frameCount));
        finished.store(false, std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        frameStartSeconds = working.seconds(now);
        working.start(now);
        // The previous frame's job has finished: nothing records any more.
        if (trace)
            trace->clear();
        TrelmConcurrent::ParallelOptions traced;
        traced.trace = trace;
        job.emplace(TrelmConcurrent::parallelForAsync(
            pool, 0, image.pixelCount(),
            [&image](int firstPixel, int lastPixel) { image.renderPixels(firstPixel, lastPixel); },
            traced));
        waiter = std::thread([&job, &finished, &finishedAt] {
            job->waitForFinished();
            finishedAt = Clock::now();
            finished.store(true, std::memory_order_release);
            Console::wake();
        });
    };
    auto state = [&] {
        if (cancelling)
            return JobState::cancelling;
        if (!pauseWanted)
            return JobState::running;
        return job && !job->isSuspended() ? JobState::pausing : JobState::paused;
    };
    auto fraction = [&] {
        const double inFrame =
            job ? double(job->progressValue()) / std::max(1, job->progressMaximum()) : 0.0;
        return (frame + inFrame) / count;
    };

    // The bar is redrawn at its interval and at once after a key; a plain
    // line comes at its own interval. Frames that end sooner do not redraw.
    const Clock::duration updateInterval =
        bar ? Clock::duration(std::chrono::milliseconds(barRefreshMs)) : plainInterval;
    Clock::time_point nextUpdate = Clock::now() + updateInterval;
    try {
        while (true) {
            if (!job && !cancelling && !pauseWanted && frame < count)
                startFrame();
            if (!job && (cancelling || frame == count))
                break;

            bool keyTaken = false;
            if (!job || !finished.load(std::memory_order_acquire)) {
                // Rounded up: woken a little early, the loop would spin until then.
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(nextUpdate - Clock::now());
                const std::string keys =
                    console.wait(int(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
                keyTaken = !keys.empty();
                bool cancel = Console::interrupted();
                for (const char key : keys) {
                    if (TrelmDemo::isCancelKey(key)) {
                        cancel = true;
                    } else if ((key == 'p' || key == 'P') && !cancelling) {
                        pauseWanted = !pauseWanted;
                        if (pauseWanted) {
                            working.stop(Clock::now());
                            if (job)
                                job->suspend();
                        } else if (job) {
                            working.start(Clock::now());
                            job->resume();
                        }
                    }
                }
                if (cancel && !cancelling) {
                    cancelling = true;
                    working.stop(Clock::now());
                    if (job)
                        job->cancel();
                }
            }

            if (job && finished.load(std::memory_order_acquire)) {
                joinWaiter();
                working.stop(finishedAt);
                // A job that failed (a pool that could not start a thread, a
                // render that threw) reads cancelled too: report why, not a
                // cancellation.
                job->throwPossibleException();
                result.statistics = job->statistics();
                if (job->isCanceled()) {
                    result.done = job->progressValue();
                    job.reset();
                    break;
                }
                result.lastFrameSeconds = working.seconds(finishedAt) - frameStartSeconds;
                job.reset();
                ++frame;
                result.framesDone = frame;
                if (frameDone && !frameDone(first + frame - 1))
                    break;
                if (frame == count)
                    break;
            }

            const Clock::time_point now = Clock::now();
            if (now < nextUpdate && !(bar && keyTaken))
                continue;
            const double seconds = working.seconds(now);
            if (bar) {
                nextUpdate = now + updateInterval;
                // Over a sequence, the frame in progress, its number as wide
                // as the last one's so that the bar does not shift.
                char frameLabel[32];
                const int digits = std::snprintf(nullptr, 0, "%d", count);
                std::snprintf(frameLabel, sizeof frameLabel, "frame %*d/%d", digits,
                              std::min(frame + 1, count), count);
                TrelmDemo::BarView view;
                view.label = count == 1 ? label : frameLabel;
                view.fraction = fraction();
                view.seconds = seconds;
                view.state = state();
                view.keys = console.interactive();
                // The width is read at every redraw: a resized window is followed.
                const std::string line =
                    TrelmDemo::barLine(view, TrelmDemo::terminalColumns(STDERR_FILENO));
                // \r and "erase to end of line": one line, redrawn in place.
                std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
                std::fflush(stderr);
            } else {
                const JobState shown = state();
                const char* note = shown == JobState::paused       ? ", paused"
                                   : shown == JobState::cancelling ? ", cancelling"
                                                                   : "";
                const std::string line =
                    count == 1
                        ? TrelmDemo::plainLine(label, job ? job->progressValue() : 0, image.width(),
                                               image.height(), seconds)
                        : TrelmDemo::plainFramesLine(label, fraction(), frame, count, seconds);
                std::fprintf(stderr, "%s%s\n", line.c_str(), note);
                std::fflush(stderr);
                while (nextUpdate <= now)
                    nextUpdate += plainInterval;
            }
        }
    } catch (...) {
        if (job) {
            job->cancel();
            joinWaiter();
        }
        throw;
    }
    joinWaiter();

    if (bar)
        std::fprintf(stderr, "\r\x1b[K");
    result.seconds = working.seconds(Clock::now());
    result.completed = result.framesDone == count;
    return result;
}

void reportCancelled(const char* what, const PhaseResult& result, int count)
{
    if (count == 1)
        std::fprintf(stderr, "trelm-demo: %s cancelled after %lld of %lld pixels (%.0f%%)\n", what,
                     result.done, result.total, 100.0 * double(result.done) / double(result.total));
    else
        std::fprintf(stderr, "trelm-demo: %s cancelled after %d of %d frames\n", what,
                     result.framesDone, count);
}

std::string absolutePath(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

// Writes the picture to `output`, already open. Returns the exit status, 0
// when written, having said what went wrong when not.
int writePicture(TrelmDemo::OutputFile& output, const std::string& name,
                 const TrelmDemo::MandelbrotImage& image, Console& console, const char* lead = "")
{
    // Writing a large picture takes seconds and shows no bar, but q and the
    // stop signals still cancel it.
    std::string error;
    switch (output.write(
        image.width(), image.height(), image.rgb(),
        [&console] { return console.cancelRequested(); }, error)) {
    case TrelmDemo::OutputFile::Outcome::written: return 0;
    case TrelmDemo::OutputFile::Outcome::cancelled:
        if (output.writesInPlace())
            std::fprintf(stderr, "%strelm-demo: writing cancelled; %s got part of the picture\n",
                         lead, name.c_str());
        else
            std::fprintf(stderr, "%strelm-demo: writing cancelled; nothing written to %s\n", lead,
                         name.c_str());
        return exitCancelled();
    case TrelmDemo::OutputFile::Outcome::failed:
        std::fprintf(stderr, "%strelm-demo: %s\n", lead, error.c_str());
        return exitFailure;
    }
    return exitFailure;
}

// --trace and --timeline, already open, from the trace of the last frame.
// Returns the exit status, 0 when written, having said what went wrong when
// not.
int writeTimelines(const TrelmDemo::Options& options, const TrelmConcurrent::ParallelTrace& trace,
                   TrelmDemo::OutputFile& traceFile, TrelmDemo::OutputFile& timelineFile)
{
    std::string error;
    if (!options.trace.empty()) {
        std::ostringstream json;
        trace.writeChromeTrace(json);
        if (traceFile.writeText(json.str(), error) != TrelmDemo::OutputFile::Outcome::written) {
            std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
            return exitFailure;
        }
        std::fprintf(stderr, "trelm-demo: the last frame's timeline written to %s\n",
                     absolutePath(options.trace).c_str());
    }
    if (!options.timeline.empty()) {
        const TrelmDemo::TimelinePicture picture = TrelmDemo::drawTimeline(trace, 1200);
        if (timelineFile.write(
                picture.width, picture.height, picture.rgb.data(), [] { return false; }, error)
            != TrelmDemo::OutputFile::Outcome::written) {
            std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
            return exitFailure;
        }
        std::fprintf(stderr, "trelm-demo: the last frame's timeline drawn in %s\n",
                     absolutePath(options.timeline).c_str());
    }
    return 0;
}

// --frames-dir: the directory, made when missing, and every frame's name
// checked before the render. The first frame's file is opened, which tells
// whether the directory takes new files. Returns an error line, or nothing.
std::string prepareFramesDir(const TrelmDemo::Options& options, TrelmDemo::OutputFile& first)
{
    const std::string refused = "--frames-dir: " + TrelmDemo::inQuotes(options.framesDir);
    struct stat status;
    if (stat(options.framesDir.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return refused + " cannot be used (" + std::strerror(errno) + ")";
        if (mkdir(options.framesDir.c_str(), 0777) != 0)
            return refused + " cannot be made (" + std::strerror(errno) + ")";
    } else if (!S_ISDIR(status.st_mode)) {
        return refused + " is not a directory";
    }
    for (int frame = 0; frame < options.frames; ++frame) {
        std::string error = TrelmDemo::OutputFile::checkReplaceable(
            TrelmDemo::frameFileName(options.framesDir, frame), "--frames-dir");
        if (!error.empty())
            return error;
    }
    return first.open(TrelmDemo::frameFileName(options.framesDir, 0), "--frames-dir");
}

int runDemo(const TrelmDemo::Options& options)
{
    const int threads = options.threads > 0 ? options.threads : TrelmThreadPool::idealThreadCount();
    Console console(Console::isTerminal());
    const bool bar = TrelmDemo::drawsBarOn(STDERR_FILENO);
    const int frames = options.frames;

    // Before the render: a name that cannot be written is refused now, not
    // after minutes of work.
    TrelmDemo::OutputFile output;
    if (const std::string error = output.open(options.output); !error.empty()) {
        std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
        return exitBadUsage;
    }
    TrelmDemo::OutputFile traceFile;
    TrelmDemo::OutputFile timelineFile;
    for (const auto& [path, file, option] :
         {std::tuple{&options.trace, &traceFile, "--trace"},
          std::tuple{&options.timeline, &timelineFile, "--timeline"}}) {
        if (path->empty())
            continue;
        if (const std::string error = file->open(*path, option); !error.empty()) {
            std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
            return exitBadUsage;
        }
    }
    TrelmDemo::OutputFile firstFrameFile;
    if (!options.framesDir.empty()) {
        if (const std::string error = prepareFramesDir(options, firstFrameFile); !error.empty()) {
            std::fprintf(stderr, "trelm-demo: %s\n", error.c_str());
            return exitBadUsage;
        }
    }

    TrelmDemo::MandelbrotImage image(options.width, options.height, options.maxIterations);
    const char* const iterations = options.maxIterations == 1 ? "" : "s";
    const char* const threadWord = threads == 1 ? "" : "s";
    if (frames == 1)
        std::fprintf(
            stderr, "trelm-demo: rendering %dx%d pixels (up to %d iteration%s) on %d thread%s\n",
            options.width, options.height, options.maxIterations, iterations, threads, threadWord);
    else
        std::fprintf(stderr,
                     "trelm-demo: rendering a zoom of %d frames of %dx%d pixels (up to %d "
                     "iteration%s) on %d thread%s\n",
                     frames, options.width, options.height, options.maxIterations, iterations,
                     threads, threadWord);

    // Each frame into --frames-dir as soon as it is rendered, the next one
    // waiting: the loops are timed, the writing is not.
    int frameStatus = 0;
    int framesWritten = 0;
    FrameDone writeFrame;
    if (!options.framesDir.empty()) {
        // Written under the bar, which a message must first erase.
        const char* const lead = bar ? "\r\x1b[K" : "";
        writeFrame = [&, lead](int frame) {
            TrelmDemo::OutputFile next;
            TrelmDemo::OutputFile& file = frame == 0 ? firstFrameFile : next;
            const std::string name = TrelmDemo::frameFileName(options.framesDir, frame);
            if (frame != 0) {
                if (const std::string error = file.open(name, "--frames-dir"); !error.empty()) {
                    std::fprintf(stderr, "%strelm-demo: %s\n", lead, error.c_str());
                    frameStatus = exitFailure;
                    return false;
                }
            }
            frameStatus = writePicture(file, name, image, console, lead);
            if (frameStatus != 0)
                return false;
            ++framesWritten;
            return true;
        };
    }

    PhaseResult parallel;
    TrelmConcurrent::ParallelTrace trace;
    {
        TrelmThreadPool pool(threads);
        parallel = render("parallel", pool, image, 0, frames, frames, console, bar, writeFrame,
                          options.trace.empty() && options.timeline.empty() ? nullptr : &trace);
    }
    auto reportFramesWritten = [&] {
        if (framesWritten > 0)
            std::fprintf(stderr, "trelm-demo: %d frame%s written to %s\n", framesWritten,
                         framesWritten == 1 ? "" : "s", absolutePath(options.framesDir).c_str());
    };
    if (frameStatus != 0) {
        reportFramesWritten();
        return frameStatus;
    }
    if (!parallel.completed) {
        reportCancelled("render", parallel, frames);
        reportFramesWritten();
        std::fprintf(stderr, "trelm-demo: nothing written to %s\n", options.output.c_str());
        return exitCancelled();
    }
    if (frames == 1)
        std::fprintf(stderr, "trelm-demo: parallel run done in %.3f s\n", parallel.seconds);
    else
        std::fprintf(stderr,
                     "trelm-demo: parallel run done in %.3f s, %.1f frames a second; the last "
                     "took %.3f s\n",
                     parallel.seconds, frames / std::max(parallel.seconds, 1e-9),
                     parallel.lastFrameSeconds);
    reportFramesWritten();

    if (const int status = writePicture(output, options.output, image, console); status != 0)
        return status;
    const std::string written = absolutePath(options.output);
    if (const int status = writeTimelines(options, trace, traceFile, timelineFile); status != 0)
        return status;

    // The reference: the last frame again, on one thread, against the time
    // the pool took for that frame.
    PhaseResult serial;
    if (options.serialRun) {
        std::fprintf(stderr, frames == 1 ? "trelm-demo: one-thread reference run...\n"
                                         : "trelm-demo: one-thread reference run of the last "
                                           "frame...\n");
        const std::uint64_t parallelChecksum = image.checksum();
        TrelmThreadPool one(1);
        serial = render("1 thread", one, image, frames - 1, 1, frames, console, bar, nullptr);
        if (!serial.completed) {
            reportCancelled("one-thread run", serial, 1);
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

    // The statistics are those of the last frame's loop, the frame the
    // reference run renders again.
    const TrelmConcurrent::ParallelLoopStatistics& stats = parallel.statistics;
    std::printf("\n");
    std::printf("  %-16s %d\n", "threads", threads);
    std::printf("  %-16s %d of %dx%d pixels\n", "frames", frames, image.width(), image.height());
    std::printf("  %-16s %.3f s\n", "parallel run", parallel.seconds);
    std::printf("  %-16s %.3f s\n", "last frame", parallel.lastFrameSeconds);
    if (options.serialRun) {
        std::printf("  %-16s %.3f s\n", "one-thread run", serial.seconds);
        std::printf("  %-16s %.1fx\n", "speed-up",
                    serial.seconds / std::max(parallel.lastFrameSeconds, 1e-9));
    } else {
        std::printf("  %-16s %s\n", "one-thread run", "skipped (--no-serial)");
    }
    std::printf("  %-16s %d\n", "workers joined", stats.workers);
    std::printf("  %-16s %d .. %d pixels, median %d, %lld blocks\n", "block sizes",
                stats.minBlockSize, stats.maxBlockSize, stats.medianBlockSize,
                static_cast<long long>(stats.blocks));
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
    if (options.version) {
        std::printf("trelm-demo %s\n", TRELM_VERSION_STRING);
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

// Jobs of a given size, one after another, the way a program with many small
// parallel loops issues them, against the same jobs on OpenMP and oneTBB:
//   c8_b2b_<G>us     jobs of about G microseconds of serial work, back to back;
//   c8_idle_<G>us    the same jobs, each after 2 ms of sleep: every runtime's
//                    threads have gone idle, most of them to sleep, when the
//                    job starts, as when a program parallelises a loop now
//                    and then;
//   c8_idle20_<G>us  the same after 20 ms of sleep, as at a steady rate of
//                    50 jobs a second (a frame, a solver step): long past
//                    every runtime's spinning, so that the job pays for
//                    waking its threads, unless the runtime kept them awake
//                    and burnt the processor time that shows in cpu_ns;
//   c9_burn          a burst of 200 jobs of about 100 us, back to back, then
//                    the processor time the whole process spends during the
//                    100 ms of idleness that follow: what the runtime's
//                    spinning costs a machine that has other work to do.
//
// The default grains are 10, 20 and 100 us and 1, 10 and 30 ms. The body is
// the irregular tiny one of kernels.h, about 100 ns per index. How many
// indices make G microseconds is calibrated once at start-up, on the serial
// loop, so that the grain means the same on any machine; every case reports
// the count it ran as the counter `indices`.
//
// Names are <case>/<implementation>/<threads>, as in loop_bench.cpp: our pool
// of T threads with the caller taking part, an OpenMP team of T, a oneTBB
// arena of T slots; the serial loop runs once, as "1". Only the job is timed
// (manual time), and each reports the median and 99th percentile of the
// single job as p50_ns and p99_ns, and as cpu_ns the processor time of the
// whole process, every thread counted, from the first job of a repetition to
// the end of its last (the idle time between them included) per job.
//
// bench/compare also runs the c8 cases in two processes at once, each on
// every hardware thread, so that each side meets another program's loops on
// the same processors; that needs nothing of this program but being started
// twice.
//
// TRELM_BENCH_GRAINS="10,1000" overrides the grains (microseconds);
// TRELM_BENCH_IDLE_SECONDS the time one repetition of an idle case aims at
// (0.4 s by default), from which its number of jobs follows.

#include "bench_common.h"
#include "kernels.h"
#include "peers.h"

#include <concurrent/algorithms>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace TrelmBench;

namespace {

// How each job of case 8 follows the one before it.
struct Mode
{
    const char* prefix;            // of the case's name
    std::chrono::milliseconds gap; // of sleep before each job; 0: back to back
};
constexpr std::array<Mode, 3> Modes{{
    {"c8_b2b_", std::chrono::milliseconds(0)},
    {"c8_idle_", std::chrono::milliseconds(2)},
    {"c8_idle20_", std::chrono::milliseconds(20)},
}};
constexpr int BurstJobs = 200;
constexpr int BurstGrainUs = 100;
constexpr auto BurnWindow = std::chrono::milliseconds(100);

// ------------------------------------------------------------ clocks

std::int64_t nanoseconds(const timespec& t) noexcept
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The processor time of the process so far, without the caller's or with
// it, every thread up to date. CLOCK_PROCESS_CPUTIME_ID alone is not: it
// brings the calling thread up to date, but another thread that is running
// has been charged only up to its last scheduler tick (4 ms apart on many
// kernels), so a read right after a job misses what the threads still
// spinning have run since then, and the next read counts it. Reading a
// thread's own clock charges it up to that moment; after every live thread's
// clock, the process clock is exact, and it still counts the threads that
// have ended (OpenMP ends the surplus of a team that shrinks).
std::int64_t threadsCpuNs(bool withCaller)
{
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            const long tid = std::strtol(entry->d_name, nullptr, 10);
            if (tid <= 0)
                continue;
            // The clock of thread `tid`, encoded as the kernel's ABI has it
            // (and pthread_getcpuclockid() builds it): its scheduler time.
            constexpr clockid_t PerThread = 4;
            constexpr clockid_t SchedulerTime = 2;
            const clockid_t clock = (~clockid_t(tid) << 3) | PerThread | SchedulerTime;
            timespec used{};
            clock_gettime(clock, &used); // fails harmlessly for a thread just gone
        }
        closedir(tasks);
    }
    timespec process{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
    timespec caller{};
    if (!withCaller)
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &caller);
    return nanoseconds(process) - nanoseconds(caller);
}

std::int64_t processCpuNs()
{
    return threadsCpuNs(true);
}

// ------------------------------------------------------------ the grains

std::vector<int> grainsUs()
{
    std::vector<int> grains = positiveIntsFromEnvironment("TRELM_BENCH_GRAINS");
    if (grains.empty())
        grains = {10, 20, 100, 1'000, 10'000, 30'000};
    std::sort(grains.begin(), grains.end());
    grains.erase(std::unique(grains.begin(), grains.end()), grains.end());
    return grains;
}

double idleSeconds()
{
    const char* text = std::getenv("TRELM_BENCH_IDLE_SECONDS");
    const double value = text ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 0.4;
}

// The output of the largest job; every job writes indices [0, count).
std::vector<float>& output()
{
    static std::vector<float> out;
    return out;
}

std::int64_t timeSerial(int count)
{
    const std::int64_t start = nowNs();
    irregularKernel(0, count, output().data());
    benchmark::ClobberMemory();
    return nowNs() - start;
}

// Indices per grain. A first estimate from a long serial run, then one
// correction per grain from the median of serial runs of that many indices:
// the first indices' costs need not average out to the mean over a few
// hundred of them.
class Calibration
{
public:
    explicit Calibration(const std::vector<int>& grains)
    {
        constexpr int Probe = 200'000;
        output().assign(Probe, 0.0f);
        for (int warm = 0; warm < 3; ++warm)
            timeSerial(Probe);
        std::vector<std::int64_t> runs;
        for (int run = 0; run < 5; ++run)
            runs.push_back(timeSerial(Probe));
        std::sort(runs.begin(), runs.end());
        perIndexNs = double(runs[2]) / Probe;

        std::vector<int> all = grains;
        all.push_back(BurstGrainUs);
        for (int grain : all) {
            const double wanted = grain * 1e3;
            int count = std::max(1, int(wanted / perIndexNs + 0.5));
            if (std::size_t(count) > output().size())
                output().resize(std::size_t(count), 0.0f);
            const int runsWanted = std::clamp(int(50e6 / wanted), 3, 201);
            std::vector<std::int64_t> times;
            for (int run = 0; run < runsWanted; ++run)
                times.push_back(timeSerial(count));
            std::sort(times.begin(), times.end());
            const double median = double(times[times.size() / 2]);
            count = std::max(1, int(double(count) * wanted / median + 0.5));
            if (std::size_t(count) > output().size())
                output().resize(std::size_t(count), 0.0f);
            indices[grain] = count;
        }
    }

    double nsPerIndex() const noexcept { return perIndexNs; }
    int count(int grainUs) const { return indices.at(grainUs); }

private:
    double perIndexNs = 0;
    std::map<int, int> indices;
};

const Calibration* calibration = nullptr;

// ------------------------------------------------------------ the jobs

using JobFunction = void (*)(int threads, int count);

void jobSerial(int, int count)
{
    irregularKernel(0, count, output().data());
}

void jobOurs(int threads, int count)
{
    float* out = output().data();
    TrelmConcurrent::parallelFor(trelmPool(threads), 0, count,
                                 [out](int first, int last) { irregularKernel(first, last, out); });
}

#ifdef TRELM_BENCH_HAVE_OPENMP
void jobOmpGuided(int threads, int count)
{
    float* out = output().data();
#pragma omp parallel for schedule(guided) num_threads(threads)
    for (int i = 0; i < count; ++i)
        out[i] = irregularValue(i);
}

void jobOmpStatic(int threads, int count)
{
    float* out = output().data();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int i = 0; i < count; ++i)
        out[i] = irregularValue(i);
}
#endif

#ifdef TRELM_BENCH_HAVE_TBB
void jobTbbAuto(int threads, int count)
{
    float* out = output().data();
    tbbArena(threads).execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, count),
            [out](const tbb::blocked_range<int>& range) {
                irregularKernel(range.begin(), range.end(), out);
            },
            tbb::auto_partitioner());
    });
}
#endif

bool checkOutput(int count)
{
    const std::vector<float>& out = output();
    for (int i = 0; i < count; ++i) {
        if (out[std::size_t(i)] != irregularValue(i))
            return false;
    }
    return true;
}

// ------------------------------------------------------------ case 8

void runJobs(benchmark::State& state, JobFunction job, int threads, int count,
             std::chrono::milliseconds gap)
{
    // One job untimed, so that the first timed one follows a job as every
    // other does; then a blank output for the check.
    job(threads, count);
    std::fill(output().begin(), output().begin() + count, 0.0f);
    Latencies latencies;
    // The processor time over all the jobs, not around each: reading every
    // thread's clock takes tens of microseconds, longer than the smallest
    // jobs. Back to back, that is the jobs' own; with idle time it includes
    // what the threads spend in the sleep before each job, spinning after
    // the previous one, which is a cost of that job too.
    const std::int64_t cpuStart = processCpuNs();
    for (auto _ : state) {
        if (gap.count() > 0)
            std::this_thread::sleep_for(gap);
        const std::int64_t start = nowNs();
        job(threads, count);
        benchmark::ClobberMemory();
        const std::int64_t elapsed = nowNs() - start;
        state.SetIterationTime(double(elapsed) * 1e-9);
        latencies.add(elapsed);
    }
    const auto cpu = double(processCpuNs() - cpuStart);
    if (!checkOutput(count)) {
        state.SkipWithError("the job did not produce the expected output");
        return;
    }
    latencies.report(state);
    state.counters["cpu_ns"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["indices"] = count;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * count);
}

std::string named(const std::string& caseName, const char* implementation, int threads)
{
    return caseName + "/" + implementation + "/" + std::to_string(threads);
}

struct Side
{
    const char* name;
    JobFunction job;
};

std::vector<Side> parallelSides()
{
    std::vector<Side> sides{{"ours", &jobOurs}};
#ifdef TRELM_BENCH_HAVE_OPENMP
    sides.push_back({"omp_guided", &jobOmpGuided});
    sides.push_back({"omp_static", &jobOmpStatic});
#endif
#ifdef TRELM_BENCH_HAVE_TBB
    sides.push_back({"tbb_auto", &jobTbbAuto});
#endif
    return sides;
}

void registerGrains(const std::vector<int>& grains, const std::vector<int>& counts)
{
    for (int grain : grains) {
        const int count = calibration->count(grain);
        for (const Mode& mode : Modes) {
            const std::string caseName = mode.prefix + std::to_string(grain) + "us";
            const std::chrono::milliseconds gap = mode.gap;
            auto add = [&](const char* implementation, int threads, JobFunction job) {
                auto* bench = benchmark::RegisterBenchmark(
                    named(caseName, implementation, threads).c_str(),
                    [job, threads, count, gap](benchmark::State& state) {
                        runJobs(state, job, threads, count, gap);
                    });
                bench->UseManualTime()->Unit(benchmark::kMicrosecond);
                // Whoever ran before must not spin into this case.
                bench->Setup(letPeersSleep);
                if (gap.count() > 0) {
                    // The sleeps are not timed, so a minimum time would make
                    // an idle case run for many times longer than it says;
                    // a fixed number of jobs, the same on every side, keeps
                    // one repetition near idleSeconds().
                    const double wall = double(gap.count()) * 1e-3 + grain * 1e-6;
                    bench->Iterations(std::clamp(int(idleSeconds() / wall + 0.5), 5, 200));
                }
            };
            add("serial", 1, &jobSerial);
            for (int threads : counts) {
                for (const Side& side : parallelSides())
                    add(side.name, threads, side.job);
            }
        }
    }
}

// ------------------------------------------------------------ case 9

// One iteration: the burst, timed, then the idle window, whose processor
// time is the figure. The whole process counts, so the case first waits
// for every thread of the runs before it to fall asleep.
void burnAfterBurst(benchmark::State& state, JobFunction job, int threads)
{
    const int count = calibration->count(BurstGrainUs);
    std::fill(output().begin(), output().begin() + count, 0.0f);
    std::this_thread::sleep_for(BurnWindow);
    double burstCpu = 0;
    double idleCpu = 0;
    double idleWall = 0;
    for (auto _ : state) {
        const std::int64_t cpuStart = processCpuNs();
        const std::int64_t start = nowNs();
        for (int i = 0; i < BurstJobs; ++i)
            job(threads, count);
        benchmark::ClobberMemory();
        const std::int64_t end = nowNs();
        // The caller only sleeps in the window: its reading of the clocks
        // is not the runtime's spinning.
        const std::int64_t othersEnd = threadsCpuNs(false);
        const std::int64_t cpuEnd = processCpuNs();
        std::this_thread::sleep_for(BurnWindow);
        const std::int64_t othersIdle = threadsCpuNs(false);
        idleWall += double(nowNs() - end);
        state.SetIterationTime(double(end - start) * 1e-9);
        burstCpu += double(cpuEnd - cpuStart);
        idleCpu += double(othersIdle - othersEnd);
    }
    if (!checkOutput(count)) {
        state.SkipWithError("the burst did not produce the expected output");
        return;
    }
    using benchmark::Counter;
    state.counters["burst_cpu_ns"] = Counter(burstCpu, Counter::kAvgIterations);
    state.counters["idle_cpu_ns"] = Counter(idleCpu, Counter::kAvgIterations);
    state.counters["idle_wall_ns"] = Counter(idleWall, Counter::kAvgIterations);
    state.counters["indices"] = count;
}

void registerBurn(const std::vector<int>& counts)
{
    for (int threads : counts) {
        for (const Side& side : parallelSides()) {
            const std::string name(side.name);
            if (name == "omp_static")
                continue; // one OpenMP side: the runtime's spinning is the same
            benchmark::RegisterBenchmark(named("c9_burn", side.name, threads).c_str(),
                                         burnAfterBurst, side.job, threads)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::vector<int> grains = grainsUs();
    const Calibration measured(grains);
    calibration = &measured;
    std::fprintf(stderr, "grain calibration: %.1f ns per index;", measured.nsPerIndex());
    for (int grain : grains)
        std::fprintf(stderr, " %d us = %d indices;", grain, measured.count(grain));
    std::fprintf(stderr, "\n");

    // Every runtime starts its threads at its first job, which takes
    // milliseconds; the first case of each must not pay for it.
    const std::vector<int> counts = threadCounts();
    for (int threads : counts) {
        for (const Side& side : parallelSides()) {
            for (int i = 0; i < 10; ++i)
                side.job(threads, measured.count(BurstGrainUs));
        }
    }
    registerGrains(grains, counts);
    registerBurn(counts);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

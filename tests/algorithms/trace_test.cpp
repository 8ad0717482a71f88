// Tests of ParallelTrace: what a traced job records (every offset in one
// block, no two blocks of a thread at once, no recruit that arrives or is
// taken back without having been started), several jobs in one trace, and
// the Chrome trace-event output, in a stream and in a file.
//
// No test measures time; the clock readings are only compared with each
// other.
#include <concurrent/algorithms>
#include <concurrent/trace>

#include <core/threadpool>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace TrelmConcurrent;

namespace {

// A few hundred nanoseconds of work that the optimiser cannot drop, so
// that a loop of some thousands of indices recruits.
std::uint64_t work(std::int64_t i)
{
    // Setting the lowest bit gives a neighbouring pair one seed: 6 and 7 both start from 7.
    // Callers only sum or mask the results, so equal values do no harm.
    std::uint64_t x = std::uint64_t(i) | 1;
    // Each round needs the result of the one before, so the rounds cannot be run out of order or
    // at once. The arithmetic is unsigned and wraps modulo 2^64, which is well defined.
    for (int k = 0; k < 200; ++k)
        x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

// The form of call under test: a body per index, a body per block [b, e), a reduction over blocks,
// or a fixed set of callables.
enum class Algorithm { ForEachIndex, ForBlocks, Reduce, Invoke };

// One row of the table. For Invoke, count has to be 5, because runTraced() passes five callables
// whatever count says and the test compares the recorded job with it.
struct TraceCase
{
    const char* name;
    Algorithm algorithm;
    std::int64_t count;
    // Applied by the test to its own pool; runTraced() does not read it.
    int poolThreads;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages in
// place of the raw bytes.
void PrintTo(const TraceCase& c, std::ostream* out)
{
    *out << c.name;
}

// Runs the case's algorithm over [first, first + count) with `trace`.
void runTraced(const TraceCase& c, TrelmThreadPool& pool, std::int64_t first, ParallelTrace& trace,
               ParallelLoopStatistics& statistics)
{
    // Holds pointers to the caller's objects, so pool, trace and statistics must outlive the call
    // made below.
    ParallelOptions options;
    options.pool = &pool;
    options.trace = &trace;
    options.statistics = &statistics;
    // Every algorithm puts its results here, which keeps the work observable. Relaxed order is
    // enough, since nothing else is published through the counter.
    std::atomic<std::uint64_t> sink{0};
    // Exclusive end: first 1000 and count 20000 give the range 1000 to 20999.
    const std::int64_t last = first + c.count;
    switch (c.algorithm) {
    case Algorithm::ForEachIndex:
        parallelFor(
            first, last,
            [&](std::int64_t i) { sink.fetch_add(work(i), std::memory_order_relaxed); }, options);
        break;
    case Algorithm::ForBlocks:
        parallelFor(
            first, last,
            [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i)
                    sink.fetch_add(work(i), std::memory_order_relaxed);
            },
            options);
        break;
    case Algorithm::Reduce:
        // Each block sums into its own local and std::plus joins the partial sums. Wrapping
        // unsigned addition is associative, so the result does not depend on where the range is
        // cut.
        sink = parallelReduce(
            first, last, std::uint64_t(0),
            [](std::int64_t b, std::int64_t e) {
                std::uint64_t s = 0;
                for (std::int64_t i = b; i < e; ++i)
                    s += work(i);
                return s;
            },
            std::plus<>(), options);
        break;
    case Algorithm::Invoke: {
        // Captures only a reference to the shared sink, so the same callable can be passed five
        // times and run on several threads at once.
        const auto f = [&] { sink.fetch_add(work(7), std::memory_order_relaxed); };
        parallelInvoke(f, f, f, f, f, options);
        break;
    }
    }
}

class TracedJob : public ::testing::TestWithParam<TraceCase>
{
};

// The range starts at 1000 so that offsets and indices differ. If blocks held indices, a loop of
// 20000 would report ends up to 21000 and break the upper bound on block.end.
TEST_P(TracedJob, RecordsEveryOffsetOnceAndAConsistentTimeline)
{
    const TraceCase& c = GetParam();
    TrelmThreadPool pool;
    pool.setMaxThreadCount(c.poolThreads);
    ParallelTrace trace;
    ParallelLoopStatistics statistics;
    runTraced(c, pool, 1000, trace, statistics);

    const std::vector<ParallelTrace::Job> jobs = trace.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, 0);
    // A reduction counts its engine's units (see Block::begin), after the
    // first indices its caller ran alone.
    const std::int64_t offsets = jobs[0].count;
    if (c.algorithm == Algorithm::Reduce) {
        EXPECT_LE(offsets, c.count);
    } else {
        EXPECT_EQ(offsets, c.count);
    }

    // Each offset in exactly one block; offsets, not indices.
    const std::vector<ParallelTrace::Block> blocks = trace.blocks();
    ASSERT_FALSE(blocks.empty());
    // The statistics are filled in by the same run, so they serve as a second count to hold the
    // trace against.
    EXPECT_EQ(std::int64_t(blocks.size()), statistics.blocks);
    // One counter per offset. The bounds below are ASSERTs because they must leave the test before
    // a bad block could index outside this vector.
    std::vector<int> seen(std::size_t(offsets), 0);
    for (const ParallelTrace::Block& block : blocks) {
        ASSERT_EQ(block.job, 0);
        ASSERT_LE(0, block.begin);
        ASSERT_LT(block.begin, block.end);
        ASSERT_LE(block.end, offsets);
        ASSERT_LE(block.startNs, block.endNs);
        ASSERT_LE(jobs[0].startNs, block.startNs);
        for (std::int64_t i = block.begin; i < block.end; ++i)
            ++seen[std::size_t(i)];
    }
    // Stops at the first wrong offset: 0 means that no block covered it, 2 that two blocks
    // overlapped there.
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], 1) << "offset " << i;

    // A thread runs one block at a time; blocks() comes by start time.
    std::map<int, std::int64_t> lastEnd;
    // Keeps the end of the latest block seen per thread. Equal readings pass: a block that ends at
    // 500 may be followed by one that starts at 500.
    for (const ParallelTrace::Block& block : blocks) {
        const auto it = lastEnd.find(block.thread);
        if (it != lastEnd.end()) {
            ASSERT_LE(it->second, block.startNs) << "thread " << block.thread;
        }
        lastEnd[block.thread] = block.endNs;
    }
    // The pool's threads and the caller.
    EXPECT_LE(lastEnd.size(), std::size_t(c.poolThreads) + 1);

    // Recruits are summed by count, not by number of events, since one Started or TakenBack event
    // can stand for several.
    int started = 0;
    int arrived = 0;
    int takenBack = 0;
    for (const ParallelTrace::Recruits& event : trace.recruits()) {
        EXPECT_EQ(event.job, 0);
        EXPECT_GT(event.count, 0);
        switch (event.event) {
        case ParallelTrace::RecruitEvent::Started: started += event.count; break;
        case ParallelTrace::RecruitEvent::Arrived:
            // An arrival is recorded by the worker itself, one event each, so it is never a batch.
            EXPECT_EQ(event.count, 1);
            arrived += 1;
            break;
        case ParallelTrace::RecruitEvent::TakenBack: takenBack += event.count; break;
        }
    }
    // Not an equality: 3 started with 1 arrived and 1 taken back is accepted. The two totals kept
    // by the statistics must match exactly.
    EXPECT_GE(started, arrived + takenBack);
    EXPECT_EQ(started, statistics.recruitsStarted);
    EXPECT_EQ(takenBack, statistics.recruitsTakenBack);
    // A dropped event would leave gaps, and the counts above would then say nothing about the job.
    EXPECT_EQ(trace.droppedEvents(), 0);
}

// The rows include a single index, which leaves nothing to share out, and a pool of one thread.
// The names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TracedJob,
    ::testing::Values(TraceCase{"ForEachIndex_20000_4", Algorithm::ForEachIndex, 20000, 4},
                      TraceCase{"ForBlocks_20000_4", Algorithm::ForBlocks, 20000, 4},
                      TraceCase{"ForBlocks_1_4", Algorithm::ForBlocks, 1, 4},
                      TraceCase{"ForBlocks_5000_1", Algorithm::ForBlocks, 5000, 1},
                      TraceCase{"Reduce_20000_4", Algorithm::Reduce, 20000, 4},
                      TraceCase{"Reduce_200000_4", Algorithm::Reduce, 200000, 4},
                      TraceCase{"Invoke_5_3", Algorithm::Invoke, 5, 3}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// Job ids follow the order of the calls, from 0, and start at 0 again after clear(). The two
// traced loops have different lengths so that a block filed under the wrong job changes both
// totals.
TEST(ParallelTrace, KeepsJobsApartAndForgetsOnClear)
{
    TrelmThreadPool pool;
    pool.setMaxThreadCount(3);
    ParallelTrace trace;
    ParallelOptions options;
    options.pool = &pool;
    options.trace = &trace;
    std::atomic<std::int64_t> sum{0};
    parallelFor(
        0, 3000, [&](int i) { sum += std::int64_t(work(i) & 1); }, options);
    parallelFor(
        0, 10, [&](int i) { sum += i; }, options);
    // Not given the trace: records nothing in it.
    parallelFor(
        0, 10, [&](int i) { sum += i; }, ParallelOptions{&pool});

    const std::vector<ParallelTrace::Job> jobs = trace.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, 0);
    EXPECT_EQ(jobs[0].count, 3000);
    EXPECT_EQ(jobs[1].id, 1);
    EXPECT_EQ(jobs[1].count, 10);
    std::int64_t indices[2] = {0, 0};
    for (const ParallelTrace::Block& block : trace.blocks()) {
        // Must come before the next line, which uses the job id as an index into an array of two.
        ASSERT_TRUE(block.job == 0 || block.job == 1);
        indices[block.job] += block.end - block.begin;
    }
    EXPECT_EQ(indices[0], 3000);
    EXPECT_EQ(indices[1], 10);

    trace.clear();
    EXPECT_TRUE(trace.jobs().empty());
    EXPECT_TRUE(trace.blocks().empty());
    EXPECT_TRUE(trace.recruits().empty());
    parallelFor(
        0, 10, [&](int i) { sum += i; }, options);
    ASSERT_EQ(trace.jobs().size(), 1u);
    EXPECT_EQ(trace.jobs()[0].id, 0);
}

// An asynchronous job records as a blocking one does, its first worker
// counted as arrived though nobody recruited it.
TEST(ParallelTrace, RecordsAnAsynchronousJob)
{
    // The pool goes to the call as an argument here, so options carries only the trace.
    TrelmThreadPool pool;
    pool.setMaxThreadCount(4);
    ParallelTrace trace;
    ParallelOptions options;
    options.trace = &trace;
    std::atomic<std::uint64_t> sink{0};
    auto handle = parallelForAsync(
        pool, 0, 20000, [&](int i) { sink.fetch_add(work(i), std::memory_order_relaxed); },
        options);
    // The body refers to sink on this stack and the trace is still being filled, so the job has to
    // end before either is read or destroyed.
    handle.waitForFinished();
    std::int64_t indices = 0;
    for (const ParallelTrace::Block& block : trace.blocks())
        indices += block.end - block.begin;
    EXPECT_EQ(indices, 20000);
    int started = 0;
    int arrivedOrTakenBack = 0;
    // The conditional yields one of the two variables itself, so the += adds to whichever the
    // event belongs to.
    for (const ParallelTrace::Recruits& event : trace.recruits())
        (event.event == ParallelTrace::RecruitEvent::Started ? started : arrivedOrTakenBack) +=
            event.count;
    // The 1 is the first worker, which arrives without a Started event: with 2 started, up to 3
    // may have arrived or been taken back.
    EXPECT_GE(started + 1, arrivedOrTakenBack);
    EXPECT_EQ(started, handle.statistics().recruitsStarted);
}

// A block that throws is not recorded; the others are, and the job's
// exception reaches the caller as without a trace.
TEST(ParallelTrace, LeavesOutTheBlockThatThrew)
{
    TrelmThreadPool pool;
    pool.setMaxThreadCount(2);
    ParallelTrace trace;
    ParallelOptions options;
    options.pool = &pool;
    options.trace = &trace;
    // Index 0 is the lowest, so the block that holds it must begin at 0. Checking that every
    // recorded block begins above 0 therefore shows that the failed one is absent.
    EXPECT_THROW(parallelFor(
                     0, 100,
                     [](int i) {
                         if (i == 0)
                             throw std::runtime_error("first");
                     },
                     options),
                 std::runtime_error);
    for (const ParallelTrace::Block& block : trace.blocks())
        EXPECT_GT(block.begin, 0);
}

// Counts what a JSON text holds outside its strings, with the strings
// themselves checked for a closing quote: enough to catch a missing
// separator or bracket, which a viewer refuses.
struct JsonShape
{
    // Once a mismatch clears this, nothing sets it again; the final step can only lower it
    // further.
    bool balanced = true;
    int objects = 0;
};

JsonShape shapeOf(const std::string& text)
{
    JsonShape shape;
    // Brackets still open, innermost last.
    std::vector<char> open;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            // Skips the escaped character, so the quote in "a\"b" does not end the string.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"')
            inString = true;
        else if (ch == '{' || ch == '[') {
            open.push_back(ch);
            shape.objects += ch == '{';
        } else if (ch == '}' || ch == ']') {
            // A closing bracket must match the innermost open one, so "[}" fails. empty() is
            // tested first because back() on an empty vector is undefined.
            if (open.empty() || open.back() != (ch == '}' ? '{' : '['))
                shape.balanced = false;
            else
                open.pop_back();
        }
    }
    // Catches text that stops early: "[{}" leaves a bracket open, and an unclosed quote leaves
    // inString set.
    shape.balanced = shape.balanced && open.empty() && !inString;
    return shape;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ParallelTraceJson, HoldsAnEventPerBlockAndRecruitEvent)
{
    TrelmThreadPool pool;
    pool.setMaxThreadCount(4);
    ParallelTrace trace;
    ParallelLoopStatistics statistics;
    runTraced({"json", Algorithm::ForBlocks, 20000, 4}, pool, 0, trace, statistics);

    std::ostringstream out;
    trace.writeChromeTrace(out);
    const std::string text = out.str();
    const JsonShape shape = shapeOf(text);
    EXPECT_TRUE(shape.balanced) << text;
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", 0), 0u);
    EXPECT_EQ(occurrences(text, "\"ph\":\"X\""), int(trace.blocks().size()));
    EXPECT_EQ(occurrences(text, "\"cat\":\"recruit\""), int(trace.recruits().size()));
    // A thread gets one name however many events it has. The map serves as a set of the threads
    // seen in blocks, recruit events and jobs, as a thread may appear in just one of these.
    EXPECT_EQ(occurrences(text, "\"name\":\"thread_name\""), int([&] {
                  std::map<int, int> threads;
                  for (const auto& b : trace.blocks())
                      threads[b.thread] = 1;
                  for (const auto& r : trace.recruits())
                      threads[r.thread] = 1;
                  for (const auto& j : trace.jobs())
                      threads[j.thread] = 1;
                  return threads.size();
              }()));

    // An empty trace is a valid, empty timeline.
    std::ostringstream empty;
    ParallelTrace().writeChromeTrace(empty);
    EXPECT_TRUE(shapeOf(empty.str()).balanced);
    EXPECT_EQ(occurrences(empty.str(), "\"ph\":\"X\""), 0);
}

// Gives each test a new directory of its own, so that entries() lists exactly what that test left
// behind.
class TraceFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/trelm-trace-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // entries() returns a finished list, so nothing is unlinked while the directory is being
        // read. rmdir() works only on an empty directory, hence the order.
        for (const std::string& name : entries())
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    // Leaves out the two entries that every directory has. Gives an empty list if the directory
    // cannot be opened; the order is whatever readdir() yields.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::string dir;
};

TEST_F(TraceFile, ReplacesTheFileAndLeavesNoTemporary)
{
    ParallelTrace trace;
    ParallelOptions options;
    options.trace = &trace;
    parallelFor(
        0, 100, [](int) {}, options);
    const std::string path = dir + "/loop.json";
    {
        // The inner scope closes the stream, so "old" is on disk before the trace replaces it.
        std::ofstream old(path);
        old << "old";
    }
    trace.writeChromeTrace(path);
    std::ifstream in(path);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ostringstream expected;
    trace.writeChromeTrace(expected);
    // Both overloads write the same recorded events, so the texts must agree byte for byte, with
    // nothing of "old" left.
    EXPECT_EQ(text, expected.str());
    EXPECT_EQ(entries(), std::vector<std::string>{"loop.json"});
}

// The trace stays empty, because only the path decides the outcome. An exception of another type
// is not caught here and fails the test.
TEST_F(TraceFile, RefusesAPathThatCannotBeWrittenWithTheReason)
{
    ParallelTrace trace;
    const struct
    {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir + "/missing/loop.json", "No such file or directory"},
        {dir + "/", "Is a directory"},
        {dir, "Is a directory"}, // the rename refuses to replace a directory
    };
    for (const auto& c : cases) {
        try {
            trace.writeChromeTrace(c.path);
            ADD_FAILURE() << c.path << " was written";
        } catch (const std::system_error& error) {
            // The message has to carry both the quoted path, as it was given, and the system's own
            // reason.
            const std::string what = error.what();
            EXPECT_NE(what.find("'" + c.path + "'"), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
    // A failed write must not leave a partial or temporary file in the directory either.
    EXPECT_TRUE(entries().empty());
}

} // namespace

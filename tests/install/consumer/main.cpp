// Uses the installed headers and both libraries: a derived engine run on the
// calling thread, a runnable on a thread pool, and a reduction on the
// default pool. Built with TRELM_EXPECTED_VERSION_MAJOR, _MINOR and _PATCH,
// it also checks that the installed <concurrent/version> carries them.
// <concurrent/sort> and <concurrent/transform> are only included: each pulls
// in headers of concurrent/detail of its own, which must be installed too.
#include <concurrent/algorithms>
#include <concurrent/sort>
#include <concurrent/threadengine>
#include <concurrent/transform>
#include <concurrent/version>
#include <core/runnable>
#include <core/semaphore>
#include <core/threadpool>

#include <cstdio>
#include <functional>
#include <string_view>

// The way the README tells users to test for a version.
#if !defined(TRELM_VERSION) || TRELM_VERSION < TRELM_VERSION_CHECK(6, 0, 0)
#error "<concurrent/version> is missing or older than 6.0.0"
#endif

#ifdef TRELM_EXPECTED_VERSION_MAJOR
#define TRELM_CONSUMER_STRING(x) #x
#define TRELM_CONSUMER_VERSION_STRING(major, minor, patch)                                         \
    TRELM_CONSUMER_STRING(major) "." TRELM_CONSUMER_STRING(minor) "." TRELM_CONSUMER_STRING(patch)
static_assert(TRELM_VERSION_MAJOR == TRELM_EXPECTED_VERSION_MAJOR
              && TRELM_VERSION_MINOR == TRELM_EXPECTED_VERSION_MINOR
              && TRELM_VERSION_PATCH == TRELM_EXPECTED_VERSION_PATCH);
static_assert(TRELM_VERSION
              == TRELM_VERSION_CHECK(TRELM_EXPECTED_VERSION_MAJOR, TRELM_EXPECTED_VERSION_MINOR,
                                     TRELM_EXPECTED_VERSION_PATCH));
static_assert(std::string_view(TRELM_VERSION_STRING)
              == TRELM_CONSUMER_VERSION_STRING(TRELM_EXPECTED_VERSION_MAJOR,
                                               TRELM_EXPECTED_VERSION_MINOR,
                                               TRELM_EXPECTED_VERSION_PATCH));
#endif

namespace {

// Three calls of threadWork(), between one prepare() and one conclude().
class CountingEngine final : public TrelmConcurrent::ThreadEngineBase
{
public:
    explicit CountingEngine(TrelmThreadPool* pool) : ThreadEngineBase(pool) {}

    int prepared = 0;
    int steps = 0;
    int concluded = 0;

protected:
    void prepare() override { ++prepared; }
    TrelmConcurrent::WorkResult threadWork() override
    {
        return ++steps < 3 ? TrelmConcurrent::Throttle : TrelmConcurrent::Finished;
    }
    void conclude() override { ++concluded; }
    void onLastThreadExit() override {}
};

class Signal final : public TrelmRunnable
{
public:
    explicit Signal(TrelmSemaphore& done) : m_done(done) {}
    void run() override { m_done.release(); }

private:
    TrelmSemaphore& m_done;
};

} // namespace

int main()
{
    TrelmThreadPool pool(2);

    CountingEngine engine(&pool);
    engine.startSingleThreaded();
    if (engine.prepared != 1 || engine.steps != 3 || engine.concluded != 1) {
        std::fprintf(stderr, "consumer: engine ran prepare %d, threadWork %d, conclude %d times\n",
                     engine.prepared, engine.steps, engine.concluded);
        return 1;
    }

    TrelmSemaphore done;
    pool.start(new Signal(done)); // autoDelete: the pool deletes it
    if (!done.tryAcquire(1, 60'000) || !pool.waitForDone(60'000)) {
        std::fprintf(stderr, "consumer: the pool did not run the runnable\n");
        return 1;
    }
    const long long sum = TrelmConcurrent::parallelReduce(
        0, 100'000, 0LL, [](int i) { return static_cast<long long>(i); }, std::plus<>());
    if (sum != 100'000LL * 99'999 / 2) {
        std::fprintf(stderr, "consumer: parallelReduce gave %lld\n", sum);
        return 1;
    }
    std::printf("consumer: ok, version %s\n", TRELM_VERSION_STRING);
    return 0;
}

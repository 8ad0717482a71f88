// Randomized stress of the engine on the pool.
//
// Several owner threads run thousands of jobs, each drawn from a seeded plan:
// a pool of 1 to 16 threads shared by all owners (or one whose threads are
// all blocked, which refuses every start), with or without a future
// interface, items that throttle, exceptions of both kinds, cancellation
// before the start, from inside the work and from outside at a random moment,
// suspension and resumption from outside, and withdrawal of the recruits that
// have not begun by whoever finds the work gone, a worker, the owner taking
// part or the owner waiting outside, after a random pause so that it races
// the recruits' waking. Each owner deletes its engine the moment it sees the
// job end, then checks what the job left behind.
//
// Reproducing: the plan of job i depends only on the seed and i. A failure
// prints both; rerun with
//   TRELM_STRESS_SEED=<seed> TRELM_STRESS_JOBS=<jobs> ./trelm_test_threadengine_stress
// (the interleaving differs from run to run, the plans do not).
#include <concurrent/threadengine>

#include "engine/enginetestsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using EngineTest::MarkedError;
using EngineTest::PoolOccupier;
using TrelmConcurrent::Finished;
using TrelmConcurrent::ThreadEngineBase;
using TrelmConcurrent::Throttle;
using TrelmConcurrent::WorkResult;

namespace {

constexpr std::uint64_t DefaultSeed = 0x5eed'2024'c0ff'ee11;
constexpr int DefaultJobs = 20000;
constexpr int Owners = 4;
constexpr int PoolCount = 16; // sizes 1 to 16
constexpr int MaxItems = 192;
constexpr auto JobDeadline = std::chrono::seconds(60);

std::uint64_t seedFromEnvironment()
{
    const char* text = std::getenv("TRELM_STRESS_SEED");
    return text && *text ? std::strtoull(text, nullptr, 0) : DefaultSeed;
}

int jobsFromEnvironment()
{
    if (const char* text = std::getenv("TRELM_STRESS_JOBS"); text && *text)
        return std::max(1, std::atoi(text));
    // The sanitizers run the same jobs several times slower.
    return DefaultJobs / EngineTest::sanitizerSlowdown();
}

std::uint64_t mix(std::uint64_t x)
{
    // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

class Random
{
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() { return m_state = mix(m_state); }
    int between(int low, int high) // inclusive
    {
        return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool percent(int p) { return between(0, 99) < p; }

private:
    std::uint64_t m_state;
};

enum class Thrown : std::uint8_t { None, Trelm, Standard, Both };

// Everything random about one job, drawn from (seed, job index) alone.
struct Plan
{
    int pool = 0; // index into the shared pools; -1: the refusing pool
    bool withFuture = false;
    bool takePart = false; // the owner registers and runs the work too
    int items = 0;
    int spin = 0;            // busy work per item
    int throttlePercent = 0; // chance that an item ends in Throttle
    std::uint64_t itemSalt = 0;
    Thrown thrown = Thrown::None;
    int throwEvery = 0; // item i throws when i % throwEvery == throwAt
    int throwAt = 0;
    // Only with a future interface:
    bool cancelBeforeStart = false;
    int cancelAtItem = -1;       // a worker cancels when it claims this item
    int outsideCancelAfter = -1; // the controller cancels after so many steps
    int suspensions = 0;         // suspend/resume cycles of the controller
    int controllerPause = 0;
    // Withdrawal of unstarted recruits, once the work is gone:
    bool participantsWithdraw = false; // each worker (and the owner taking part)
    bool ownerWithdraws = false;       // the owner that only waits, from outside
    int ownerPatience = 0;             // yields the owner watches for the work to go
    int withdrawPause = 0;             // busy work before each withdrawal

    bool throwsAt(int item) const { return throwEvery > 0 && item % throwEvery == throwAt; }
    bool throttlesAt(int item) const
    {
        return static_cast<int>(mix(itemSalt ^ static_cast<std::uint64_t>(item)) % 100)
               < throttlePercent;
    }
    bool standardAt(int item) const
    {
        return thrown == Thrown::Standard || (thrown == Thrown::Both && item % 2 == 1);
    }
    bool needsController() const { return suspensions > 0 || outsideCancelAfter >= 0; }
};

Plan drawPlan(std::uint64_t seed, int job)
{
    Random r(mix(seed ^ mix(static_cast<std::uint64_t>(job))));
    Plan p;
    p.pool = r.percent(8) ? -1 : r.between(0, PoolCount - 1);
    p.withFuture = r.percent(50);
    p.takePart = r.percent(40);
    p.items = r.percent(5) ? 0 : r.between(1, MaxItems);
    p.spin = r.percent(50) ? 0 : r.between(1, 400);
    p.throttlePercent = std::array{0, 5, 30, 90}[static_cast<std::size_t>(r.between(0, 3))];
    p.itemSalt = r.next();
    if (r.percent(35)) {
        p.thrown = std::array{Thrown::Trelm, Thrown::Standard,
                              Thrown::Both}[static_cast<std::size_t>(r.between(0, 2))];
        p.throwEvery = r.between(1, 40);
        p.throwAt = r.between(0, p.throwEvery - 1);
    }
    if (p.withFuture) {
        p.cancelBeforeStart = r.percent(5);
        if (r.percent(15))
            p.cancelAtItem = r.between(0, MaxItems);
        if (r.percent(15))
            p.outsideCancelAfter = r.between(0, 200);
        if (r.percent(35))
            p.suspensions = r.between(1, 3);
        p.controllerPause = r.between(0, 100);
    }
    p.participantsWithdraw = r.percent(40);
    p.ownerWithdraws = !p.takePart && r.percent(30);
    p.ownerPatience = r.between(0, 200);
    p.withdrawPause = r.percent(50) ? 0 : r.between(1, 3000);
    return p;
}

std::string describe(std::uint64_t seed, int jobs, int job)
{
    std::ostringstream out;
    out << "job " << job << " of seed " << seed << "; rerun with TRELM_STRESS_SEED=" << seed
        << " TRELM_STRESS_JOBS=" << jobs;
    return out.str();
}

// What survives the engine: counted by workers that may still be returning
// from run() after the owner deleted the engine, and checked at the very end.
struct Tail
{
    std::atomic<int> runsBegun{0};
    std::atomic<int> runsEnded{0};
    std::atomic<int> lastExits{0};
    // Registrations that end in a run() or a withdrawal: every start the
    // pool accepted, by the owner or a recruiter, and the owner's own run
    // when it takes part.
    std::atomic<int> started{0};
    std::atomic<int> withdrawn{0}; // taken back before they began
    int expectedLastExits = 0;     // written by the owner
};

// The recruits of one run(). The base class asks mayStartThread() before
// each start and stops at the first no or at the first start the pool (or a
// cancellation) refuses, so a run that ended its asking on a yes had that
// last start refused.
struct RecruitTally
{
    int yes = 0;
    bool lastWasYes = false;
    int started() const { return lastWasYes ? yes - 1 : yes; }
};
thread_local RecruitTally* currentTally = nullptr;

// The state of one job, reused by its owner for the next one. Items are plain
// ints written by the worker that claimed them and read by the owner after
// the end: a missing happens-before edge shows up under ThreadSanitizer.
struct JobState
{
    std::atomic<int> next{0};
    std::array<int, MaxItems> done{};
    std::array<std::atomic<bool>, MaxItems> threw{};
    std::atomic<int> clones{0}; // of the MarkedErrors: only a kept one is cloned
    std::atomic<int> countAtLastExit{-100};
    bool singleThreaded = false;              // the owner runs startSingleThreaded()
    std::thread::id owner;                    // the thread that runs the job's owner
    std::atomic<bool> lastExitOnOwner{false}; // onLastThreadExit() ran on that thread

    void reset() // by the owner, before each job
    {
        owner = std::this_thread::get_id();
        lastExitOnOwner.store(false);
        next.store(0);
        done.fill(0);
        for (auto& flag : threw)
            flag.store(false);
        clones.store(0);
        countAtLastExit.store(-100);
        singleThreaded = false;
    }

    int thrownCount() const
    {
        int n = 0;
        for (const auto& flag : threw)
            n += flag.load() ? 1 : 0;
        return n;
    }
};

class StressEngine final : public ThreadEngineBase
{
public:
    StressEngine(TrelmThreadPool* pool, const Plan& plan, JobState& state, Tail& tail,
                 TrelmFutureInterfaceBase* futureInterface)
        : ThreadEngineBase(pool), m_plan(plan), m_state(state), m_tail(tail)
    {
        future = futureInterface;
    }

    using ThreadEngineBase::barrier;
    using ThreadEngineBase::exceptionStore;

    void run() override
    {
        Tail* tail = &m_tail;
        tail->runsBegun.fetch_add(1);
        RecruitTally tally;
        RecruitTally* outer = std::exchange(currentTally, &tally);
        ThreadEngineBase::run();
        currentTally = outer;
        tail->started.fetch_add(tally.started());
        tail->runsEnded.fetch_add(1);
    }

    // Takes back the recruits that have not begun, after the plan's pause.
    int withdraw()
    {
        EngineTest::burn(m_plan.withdrawPause);
        const int taken = withdrawUnstartedThreads();
        m_tail.withdrawn.fetch_add(taken);
        return taken;
    }

protected:
    WorkResult threadWork() override
    {
        for (;;) {
            if (future) {
                if (future->isCanceled())
                    return Finished;
                if (future->isSuspending()) {
                    // Step back so that the job can settle on one thread; on
                    // the calling thread there is nobody else to report it.
                    if (!m_state.singleThreaded)
                        return Throttle;
                    reportIfSuspensionDone();
                }
                if (future->isSuspended()) {
                    waitForResume(); // the controller always resumes or cancels
                    continue;
                }
            }
            const int item = m_state.next.fetch_add(1);
            if (item >= m_plan.items) {
                // Still registered here: the withdrawal cannot end the job.
                if (m_plan.participantsWithdraw && !m_state.singleThreaded)
                    withdraw();
                return Finished;
            }
            if (item == m_plan.cancelAtItem)
                future->cancel();
            EngineTest::burn(m_plan.spin);
            if (m_plan.throwsAt(item)) {
                m_state.threw[static_cast<std::size_t>(item)].store(true);
                if (m_plan.standardAt(item))
                    throw std::runtime_error(std::to_string(item));
                throw MarkedError(item, &m_state.clones);
            }
            m_state.done[static_cast<std::size_t>(item)] += 1;
            if (m_plan.throttlesAt(item))
                return Throttle;
        }
    }

    bool mayStartThread() override
    {
        const bool yes = m_state.next.load() < m_plan.items && ThreadEngineBase::mayStartThread();
        if (currentTally) {
            currentTally->yes += yes ? 1 : 0;
            currentTally->lastWasYes = yes;
        }
        return yes;
    }

    void onLastThreadExit() override
    {
        TrelmFutureInterfaceBase* finished = future;
        m_state.countAtLastExit.store(barrier.currentCount());
        m_state.lastExitOnOwner.store(std::this_thread::get_id() == m_state.owner);
        m_tail.lastExits.fetch_add(1);
        finished->reportFinished(); // the owner deletes *this from here on
    }

private:
    const Plan& m_plan;
    JobState& m_state;
    Tail& m_tail;
};

// The item an exception was raised for, or -1 when it is none of ours.
int itemOf(const TrelmException* exception, bool* wasMarked)
{
    *wasMarked = false;
    if (const auto* marked = dynamic_cast<const MarkedError*>(exception)) {
        *wasMarked = true;
        return marked->id();
    }
    if (const auto* unhandled = dynamic_cast<const TrelmUnhandledException*>(exception);
        unhandled && unhandled->exception()) {
        try {
            std::rethrow_exception(unhandled->exception());
        } catch (const std::runtime_error& error) {
            return std::atoi(error.what());
        } catch (...) {
        }
    }
    return -1;
}

int itemOfFuture(TrelmFutureInterfaceBase& future, bool* wasMarked)
{
    *wasMarked = false;
    try {
        future.throwPossibleException();
    } catch (const MarkedError& error) {
        *wasMarked = true;
        return error.id();
    } catch (const std::runtime_error& error) {
        return std::atoi(error.what());
    } catch (...) {
    }
    return -1;
}

// What the jobs went through, printed at the end so that a change that
// quietly stops exercising a path (no suspension ever settles, no start is
// ever refused) is visible.
struct Coverage
{
    std::atomic<int> singleThreaded{0};
    std::atomic<int> manyWorkers{0};
    std::atomic<int> suspensionsSettled{0};
    std::atomic<int> canceled{0};
    std::atomic<int> withExceptions{0};
    std::atomic<int> withWithdrawals{0};
    std::atomic<int> endedByOwnersWithdrawal{0};
};

// Collects failures from the owner threads; the test thread reports them.
class Failures
{
public:
    void add(std::string message)
    {
        std::lock_guard lock(m_mutex);
        if (m_messages.size() < 25)
            m_messages.push_back(std::move(message));
        ++m_count;
    }
    int count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::vector<std::string> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    int m_count = 0;
};

// Acts on one owner's current future interface from outside the job:
// suspends and resumes it, or cancels it, at random moments. It never
// touches the engine, and the owner keeps the future interface alive until
// end() has returned. Every suspension is followed by a resume, so a job can
// always finish.
class Controller
{
public:
    explicit Controller(Coverage& coverage) : m_coverage(coverage), m_thread([this] { loop(); }) {}
    ~Controller()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void begin(TrelmFutureInterfaceBase* future, const Plan& plan)
    {
        {
            std::lock_guard lock(m_mutex);
            m_future = future;
            m_plan = &plan;
            m_ended.store(false);
            m_busy = true;
        }
        m_changed.notify_all();
    }

    // The job has ended: stop acting and wait until the controller has let
    // go of the future interface.
    void end()
    {
        m_ended.store(true);
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
    }

private:
    void pause(int steps)
    {
        for (int i = 0; i < steps && !m_ended.load(); ++i)
            std::this_thread::yield();
    }

    void act(TrelmFutureInterfaceBase& future, const Plan& plan)
    {
        for (int i = 0; i < plan.suspensions && !m_ended.load(); ++i) {
            pause(plan.controllerPause);
            future.suspend();
            // Wait, bounded, for the job to settle; resume in any case.
            for (int spins = 0; spins < 20000 && !m_ended.load() && !future.isSuspended()
                                && !future.isCanceled() && !future.isFinished();
                 ++spins)
                std::this_thread::yield();
            if (future.isSuspended())
                m_coverage.suspensionsSettled.fetch_add(1);
            pause(plan.controllerPause / 4);
            future.resume();
        }
        if (plan.outsideCancelAfter >= 0) {
            pause(plan.outsideCancelAfter);
            if (!m_ended.load())
                future.cancel();
        }
    }

    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_quit || m_busy; });
            if (m_quit)
                return;
            TrelmFutureInterfaceBase* future = m_future;
            const Plan* plan = m_plan;
            lock.unlock();
            act(*future, *plan);
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    TrelmFutureInterfaceBase* m_future = nullptr;
    const Plan* m_plan = nullptr;
    std::atomic<bool> m_ended{false};
    Coverage& m_coverage;
    bool m_busy = false;
    bool m_quit = false;
    std::thread m_thread;
};

// Fails the run, with the seed, when a job does not end in time: a hang must
// not turn into a silent timeout.
class Watchdog
{
public:
    explicit Watchdog(std::uint64_t seed, int jobs) : m_seed(seed), m_jobs(jobs)
    {
        for (auto& slot : m_current)
            slot.job.store(-1);
        m_thread = std::thread([this] { loop(); });
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void begin(int owner, int job)
    {
        auto& slot = m_current[static_cast<std::size_t>(owner)];
        slot.since.store(now());
        slot.job.store(job);
    }
    void end(int owner) { m_current[static_cast<std::size_t>(owner)].job.store(-1); }

private:
    static std::int64_t now()
    {
        return std::chrono::steady_clock::now().time_since_epoch().count();
    }

    void loop()
    {
        const auto limit =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(JobDeadline).count();
        std::unique_lock lock(m_mutex);
        while (
            !m_changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_quit; })) {
            for (auto& slot : m_current) {
                const int job = slot.job.load();
                if (job >= 0 && now() - slot.since.load() > limit) {
                    std::fprintf(stderr, "FATAL: %s did not end within %lld s\n",
                                 describe(m_seed, m_jobs, job).c_str(),
                                 static_cast<long long>(JobDeadline.count()));
                    std::fflush(stderr);
                    std::abort();
                }
            }
        }
    }

    struct Slot
    {
        std::atomic<int> job;
        std::atomic<std::int64_t> since{0};
    };

    std::uint64_t m_seed;
    int m_jobs;
    std::array<Slot, Owners> m_current;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_quit = false;
    std::thread m_thread;
};

struct Shared
{
    std::uint64_t seed;
    int jobs;
    std::vector<std::unique_ptr<TrelmThreadPool>>& pools;
    std::vector<Tail>& tails;
    Watchdog& watchdog;
    Failures& failures;
    Coverage& coverage;
    std::atomic<int> nextJob{0};
};

class Owner
{
public:
    Owner(Shared& shared, int index, TrelmThreadPool& refusingPool)
        : m_shared(shared), m_index(index), m_refusingPool(refusingPool),
          m_controller(shared.coverage)
    {
    }

    void runAll()
    {
        for (;;) {
            const int job = m_shared.nextJob.fetch_add(1);
            if (job >= m_shared.jobs || m_shared.failures.count() >= 25)
                return;
            runJob(job);
        }
    }

private:
    void check(bool condition, int job, const std::string& what)
    {
        if (!condition)
            m_shared.failures.add(describe(m_shared.seed, m_shared.jobs, job) + ": " + what);
    }

    void runJob(int job)
    {
        const Plan plan = drawPlan(m_shared.seed, job);
        Tail& tail = m_shared.tails[static_cast<std::size_t>(job)];
        m_state.reset();
        std::optional<TrelmFutureInterfaceBase> future;
        if (plan.withFuture) {
            future.emplace();
            future->reportStarted();
            if (plan.cancelBeforeStart)
                future->cancel();
        }
        TrelmFutureInterfaceBase* futureInterface = future ? &*future : nullptr;
        TrelmThreadPool* pool = plan.pool < 0
                                    ? &m_refusingPool
                                    : m_shared.pools[static_cast<std::size_t>(plan.pool)].get();

        m_shared.watchdog.begin(m_index, job);
        const bool controlled = futureInterface && plan.needsController();
        if (controlled)
            m_controller.begin(futureInterface, plan);

        auto* engine = new StressEngine(pool, plan, m_state, tail, futureInterface);
        bool onPool = true;
        int ownerCaught = -2; // the item of an exception from startSingleThreaded()
        bool ownerCaughtMarked = false;
        if (plan.takePart) {
            engine->acquireBarrierSemaphore();
            tail.started.fetch_add(1); // its own run() below
            tail.started.fetch_add(engine->startThread() ? 1 : 0);
            engine->run();
        } else if (engine->startThread()) {
            tail.started.fetch_add(1);
            if (plan.ownerWithdraws)
                withdrawFromOutside(*engine, plan, futureInterface);
        } else {
            // Refused: run the job on this thread instead.
            onPool = false;
            m_state.singleThreaded = true;
            ownerCaught = -1;
            try {
                engine->startSingleThreaded();
            } catch (const MarkedError& error) {
                ownerCaught = error.id();
                ownerCaughtMarked = true;
                if (futureInterface)
                    futureInterface->reportException(error);
            } catch (const std::runtime_error& error) {
                ownerCaught = std::atoi(error.what());
                if (futureInterface)
                    futureInterface->reportException(
                        TrelmUnhandledException(std::current_exception()));
            }
            if (futureInterface)
                futureInterface->reportFinished();
        }
        if (onPool) {
            if (futureInterface)
                futureInterface->waitForFinished();
            else
                engine->barrier.wait();
        }

        // The job has ended: read what only the engine knows, then delete it
        // at once while workers may still be returning from run().
        const int count = engine->barrier.currentCount();
        bool keptMarked = false;
        const bool engineKept = engine->exceptionStore.hasException();
        const int engineKeptItem = itemOf(engine->exceptionStore.exception(), &keptMarked);
        delete engine;

        m_shared.watchdog.end(m_index);
        if (controlled)
            m_controller.end();

        tail.expectedLastExits = futureInterface && onPool ? 1 : 0;
        check(count == 0, job, "barrier count " + std::to_string(count) + " after the end");
        check(tail.lastExits.load() == tail.expectedLastExits, job,
              "onLastThreadExit() ran " + std::to_string(tail.lastExits.load()) + " times");
        if (tail.expectedLastExits == 1)
            check(m_state.countAtLastExit.load() == 0, job,
                  "onLastThreadExit() saw count " + std::to_string(m_state.countAtLastExit.load()));

        const int thrown = m_state.thrownCount();
        auto wasThrown = [&](int item) {
            return item >= 0 && item < MaxItems
                   && m_state.threw[static_cast<std::size_t>(item)].load();
        };
        int keptItem = -1;
        bool marked = false;
        if (!onPool) {
            check(thrown <= 1, job, "the calling thread went on after an exception");
            check(!engineKept, job, "the calling thread's exception was kept by the engine");
            check((thrown == 1) == (ownerCaught >= 0), job,
                  "startSingleThreaded() did not pass the exception on");
        }
        if (futureInterface) {
            check(!engineKept, job, "the engine kept an exception despite a future interface");
            check(futureInterface->hasException() == (thrown > 0), job,
                  "future has exception: " + std::to_string(futureInterface->hasException())
                      + ", thrown: " + std::to_string(thrown));
            if (futureInterface->hasException())
                keptItem = itemOfFuture(*futureInterface, &marked);
        } else if (onPool) {
            check(engineKept == (thrown > 0), job,
                  "engine kept: " + std::to_string(engineKept)
                      + ", thrown: " + std::to_string(thrown));
            keptItem = engineKeptItem;
            marked = keptMarked;
        } else {
            keptItem = ownerCaught;
            marked = ownerCaughtMarked;
        }
        if (thrown > 0) {
            check(wasThrown(keptItem), job,
                  "kept exception of item " + std::to_string(keptItem) + " was never thrown");
            // The first exception is the only one ever copied.
            if (onPool)
                check(m_state.clones.load() == (marked ? 1 : 0), job,
                      std::to_string(m_state.clones.load()) + " exceptions were stored");
        }

        const bool canceled = futureInterface && futureInterface->isCanceled();
        Coverage& coverage = m_shared.coverage;
        coverage.withWithdrawals.fetch_add(tail.withdrawn.load() > 0 ? 1 : 0);
        // Not taking part, the owner can have ended the job only by withdrawing.
        coverage.endedByOwnersWithdrawal.fetch_add(
            !plan.takePart && onPool && m_state.lastExitOnOwner.load() ? 1 : 0);
        coverage.singleThreaded.fetch_add(onPool ? 0 : 1);
        coverage.manyWorkers.fetch_add(tail.runsBegun.load() > 2 ? 1 : 0);
        coverage.canceled.fetch_add(canceled ? 1 : 0);
        coverage.withExceptions.fetch_add(thrown > 0 ? 1 : 0);
        if (thrown == 0 && !canceled) {
            bool complete = true;
            for (int i = 0; i < plan.items; ++i)
                complete = complete && m_state.done[static_cast<std::size_t>(i)] == 1;
            check(complete, job, "not every item was done exactly once");
        }
        if (plan.cancelBeforeStart)
            check(m_state.next.load() == 0, job, "a cancelled job did work");
    }

    // The owner has started the first worker and waits outside the job. It
    // watches, for a random while, for the work to be gone (or the job
    // cancelled), as an owner learning that the result is already known
    // would, and then takes back the recruits that have not begun. Not being
    // registered, it may take the last registration: then the withdrawal
    // ends the job, and the engine must not be touched after it, although it
    // is still the owner's to delete.
    void withdrawFromOutside(StressEngine& engine, const Plan& plan,
                             const TrelmFutureInterfaceBase* futureInterface)
    {
        auto gone = [&] {
            return m_state.next.load() >= plan.items
                   || (futureInterface && futureInterface->isCanceled());
        };
        for (int i = 0; i < plan.ownerPatience && !gone(); ++i)
            std::this_thread::yield();
        if (!gone())
            return;
        engine.withdraw();
    }

    Shared& m_shared;
    int m_index;
    TrelmThreadPool& m_refusingPool;
    JobState m_state;
    Controller m_controller;
};

} // namespace

TEST(ThreadEngineStress, RandomJobsAllEndCleanly)
{
    const std::uint64_t seed = seedFromEnvironment();
    const int jobs = jobsFromEnvironment();
    std::printf("[ stress   ] seed %llu, %d jobs (TRELM_STRESS_SEED, TRELM_STRESS_JOBS)\n",
                static_cast<unsigned long long>(seed), jobs);
    SCOPED_TRACE("seed " + std::to_string(seed) + "; rerun with TRELM_STRESS_SEED="
                 + std::to_string(seed) + " TRELM_STRESS_JOBS=" + std::to_string(jobs));

    std::vector<std::unique_ptr<TrelmThreadPool>> pools;
    for (int size = 1; size <= PoolCount; ++size)
        pools.push_back(std::make_unique<TrelmThreadPool>(size));
    // One refusing pool per owner: each of its threads is held by a blocker.
    std::vector<std::unique_ptr<TrelmThreadPool>> refusingPools;
    std::vector<std::unique_ptr<PoolOccupier>> occupiers;
    for (int i = 0; i < Owners; ++i) {
        refusingPools.push_back(std::make_unique<TrelmThreadPool>(1 + i % 2));
        occupiers.push_back(std::make_unique<PoolOccupier>(*refusingPools.back()));
    }

    std::vector<Tail> tails(static_cast<std::size_t>(jobs));
    Failures failures;
    Coverage coverage;
    {
        Watchdog watchdog(seed, jobs);
        Shared shared{seed, jobs, pools, tails, watchdog, failures, coverage};
        std::vector<std::unique_ptr<Owner>> owners;
        for (int i = 0; i < Owners; ++i)
            owners.push_back(
                std::make_unique<Owner>(shared, i, *refusingPools[static_cast<std::size_t>(i)]));
        std::vector<std::thread> threads;
        for (auto& owner : owners)
            threads.emplace_back([&owner] { owner->runAll(); });
        for (auto& thread : threads)
            thread.join();
    }

    // Every worker has returned now; a late second onLastThreadExit() or a
    // worker still inside run() would show here.
    for (auto& pool : pools)
        pool->waitForDone();
    for (int job = 0; job < jobs && failures.count() < 25; ++job) {
        const Tail& tail = tails[static_cast<std::size_t>(job)];
        if (tail.runsBegun.load() != tail.runsEnded.load())
            failures.add(describe(seed, jobs, job) + ": a worker never returned from run()");
        if (tail.lastExits.load() != tail.expectedLastExits)
            failures.add(describe(seed, jobs, job) + ": onLastThreadExit() ran "
                         + std::to_string(tail.lastExits.load()) + " times in the end");
        // Each start the pool accepted either ran or was withdrawn, never both.
        if (tail.runsBegun.load() + tail.withdrawn.load() != tail.started.load())
            failures.add(describe(seed, jobs, job) + ": " + std::to_string(tail.started.load())
                         + " starts, but " + std::to_string(tail.runsBegun.load()) + " runs and "
                         + std::to_string(tail.withdrawn.load()) + " withdrawn");
    }

    std::printf("[ stress   ] %d on the calling thread, %d with 3 or more workers, %d settled "
                "suspensions, %d cancelled, %d with exceptions, %d with withdrawals, %d ended "
                "by the waiting owner's withdrawal\n",
                coverage.singleThreaded.load(), coverage.manyWorkers.load(),
                coverage.suspensionsSettled.load(), coverage.canceled.load(),
                coverage.withExceptions.load(), coverage.withWithdrawals.load(),
                coverage.endedByOwnersWithdrawal.load());
    for (const std::string& message : failures.messages())
        ADD_FAILURE() << message;
    EXPECT_EQ(failures.count(), 0) << "rerun with TRELM_STRESS_SEED=" << seed;
}

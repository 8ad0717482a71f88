#include <core/threadpool>

#include <core/mutex>
#include <core/runnable>

#include "core/futex_p.h"
#include "core/spinpause_p.h"
#include "core/threadpool_p.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <cxxabi.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

// How the pool hands work to a thread
//
// Each thread has a PoolWorker: a hand-off slot `task`, a sleep word and its
// std::thread. Workers live in chunks of 64; each chunk has two bitmaps, one
// bit per worker:
//
//   idleBits   set: the worker is idle and may be claimed. Clearing a set
//              bit is the claim: whoever clears it (with one fetch_and that
//              sees the bit set) owns the worker until it gives it back.
//   awakeBits  a hint: set while the worker is not asleep. Starters prefer
//              idle workers that are awake, which take a hand-off within
//              nanoseconds and need no system call to wake. The hint is
//              never trusted for ownership.
//
// Invariants:
//   W1  Only the owner of a worker's claim writes a runnable into its slot,
//       and only while the slot is empty.
//   W2  A runnable in a slot leaves it exactly once: either the worker takes
//       it (exchange to null) and runs it, or withdraw() takes it back
//       (compare-and-swap from that runnable to null). The two operations
//       are single read-modify-writes on the same word, so exactly one wins.
//   W3  The winner of W2 owns the claim afterwards: the worker while it
//       runs the runnable, withdraw() until it sets the idle bit again.
//   W4  A worker whose idle bit is set waits in waitForTask() (or is about
//       to) and its slot is empty.
//   W5  A worker that exits (expiry, surplus, stop) owns its own claim when
//       it does, so nobody can hand it a runnable afterwards.
//
// Hand-off, starter side:  claim (fetch_and on idleBits), active + 1,
//   task = r (seq_cst), then if exchange(sleep, Awake) == Sleeping: wake.
// Worker side: take with task.exchange(nullptr); null means the start was
//   withdrawn in between, and the worker just goes on waiting.
//
// Sleeping without a lost wake-up (Dekker, all four accesses seq_cst):
//   worker:  sleep = Sleeping;  if (task) take it;  else futexWait(sleep, Sleeping)
//   starter: task = r;          if (exchange(sleep, Awake) == Sleeping) futexWake(sleep)
// Either the starter's exchange sees Sleeping, and then the futex either
// finds the word changed or is woken, or the worker's load of task, which
// comes after its store of Sleeping, sees r.
//
// Going idle without stranding the queue (Dekker again): a worker sets its
// idle bit (seq_cst) and then reads queuedCount (seq_cst); start() raises
// queuedCount (seq_cst) and then scans the idle bits (seq_cst). Either the
// worker sees the queued runnable, or start() sees the idle worker; both
// then drain the queue through drainQueue(). The destructor's `stopping`
// flag pairs with the idle bit the same way.
//
// Queueing only behind a thread that will take the queue:
//   L1  liveThreads, the threads counted as existing, comes down to 0 only
//       under the lock: a thread that expires or stops leaves the count
//       under it (expire(), retire()), and a surplus thread leaves it
//       without the lock only while more than the limit, so at least one,
//       stay counted (takeSurplusPlace()). (The destructor, which nobody may
//       race with start(), is the exception.)
//   L2  Every counted thread comes back for the queue before it exits: a
//       busy one looks at the queue when its runnable ends, an idle one is
//       claimed by drainQueue() or sees queuedCount (the Dekker pair above),
//       and one that expires looks at the queue under the lock and stays to
//       run its head when there is one (expire()). A surplus thread exits
//       without looking, but leaves counted threads behind (L1), which do.
// So start() queues, under the lock, only while liveThreads is above 0; at 0
// no thread exists, and it creates one or throws. Thread creation fails only
// in the system (or through the tests' setThreadCreationFailure()), and
// tryStart() then simply refuses.
//
// waitForDone() on a pool thread (waitForOthers()) waits until active, the
// threads at work, equals poolWaiters, the pool threads waiting there, with
// an empty queue; noteInactive() notifies on every drop of active while a
// pool thread waits. Such a waiter runs queued work itself instead of
// sleeping, counted out of poolWaiters meanwhile (it is at work).
//
// Memory ordering of the hand-off: the starter's seq_cst store of task is a
// release and the worker's exchange of task is an acquire, so the worker sees
// everything the starter wrote before tryStart(), the runnable's state in
// particular. A claim's fetch_and is acq_rel and the worker's fetch_or that
// made it idle is seq_cst (a release), so the new owner also sees that the
// worker has emptied its slot and finished with its previous runnable.
//
// The lock guards the queue of start(), the list of free worker places and
// thread creation and retirement. It is never held while a runnable runs or
// a thread is woken, and the fast paths (tryStart() on an idle thread, a
// thread going idle, withdraw() without a queue) never take it.

namespace TrelmPrivate {

namespace {

// How long an idle thread spins
//
// Waking a sleeping thread costs the starter a system call (about 10
// microseconds on the virtual machines we measured) and the sleeper a
// scheduler wake-up, some microseconds typically and, now and then, up to
// milliseconds. A thread that spins takes a hand-off within a microsecond.
// So an idle thread spins:
//   - always for MinIdleSpinNs, which catches work that comes back at once;
//   - then for as long as the pool is busy: some thread was claimed within
//     the last MaxIdleSpinNs. Programs that run parallel loops now and then
//     (a frame, a request, a solver step) typically leave gaps of a few
//     milliseconds between them, and find the pool hot;
//   - but only while busy and spinning threads together leave a processor
//     free, so that spinning never takes a processor from a thread at work
//     or from the thread that starts the next job, while the machine as a
//     whole has no more runnable threads than processors (other programs,
//     or another runtime in this one, then get the processors back), and
//     while the hypervisor has not recently taken processor time away (on
//     a shared host, what spinning burns the host takes back from the
//     threads at work; see machineCrowded());
//   - and not at all on the processor of the thread that handed it its last
//     runnable: the scheduler often puts a woken thread there, and spinning
//     would keep that thread, still at work, from running until the
//     scheduler's next tick.
// And a spinning thread gives way: every YieldEveryNs it yields its
// processor, and if another thread ran meanwhile (the yield took longer
// than YieldEveryNs), it stops spinning and sleeps. The scheduler often
// queues a thread that wakes, the program's own threads included, on a
// processor where a pool thread spins, and it does not preempt a running
// thread for one that slept only briefly: without the yield that thread
// would wait for the next tick. Measured with eight threads of a program
// each running loops on a shared pool of 15 threads: they woke up to a
// millisecond late between their loops, and a round of their loops took
// about a sixth longer than with the yield. A yield that comes back late
// because the hypervisor took the processor away stops the spin as well,
// which is as it should be: spinning there burns time the host takes from
// the threads at work. A yield costs about half a microsecond, some 2% of a
// spinning processor.
// What it costs: after the last job, each idle thread burns at most
// MaxIdleSpinNs of processor time, and then none; an idle pool is cold.
constexpr std::int64_t MinIdleSpinNs = 50'000;
constexpr std::int64_t YieldEveryNs = 20'000;
constexpr std::int64_t MaxIdleSpinNs = 4'000'000;
constexpr std::int64_t BusyStampNs = 10'000;
constexpr std::int64_t CrowdCheckNs = 1'000'000;
constexpr std::int64_t StealMemoryNs = 50'000'000;

// See TrelmThreadPool::outsideWorkBegins(). Relaxed: a load estimate that
// recruiters read, never a guard of memory.
constinit std::atomic<int> outsideWorkerCount{0};
// This thread's share of it (begins minus ends on this thread), so that a
// child of fork() can start from what its one thread contributes.
constinit thread_local int outsideWorkOfThisThread = 0;

// Takes (true) or releases (false) the default pool's lock, for the fork
// handlers; see "The default pool".
void globalLockForFork(bool take) noexcept;

constexpr int ChunkBits = 64;
constexpr int MaxChunks = 1024; // 65536 threads
constexpr std::size_t LineSize = 64;

std::int64_t monotonicNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum SleepState : std::uint32_t { Awake = 0, Sleeping = 1 };

// Handed to a worker in place of a runnable to make its thread exit.
// Only its address is used: it is compared with, never run. Each pool has its
// own rather than sharing a function's static one: the default pool is
// destroyed during static destruction, and a static token made after the
// library was loaded would be destroyed before it.
class StopToken final : public TrelmRunnable
{
public:
    void run() override {}
};

// The error that thread creation fails with, for the tests; 0 normally (see
// setThreadCreationFailure()). Relaxed: it orders nothing, and it is read
// only where a thread is about to be created, which costs far more.
constinit std::atomic<int> threadCreationFailure{0};

// Reads the start of the file at `path` into `text`, NUL-terminated; false
// when it cannot be read. The file is opened for this one reading and closed
// again: a pool keeps no descriptor, so that idle pools cost the process none
// (a program may make hundreds of them), and nothing of the pools' is left
// open across fork(), exec() or an unload. Opening costs a few microseconds,
// at most once per CrowdCheckNs and pool, and only while threads spin.
bool readStart(const char* path, std::array<char, 256>& text) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false; // no /proc, or no descriptor left: spinning relies on the pool's counts
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    text[static_cast<std::size_t>(got)] = '\0';
    return true;
}

void runOne(TrelmRunnable* runnable) noexcept // an escaping exception terminates
{
    // Read autoDelete() before run(): when it is false, run()'s owner may
    // delete the object the moment run() is over, so it is not read again.
    const bool autoDelete = runnable->autoDelete();
    runnable->run();
    if (autoDelete)
        delete runnable;
}

// A condition variable for the pool's lock, on a futex word: a waiter reads
// the word's generation under the lock, together with what it waits for, and
// sleeps while the generation stays; a notifier changes the state under the
// lock and then advances the generation and wakes everyone. So a notification
// that comes after the waiter's check changes the word before the waiter
// sleeps, or wakes it. Unlike std::condition_variable it keeps no count of
// its waiters, which fork() would leave wrong in the child (where a waiter
// counted in the parent does not exist), and which would then block the
// child's next notification for ever.
class LockedSignal
{
public:
    using Clock = std::chrono::steady_clock;

    // Under the lock, after the change that waiters wait for.
    void notifyAll() noexcept
    {
        // seq_cst: the kernel compares the word in futexWait() afterwards.
        m_generation.fetch_add(1, std::memory_order_seq_cst);
        futexWake(&m_generation, INT_MAX);
    }

    // Called with `held` locked; unlocks it while it sleeps and locks it
    // again. Returns false once `deadline` (none: no limit) has passed; true
    // otherwise, spuriously too: the caller checks again what it waits for.
    template <class Lock>
    bool waitUntil(Lock& held, std::optional<Clock::time_point> deadline) noexcept
    {
        const std::uint32_t seen = m_generation.load(std::memory_order_relaxed); // under the lock
        std::int64_t timeoutNs = -1;
        if (deadline) {
            timeoutNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now())
                    .count();
            if (timeoutNs <= 0)
                return false;
        }
        held.unlock();
        const bool woken = futexWait(&m_generation, seen, timeoutNs);
        held.lock();
        return woken || !deadline || Clock::now() < *deadline;
    }

private:
    std::atomic<std::uint32_t> m_generation{0};
};

} // namespace

struct Chunk;

struct alignas(LineSize) PoolWorker
{
    std::atomic<TrelmRunnable*> task{nullptr};
    std::atomic<std::uint32_t> sleep{Awake};
    Chunk* chunk = nullptr;
    std::uint64_t bit = 0;
    std::thread thread;
    // The processor of the thread that handed over the last runnable.
    std::atomic<int> starterCpu{-1};
    // Used only by the worker's own thread.
    bool awakeBitSet = false;
};

struct Chunk
{
    alignas(LineSize) std::atomic<std::uint64_t> idleBits{0};
    std::atomic<std::uint64_t> awakeBits{0};
    std::array<PoolWorker, ChunkBits> workers;
};

class ThreadPoolPrivate
{
public:
    explicit ThreadPoolPrivate(int maxThreadCount);
    ~ThreadPoolPrivate()
    {
        forgetOnFork(this);
        for (auto& chunk : chunks)
            delete chunk.load(std::memory_order_relaxed);
    }
    ThreadPoolPrivate(const ThreadPoolPrivate&) = delete;
    ThreadPoolPrivate& operator=(const ThreadPoolPrivate&) = delete;

    int effectiveMax() const noexcept
    {
        return std::max(1, maxThreads.load(std::memory_order_relaxed));
    }

    bool tryStart(TrelmRunnable* runnable) noexcept;
    PoolWorker* claimIdle() noexcept;
    static PoolWorker* claimIn(Chunk* chunk, std::uint64_t candidates) noexcept;
    static void makeIdle(PoolWorker* worker) noexcept
    {
        worker->chunk->idleBits.fetch_or(worker->bit, std::memory_order_seq_cst);
    }
    // Clears the worker's own idle bit; true when it was set (the worker
    // now owns itself).
    static bool claimSelf(PoolWorker* worker) noexcept
    {
        return (worker->chunk->idleBits.fetch_and(~worker->bit, std::memory_order_acq_rel)
                & worker->bit)
               != 0;
    }
    static void setAwakeHint(PoolWorker* worker, bool awake) noexcept;
    // Creates a thread for `runnable`; false, keeping nothing, when the limit
    // is reached or the thread cannot be made (why is in creationError).
    bool startNewThreadLocked(TrelmRunnable* runnable) noexcept;
    PoolWorker* freePlaceLocked() noexcept;
    static void handOver(PoolWorker* worker, TrelmRunnable* runnable) noexcept;
    void workerLoop(PoolWorker* worker) noexcept;
    TrelmRunnable* waitForTask(PoolWorker* worker) noexcept;
    TrelmRunnable* waitForTaskImpl(PoolWorker* worker) noexcept;
    // The worker of place `index`, below placeCount.
    PoolWorker& workerAt(int index) const noexcept
    {
        Chunk* chunk =
            chunks[static_cast<std::size_t>(index / ChunkBits)].load(std::memory_order_acquire);
        return chunk->workers[static_cast<std::size_t>(index % ChunkBits)];
    }
    // Idle threads, or only those still spinning. A snapshot.
    int countIdle(bool awakeOnly) const noexcept;
    // Spins until take() succeeds or the thread should sleep; see "How long
    // an idle thread spins".
    template <class Take>
    bool spinWhileHot(const PoolWorker* worker, Take take) noexcept;
    // Called by a thread that has just taken a runnable: remembers that the
    // pool is busy.
    void noteBusy() noexcept;
    bool machineCrowded(std::int64_t now) noexcept;
    // Runs queued runnables on idle workers while there are both.
    void drainQueue() noexcept;
    // The calling worker, owning its claim, leaves for good.
    void retire(PoolWorker* worker, bool countedOut) noexcept;
    // Puts an exited worker's place on the list for reuse.
    void keepPlaceLocked(PoolWorker* worker) noexcept;
    // The calling worker, owning its claim after its expiry time, leaves,
    // unless the queue holds work: then it returns the queue's head, to run.
    TrelmRunnable* expire(PoolWorker* worker) noexcept;
    // waitForDone(); the caller may be one of this pool's threads.
    bool waitForDone(int msecs);
    // waitForDone() on one of this pool's threads.
    bool waitForOthers(int msecs);
    // The pool refuses tryStart() from now on (see "Stopping").
    void close() noexcept;
    // Closes the pool, tells the dependents, waits for the work, stops and
    // joins the threads and runs what is left in the queue on the calling
    // thread; afterwards the pool is stopped. Must not run on a pool thread.
    void shutDown();
    // In the child of fork(): the pool's threads stayed in the parent, except
    // the calling one when it is the pool's own. See "fork()".
    void forgetThreadsInChild() noexcept;
    // The list of live pools, for the fork handlers; see "fork()".
    static void watchOnFork(ThreadPoolPrivate* pool) noexcept;
    static void forgetOnFork(ThreadPoolPrivate* pool) noexcept;
    // Detaches the dependent at the head of the list and calls its
    // poolDestroying().
    void tellDependentLocked(TrelmPoolDependent* dependent) noexcept
    {
        dependents = dependent->m_next;
        dependent->m_attached = false;
        dependent->m_previous = dependent->m_next = nullptr;
        dependent->poolDestroying();
    }
    // start() of a pool that has stopped, or is closed without a thread left:
    // runs the runnable on the calling thread.
    static void runStopped(TrelmRunnable* runnable) noexcept { runOne(runnable); }
    // One fewer runnable running; wakes waitForDone() at zero.
    void noteInactive() noexcept;
    // Lowers liveThreads by one if it is above the limit; true when it did.
    bool takeSurplusPlace() noexcept;
    bool doneLocked() const noexcept
    {
        return active.load(std::memory_order_seq_cst) == 0 && queue.empty();
    }
    // What the pool threads that wait in waitForDone() wait for: every
    // thread at work is one of them.
    bool othersDoneLocked() const noexcept
    {
        return active.load(std::memory_order_seq_cst) == poolWaiters.load(std::memory_order_seq_cst)
               && queue.empty();
    }

    TrelmBasicMutex lock;
    // Dependents to tell when the pool goes (a list through their own
    // links), and whether that has happened; both guarded by `lock`.
    TrelmPoolDependent* dependents = nullptr;
    bool dependentsTold = false;
    LockedSignal doneChanged;
    std::deque<TrelmRunnable*> queue;
    std::vector<PoolWorker*> freePlaces; // exited workers, for reuse
    int placesMade = 0;                  // guarded by lock
    std::error_code creationError;       // of the last failed creation; guarded by lock

    std::array<std::atomic<Chunk*>, MaxChunks> chunks{};
    std::atomic<int> chunkCount{0};
    std::atomic<int> placeCount{0}; // workers ever made; their slots are scanned
    std::atomic<int> liveThreads{0};
    // Workers that hold a runnable or have been claimed to receive one.
    std::atomic<int> active{0};
    std::atomic<int> queuedCount{0};
    std::atomic<int> doneWaiters{0};
    // Pool threads waiting in waitForDone(), at most one per thread; changed
    // under the lock.
    std::atomic<int> poolWaiters{0};
    // Set under the lock once the threads are told to stop: no thread is
    // created, and nothing queued, from then on.
    std::atomic<bool> stopping{false};
    // A hint for the spin (relaxed, racy on purpose): when a thread was last
    // claimed.
    alignas(LineSize) std::atomic<std::int64_t> lastClaimNs{0};
    std::atomic<int> spinners{0}; // threads in the long part of their spin
    // What machineCrowded() last found, and when.
    std::atomic<std::int64_t> crowdCheckedNs{0};
    std::atomic<bool> crowded{false};
    std::atomic<long long> stealTicks{-1};
    std::atomic<std::int64_t> stolenAtNs{0};
    const int processors = TrelmThreadPool::idealThreadCount();
    std::atomic<int> maxThreads;
    std::atomic<int> expiryMs{30'000};
    // Set when the shutdown begins: tryStart() refuses from then on. Relaxed
    // wherever it is read: a start that misses it is one made just before the
    // shutdown, which the shutdown waits for like any other.
    std::atomic<bool> closed{false};
    StopToken stopToken;
    // Links of the list of live pools; guarded by its lock (see "fork()").
    ThreadPoolPrivate* livePrevious = nullptr;
    ThreadPoolPrivate* liveNext = nullptr;
};

namespace {

// The pool whose worker the calling thread is; null on every other thread.
// Set once by the worker loop, for the thread's whole life. Trivially
// destructible on purpose: a thread_local with a destructor keeps the library
// loaded after dlclose() until every thread that touched it has exited, and
// runs the library's code as each of them exits.
constinit thread_local const ThreadPoolPrivate* currentPool = nullptr;
// The calling thread's own worker, on a pool thread; set with currentPool.
constinit thread_local PoolWorker* currentWorker = nullptr;

} // namespace

PoolWorker* ThreadPoolPrivate::claimIn(Chunk* chunk, std::uint64_t candidates) noexcept
{
    while (candidates != 0) {
        const std::uint64_t bit = std::uint64_t{1} << std::countr_zero(candidates);
        const std::uint64_t before = chunk->idleBits.fetch_and(~bit, std::memory_order_acq_rel);
        if ((before & bit) != 0)
            return &chunk->workers[static_cast<std::size_t>(std::countr_zero(bit))];
        // Someone else took it; look again at what is idle now.
        candidates &= before & ~bit;
    }
    return nullptr;
}

// Finds and claims an idle worker, awake ones first; null when none is idle.
// The lowest places are taken first, so that under light load the same few
// threads do the work and the others sleep and, eventually, expire.
PoolWorker* ThreadPoolPrivate::claimIdle() noexcept
{
    const int count = chunkCount.load(std::memory_order_acquire);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            Chunk* chunk = chunks[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
            // seq_cst: the load that start() pairs with a worker going idle.
            std::uint64_t idle = chunk->idleBits.load(std::memory_order_seq_cst);
            if (pass == 0)
                idle &= chunk->awakeBits.load(std::memory_order_relaxed);
            if (PoolWorker* worker = claimIn(chunk, idle))
                return worker;
        }
    }
    return nullptr;
}

void ThreadPoolPrivate::setAwakeHint(PoolWorker* worker, bool awake) noexcept
{
    if (worker->awakeBitSet == awake)
        return;
    worker->awakeBitSet = awake;
    // Relaxed: a hint for the choice of worker, never for ownership.
    if (awake)
        worker->chunk->awakeBits.fetch_or(worker->bit, std::memory_order_relaxed);
    else
        worker->chunk->awakeBits.fetch_and(~worker->bit, std::memory_order_relaxed);
}

bool ThreadPoolPrivate::tryStart(TrelmRunnable* runnable) noexcept
{
    if (closed.load(std::memory_order_relaxed))
        return false;
    if (PoolWorker* worker = claimIdle()) {
        active.fetch_add(1, std::memory_order_relaxed);
        handOver(worker, runnable);
        return true;
    }
    if (liveThreads.load(std::memory_order_relaxed) >= effectiveMax())
        return false;
    std::lock_guard held(lock);
    return startNewThreadLocked(runnable);
}

PoolWorker* ThreadPoolPrivate::freePlaceLocked() noexcept
{
    if (!freePlaces.empty()) {
        PoolWorker* worker = freePlaces.back();
        freePlaces.pop_back();
        return worker;
    }
    if (placesMade == ChunkBits * MaxChunks)
        return nullptr;
    const auto chunkIndex = static_cast<std::size_t>(placesMade / ChunkBits);
    if (placesMade % ChunkBits == 0) {
        auto* chunk = new (std::nothrow) Chunk;
        if (!chunk)
            return nullptr;
        for (std::size_t i = 0; i < ChunkBits; ++i) {
            chunk->workers[i].chunk = chunk;
            chunk->workers[i].bit = std::uint64_t{1} << i;
        }
        chunks[chunkIndex].store(chunk, std::memory_order_release);
        chunkCount.store(static_cast<int>(chunkIndex) + 1, std::memory_order_release);
    }
    Chunk* chunk = chunks[chunkIndex].load(std::memory_order_relaxed);
    PoolWorker* worker = &chunk->workers[static_cast<std::size_t>(placesMade % ChunkBits)];
    ++placesMade;
    // seq_cst, like the hand-off below: withdraw() must not miss a place
    // made for a start that it races (see withdraw()).
    placeCount.store(placesMade, std::memory_order_seq_cst);
    return worker;
}

bool ThreadPoolPrivate::startNewThreadLocked(TrelmRunnable* runnable) noexcept
{
    if (liveThreads.load(std::memory_order_relaxed) >= effectiveMax()
        || stopping.load(std::memory_order_relaxed)) // written under the lock
        return false;
    PoolWorker* worker = freePlaceLocked();
    if (!worker) {
        creationError = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
    try {
        if (worker->thread.joinable())
            worker->thread.join(); // it has exited, or is returning from its loop
        if (const int error = threadCreationFailure.load(std::memory_order_relaxed))
            throw std::system_error(error, std::generic_category(), "thread creation refused");
        worker->sleep.store(Awake, std::memory_order_relaxed);
        worker->task.store(nullptr, std::memory_order_relaxed);
        // Created under the lock, so that no one reuses the place before its
        // thread handle is stored; the new thread needs the lock only when it
        // retires. It starts waiting with its idle bit clear: this starter
        // owns its claim, as after any claim.
        worker->thread = std::thread([this, worker] { workerLoop(worker); });
    } catch (const std::system_error& error) {
        // No thread (the process is at its limit, or no address space is
        // left for a stack): keep nothing, as promised. Nothing was put in
        // the slot, so nobody can have withdrawn anything from it.
        creationError = error.code();
        keepPlaceLocked(worker);
        return false;
    } catch (...) {
        creationError = std::make_error_code(std::errc::not_enough_memory); // std::bad_alloc
        keepPlaceLocked(worker);
        return false;
    }
    liveThreads.fetch_add(1, std::memory_order_relaxed);
    // Active before the hand-off, as in tryStart(): a withdraw() that takes
    // the start back counts it inactive again.
    active.fetch_add(1, std::memory_order_relaxed);
    handOver(worker, runnable);
    return true;
}

void ThreadPoolPrivate::handOver(PoolWorker* worker, TrelmRunnable* runnable) noexcept
{
    worker->starterCpu.store(sched_getcpu(), std::memory_order_relaxed);
    worker->task.store(runnable, std::memory_order_seq_cst);
    if (worker->sleep.exchange(Awake, std::memory_order_seq_cst) == Sleeping)
        futexWake(&worker->sleep, 1);
}

void ThreadPoolPrivate::noteInactive() noexcept
{
    // seq_cst on both sides: waitForDone() raises doneWaiters (and, on a
    // pool thread, then poolWaiters) and then reads active; here active
    // drops and then poolWaiters and doneWaiters are read. One of the two
    // sees the other, and the notification is made under the lock, which the
    // waiter holds from its check until it sleeps. Pool threads that wait
    // wait for active to come down to their own number, not to 0: while any
    // waits, every drop notifies (rare, and never on the path of a pool
    // nobody waits on).
    const int before = active.fetch_sub(1, std::memory_order_seq_cst);
    if ((before == 1 || poolWaiters.load(std::memory_order_seq_cst) > 0)
        && doneWaiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard held(lock);
        doneChanged.notifyAll();
    }
}

bool ThreadPoolPrivate::takeSurplusPlace() noexcept
{
    int live = liveThreads.load(std::memory_order_relaxed);
    while (live > effectiveMax()) {
        if (liveThreads.compare_exchange_weak(live, live - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void ThreadPoolPrivate::keepPlaceLocked(PoolWorker* worker) noexcept
{
    try {
        freePlaces.push_back(worker);
    } catch (...) {
        // The place is lost for reuse; the pool still joins its thread.
    }
}

void ThreadPoolPrivate::retire(PoolWorker* worker, bool countedOut) noexcept
{
    setAwakeHint(worker, false);
    std::lock_guard held(lock);
    // Under the lock (L1): start() must not see this thread counted once it
    // can no longer come back for the queue.
    if (!countedOut)
        liveThreads.fetch_sub(1, std::memory_order_relaxed);
    worker->task.store(nullptr, std::memory_order_relaxed);
    keepPlaceLocked(worker);
}

TrelmRunnable* ThreadPoolPrivate::expire(PoolWorker* worker) noexcept
{
    std::lock_guard held(lock);
    // A start() queued work after this thread's last look at the queue: had
    // it seen the thread counted, it relied on it (L1); so the thread stays
    // and takes the work, as drainQueue() would have handed it.
    if (!queue.empty()) {
        TrelmRunnable* runnable = queue.front();
        queue.pop_front();
        queuedCount.fetch_sub(1, std::memory_order_relaxed);
        // Under the lock, as in drainQueue().
        active.fetch_add(1, std::memory_order_relaxed);
        return runnable;
    }
    setAwakeHint(worker, false);
    liveThreads.fetch_sub(1, std::memory_order_relaxed);
    worker->task.store(nullptr, std::memory_order_relaxed);
    keepPlaceLocked(worker);
    return nullptr;
}

void ThreadPoolPrivate::drainQueue() noexcept
{
    while (queuedCount.load(std::memory_order_seq_cst) > 0) {
        PoolWorker* worker = claimIdle();
        if (!worker)
            return; // every thread is busy: the next to finish takes it
        TrelmRunnable* runnable = nullptr;
        {
            std::lock_guard held(lock);
            if (!queue.empty()) {
                runnable = queue.front();
                queue.pop_front();
                queuedCount.fetch_sub(1, std::memory_order_relaxed);
                // Active while the lock is held: waitForDone() checks the
                // queue and the count under it, and must not see the runnable
                // in neither.
                active.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (!runnable) {
            makeIdle(worker); // someone else emptied the queue; look again
            continue;
        }
        handOver(worker, runnable);
    }
}

// Pool threads run as batch threads (Linux's SCHED_BATCH: the same share of
// the processors, no wake-up preemption). A thread that hands work to a
// sleeping pool thread is usually still at work on the same job, and the
// scheduler often queues the thread it woke on its own processor. A normal
// thread woken there preempts its waker at once, and the two then share
// that processor a scheduler tick (4 ms on many kernels) at a time, while
// the waker (often the job's owner, which the job must wait for) sits in
// the run queue and other processors idle. A batch thread waits for the
// waker to stop or for the balancer to move it to a free processor; if the
// work runs out first, the job takes its start back. Measured on a 15-core
// virtual machine, jobs of 100 us after 2 ms of idleness: p90 from 3.7 ms to
// 60 us, p99 from 4.1 ms to 0.2 ms. A system that refuses the change leaves
// the thread as it was, which only costs those tails.
namespace {
void setBatchScheduling() noexcept
{
#ifdef SCHED_BATCH
    sched_param param{};
    param.sched_priority = 0;
    static_cast<void>(sched_setscheduler(0, SCHED_BATCH, &param));
#endif
}
} // namespace

void ThreadPoolPrivate::workerLoop(PoolWorker* worker) noexcept
{
    currentPool = this;
    currentWorker = worker;
    setBatchScheduling();
    setAwakeHint(worker, true);
    TrelmRunnable* runnable = waitForTask(worker);
    while (runnable) {
        if (runnable == &stopToken) {
            retire(worker, true);
            return;
        }
        runOne(runnable);

        // A lowered limit: surplus threads leave before taking more work.
        if (takeSurplusPlace()) {
            noteInactive();
            retire(worker, true);
            return;
        }
        if (queuedCount.load(std::memory_order_relaxed) > 0) {
            std::unique_lock held(lock);
            if (!queue.empty()) {
                runnable = queue.front();
                queue.pop_front();
                queuedCount.fetch_sub(1, std::memory_order_relaxed);
                continue;
            }
        }
        // Idle before inactive: once waitForDone() has returned, the thread
        // can be claimed at once.
        setAwakeHint(worker, true);
        makeIdle(worker);
        noteInactive();
        // After the idle bit (seq_cst), so that the destructor and a lowered
        // limit, which change their word first and then look for idle
        // workers, either find this one or are seen here.
        if ((stopping.load(std::memory_order_seq_cst)
             || liveThreads.load(std::memory_order_seq_cst)
                    > std::max(1, maxThreads.load(std::memory_order_seq_cst)))
            && claimSelf(worker)) {
            if (stopping.load(std::memory_order_relaxed)) {
                retire(worker, false);
                return;
            }
            if (takeSurplusPlace()) {
                retire(worker, true);
                return;
            }
            makeIdle(worker);
        }
        if (queuedCount.load(std::memory_order_seq_cst) > 0)
            drainQueue(); // may hand the queue's head to this very worker
        runnable = waitForTask(worker);
    }
}

// Whether spinning would take processor time that others need: the machine
// has more runnable threads than processors (another program, or another
// runtime in this one), or the hypervisor has recently taken processor time
// away from this machine (on a shared host, time that spinning burns is time
// the host then takes from the threads at work). Read from the kernel at
// most once per CrowdCheckNs, by whichever spinning thread gets there
// first; the answer is shared, and a sighting of stolen time holds for
// StealMemoryNs.
bool ThreadPoolPrivate::machineCrowded(std::int64_t now) noexcept
{
    std::int64_t checked = crowdCheckedNs.load(std::memory_order_relaxed);
    if (now - checked < CrowdCheckNs
        || !crowdCheckedNs.compare_exchange_strong(checked, now, std::memory_order_relaxed))
        return crowded.load(std::memory_order_relaxed);
    bool isCrowded = false;
    std::array<char, 256> text{};
    // "0.52 0.58 0.59 3/220 7789": the fourth field counts runnable
    // threads, the spinning ones (and this one) included.
    if (readStart("/proc/loadavg", text)) {
        int running = 0;
        if (std::sscanf(text.data(), "%*s %*s %*s %d/", &running) == 1)
            isCrowded = running > processors;
    }
    // "cpu  user nice system idle iowait irq softirq steal ...", in ticks.
    if (readStart("/proc/stat", text)) {
        long long steal = 0;
        if (std::sscanf(text.data(), "cpu %*d %*d %*d %*d %*d %*d %*d %lld", &steal) == 1) {
            const long long before = stealTicks.exchange(steal, std::memory_order_relaxed);
            if (before >= 0 && steal > before)
                stolenAtNs.store(now, std::memory_order_relaxed);
        }
        const std::int64_t stolenAt = stolenAtNs.load(std::memory_order_relaxed);
        isCrowded = isCrowded || (stolenAt != 0 && now - stolenAt < StealMemoryNs);
    }
    crowded.store(isCrowded, std::memory_order_relaxed);
    return isCrowded;
}

void ThreadPoolPrivate::noteBusy() noexcept
{
    const std::int64_t now = monotonicNs();
    // Written only when it moved on noticeably, so that back-to-back claims
    // do not all write the same line.
    if (now - lastClaimNs.load(std::memory_order_relaxed) > BusyStampNs)
        lastClaimNs.store(now, std::memory_order_relaxed);
}

template <class Take>
bool ThreadPoolPrivate::spinWhileHot(const PoolWorker* worker, Take take) noexcept
{
    if (take())
        return true;
    // The scheduler often puts a woken thread on the processor of the
    // thread that woke it. Spinning there would keep that thread, still at
    // work on the same job, from running until the scheduler's next tick
    // (4 ms on many kernels): sleep at once instead, which gives the
    // processor back.
    if (sched_getcpu() == worker->starterCpu.load(std::memory_order_relaxed))
        return false;
    const std::int64_t start = monotonicNs();
    bool counted = false;
    auto stop = [&]() noexcept {
        if (counted)
            spinners.fetch_sub(1, std::memory_order_relaxed);
        counted = false;
    };
    std::int64_t yieldedAt = start;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            spinPause();
            if (take()) {
                stop();
                return true;
            }
        }
        std::int64_t now = monotonicNs();
        if (now - yieldedAt >= YieldEveryNs) {
            sched_yield();
            yieldedAt = monotonicNs();
            const bool someoneElseRan = yieldedAt - now > YieldEveryNs;
            now = yieldedAt;
            if (someoneElseRan) {
                // The processor is wanted: sleep rather than take it back
                // at the next yield's end.
                stop();
                return take();
            }
        }
        if (now - start < MinIdleSpinNs)
            continue;
        if (!counted) {
            spinners.fetch_add(1, std::memory_order_relaxed);
            counted = true;
        }
        // Stay hot while the pool is busy, but never on a processor that a
        // busy thread could use: busy pool threads and spinning ones
        // together leave one processor free, for the thread that starts the
        // next job (and takes part in it).
        const bool busyPool = now - lastClaimNs.load(std::memory_order_relaxed) < MaxIdleSpinNs;
        const bool spareProcessor =
            active.load(std::memory_order_relaxed) + spinners.load(std::memory_order_relaxed)
                < processors
            && !machineCrowded(now);
        if (busyPool && spareProcessor)
            continue;
        stop();
        return take();
    }
}

// Waits until the slot holds a runnable and takes it. Returns null when the
// thread has expired and retired.
TrelmRunnable* ThreadPoolPrivate::waitForTask(PoolWorker* worker) noexcept
{
    TrelmRunnable* const runnable = waitForTaskImpl(worker);
    // Noted here, off the starter's path, rather than at the claim.
    if (runnable && runnable != &stopToken)
        noteBusy();
    return runnable;
}

TrelmRunnable* ThreadPoolPrivate::waitForTaskImpl(PoolWorker* worker) noexcept
{
    TrelmRunnable* runnable = nullptr;
    auto take = [&]() noexcept {
        if (!worker->task.load(std::memory_order_relaxed))
            return false;
        // Null here: withdraw() took the start back first (W2); go on
        // waiting.
        runnable = worker->task.exchange(nullptr, std::memory_order_acquire);
        return runnable != nullptr;
    };
    if (spinWhileHot(worker, take))
        return runnable;

    setAwakeHint(worker, false);
    for (;;) {
        worker->sleep.store(Sleeping, std::memory_order_seq_cst);
        if (worker->task.load(std::memory_order_seq_cst)) {
            worker->sleep.store(Awake, std::memory_order_relaxed);
            if (take()) {
                setAwakeHint(worker, true);
                return runnable;
            }
            continue;
        }
        const int expiry = expiryMs.load(std::memory_order_relaxed);
        const bool woken =
            futexWait(&worker->sleep, Sleeping, expiry < 0 ? -1 : std::int64_t{expiry} * 1'000'000);
        worker->sleep.store(Awake, std::memory_order_relaxed);
        if (take()) {
            setAwakeHint(worker, true);
            return runnable;
        }
        if (woken)
            continue; // spurious, a signal, or a start that was withdrawn

        // Idle for the whole expiry time: leave, unless a starter has just
        // claimed this worker, in which case its runnable is on the way (or
        // will be withdrawn, which makes the worker idle again), or unless
        // work waits in the queue.
        if (claimSelf(worker)) {
            runnable = expire(worker);
            if (runnable)
                setAwakeHint(worker, true);
            return runnable;
        }
    }
}

int ThreadPoolPrivate::countIdle(bool awakeOnly) const noexcept
{
    int idle = 0;
    const int count = chunkCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const Chunk* chunk = chunks[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
        std::uint64_t bits = chunk->idleBits.load(std::memory_order_relaxed);
        if (awakeOnly)
            bits &= chunk->awakeBits.load(std::memory_order_relaxed);
        idle += std::popcount(bits);
    }
    return idle;
}

// waitForDone() on a thread of this pool, so inside one of its runnables
// (see the header). The caller counts in `active`, like every thread at work,
// and in poolWaiters while it waits: the others are done when the two are
// equal and the queue is empty. So waiters do not wait for each other: they
// all wait for the same state, and would otherwise never return. While the
// queue holds work, the waiter runs it itself rather than sleep, since the
// threads that could take it may all be waiting too (in a pool of one, say);
// it is at work then, so it leaves poolWaiters meanwhile, but stays in
// `active`, as the thread that runs the runnable.
bool ThreadPoolPrivate::waitForOthers(int msecs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(msecs, 0));
    std::unique_lock held(lock);
    // Before poolWaiters, and both before the check: see noteInactive().
    doneWaiters.fetch_add(1, std::memory_order_seq_cst);
    poolWaiters.fetch_add(1, std::memory_order_seq_cst);
    doneChanged.notifyAll(); // waiters that only waited for this thread are done
    bool done = false;
    for (;;) {
        done = othersDoneLocked();
        if (done)
            break;
        if (!queue.empty()) {
            // A run is not cut short: past the deadline, take no more.
            if (msecs >= 0 && Clock::now() >= deadline)
                break;
            TrelmRunnable* const runnable = queue.front();
            queue.pop_front();
            queuedCount.fetch_sub(1, std::memory_order_relaxed);
            poolWaiters.fetch_sub(1, std::memory_order_seq_cst);
            held.unlock();
            runOne(runnable);
            held.lock();
            poolWaiters.fetch_add(1, std::memory_order_seq_cst);
            doneChanged.notifyAll();
            continue;
        }
        if (!doneChanged.waitUntil(held, msecs < 0 ? std::nullopt : std::optional(deadline))) {
            done = othersDoneLocked();
            break;
        }
    }
    poolWaiters.fetch_sub(1, std::memory_order_seq_cst);
    doneWaiters.fetch_sub(1, std::memory_order_relaxed);
    return done;
}

bool ThreadPoolPrivate::waitForDone(int msecs)
{
    // currentPool is this thread's own, set once: only a runnable of this
    // pool can be running here.
    if (currentPool == this)
        return waitForOthers(msecs);
    std::unique_lock held(lock);
    doneWaiters.fetch_add(1, std::memory_order_seq_cst);
    std::optional<LockedSignal::Clock::time_point> deadline;
    if (msecs >= 0)
        deadline = LockedSignal::Clock::now() + std::chrono::milliseconds(msecs);
    bool result = true;
    while (!doneLocked()) {
        if (!doneChanged.waitUntil(held, deadline)) {
            result = doneLocked();
            break;
        }
    }
    doneWaiters.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

// Stopping
//
// A pool stops in two steps. close() makes tryStart() refuse, so that jobs
// recruit no more threads and the work in progress comes to an end; start()
// still queues behind the threads, which take the queue as before. Then,
// once the work is done, `stopping` is set under the lock: start() runs its
// runnable on the calling thread from then on (runStopped()), no thread is
// created any more, and the threads are told to stop and joined. What a
// start() queued in between, after the wait, is run by the thread that stops
// the pool, once it has joined the threads. The destructor frees the pool
// afterwards; the default pool stays, stopped, when the process exits.
void ThreadPoolPrivate::close() noexcept
{
    closed.store(true, std::memory_order_relaxed);
}

void ThreadPoolPrivate::shutDown()
{
    close();
    {
        // First, so that a suspended job ends instead of waiting for a
        // resume that would start it on a pool that is gone.
        std::lock_guard held(lock);
        dependentsTold = true;
        while (TrelmPoolDependent* dependent = dependents)
            tellDependentLocked(dependent);
    }
    waitForDone(-1);
    {
        // Under the lock: start() looks at the flag under it before it
        // queues, so nothing is queued after this.
        std::lock_guard held(lock);
        // seq_cst: pairs with a worker that sets its idle bit and then reads
        // stopping. Either that worker sees the flag and leaves by itself, or
        // the claims below find it idle.
        stopping.store(true, std::memory_order_seq_cst);
    }
    while (PoolWorker* worker = claimIdle()) {
        liveThreads.fetch_sub(1, std::memory_order_relaxed);
        handOver(worker, &stopToken);
    }
    const int places = placeCount.load(std::memory_order_acquire);
    for (int i = 0; i < places; ++i) {
        PoolWorker& worker = workerAt(i);
        if (worker.thread.joinable())
            worker.thread.join();
    }
    std::unique_lock held(lock);
    while (!queue.empty()) {
        TrelmRunnable* const runnable = queue.front();
        queue.pop_front();
        queuedCount.fetch_sub(1, std::memory_order_relaxed);
        held.unlock();
        runOne(runnable);
        held.lock();
    }
}

// fork()
//
// Only the thread that calls fork() goes on in the child; the pools' threads
// stay in the parent. So the child's copy of every pool is made to have no
// threads: its worker places are all free and their thread handles forgotten
// (never joined, never detached: they name threads of the parent), its idle
// bitmaps are cleared, and its counts of threads at work, queued work and
// waiters start again from what the forking thread itself contributes. What
// was queued at the fork is dropped in the child: it belongs to the parent,
// which runs it. A start in the child creates threads as in a new pool.
//
// The fork handlers keep the child from inheriting a lock that a vanished
// thread holds: before the fork, the forking thread takes the default pool's
// lock, the lock of the list of live pools and the lock of every live pool,
// in that order (the order in which the pools take them: globalInstance()
// creates a pool under the default pool's lock, and no pool takes the list's
// lock under its own); after it, both processes release them, the child once
// it has reset the pools. The pool's waiters sleep on a futex word that
// keeps no count of them (LockedSignal), so that nothing else of a pool
// refers to a thread of the parent. A pool that is being destroyed in
// another thread at the fork is in the child as the parent left it, and
// must not be used there.
//
// The thread that forks may itself be a pool thread (fork() inside a
// runnable): its place stays taken in the child, which then has that one
// thread, running its runnable.
namespace {

constinit TrelmBasicMutex liveLock;
constinit ThreadPoolPrivate* livePools = nullptr; // guarded by liveLock
constinit bool forkHandlersInstalled = false;     // guarded by liveLock

void lockAllForFork() noexcept;
void unlockAllAfterFork() noexcept;
void resetAllInChild() noexcept;

} // namespace

ThreadPoolPrivate::ThreadPoolPrivate(int maxThreadCount) : maxThreads(maxThreadCount)
{
    watchOnFork(this);
}

void ThreadPoolPrivate::watchOnFork(ThreadPoolPrivate* pool) noexcept
{
    std::lock_guard held(liveLock);
    if (!forkHandlersInstalled) {
        // Handlers of a library unloaded with dlclose() are removed with it.
        // On failure (no memory) forks are simply not handled.
        forkHandlersInstalled =
            pthread_atfork(lockAllForFork, unlockAllAfterFork, resetAllInChild) == 0;
    }
    pool->liveNext = livePools;
    if (livePools)
        livePools->livePrevious = pool;
    livePools = pool;
}

void ThreadPoolPrivate::forgetOnFork(ThreadPoolPrivate* pool) noexcept
{
    std::lock_guard held(liveLock);
    if (pool->livePrevious)
        pool->livePrevious->liveNext = pool->liveNext;
    else
        livePools = pool->liveNext;
    if (pool->liveNext)
        pool->liveNext->livePrevious = pool->livePrevious;
}

void ThreadPoolPrivate::forgetThreadsInChild() noexcept
{
    PoolWorker* const self = currentPool == this ? currentWorker : nullptr;
    const int places = placeCount.load(std::memory_order_relaxed);
    for (int i = 0; i < places; ++i) {
        PoolWorker& worker = workerAt(i);
        if (&worker == self)
            continue;
        // The handle names a thread of the parent: overwritten, not
        // destroyed, which would end the process (it is joinable).
        new (&worker.thread) std::thread();
        worker.task.store(nullptr, std::memory_order_relaxed);
        worker.sleep.store(Awake, std::memory_order_relaxed);
        worker.starterCpu.store(-1, std::memory_order_relaxed);
        worker.awakeBitSet = false;
    }
    const int chunksMade = chunkCount.load(std::memory_order_relaxed);
    for (int i = 0; i < chunksMade; ++i) {
        Chunk* chunk = chunks[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
        chunk->idleBits.store(0, std::memory_order_relaxed);
        chunk->awakeBits.store(self && self->chunk == chunk && self->awakeBitSet ? self->bit : 0,
                               std::memory_order_relaxed);
    }
    freePlaces.clear();
    try {
        freePlaces.reserve(static_cast<std::size_t>(places));
    } catch (...) {
        // keepPlaceLocked() below keeps what it can.
    }
    // Highest first, so that the lowest places are reused first, as in a new
    // pool.
    for (int i = places - 1; i >= 0; --i) {
        if (&workerAt(i) != self)
            keepPlaceLocked(&workerAt(i));
    }
    queue.clear();
    queuedCount.store(0, std::memory_order_relaxed);
    liveThreads.store(self ? 1 : 0, std::memory_order_relaxed);
    active.store(self ? 1 : 0, std::memory_order_relaxed);
    doneWaiters.store(0, std::memory_order_relaxed);
    poolWaiters.store(0, std::memory_order_relaxed);
    spinners.store(0, std::memory_order_relaxed);
}

namespace {

void lockAllForFork() noexcept
{
    globalLockForFork(true);
    liveLock.lock();
    for (ThreadPoolPrivate* pool = livePools; pool; pool = pool->liveNext)
        pool->lock.lock();
}

void unlockAllAfterFork() noexcept
{
    for (ThreadPoolPrivate* pool = livePools; pool; pool = pool->liveNext)
        pool->lock.unlock();
    liveLock.unlock();
    globalLockForFork(false);
}

void resetAllInChild() noexcept
{
    for (ThreadPoolPrivate* pool = livePools; pool; pool = pool->liveNext)
        pool->forgetThreadsInChild();
    outsideWorkerCount.store(std::max(0, outsideWorkOfThisThread), std::memory_order_relaxed);
    unlockAllAfterFork();
}

} // namespace

void setThreadCreationFailure(int error) noexcept
{
    threadCreationFailure.store(error, std::memory_order_relaxed);
}

} // namespace TrelmPrivate

using TrelmPrivate::PoolWorker;
using TrelmPrivate::ThreadPoolPrivate;

TrelmThreadPool::TrelmThreadPool(int maxThreadCount)
    : d(std::make_unique<ThreadPoolPrivate>(maxThreadCount))
{
}

TrelmThreadPool::~TrelmThreadPool()
{
    d->shutDown();
}

void TrelmThreadPool::outsideWorkBegins() noexcept
{
    ++TrelmPrivate::outsideWorkOfThisThread;
    TrelmPrivate::outsideWorkerCount.fetch_add(1, std::memory_order_relaxed);
}

void TrelmThreadPool::outsideWorkEnds() noexcept
{
    --TrelmPrivate::outsideWorkOfThisThread;
    TrelmPrivate::outsideWorkerCount.fetch_sub(1, std::memory_order_relaxed);
}

int TrelmThreadPool::outsideWorkers() noexcept
{
    return TrelmPrivate::outsideWorkerCount.load(std::memory_order_relaxed);
}

TrelmPoolDependent::~TrelmPoolDependent() = default;

void TrelmThreadPool::attach(TrelmPoolDependent* dependent) noexcept
{
    if (!dependent)
        return;
    std::lock_guard held(d->lock);
    if (d->dependentsTold) {
        dependent->poolDestroying();
        return;
    }
    if (dependent->m_attached)
        return;
    dependent->m_attached = true;
    dependent->m_previous = nullptr;
    dependent->m_next = d->dependents;
    if (d->dependents)
        d->dependents->m_previous = dependent;
    d->dependents = dependent;
}

void TrelmThreadPool::detach(TrelmPoolDependent* dependent) noexcept
{
    if (!dependent)
        return;
    std::lock_guard held(d->lock);
    if (!dependent->m_attached)
        return;
    if (dependent->m_previous)
        dependent->m_previous->m_next = dependent->m_next;
    else
        d->dependents = dependent->m_next;
    if (dependent->m_next)
        dependent->m_next->m_previous = dependent->m_previous;
    dependent->m_attached = false;
    dependent->m_previous = dependent->m_next = nullptr;
}

int TrelmThreadPool::idealThreadCount() noexcept
{
    // The processors this process may run on, which a container or taskset
    // may have cut below the machine's count.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The default pool
//
// Made by the first globalInstance() and shut down by the destructor of
// `globalPoolReaper`, an object of this library with static storage, which
// runs when the process exits and when dlclose() unloads the library. Every
// library and program that uses this one is initialised after it, and so has
// its objects with static storage destroyed before it: their destructors
// still find the pool.
//
// The two occasions end differently. At the process's exit, threads of the
// program may still be running (a logger, a detached worker) and may hold
// the pool's address or ask for it: so the pool is stopped (see "Stopping")
// but never freed, and globalInstance() goes on returning it. When the
// library is unloaded, its code goes away with the pool, and nobody can call
// either afterwards: the pool is deleted as any other, and globalInstance()
// returns null from the start of the shutdown on, to the pool's own
// runnables that are still finishing too.
//
// Telling the two apart: the destructor runs in both cases from the dynamic
// loader's finalisation of this library. A handler registered with the C
// library's exit handlers on behalf of no loaded library (with a DSO handle
// that no library has: the semaphore's own address) runs only when the
// process exits, never at dlclose(), which runs the handlers of the library
// it unloads, and it runs before the
// loader finalises the libraries, provided it was registered after the
// program started, as the first globalInstance() call is. The handler can
// not be code of this library, which may be unmapped by then: it is the C
// library's sem_post(), on a semaphore that is never freed (see
// watchForExit()). Should the registration fail, or happen before main(),
// the exit is taken for an unload: the pool is then deleted at the exit, as
// it used to be.
//
// State, all constant-initialised and trivially destructible, so that it
// stays usable through the whole of static destruction, before the reaper
// runs and after:
//   globalPool       the pool, once made; null before, and at an unload from
//                    the start of the shutdown on. Written under globalLock,
//                    read without it on the fast path.
//   globalShutDown   set once, under globalLock, when the shutdown begins;
//                    globalInstance() makes no pool after that.
//   exitSignal       the semaphore that the exit handler posts; null until
//                    the pool is made. Guarded by globalLock.
// globalLock makes creating the pool and the shutdown mutually exclusive, so
// that a pool made while the process exits is either seen by the reaper or
// never made.
namespace {

constinit TrelmBasicMutex globalLock;
constinit std::atomic<TrelmThreadPool*> globalPool{nullptr};
constinit ThreadPoolPrivate* globalPoolPrivate = nullptr; // guarded by globalLock
constinit bool globalShutDown = false;                    // guarded by globalLock
constinit sem_t* exitSignal = nullptr;                    // guarded by globalLock
// A default pool that its shutdown had to leave alone, kept reachable so
// that leak checkers do not report it. Atomic only so that the compiler keeps
// the store, which nothing reads.
constinit std::atomic<TrelmThreadPool*> abandonedPool{nullptr};

} // namespace

namespace TrelmPrivate {
namespace {
void globalLockForFork(bool take) noexcept
{
    if (take)
        globalLock.lock();
    else
        globalLock.unlock();
}
} // namespace
} // namespace TrelmPrivate

namespace {

// Registers sem_post(exitSignal) as an exit handler of the process (see
// above). The semaphore is allocated, never freed: the handler runs at the
// exit even when this library was unloaded long before.
void watchForExit() noexcept
{
    auto* signal = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (!signal || sem_init(signal, 0, 0) != 0) {
        std::free(signal);
        return;
    }
    // The C library calls the handler with the semaphore's address (and
    // nothing else that sem_post() reads); void (*)(void) is the type that
    // converts to any other function pointer type without a warning.
    const auto post = reinterpret_cast<void (*)(void*)>( // NOLINT
        reinterpret_cast<void (*)()>(&sem_post));        // NOLINT
    // Not a null handle, which ThreadSanitizer takes for atexit() and then
    // calls the handler without its argument.
    if (abi::__cxa_atexit(post, signal, signal) != 0) {
        sem_destroy(signal);
        std::free(signal);
        return;
    }
    exitSignal = signal;
}

bool processExiting() noexcept
{
    int posted = 0;
    return exitSignal && sem_getvalue(exitSignal, &posted) == 0 && posted > 0;
}

struct GlobalPoolReaper
{
    GlobalPoolReaper() = default;
    GlobalPoolReaper(const GlobalPoolReaper&) = delete;
    GlobalPoolReaper& operator=(const GlobalPoolReaper&) = delete;
    ~GlobalPoolReaper();
};

GlobalPoolReaper globalPoolReaper;

GlobalPoolReaper::~GlobalPoolReaper()
{
    TrelmThreadPool* pool = nullptr;
    ThreadPoolPrivate* poolPrivate = nullptr;
    bool onPoolThread = false;
    bool exiting = false;
    {
        std::lock_guard held(globalLock);
        globalShutDown = true;
        exiting = processExiting();
        // Relaxed: the pool was published under this lock, which orders its
        // construction before what follows. At an unload, a caller on the
        // fast path that still reads the old pointer runs code that is being
        // unloaded, which nobody can do safely.
        pool = exiting ? globalPool.load(std::memory_order_relaxed)
                       : globalPool.exchange(nullptr, std::memory_order_relaxed);
        poolPrivate = globalPoolPrivate;
        onPoolThread = pool && TrelmPrivate::currentPool == globalPoolPrivate;
    }
    if (!pool)
        return;
    // A runnable of the pool called std::exit(): waiting would wait for that
    // very runnable and never return. The pool refuses new starts and is
    // otherwise left as it is; its threads end with the process. (A runnable
    // of the pool that unloads the library is beyond help: it returns into
    // unloaded code.)
    if (onPoolThread) {
        poolPrivate->close();
        abandonedPool.store(pool, std::memory_order_relaxed);
        return;
    }
    if (exiting) {
        // Waits for what is still running or queued and joins the threads;
        // the pool stays, stopped, for whoever calls it later.
        poolPrivate->shutDown();
        return;
    }
    delete pool; // the same, and frees it
}

} // namespace

TrelmThreadPool* TrelmThreadPool::globalInstance() noexcept
{
    // Acquire: pairs with the release below, so that a caller that finds the
    // pool also sees it constructed.
    if (TrelmThreadPool* pool = globalPool.load(std::memory_order_acquire))
        return pool;
    std::lock_guard held(globalLock);
    if (globalShutDown)
        return nullptr;
    if (TrelmThreadPool* pool = globalPool.load(std::memory_order_relaxed))
        return pool; // made by another caller while this one waited for the lock
    TrelmThreadPool* pool = nullptr;
    try {
        pool = new TrelmThreadPool;
    } catch (...) {
        return nullptr; // std::bad_alloc, the only exception it throws; try again next time
    }
    if (!exitSignal)
        watchForExit();
    globalPoolPrivate = pool->d.get();
    globalPool.store(pool, std::memory_order_release);
    return pool;
}

int TrelmThreadPool::maxThreadCount() const noexcept
{
    return d->maxThreads.load(std::memory_order_relaxed);
}

void TrelmThreadPool::setMaxThreadCount(int maxThreadCount) noexcept
{
    {
        std::lock_guard held(d->lock);
        // seq_cst: pairs with a worker going idle, which reads the limit
        // after setting its idle bit (see workerLoop()).
        d->maxThreads.store(maxThreadCount, std::memory_order_seq_cst);
        // A higher limit: start threads for whatever waits in the queue.
        while (!d->queue.empty()) {
            if (!d->startNewThreadLocked(d->queue.front()))
                break;
            d->queue.pop_front();
            d->queuedCount.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // A lower one: idle threads beyond it leave now; busy ones when they
    // finish. Each place is taken from liveThreads before its thread is
    // told to stop, so that surplus threads leaving by themselves and these
    // never take the count below the limit.
    while (d->takeSurplusPlace()) {
        PoolWorker* worker = d->claimIdle();
        if (!worker) {
            d->liveThreads.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        ThreadPoolPrivate::handOver(worker, &d->stopToken);
    }
}

int TrelmThreadPool::activeThreadCount() const noexcept
{
    return d->active.load(std::memory_order_relaxed);
}

int TrelmThreadPool::idleThreadCount() const noexcept
{
    return d->countIdle(false);
}

int TrelmThreadPool::awakeIdleThreadCount() const noexcept
{
    return d->countIdle(true);
}

int TrelmThreadPool::expiryTimeout() const noexcept
{
    return d->expiryMs.load(std::memory_order_relaxed);
}

void TrelmThreadPool::setExpiryTimeout(int msecs) noexcept
{
    d->expiryMs.store(msecs, std::memory_order_relaxed);
}

bool TrelmThreadPool::tryStart(TrelmRunnable* runnable) noexcept
{
    if (!runnable)
        return false;
    return d->tryStart(runnable);
}

void TrelmThreadPool::start(TrelmRunnable* runnable)
{
    if (!runnable)
        return;
    if (d->tryStart(runnable))
        return;
    {
        std::unique_lock held(d->lock);
        // A stopped pool, or a closed one whose threads have all gone: no
        // thread will come for the queue any more (see "Stopping").
        if (d->stopping.load(std::memory_order_relaxed)
            || (d->closed.load(std::memory_order_relaxed)
                && d->liveThreads.load(std::memory_order_relaxed) == 0)) {
            held.unlock();
            ThreadPoolPrivate::runStopped(runnable);
            return;
        }
        if (d->liveThreads.load(std::memory_order_relaxed) == 0) {
            // No thread at all (L1): nobody would ever take the queue. The
            // last one may have left since tryStart() looked; ask for a new
            // one again, and report the system's refusal.
            if (d->startNewThreadLocked(runnable))
                return;
            throw std::system_error(d->creationError,
                                    "TrelmThreadPool::start: no thread could be created");
        }
        // A thread exists, and will come back for the queue: the next one to
        // finish takes the runnable, or one that has gone idle since, through
        // drainQueue().
        d->queue.push_back(runnable);
        d->queuedCount.fetch_add(1, std::memory_order_seq_cst);
    }
    d->drainQueue();
}

int TrelmThreadPool::withdraw(TrelmRunnable* runnable) noexcept
{
    if (!runnable)
        return 0;
    // Memory ordering: the scan's loads are seq_cst, like the stores of a
    // hand-off (and of a new place). A caller that sets a flag of its own
    // (seq_cst) before calling withdraw(), while starters read that flag
    // (seq_cst) after each start, gets a guarantee: every start either is
    // seen by this scan or its starter sees the flag and can withdraw it
    // itself.
    int taken = 0;
    const int places = d->placeCount.load(std::memory_order_seq_cst);
    for (int i = 0; i < places; ++i) {
        PoolWorker& worker = d->workerAt(i);
        if (worker.task.load(std::memory_order_seq_cst) != runnable)
            continue;
        TrelmRunnable* expected = runnable;
        // The one read-modify-write that races the worker's exchange (W2).
        if (!worker.task.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed))
            continue;
        // The claim is ours now (W3): the worker, still waiting, is idle
        // again.
        ++taken;
        ThreadPoolPrivate::makeIdle(&worker);
        d->noteInactive();
    }
    if (d->queuedCount.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard held(d->lock);
        const auto before = d->queue.size();
        d->queue.erase(std::remove(d->queue.begin(), d->queue.end(), runnable), d->queue.end());
        const auto removed = static_cast<int>(before - d->queue.size());
        d->queuedCount.fetch_sub(removed, std::memory_order_relaxed);
        taken += removed;
        if (removed > 0 && (d->doneLocked() || d->othersDoneLocked()))
            d->doneChanged.notifyAll();
    }
    if (taken > 0 && d->queuedCount.load(std::memory_order_seq_cst) > 0)
        d->drainQueue(); // the workers given back may serve the queue
    return taken;
}

bool TrelmThreadPool::waitForDone(int msecs)
{
    return d->waitForDone(msecs);
}

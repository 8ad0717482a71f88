// The default pool: made on the first globalInstance(), stopped when the
// process exits, deleted when the library is unloaded.
#include "core/threadpoolprivate_p.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <cxxabi.h>
#include <semaphore.h>

namespace TrelmPrivate {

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
        onPoolThread = pool && currentPool == globalPoolPrivate;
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

void defaultPoolLockForFork(bool take) noexcept
{
    if (take)
        globalLock.lock();
    else
        globalLock.unlock();
}

TrelmThreadPool* defaultPool(MadePool (*make)() noexcept) noexcept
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
    const MadePool made = make();
    if (!made.pool)
        return nullptr; // for want of memory; try again next time
    if (!exitSignal)
        watchForExit();
    globalPoolPrivate = made.d;
    globalPool.store(made.pool, std::memory_order_release);
    return made.pool;
}

} // namespace TrelmPrivate

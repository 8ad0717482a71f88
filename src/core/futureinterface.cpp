#include <core/futureinterface>

#include <stdexcept>

// State changes happen under m_mutex and notify m_changed, so that the
// kinds of waiter (finished, resumed) share one condition variable; the waits
// are rare and short-lived next to the lock-free queries that workers make on
// every block.
//
// Lifetime: an owner may destroy the future interface as soon as it has seen
// the job finished, by waitForFinished() or by polling isFinished(), while
// the thread that reported it may still be inside reportFinished(). So every
// state change notifies while it still holds m_mutex, and the destructor
// takes m_mutex once: it cannot complete before the reporting thread has
// unlocked, and after its unlock that thread touches nothing of *this.

TrelmFutureInterfaceBase::TrelmFutureInterfaceBase() = default;

TrelmFutureInterfaceBase::~TrelmFutureInterfaceBase()
{
    // Wait out a state change that is still notifying (see above).
    std::lock_guard lock(m_mutex);
}

void TrelmFutureInterfaceBase::update(std::uint32_t set, std::uint32_t clear) const
{
    std::lock_guard lock(m_mutex);
    const std::uint32_t state = m_state.load(std::memory_order_relaxed);
    m_state.store((state & ~clear) | set, std::memory_order_release);
    m_changed.notify_all();
}

void TrelmFutureInterfaceBase::reportStarted()
{
    std::lock_guard lock(m_mutex);
    std::uint32_t state = m_state.load(std::memory_order_relaxed);
    if ((state & (Started | Finished)) == Started) {
        // Its workers still read and write the state that a new job would
        // start over.
        throw std::logic_error("TrelmFutureInterfaceBase::reportStarted(): a job is still running");
    }
    if (state & Finished) {
        // A new job: nothing of the last one may reach it, neither its
        // cancellation (a watcher's late cancel() included) nor its
        // exception or progress. Before the first job, on the other hand,
        // what was asked already (a cancel(), a suspend(), a progress
        // range) is meant for the job that starts now, and stays.
        state = 0;
        m_exception.clear();
        m_progressMinimum.store(0, std::memory_order_relaxed);
        m_progressMaximum.store(0, std::memory_order_relaxed);
        m_progressValue.store(0, std::memory_order_relaxed);
    }
    m_state.store(state | Started, std::memory_order_release);
    m_changed.notify_all();
}

void TrelmFutureInterfaceBase::reportFinished()
{
    update(Finished, Suspending | Suspended);
}

bool TrelmFutureInterfaceBase::isStarted() const noexcept
{
    return test(Started);
}

bool TrelmFutureInterfaceBase::isRunning() const noexcept
{
    return (m_state.load(std::memory_order_acquire) & (Started | Finished)) == Started;
}

bool TrelmFutureInterfaceBase::isFinished() const noexcept
{
    return test(Finished);
}

void TrelmFutureInterfaceBase::waitForFinished()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !isRunning(); });
}

void TrelmFutureInterfaceBase::cancel()
{
    update(Canceled, Suspending | Suspended);
}

bool TrelmFutureInterfaceBase::isCanceled() const noexcept
{
    return test(Canceled);
}

void TrelmFutureInterfaceBase::suspend()
{
    std::lock_guard lock(m_mutex);
    const std::uint32_t state = m_state.load(std::memory_order_relaxed);
    if (state & (Canceled | Suspended | Finished))
        return;
    m_state.store(state | Suspending, std::memory_order_release);
    m_changed.notify_all();
}

void TrelmFutureInterfaceBase::reportSuspended() const
{
    std::lock_guard lock(m_mutex);
    const std::uint32_t state = m_state.load(std::memory_order_relaxed);
    if (!(state & Suspending))
        return;
    m_state.store((state & ~Suspending) | Suspended, std::memory_order_release);
    m_changed.notify_all();
}

void TrelmFutureInterfaceBase::resume()
{
    update(0, Suspending | Suspended);
}

bool TrelmFutureInterfaceBase::isSuspending() const noexcept
{
    return test(Suspending);
}

bool TrelmFutureInterfaceBase::isSuspended() const noexcept
{
    return test(Suspended);
}

void TrelmFutureInterfaceBase::waitForResume()
{
    if (!isSuspended())
        return;
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] {
        const std::uint32_t state = m_state.load(std::memory_order_relaxed);
        return !(state & Suspended) || (state & (Canceled | Finished));
    });
}

void TrelmFutureInterfaceBase::setProgressRange(int minimum, int maximum)
{
    if (maximum < minimum)
        maximum = minimum;
    std::lock_guard lock(m_mutex);
    m_progressMinimum.store(minimum, std::memory_order_relaxed);
    m_progressMaximum.store(maximum, std::memory_order_relaxed);
    m_progressValue.store(minimum, std::memory_order_relaxed);
}

void TrelmFutureInterfaceBase::setProgressValue(int progress)
{
    // Only ever forward: workers report in whatever order they finish.
    int current = m_progressValue.load(std::memory_order_relaxed);
    while (
        progress > current
        && !m_progressValue.compare_exchange_weak(current, progress, std::memory_order_relaxed)) {
    }
}

int TrelmFutureInterfaceBase::progressMinimum() const noexcept
{
    return m_progressMinimum.load(std::memory_order_relaxed);
}

int TrelmFutureInterfaceBase::progressMaximum() const noexcept
{
    return m_progressMaximum.load(std::memory_order_relaxed);
}

int TrelmFutureInterfaceBase::progressValue() const noexcept
{
    return m_progressValue.load(std::memory_order_relaxed);
}

void TrelmFutureInterfaceBase::reportException(const TrelmException& exception)
{
    std::lock_guard lock(m_mutex);
    std::uint32_t state = m_state.load(std::memory_order_relaxed);
    if (!(state & HasException)) {
        m_exception.setException(exception);
        state |= HasException;
    }
    // Cancel so that the rest of the job stops early: its result is lost
    // anyway.
    m_state.store((state | Canceled) & ~(Suspending | Suspended), std::memory_order_release);
    m_changed.notify_all();
}

bool TrelmFutureInterfaceBase::hasException() const noexcept
{
    return test(HasException);
}

void TrelmFutureInterfaceBase::throwPossibleException()
{
    if (!hasException())
        return;
    // Under the lock: reportStarted() empties the store for the next job,
    // which may begin while a watcher of the last one is still here. What is
    // thrown is a copy, which outlives the lock and the store.
    std::lock_guard lock(m_mutex);
    m_exception.throwPossibleException();
}

// Internal: a scope guard for the frames that the end of a thread inside a
// runnable or a task unwinds (pthread_exit(), or pthread_cancel() at a
// cancellation point): the counts and visits such a frame holds must still
// be given back on that way out, or the pool's or the task group's waiters
// would wait for ever.
//
// A cleanup rather than a catch of abi::__forced_unwind: the forced unwind
// has no C++ object, and such a handler binds its reference to null.
#ifndef TRELM_CORE_ONLEAVE_P_H
#define TRELM_CORE_ONLEAVE_P_H

namespace TrelmPrivate {

// Runs `cleanup` when its scope is left, by a return or by unwinding, unless
// dismissed first.
template <class Cleanup>
class OnLeave
{
public:
    explicit OnLeave(Cleanup cleanup) noexcept : m_cleanup(cleanup) {}
    OnLeave(const OnLeave&) = delete;
    OnLeave& operator=(const OnLeave&) = delete;
    ~OnLeave()
    {
        if (m_armed)
            m_cleanup();
    }
    void dismiss() noexcept { m_armed = false; }

private:
    Cleanup m_cleanup;
    bool m_armed = true;
};

} // namespace TrelmPrivate

#endif // TRELM_CORE_ONLEAVE_P_H

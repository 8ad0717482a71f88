/*
 * Drives TrelmFutureInterfaceBase through the life of one or more jobs and checks what it shows
 * from outside: flags, progress, the kept exception and blocked waiters. The single-threaded tests
 * replay operations and compare the results of flagsOf(), progressOf() and thrownCode(). The
 * waiting tests put the blocking call on a second thread and use TrelmTest::Counter to learn how
 * far it got, and the stress tests set several reporting threads against one observer. A running
 * job must be finished before the next reportStarted(), so sequences that reuse a future call
 * reportFinished() in between, except where the error itself is tested.
 */
#include <core/exception>
#include <core/futureinterface>

#include "testnames.h"
#include "testsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A TrelmException that keeps its type and a payload across threads.
class CodedException : public TrelmException
{
public:
    explicit CodedException(int code) : m_code(code) {}
    int code() const { return m_code; }
    void raise() const override { throw *this; }
    // The tests pass temporaries to reportException(), so the future can only rethrow a copy.
    // Without this override and raise(), that copy would be a plain TrelmException and slip past
    // the handler in thrownCode().
    CodedException* clone() const override { return new CodedException(*this); }

private:
    int m_code;
};

// The code of the exception the future rethrows; -1 when it throws nothing.
int thrownCode(TrelmFutureInterfaceBase& future)
{
    // Only CodedException is turned into a code. Any other type leaves this function: on the
    // test's thread gtest reports it, on a std::thread it would end the process. Codes used in the
    // tests must not be -1.
    try {
        future.throwPossibleException();
    } catch (const CodedException& e) {
        return e.code();
    }
    return -1;
}

// ---------------------------------------------------------------------------
// State transitions.

struct Flags
{
    // flagsOf() and the constants below fill these by position, so a new or moved flag has to
    // change in all of those places together.
    bool started, running, finished, canceled, suspending, suspended, exception;
    // Compares member by member, so each expected state also checks the flags that must be off.
    bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Flags& f)
{
    return out << "{started " << f.started << ", running " << f.running << ", finished "
               << f.finished << ", canceled " << f.canceled << ", suspending " << f.suspending
               << ", suspended " << f.suspended << ", exception " << f.exception << "}";
}

Flags flagsOf(const TrelmFutureInterfaceBase& f)
{
    // Seven separate reads, not one atomic snapshot: the result is consistent only while no other
    // thread changes the future.
    return {f.isStarted(),    f.isRunning(),   f.isFinished(),  f.isCanceled(),
            f.isSuspending(), f.isSuspended(), f.hasException()};
}

// Operations, one letter each: S reportStarted, F reportFinished, C cancel,
// P suspend, R reportSuspended, U resume, E reportException.
struct Transition
{
    const char* name;
    // Read up to the terminating null, so an empty string is valid and stands for a future on
    // which nothing was called.
    const char* ops;
    Flags expected;
};

std::ostream& operator<<(std::ostream& out, const Transition& t)
{
    return out << t.name << " {calls " << (*t.ops ? t.ops : "none") << "}";
}

class FutureTransitions : public ::testing::TestWithParam<Transition>
{
};

TEST_P(FutureTransitions, EndInTheExpectedState)
{
    const Transition t = GetParam();
    TrelmFutureInterfaceBase future;
    // Only the state after the last letter is compared. For "SPRF", S sets started and running, P
    // requests the suspension, R turns the request into a suspension, and F clears running and
    // suspended and sets finished, which gives Done.
    for (const char* op = t.ops; *op; ++op) {
        switch (*op) {
        case 'S': future.reportStarted(); break;
        case 'F': future.reportFinished(); break;
        case 'C': future.cancel(); break;
        case 'P': future.suspend(); break;
        case 'R': future.reportSuspended(); break;
        case 'U': future.resume(); break;
        case 'E': future.reportException(CodedException(1)); break;
        // A mistyped letter in the table fails the case here; skipping it would quietly test a
        // shorter sequence.
        default: FAIL() << "unknown operation " << *op;
        }
    }
    EXPECT_EQ(flagsOf(future), t.expected);
}

//                      started running finished canceled suspending suspended exception
constexpr Flags None{false, false, false, false, false, false, false};
constexpr Flags Running{true, true, false, false, false, false, false};
// Finishing clears running but leaves started set, so started alone does not tell whether a job is
// still active.
constexpr Flags Done{true, false, true, false, false, false, false};
// Started is off here and in the next three states because their sequences contain no S:
// suspending, cancelling and reporting an exception all take effect before a job starts.
constexpr Flags Suspending{false, false, false, false, true, false, false};
constexpr Flags Suspended{false, false, false, false, false, true, false};
constexpr Flags Canceled{false, false, false, true, false, false, false};
// A reported exception sets canceled as well, so no expected state in this file has exception
// without canceled.
constexpr Flags CanceledWithException{false, false, false, true, false, false, true};

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, FutureTransitions,
    ::testing::Values(
        Transition{"Fresh", "", None},
        Transition{"Started", "S", Running},
        Transition{"Finished", "SF", Done},
        Transition{"StartedAgain", "SFS", Running},
        // A new job leaves the last one's state behind; a cancel before the
        // first job is for that job.
        Transition{"StartedAfterACanceledJob", "SCFS", Running},
        Transition{"StartedAfterAFailedJob", "SEFS", Running},
        Transition{"StartedAfterASuspendedJob", "SPRFCS", Running},
        Transition{"CanceledBeforeTheFirstStart", "CS",
                   Flags{true, true, false, true, false, false, false}},
        Transition{"SuspendRequested", "P", Suspending},
        Transition{"SuspendRequestedTwice", "PP", Suspending},
        Transition{"SuspensionReported", "PR", Suspended},
        Transition{"SuspensionReportedTwice", "PRR", Suspended},
        Transition{"ReportWithoutRequest", "R", None},
        Transition{"SuspendWhileSuspendedIgnored", "PRP", Suspended},
        Transition{"ResumeRequested", "PU", None},
        Transition{"ResumeSuspended", "PRU", None},
        Transition{"CancelEndsRequest", "PC", Canceled},
        Transition{"CancelEndsSuspension", "PRC", Canceled},
        Transition{"SuspendAfterCancelIgnored", "CPR", Canceled},
        Transition{"ResumeDoesNotUncancel", "CU", Canceled},
        Transition{"FinishEndsSuspension", "SPRF", Done},
        Transition{"SuspendAfterFinishIgnored", "SFP", Done},
        Transition{"ExceptionCancels", "E", CanceledWithException},
        Transition{"ExceptionEndsSuspension", "PRE", CanceledWithException},
        Transition{"ExceptionAfterCancel", "CE", CanceledWithException},
        Transition{"ExceptionWhileRunning", "SE",
                   Flags{true, true, false, true, false, false, true}}),
    TrelmTest::ByName());
// clang-format on

// ---------------------------------------------------------------------------
// One future interface serving several jobs.

struct Progress
{
    // Filled by position in progressOf() and in the expected values, in the order minimum,
    // maximum, value.
    int minimum, maximum, value;
    bool operator==(const Progress&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Progress& p)
{
    return out << "{" << p.minimum << ", " << p.maximum << ", " << p.value << "}";
}

Progress progressOf(const TrelmFutureInterfaceBase& f)
{
    return {f.progressMinimum(), f.progressMaximum(), f.progressValue()};
}

// The first job is suspended, fails and is cancelled; nothing of that may
// reach the second, which must start and finish clean.
TEST(FutureReuse, ASecondJobStartsCleanAfterAFailedOne)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.setProgressRange(0, 10);
    // The range and value differ from the fresh 0, 0, 0, so anything left over from this job would
    // show up after the second start.
    future.setProgressValue(7);
    future.suspend();
    future.reportSuspended();
    future.reportException(CodedException(1));
    future.reportFinished();
    // This cancel comes after the finish and so belongs to the old job. If the next start kept it,
    // as it keeps a cancel made before the first job, the second job would begin cancelled.
    future.cancel(); // a watcher that is late
    ASSERT_EQ(thrownCode(future), 1);

    future.reportStarted();
    EXPECT_EQ(flagsOf(future), Running);
    // Has to be checked before the next setProgressRange(), which resets the value itself and
    // would hide a leftover 7.
    EXPECT_EQ(progressOf(future), (Progress{0, 0, 0}));
    EXPECT_EQ(thrownCode(future), -1) << "the first job's exception";
    future.setProgressRange(0, 5);
    future.setProgressValue(5);
    future.reportFinished();
    EXPECT_EQ(flagsOf(future), Done);
    EXPECT_EQ(progressOf(future), (Progress{0, 5, 5}));
    EXPECT_EQ(thrownCode(future), -1);

    // And a third job may fail in its own way.
    future.reportStarted();
    future.reportException(CodedException(3));
    future.reportFinished();
    EXPECT_EQ(thrownCode(future), 3);
}

// Starting over while a job still runs would wipe state that its workers
// still use: an error, which changes nothing.
TEST(FutureReuse, StartingWhileAJobRunsThrowsAndChangesNothing)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.setProgressRange(0, 4);
    future.setProgressValue(2);
    // Gives the running job an exception and the canceled flag too, so a second start that cleared
    // part of the state before throwing would be noticed in one of the comparisons below.
    future.reportException(CodedException(5));
    const Flags before = flagsOf(future);

    EXPECT_THROW(future.reportStarted(), std::logic_error);
    EXPECT_EQ(flagsOf(future), before);
    EXPECT_EQ(progressOf(future), (Progress{0, 4, 2}));
    EXPECT_EQ(thrownCode(future), 5);
}

// ---------------------------------------------------------------------------
// waitForResume() and waitForFinished().

// Runs `wait` on another thread; true if it returned, without anyone waking
// it, within the hang guard. `unblock` frees a wrongly blocked waiter.
template <class Wait, class Unblock>
bool returnsWithoutWaking(Wait wait, Unblock unblock)
{
    TrelmTest::Counter returned;
    std::thread waiter([&] {
        wait();
        returned.add();
    });
    // False means that the wait did not end in time; the waiter is then still blocked and needs
    // the unblock() below.
    const bool ok = returned.waitFor(1);
    if (!ok)
        unblock();
    // Reached on both paths. The thread uses `returned` and `wait` by reference, so it must end
    // before this function returns, and destroying a joinable std::thread would terminate the
    // process.
    waiter.join();
    return ok;
}

TEST(FutureWaits, ReturnAtOnceWhenThereIsNothingToWaitFor)
{
    TrelmFutureInterfaceBase future;
    auto resume = [&] { future.waitForResume(); };
    auto finish = [&] { future.waitForFinished(); };
    // Serves both kinds of waiter: resume() releases waitForResume() and reportFinished() releases
    // waitForFinished().
    auto unblock = [&] {
        future.resume();
        future.reportFinished();
    };

    EXPECT_TRUE(returnsWithoutWaking(resume, unblock)) << "fresh";
    EXPECT_TRUE(returnsWithoutWaking(finish, unblock)) << "never started";
    // The future is now suspending but not suspended. Waiting starts to block only once
    // reportSuspended() has confirmed the request.
    future.suspend();
    EXPECT_TRUE(returnsWithoutWaking(resume, unblock)) << "suspension only requested";
    future.reportStarted();
    future.reportFinished();
    EXPECT_TRUE(returnsWithoutWaking(finish, unblock)) << "already finished";
}

// The three calls that must release a waiter in waitForResume(); each one ends the suspension.
enum class Waker { Resume, Cancel, Finish };

// Also the cases' names.
void PrintTo(Waker waker, std::ostream* out)
{
    // Having no default label lets the compiler warn when a new enumerator has no name here;
    // values outside the enumeration fall through to the line after the switch.
    switch (waker) {
    case Waker::Resume: *out << "Resume"; return;
    case Waker::Cancel: *out << "Cancel"; return;
    case Waker::Finish: *out << "Finish"; return;
    }
    *out << "Waker(" << static_cast<int>(waker) << ")";
}

class FutureWaitForResume : public ::testing::TestWithParam<Waker>
{
};

TEST_P(FutureWaitForResume, BlocksWhileSuspendedUntilWoken)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.suspend();
    // Both steps are needed. After suspend() alone waitForResume() returns at once, and there
    // would be no blocked waiter to wake.
    future.reportSuspended();
    ASSERT_TRUE(future.isSuspended());

    TrelmTest::Counter entered;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        entered.add();
        future.waitForResume();
        returned = true;
    });
    ASSERT_TRUE(entered.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let it reach the wait
    // The delay before this check cannot cause a false failure: a waiter that is slow to reach the
    // wait has not set `returned` either.
    EXPECT_FALSE(returned) << "waitForResume() returned while suspended";

    switch (GetParam()) {
    case Waker::Resume: future.resume(); break;
    case Waker::Cancel: future.cancel(); break;
    case Waker::Finish: future.reportFinished(); break;
    }
    // A lost wake-up shows as a hang in this join and not as a failed expectation.
    waiter.join();
    EXPECT_TRUE(returned);
}

// A table reads best one row per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Wakers, FutureWaitForResume,
                         ::testing::Values(Waker::Resume, Waker::Cancel, Waker::Finish),
                         ::testing::PrintToStringParamName());
// clang-format on

TEST(FutureWaits, WaitForFinishedBlocksUntilFinished)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    TrelmTest::Counter entered;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        entered.add();
        future.waitForFinished();
        returned = true;
    });
    ASSERT_TRUE(entered.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(returned);
    future.cancel(); // cancelling is not finishing
    // Gives a waiter wrongly woken by the cancel time to set `returned` before the second check.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(returned) << "waitForFinished() returned on cancel";
    future.reportFinished();
    waiter.join();
    EXPECT_TRUE(returned);
}

// ---------------------------------------------------------------------------
// Progress.

TEST(FutureProgress, RangeResetsAndValuesOnlyMoveForward)
{
    TrelmFutureInterfaceBase future;
    EXPECT_EQ(future.progressMinimum(), 0);
    EXPECT_EQ(future.progressMaximum(), 0);
    EXPECT_EQ(future.progressValue(), 0);

    future.setProgressRange(10, 100);
    EXPECT_EQ(future.progressMinimum(), 10);
    EXPECT_EQ(future.progressMaximum(), 100);
    EXPECT_EQ(future.progressValue(), 10);

    // Starting from 10, the 20 and the -5 lie below the current value and are ignored, while the
    // repeated 50 changes nothing. The -5 is also below the minimum, yet the value stays at 51 and
    // is not pulled down to 10.
    const int values[] = {50, 20, 50, 51, -5, 100};
    const int expected[] = {50, 50, 50, 51, 51, 100};
    for (int i = 0; i < 6; ++i) {
        future.setProgressValue(values[i]);
        EXPECT_EQ(future.progressValue(), expected[i]) << "after setting " << values[i];
    }

    // A new range starts over at its minimum; a maximum below it is the
    // minimum.
    future.setProgressRange(5, 1);
    // The maximum 1 is raised to 5, which leaves an empty range. The value drops from 100 to 5, so
    // the forward-only rule holds within one range and not across setProgressRange().
    EXPECT_EQ(future.progressMinimum(), 5);
    EXPECT_EQ(future.progressMaximum(), 5);
    EXPECT_EQ(future.progressValue(), 5);
}

// Workers report out of order; a watcher must never see the value go down.
TEST(FutureProgressStress, NeverGoesBackwardsUnderConcurrentReports)
{
    TrelmFutureInterfaceBase future;
    constexpr int Workers = 6;
    constexpr int Steps = 20'000;
    future.setProgressRange(0, Workers * Steps);

    std::atomic<bool> running{true};
    // A plain int is enough: only the watcher writes it, and the test reads it after joining that
    // thread.
    int backwards = 0;
    std::thread watcher([&] {
        // Read after the range was set, so the reset to the minimum cannot be counted as a step
        // backwards.
        int last = future.progressValue();
        while (running) {
            const int now = future.progressValue();
            if (now < last)
                ++backwards;
            last = now;
        }
    });

    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < Steps; ++i) {
                // Interleaves the workers so that no two report the same value here: worker 2 at
                // step 3 reports 3 * 6 + 2 = 20, and its stale report is 20 - 12 = 8. In the first
                // two steps the stale values are negative and must be ignored as well.
                const int value = i * Workers + w;
                future.setProgressValue(value);
                future.setProgressValue(value - 2 * Workers); // a stale report
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // Cleared only after the workers are joined, so the watcher keeps looking for as long as
    // reports can arrive.
    running = false;
    watcher.join();

    EXPECT_EQ(backwards, 0);
    // The largest value reported, by the last worker in its last step: 19999 * 6 + 5 = 119999, one
    // below the maximum of the range.
    EXPECT_EQ(future.progressValue(), (Steps - 1) * Workers + Workers - 1);
}

// ---------------------------------------------------------------------------
// Exceptions.

TEST(FutureException, ThrowsNothingWithoutOne)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    // Cancelling alone leaves nothing to rethrow, so a caller that needs to notice a cancel has to
    // ask isCanceled().
    future.cancel();
    EXPECT_FALSE(future.hasException());
    EXPECT_NO_THROW(future.throwPossibleException());
}

TEST(FutureException, KeepsOnlyTheFirstAndCancels)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    {
        // Gone right after the call: the future keeps its own copy.
        const CodedException first(1);
        future.reportException(first);
    }
    EXPECT_TRUE(future.hasException());
    EXPECT_TRUE(future.isCanceled()) << "the rest of the job should stop";
    future.reportException(CodedException(2));
    // If this one replaced the first, an int would be rethrown, which thrownCode() does not catch,
    // and the test would fail on the escaping exception.
    future.reportException(TrelmUnhandledException(std::make_exception_ptr(3)));

    EXPECT_EQ(thrownCode(future), 1);
    EXPECT_EQ(thrownCode(future), 1) << "rethrowing does not consume it";
}

TEST(FutureException, KeptEvenWhenAlreadyCanceled)
{
    TrelmFutureInterfaceBase future;
    future.reportStarted();
    future.cancel();
    // Unlike a suspend, which is ignored after a cancel, an exception must still be stored, or the
    // reason for the failure would be lost.
    future.reportException(CodedException(7));
    EXPECT_TRUE(future.hasException());
    EXPECT_EQ(thrownCode(future), 7);
}

TEST(FutureException, UnhandledExceptionArrivesAsTheOriginalRuntimeError)
{
    TrelmFutureInterfaceBase future;
    try {
        // A real throw is needed because std::current_exception() returns a null pointer outside a
        // handler.
        throw std::runtime_error("disk on fire");
    } catch (...) {
        future.reportException(TrelmUnhandledException(std::current_exception()));
    }
    try {
        future.throwPossibleException();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    } catch (...) {
        ADD_FAILURE() << "thrown as something other than std::runtime_error";
    }
}

// Several workers report at once while another thread keeps rethrowing: the
// first one reported wins and, once visible, never changes.
TEST(FutureExceptionStress, ConcurrentReportsKeepExactlyOne)
{
    for (int round = 0; round < 200; ++round) {
        // A new future for each round: once an exception is kept, later reports change nothing, so
        // each future offers a single race for the first place.
        TrelmFutureInterfaceBase future;
        constexpr int Reporters = 4;
        std::atomic<bool> go{false};
        std::atomic<bool> reportersDone{false};
        // Needs no lock: only the reader inserts, and the test looks at the set after joining it.
        std::set<int> seen;
        std::thread reader([&] {
            while (!reportersDone) {
                const int code = thrownCode(future);
                if (code != -1)
                    seen.insert(code);
            }
            // One more read after the last report, so the set is not empty even if the loop never
            // saw an exception. If none was kept, this inserts -1, and -1 % 10 is -1 in C++, so
            // the remainder check below fails.
            seen.insert(thrownCode(future));
        });
        std::vector<std::thread> reporters;
        for (int r = 0; r < Reporters; ++r) {
            reporters.emplace_back([&, r] {
                // Holds the reporters back until all of them exist, so that their first reports
                // compete; otherwise the thread created first would mostly win.
                while (!go) {
                }
                // The tens digit names the reporter and the units digit its call: reporter 2 sends
                // 20 to 24.
                for (int i = 0; i < 5; ++i)
                    future.reportException(CodedException(r * 10 + i));
            });
        }
        go = true;
        for (auto& reporter : reporters)
            reporter.join();
        // Set only after the reporters are joined, so the reader's final read comes after every
        // report.
        reportersDone = true;
        reader.join();

        // A second element would mean that the kept exception was replaced after the reader had
        // already seen it.
        ASSERT_EQ(seen.size(), 1u) << "round " << round;
        const int kept = *seen.begin();
        // Each reporter sends its codes in order, so its 0 call precedes its others and only 0,
        // 10, 20 or 30 can win.
        EXPECT_EQ(kept % 10, 0) << "each reporter's first exception comes first";
        EXPECT_LT(kept / 10, Reporters);
        EXPECT_TRUE(future.isCanceled());
    }
}

} // namespace

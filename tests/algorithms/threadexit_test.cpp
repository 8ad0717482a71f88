// A body that ends its own thread (pthread_exit(), or pthread_cancel() at a
// cancellation point) ends that thread only, as in serial code: the forced
// unwinding passes the algorithms' and the task groups' catch boundaries,
// the job fails for the others with a clear exception, and the process
// lives on. Each case runs in a child process, since the failure before was
// an abort.
#include <concurrent/algorithms>
#include <concurrent/taskgroup>

#include <core/threadpool>

#include "childprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TrelmConcurrent;

namespace {

// Runs `body` in a child process and returns its exit status, or -signal.
template <class Body>
int inChild(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(TrelmTest::ChildAlarmSeconds); // a hang fails as SIGALRM
        body();
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct ThreadEnd
{
    const char* name;
    void (*end)();
};

void PrintTo(const ThreadEnd& how, std::ostream* os)
{
    *os << how.name;
}

class EndingTheThread : public ::testing::TestWithParam<ThreadEnd>
{
};

// On a thread of the test's own, the body run by that calling thread ends
// it: the loop's workers stop, the thread ends, and nothing aborts.
TEST_P(EndingTheThread, OnTheCallerEndsOnlyThatThread)
{
    const ThreadEnd how = GetParam();
    EXPECT_EQ(inChild([how] {
                  TrelmThreadPool pool(3);
                  struct Arguments
                  {
                      TrelmThreadPool* pool;
                      void (*end)();
                      std::atomic<bool> returned{false};
                  } arguments{&pool, how.end};
                  pthread_t thread;
                  pthread_create(
                      &thread, nullptr,
                      [](void* raw) -> void* {
                          auto& a = *static_cast<Arguments*>(raw);
                          const pthread_t self = pthread_self();
                          parallelFor(*a.pool, 0, 1 << 20, [&](int) {
                              if (pthread_equal(pthread_self(), self))
                                  a.end();
                          });
                          a.returned = true;
                          return nullptr;
                      },
                      &arguments);
                  pthread_join(thread, nullptr);
                  if (arguments.returned)
                      std::_Exit(2); // the loop returned on a thread that had ended
                  // The pool still works for the others.
                  const long sum = parallelReduce(
                      pool, 0, 1000, 0L, [](int) { return 1L; }, std::plus<>());
                  std::_Exit(sum == 1000 ? 0 : 3);
              }),
              0);
}

void exitThread()
{
    pthread_exit(nullptr);
}
void cancelThread()
{
    pthread_cancel(pthread_self());
    pthread_testcancel();
}

const auto Ways = ::testing::Values(ThreadEnd{"PthreadExit", exitThread},
                                    ThreadEnd{"PthreadCancel", cancelThread});

INSTANTIATE_TEST_SUITE_P(Ways, EndingTheThread, Ways,
                         [](const auto& info) { return std::string(info.param.name); });

using TrelmTest::childCheck;

// Where the task that ends its thread runs, and what the group holds then.
enum class GroupPlace {
    PoolThread,       // on a pool thread; wait() is called afterwards
    WaitingThread,    // on the thread inside wait(), which ends there
    Destructor,       // on the thread inside the destructor, which ends there
    NestedGroup,      // in a group made inside a task, on a pool thread
    AfterAnException, // on a pool thread, after another task threw
};

struct GroupCase
{
    const char* name;
    GroupPlace place;
};

void PrintTo(const GroupCase& c, std::ostream* os)
{
    *os << c.name;
}

void sleepUntil(const std::atomic<bool>& flag)
{
    while (!flag.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs `body` on a thread of its own; returns whether it returned (rather
// than ended inside).
bool returnsOnOwnThread(const std::function<void()>& body)
{
    struct Arguments
    {
        const std::function<void()>* body;
        std::atomic<bool> returned{false};
    } arguments{&body};
    pthread_t thread;
    childCheck(pthread_create(
                   &thread, nullptr,
                   [](void* raw) -> void* {
                       auto& a = *static_cast<Arguments*>(raw);
                       (*a.body)();
                       a.returned = true;
                       return nullptr;
                   },
                   &arguments)
                   == 0,
               "pthread_create() failed");
    childCheck(pthread_join(thread, nullptr) == 0, "pthread_join() failed");
    return arguments.returned;
}

// wait() throws the failure that names the thread's end.
void expectEndedThreadFailure(TaskGroup& group)
{
    try {
        group.wait();
    } catch (const std::runtime_error& e) {
        childCheck(std::string(e.what()).find("ended inside a task") != std::string::npos,
                   "wait() threw a std::runtime_error that does not name the thread's end");
        return;
    } catch (...) {
        childCheck(false, "wait() threw something other than a std::runtime_error");
    }
    childCheck(false, "wait() did not report the thread's end");
}

// The group's counts are right: it runs new tasks, wait() returns, and the
// pool works for a loop.
void expectGroupAndPoolWork(TaskGroup& group, TrelmThreadPool& pool)
{
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i)
        group.run([&ran] { ran.fetch_add(1); });
    group.wait();
    childCheck(ran.load() == 100, "the group did not run every new task once");
    const long sum = parallelReduce(
        pool, 0, 1000, 0L, [](int) { return 1L; }, std::plus<>());
    childCheck(sum == 1000, "the pool did not run a loop afterwards");
}

// A pool of one whose thread is held busy, so that a group's tasks run on
// the thread that waits.
struct BusyPool
{
    BusyPool()
    {
        std::atomic<bool> holding{false};
        pool.start([this, &holding] {
            holding = true;
            sleepUntil(released);
        });
        sleepUntil(holding);
    }
    BusyPool(const BusyPool&) = delete;
    BusyPool& operator=(const BusyPool&) = delete;
    ~BusyPool()
    {
        released = true;
        pool.waitForDone();
    }
    TrelmThreadPool pool{1};
    std::atomic<bool> released{false};
};

class TaskEndingTheThread : public ::testing::TestWithParam<std::tuple<ThreadEnd, GroupCase>>
{
};

// The task's thread ends and nothing else: the group counts the task as
// finished, its wait() throws a std::runtime_error for it (unless another
// task threw first), and afterwards the group and its pool work as before.
TEST_P(TaskEndingTheThread, EndsOnlyThatThreadAndTheGroupGoesOn)
{
    const ThreadEnd how = std::get<0>(GetParam());
    const GroupPlace place = std::get<1>(GetParam()).place;
    EXPECT_EQ(inChild([how, place] {
                  switch (place) {
                  case GroupPlace::PoolThread: {
                      TrelmThreadPool pool(2);
                      TaskGroup group(&pool);
                      std::atomic<bool> started{false};
                      group.run([&] {
                          started = true;
                          how.end();
                      });
                      sleepUntil(started); // on a pool thread, since nobody waits yet
                      expectEndedThreadFailure(group);
                      expectGroupAndPoolWork(group, pool);
                      break;
                  }
                  case GroupPlace::WaitingThread: {
                      BusyPool busy;
                      TaskGroup group(&busy.pool);
                      childCheck(!returnsOnOwnThread([&] {
                          group.run([how] { how.end(); });
                          group.wait();
                      }),
                                 "wait() returned on a thread that had ended");
                      busy.released = true;
                      expectEndedThreadFailure(group);
                      expectGroupAndPoolWork(group, busy.pool);
                      break;
                  }
                  case GroupPlace::Destructor: {
                      BusyPool busy;
                      std::atomic<int> ran{0};
                      childCheck(!returnsOnOwnThread([&] {
                          TaskGroup group(&busy.pool);
                          group.run([&ran] { ran.fetch_add(1); });
                          group.run([how] { how.end(); });
                          group.run([&ran] { ran.fetch_add(1); });
                      }),
                                 "the destructor returned on a thread that had ended");
                      // Newest first on the waiting thread: one ran before the
                      // end, the other was skipped as after an exception.
                      childCheck(ran.load() == 1, "the tasks around the end ran wrongly");
                      busy.released = true;
                      TaskGroup group(&busy.pool);
                      expectGroupAndPoolWork(group, busy.pool);
                      break;
                  }
                  case GroupPlace::NestedGroup: {
                      TrelmThreadPool pool(3);
                      TaskGroup outer(&pool);
                      std::atomic<bool> started{false};
                      outer.run([&] {
                          TaskGroup inner;
                          inner.run([&] {
                              started = true;
                              how.end();
                          });
                          inner.wait();
                      });
                      sleepUntil(started);
                      expectEndedThreadFailure(outer);
                      expectGroupAndPoolWork(outer, pool);
                      break;
                  }
                  case GroupPlace::AfterAnException: {
                      TrelmThreadPool pool(2);
                      TaskGroup group(&pool);
                      std::atomic<bool> started{false};
                      group.run([&] {
                          started = true;
                          // Taken by another thread; it fails the group.
                          group.run([] { throw std::logic_error("first"); });
                          while (!group.isCanceled())
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          how.end();
                      });
                      sleepUntil(started);
                      bool first = false;
                      try {
                          group.wait();
                      } catch (const std::logic_error&) {
                          first = true;
                      } catch (...) {
                      }
                      childCheck(first, "wait() did not rethrow the first exception");
                      expectGroupAndPoolWork(group, pool);
                      break;
                  }
                  }
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(
    Places, TaskEndingTheThread,
    ::testing::Combine(
        Ways, ::testing::Values(GroupCase{"PoolThread", GroupPlace::PoolThread},
                                GroupCase{"WaitingThread", GroupPlace::WaitingThread},
                                GroupCase{"Destructor", GroupPlace::Destructor},
                                GroupCase{"NestedGroup", GroupPlace::NestedGroup},
                                GroupCase{"AfterAnException", GroupPlace::AfterAnException})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

} // namespace

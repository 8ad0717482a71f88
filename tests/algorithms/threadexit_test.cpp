// A body that ends its own thread (pthread_exit(), or pthread_cancel() at a
// cancellation point) ends that thread only, as in serial code: the forced
// unwinding passes the algorithms' catch boundaries, the job fails for the
// others with a clear exception, and the process lives on. Each case runs in
// a child process, since the failure before was an abort.
#include <concurrent/algorithms>

#include <core/threadpool>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Ways, EndingTheThread,
                         ::testing::Values(ThreadEnd{"PthreadExit", exitThread},
                                           ThreadEnd{"PthreadCancel", cancelThread}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

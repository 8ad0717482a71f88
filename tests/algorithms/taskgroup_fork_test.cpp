// fork() while another thread of the parent keeps task groups busy: the
// child's own groups must run, although the parent's groups were visible to
// idle pool threads and their locks may have been held at the fork.
#include <concurrent/taskgroup>

#include "childprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace TrelmConcurrent;

namespace {

using TrelmTest::AddressSanitizer;
using TrelmTest::ThreadSanitizer;

int runGroups(int rounds)
{
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        TaskGroup group;
        std::atomic<int> ran{0};
        for (int i = 0; i < 64; ++i)
            group.run([&] { ran.fetch_add(1, std::memory_order_relaxed); });
        group.wait();
        wrong += ran.load() != 64;
    }
    return wrong;
}

TEST(TaskGroupFork, TheChildsGroupsRunWhileTheParentsWereBusy)
{
    if (ThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer does not support threads made after a fork with threads";
    if (AddressSanitizer)
        GTEST_SKIP() << "the allocator of g++ 12's AddressSanitizer is not fork-safe while "
                        "other threads allocate";
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            runGroups(1);
    });
    int failed = 0;
    for (int child = 0; child < 40; ++child) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            alarm(TrelmTest::ChildAlarmSeconds);
            std::_Exit(runGroups(20) == 0 ? 0 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop.store(true);
    busy.join();
    EXPECT_EQ(failed, 0) << "children that hung, crashed or lost tasks";
}

} // namespace

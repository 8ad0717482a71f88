// What a pool costs the process besides its threads: no file descriptor,
// however many pools there are. Checked in a child process, under a lowered
// limit on descriptors, so that a descriptor per pool would exhaust it.
#include <core/threadpool>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

[[noreturn]] void childFails(const char* what, int before, int after)
{
    std::fprintf(stderr, "child: %s (descriptors before %d, after %d)\n", what, before, after);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(ThreadPoolResources, SixHundredPoolsHoldNoDescriptors)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        // Room for what the process has open and a margin, far below two
        // per pool.
        const int before = openDescriptors();
        const rlimit limit{static_cast<rlim_t>(before + 64), static_cast<rlim_t>(before + 64)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            childFails("setrlimit", before, before);

        std::vector<std::unique_ptr<TrelmThreadPool>> pools;
        for (int i = 0; i < 600; ++i)
            pools.push_back(std::make_unique<TrelmThreadPool>(2));
        int after = openDescriptors();
        if (after != before)
            childFails("idle pools hold descriptors", before, after);

        // Pools that have run work and whose threads spun (and read the
        // system's load) hold none either, once idle again.
        for (int i = 0; i < 4; ++i) {
            std::atomic<int> ran{0};
            for (int j = 0; j < 50; ++j)
                pools[static_cast<std::size_t>(i)]->start([&ran] { ++ran; });
            if (!pools[static_cast<std::size_t>(i)]->waitForDone(20000) || ran != 50)
                childFails("the work did not finish", before, after);
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0)
            childFails("no descriptor left for the program", before, openDescriptors());
        close(devNull);
        // A thread still spinning may hold one open for the moment of a
        // reading; they stop spinning within milliseconds.
        for (int attempt = 0; attempt < 200 && (after = openDescriptors()) != before; ++attempt)
            usleep(10'000);
        if (after != before)
            childFails("pools that ran work hold descriptors", before, after);
        pools.clear();
        std::exit(0); // NOLINT(concurrency-mt-unsafe): a child of its own
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed a check (see its message)";
}

} // namespace

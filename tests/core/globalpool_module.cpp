// A module that uses the default pool, as a plug-in would: loaded with
// dlopen() by globalpool_unload.cpp, which is not linked against the
// libraries, so that unloading the module unloads them too.
#include "globalpool_module.h"

#include <concurrent/blocksize>
#include <core/threadpool>

#include <chrono>
#include <thread>

namespace {

constexpr auto ShutdownGuard = std::chrono::seconds(20);

} // namespace

extern "C" __attribute__((visibility("default"))) int
trelmTestUseDefaultPool(int count, TrelmTest::ModuleWork work, TrelmTest::PoolReport* report)
{
    TrelmThreadPool* pool = TrelmThreadPool::globalInstance();
    if (!pool)
        return -1;
    // Something of libTrelm6Concurrent too, so that the module needs that
    // library as well (a linker run with --as-needed would drop it otherwise)
    // and unloading the module unloads both.
    TrelmConcurrent::RunningMedian samples;
    samples.add(count);
    static_cast<void>(samples.median());

    for (int i = 0; i < count; ++i) {
        pool->start([report, work] {
            if (work == TrelmTest::ModuleWork::Leave)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++report->calls;
        });
    }
    if (work == TrelmTest::ModuleWork::Wait) {
        pool->waitForDone();
        return pool->maxThreadCount();
    }
    // Runs until the shutdown begins: the unload has to wait for it.
    pool->start([report] {
        const auto giveUp = std::chrono::steady_clock::now() + ShutdownGuard;
        while (TrelmThreadPool::globalInstance() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        report->sawShutdown = TrelmThreadPool::globalInstance() == nullptr;
    });
    return pool->maxThreadCount();
}

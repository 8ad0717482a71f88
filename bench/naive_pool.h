// naive_pool.h: the baseline every user could write in an afternoon. One
// mutex, one condition variable, a queue of std::function, and threads that
// sleep on the condition variable whenever the queue is empty. No spinning,
// no per-thread slots, no lock-free paths: what it costs is what the
// operating system's sleep and wake-up cost, plus one lock per task.
#ifndef TRELM_BENCH_NAIVE_POOL_H
#define TRELM_BENCH_NAIVE_POOL_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace TrelmBench {

class NaivePool
{
public:
    explicit NaivePool(int threadCount)
    {
        threads.reserve(std::size_t(std::max(0, threadCount)));
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back([this] { workerLoop(); });
    }
    NaivePool(const NaivePool&) = delete;
    NaivePool& operator=(const NaivePool&) = delete;

    // Runs what is queued, then stops and joins the threads.
    ~NaivePool()
    {
        {
            std::lock_guard held(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& thread : threads)
            thread.join();
    }

    int threadCount() const noexcept { return int(threads.size()); }

    void submit(std::function<void()> task)
    {
        {
            std::lock_guard held(mutex);
            queue.push_back(std::move(task));
        }
        wake.notify_one();
    }

private:
    void workerLoop()
    {
        std::unique_lock held(mutex);
        for (;;) {
            wake.wait(held, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return; // stopping, and nothing left
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            held.unlock();
            task();
            held.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// Counts tasks down and lets one thread sleep until the count reaches zero;
// the same mutex-and-condition-variable style as the pool.
class NaiveLatch
{
public:
    explicit NaiveLatch(int count) : remaining(count) {}

    void countDown()
    {
        std::lock_guard held(mutex);
        if (--remaining == 0)
            zero.notify_one();
    }

    void wait()
    {
        std::unique_lock held(mutex);
        zero.wait(held, [this] { return remaining == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable zero;
    int remaining;
};

// The loop a user of the naive pool writes: one equal slice per thread, the
// calling thread taking the last slice itself, then waiting for the others.
// body(first, last) is called once per non-empty slice.
template <class Body>
void naiveParallelFor(NaivePool& pool, int begin, int end, const Body& body)
{
    if (end <= begin)
        return;
    const std::int64_t count = std::int64_t(end) - begin;
    const int slices = int(std::min<std::int64_t>(pool.threadCount() + 1, count));
    auto sliceStart = [&](int slice) { return int(begin + count * slice / slices); };
    NaiveLatch latch(slices - 1);
    for (int slice = 0; slice + 1 < slices; ++slice) {
        const int first = sliceStart(slice);
        const int last = sliceStart(slice + 1);
        pool.submit([&body, &latch, first, last] {
            body(first, last);
            latch.countDown();
        });
    }
    body(sliceStart(slices - 1), end);
    latch.wait();
}

} // namespace TrelmBench

#endif // TRELM_BENCH_NAIVE_POOL_H

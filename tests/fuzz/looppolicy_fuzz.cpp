// Drives the loop engine's policy (src/concurrent/algorithms/looppolicy_p.h)
// with arbitrary snapshots of the pool and of the loop, and arbitrary costs,
// and checks the properties its callers rely on:
//   - a loop never has more participants than its limit, nor than the
//     processors (tasks: than the pool's limit), and a call reserves no more
//     places than it wants;
//   - nothing pays once no index is left, nor while the cost of an index is
//     unknown, and a new thread never pays where the pool's busy threads
//     already fill the processors or its limit;
//   - at most one exploring start per call, and only the first;
//   - a block holds at least one index and at most what is left; a lone
//     participant's block is at least the lone size (or the bound of a
//     millisecond, if smaller) unless it is the rest; no block, once the cost
//     of an index is known, holds more than a millisecond of work unless it
//     is a single index or the rest for a lone participant.
//
// Input (short inputs are padded with zeros): a sequence of 8-byte words,
// read in the order of the fields below, each taken modulo its range.
#include "fuzz_check.h"

#include "concurrent/algorithms/looppolicy_p.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace TrelmConcurrent::LoopPolicy;
namespace Tuning = TrelmConcurrent::LoopTuning;
using TrelmFuzz::fail;
using TrelmFuzz::readU64;

namespace {

struct Input
{
    const std::uint8_t* at;
    const std::uint8_t* end;
    std::uint64_t next() { return readU64(at, end); }
    int small(int range) { return int(next() % std::uint64_t(range)); }
    // A cost in nanoseconds: 0 (unknown) or from 2^-20 to about 2^30,
    // spread over the exponents.
    double cost()
    {
        const std::uint64_t v = next();
        if (v % 8 == 0)
            return 0.0;
        return std::ldexp(1.0 + double((v >> 8) % 1024) / 1024.0, int((v >> 3) % 51) - 20);
    }
};

void checkRecruiting(Input& in, long step)
{
    LoopView loop;
    loop.tasks = in.small(4) == 0;
    loop.count = std::int64_t(in.next() % (std::uint64_t(1) << 40));
    loop.left = loop.count - std::int64_t(in.next() % (std::uint64_t(loop.count) + 2));
    PoolView pool;
    pool.processors = 1 + in.small(64);
    pool.maxThreads = in.small(130) - 1;
    pool.busy = in.small(130);
    pool.awakeIdle = in.small(8);
    pool.idle = pool.awakeIdle + in.small(8);
    pool.outside = in.small(16);
    loop.threadLimit = threadLimit(true, pool.maxThreads, loop.tasks, pool.processors);
    loop.perIndexNs = in.cost();
    CostTable costs;
    for (double& start : costs.startNs)
        start = in.cost();
    const int taken = 1 + in.small(loop.threadLimit);
    const RecruitKind kind = nextKind(pool);
    const int wanted = startsWanted(loop.tasks, kind, idleOfNextKind(pool));
    int explored = 0;
    const bool turn = in.small(2) == 0;
    const int count = placesThatPay(loop, pool, costs, taken, kind, wanted, [&](RecruitKind) {
        ++explored;
        return turn;
    });

    if (loop.threadLimit < 1 || (!loop.tasks && loop.threadLimit > pool.processors))
        fail("a loop's thread limit exceeds the processors", step);
    if (count < 0 || count > wanted)
        fail("more places reserved than wanted", step);
    if (count > 0 && taken + count > loop.threadLimit)
        fail("more participants than the loop's limit", step);
    if (wanted > Tuning::StartsPerCall
        || (!loop.tasks && kind != RecruitKind::NewThread && wanted > idleOfNextKind(pool)))
        fail("more starts wanted than the pool shows idle", step);
    if (explored > 1)
        fail("more than one exploring start asked for in a call", step);
    if (count > 0 && loop.left <= 0)
        fail("a recruit paid with nothing left", step);
    if (count > 0 && !loop.tasks && loop.perIndexNs <= 0.0)
        fail("a recruit paid while the cost of an index is unknown", step);
    if (count > 0 && loop.tasks && taken + count > loop.count)
        fail("more participants than tasks", step);
    if (count > 0 && kind == RecruitKind::NewThread
        && (pool.busy >= pool.processors || pool.busy >= pool.maxThreads))
        fail("a new thread paid where the processors or the pool's limit are full", step);
    if (count > 0 && !loop.tasks && pool.busy + pool.outside >= pool.processors)
        fail("a recruit paid where the processors are full", step);
}

void checkJoin(Input& in, long step)
{
    LoopView loop;
    loop.tasks = in.small(4) == 0;
    loop.count = 1 + std::int64_t(in.next() % (std::uint64_t(1) << 62));
    loop.left = std::int64_t(in.next() % std::uint64_t(loop.count + 1)) - in.small(2);
    loop.threadLimit = 1 + in.small(128);
    loop.perIndexNs = in.cost();
    const int places = 1 + in.small(loop.threadLimit + 1);
    const int outside = in.small(8);
    const int processors = 1 + in.small(128);
    const double arrivalNs = in.cost();
    if (!joinPays(loop, places, outside, processors, arrivalNs))
        return;
    if (places >= loop.threadLimit)
        fail("a join beyond the loop's limit", step);
    if (loop.left <= 0)
        fail("a join into a loop with nothing left", step);
    if (loop.tasks && places >= loop.count)
        fail("a join of a task loop with a participant for every task", step);
}

void checkBlock(Input& in, long step)
{
    ClaimView claim;
    claim.tasks = in.small(8) == 0;
    claim.hasPool = in.small(8) != 0;
    claim.hasFuture = in.small(2) == 0;
    claim.left = 1 + std::int64_t(in.next() % (std::uint64_t(1) << 62));
    claim.threadLimit = 1 + in.small(128);
    claim.places = 1 + in.small(claim.threadLimit);
    claim.wanted = 1 + int(in.next() % std::uint64_t(INT_MAX));
    claim.smallest = int(in.next() % std::uint64_t(INT_MAX));
    claim.perIndexNs = in.cost();
    claim.ownPerIndexNs = in.cost();
    claim.enclosingDone = in.small(4) == 0;
    const bool pays = in.small(2) == 0;
    int asked = 0;
    const std::int64_t size = blockSize(claim, [&] {
        ++asked;
        return pays;
    });

    if (size < 1 || size > claim.left)
        fail("a block outside [1, left]", step);
    if (asked > 1)
        fail("the pool asked more than once for one claim", step);
    if (claim.tasks) {
        if (size != 1)
            fail("a task's block is not one task", step);
        return;
    }
    const bool everything =
        !claim.hasPool || (claim.places == 1 && claim.threadLimit == 1 && !claim.hasFuture);
    if (everything) {
        if (!claim.enclosingDone && size != claim.left)
            fail("a loop nobody can join does not run as one block", step);
        return;
    }
    const bool lone = claim.places == 1 && claim.perIndexNs > 0.0 && !pays;
    const double capped = capCost(claim);
    if (lone && !claim.enclosingDone && size != claim.left) {
        const double loneSize = std::min(double(Tuning::LoneBlockNs) / claim.perIndexNs,
                                         double(Tuning::LongestBlockNs) / capped);
        if (double(size) + 1.0 < std::min(loneSize, double(claim.left)))
            fail("a lone block below the lone size that is not the rest", step);
        if (double(claim.left - size) < double(size))
            fail("a lone block leaves a sliver", step);
    }
    if (capped > 0.0 && size > 1 && !(lone && size == claim.left)
        && double(size) > double(Tuning::LongestBlockNs) / capped + 1.0)
        fail("a block of more than a millisecond of known work", step);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, data + size};
    long step = 0;
    do {
        checkRecruiting(in, step);
        checkJoin(in, step);
        checkBlock(in, step);
        ++step;
    } while (in.at != in.end);
    return 0;
}

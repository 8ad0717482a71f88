// Tests of the loop engine's recruiting and block-sizing policy
// (src/concurrent/algorithms/looppolicy_p.h), a set of pure functions: every
// case states the pool, the loop and the costs it decides on, and checks the
// decision, with no thread and no clock involved.
#include "concurrent/algorithms/looppolicy_p.h"

#include <gtest/gtest.h>

#include "testnames.h"

#include <cstdint>
#include <ostream>

namespace {

using namespace TrelmConcurrent::LoopPolicy;
namespace Tuning = TrelmConcurrent::LoopTuning;

// Spinning starts cost 1 us, sleeping ones 20 us, new threads 100 us.
CostTable costs()
{
    // Fixed round costs keep every threshold in the tables exact: with one participant, a spinning
    // start must see 8 x 1,000 x 2 = 16,000 ns of work left, so the rows can test 16,000 against
    // 15,999.
    CostTable table;
    table.startNs = {1'000.0, 20'000.0, 100'000.0};
    return table;
}

// Busy threads and outside callers both count against the processors, so pool(7, 1, 1, 8, 1) is
// full although one thread is idle. `awakeIdle` is the part of `idle` still spinning: pool(0, 4,
// 0) has four sleepers. The defaults describe eight processors, one outside caller and a limit of
// eight threads.
PoolView pool(int busy, int idle, int awakeIdle, int processors = 8, int outside = 1,
              int maxThreads = 8)
{
    PoolView view;
    view.busy = busy;
    view.idle = idle;
    view.awakeIdle = awakeIdle;
    view.processors = processors;
    view.outside = outside;
    view.maxThreads = maxThreads;
    return view;
}

// The work left is `left` times `perIndexNs`, so loop(16'000, 1.0) holds 16 us. A `perIndexNs` of
// 0 stands for a cost not yet known.
LoopView loop(std::int64_t left, double perIndexNs, bool tasks = false, int threadLimit = 8)
{
    LoopView view;
    view.tasks = tasks;
    // The loop is described as not yet begun: its whole count is still left.
    view.count = left;
    view.left = left;
    view.threadLimit = threadLimit;
    view.perIndexNs = perIndexNs;
    return view;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Verdict gains one. The last return serves only a value outside the enumerators.
const char* verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::No: return "no";
    case Verdict::Pays: return "pays";
    case Verdict::PaysIfExploring: return "pays if exploring";
    }
    return "?";
}

// ---- whether one more recruit pays ------------------------------------------

struct VerdictCase
{
    const char* name;
    LoopView loop;
    PoolView pool;
    // Threads already in the loop, without the recruit being judged; the rule adds that one
    // itself. With 2 here a spinning start needs 8 x 1 us x 3 = 24 us, so the 16 us that pay for
    // one participant only explore.
    int participants;
    RecruitKind kind;
    // Starts the same call has already decided on. They matter for sleepers: 160 us pays for the
    // first (4 x 20 us x 2), but a later one needs 8 x 20 us x 2 = 320 us and may only explore.
    int alsoStarting;
    // Below the paying threshold lies a band that may only explore. For a spinning start with one
    // participant, 15,999 ns is inside it and 7,999 ns, under half the threshold, is not; for a
    // sleeper it begins at one wake-up, 20,000 ns.
    Verdict expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// VerdictCase.
void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.name << " (left " << c.loop.left << " at " << c.loop.perIndexNs << " ns, "
         << c.participants << " participants, kind " << int(c.kind) << ", expected "
         << verdictName(c.expected) << ")";
}

class RecruitVerdict : public ::testing::TestWithParam<VerdictCase>
{
};

TEST_P(RecruitVerdict, MatchesTheRules)
{
    const VerdictCase c = GetParam();
    // Both sides go through verdictName() so that a failure shows words. EXPECT_EQ compares the
    // two pointers, not the text, so both must come from that one function.
    EXPECT_EQ(verdictName(
                  recruitVerdict(c.loop, c.pool, costs(), c.participants, c.kind, c.alsoStarting)),
              verdictName(c.expected));
}

// A spinning start of 1 us pays with 8 x 1 us x (participants + 1) of work
// left: 16 us for one participant. A sleeping one, alone in its call, with
// 4 x 20 us x (participants + 1).
// clang-format off
const VerdictCase verdictCases[] = {
    {"NothingLeft", loop(0, 100.0), pool(0, 4, 4), 1, RecruitKind::Awake, 0, Verdict::No},
    {"CostUnknown", loop(1'000'000, 0.0), pool(0, 4, 4), 1, RecruitKind::Awake, 0, Verdict::No},
    {"SpinningPaysAtTheThreshold", loop(16'000, 1.0), pool(0, 4, 4), 1, RecruitKind::Awake, 0, Verdict::Pays},
    {"SpinningJustBelowExplores", loop(15'999, 1.0), pool(0, 4, 4), 1, RecruitKind::Awake, 0, Verdict::PaysIfExploring},
    {"SpinningFarBelowNever", loop(7'999, 1.0), pool(0, 4, 4), 1, RecruitKind::Awake, 0, Verdict::No},
    {"MoreParticipantsNeedMore", loop(16'000, 1.0), pool(0, 4, 4), 2, RecruitKind::Awake, 0, Verdict::PaysIfExploring},
    {"SleeperPaysAtFourTimes", loop(160'000, 1.0), pool(0, 4, 0), 1, RecruitKind::Asleep, 0, Verdict::Pays},
    {"SleeperExploresFromOneWakeUp", loop(20'000, 1.0), pool(0, 4, 0), 1, RecruitKind::Asleep, 0, Verdict::PaysIfExploring},
    {"SleeperBelowItsWakeUpNever", loop(19'999, 1.0), pool(0, 4, 0), 1, RecruitKind::Asleep, 0, Verdict::No},
    {"LaterSleepersOfACallAtEightTimes", loop(160'000, 1.0), pool(0, 4, 0), 1, RecruitKind::Asleep, 1, Verdict::PaysIfExploring},
    {"NewThreadJudgedAsSpinning", loop(16'000, 1.0), pool(0, 0, 0), 1, RecruitKind::NewThread, 0, Verdict::Pays},
    {"NewThreadNotBeyondProcessors", loop(1'000'000, 100.0), pool(7, 0, 0, 8, 1), 1, RecruitKind::NewThread, 1, Verdict::No},
    {"NewThreadNotBeyondThePoolsLimit", loop(1'000'000, 100.0), pool(4, 0, 0, 8, 0, 4), 1, RecruitKind::NewThread, 0, Verdict::No},
    {"ProcessorsFull", loop(1'000'000, 100.0), pool(7, 1, 1, 8, 1), 1, RecruitKind::Awake, 0, Verdict::No},
    {"ShareOfSeveralCallers", loop(1'000'000, 100.0), pool(0, 4, 4, 8, 2), 4, RecruitKind::Awake, 0, Verdict::No},
    {"WithinTheShareOfSeveralCallers", loop(1'000'000, 100.0), pool(0, 4, 4, 8, 2), 3, RecruitKind::Awake, 0, Verdict::Pays},
    {"TasksWhileSomeAreFree", loop(3, 0.0, true), pool(0, 4, 4), 2, RecruitKind::Awake, 0, Verdict::Pays},
    {"TasksNotForTheLastOne", loop(1, 0.0, true), pool(0, 4, 4), 1, RecruitKind::Awake, 0, Verdict::No},
    {"TasksIgnoreTheProcessors", loop(5, 0.0, true), pool(8, 4, 4, 8, 3), 1, RecruitKind::Awake, 0, Verdict::Pays},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, RecruitVerdict, ::testing::ValuesIn(verdictCases),
                         TrelmTest::ByName());

// ---- how many places a call reserves ----------------------------------------

TEST(PlacesThatPay, StopAtTheLimitAndExploreOnlyFirst)
{
    // Counts the calls of both callbacks and is not reset between the checks, so the expected
    // values below add up: 0, 1, then 2.
    int explored = 0;
    const auto exploreAlways = [&](RecruitKind) {
        ++explored;
        return true;
    };
    const auto exploreNever = [&](RecruitKind) {
        ++explored;
        return false;
    };
    // Plenty of work: every wanted start pays, up to the loop's limit.
    EXPECT_EQ(placesThatPay(loop(1'000'000, 100.0, false, 4), pool(0, 8, 8), costs(), 1,
                            RecruitKind::Awake, 4, exploreNever),
              3);
    // One participant and a limit of 4 leave three places, though four starts are wanted. Even the
    // third needs only 8 x 1 us x 4 = 32 us of the 100 ms left.
    EXPECT_EQ(explored, 0) << "no exploring start is asked for when the starts pay";
    // Just below the threshold: one exploring start, on its turn only.
    EXPECT_EQ(placesThatPay(loop(15'999, 1.0), pool(0, 8, 8), costs(), 1, RecruitKind::Awake, 4,
                            exploreAlways),
              1);
    // The work is 1 ns short of the threshold. One exploring start is granted and the call ends
    // there: the callback would have agreed again, but is not asked a second time.
    EXPECT_EQ(explored, 1);
    EXPECT_EQ(placesThatPay(loop(15'999, 1.0), pool(0, 8, 8), costs(), 1, RecruitKind::Awake, 4,
                            exploreNever),
              0);
    // A refusal also ends the call after one question, with no place reserved.
    EXPECT_EQ(explored, 2);
    // The starts of one call count as busy threads for the next: with 6 of 8
    // processors busy, one more fits, not two.
    EXPECT_EQ(placesThatPay(loop(1'000'000, 100.0), pool(6, 2, 2, 8, 0), costs(), 1,
                            RecruitKind::Awake, 4, exploreNever),
              2);
}

TEST(StartsWanted, SeveralOnlyOfTheThreadsSeenIdle)
{
    EXPECT_EQ(startsWanted(false, RecruitKind::Awake, 2), 2);
    // Many idle threads do not mean many starts: one call is capped at StartsPerCall.
    EXPECT_EQ(startsWanted(false, RecruitKind::Awake, 100), Tuning::StartsPerCall);
    EXPECT_EQ(startsWanted(false, RecruitKind::Asleep, 3), 3);
    // With no idle thread seen, one new thread is asked for at a time, unless the first argument
    // is true, as in the next check.
    EXPECT_EQ(startsWanted(false, RecruitKind::NewThread, 0), 1);
    EXPECT_EQ(startsWanted(true, RecruitKind::NewThread, 0), Tuning::StartsPerCall);
    // A single spinning thread is preferred to the two sleepers beside it; a new thread comes
    // last, when nobody is idle.
    EXPECT_EQ(nextKind(pool(0, 3, 1)), RecruitKind::Awake);
    EXPECT_EQ(nextKind(pool(0, 3, 0)), RecruitKind::Asleep);
    EXPECT_EQ(nextKind(pool(0, 0, 0)), RecruitKind::NewThread);
    // The limit is never below 1 here, whether the first argument is false or the second is 0.
    // Otherwise 64 is held to 8, unless the third argument is true.
    EXPECT_EQ(threadLimit(false, 64, false, 8), 1);
    EXPECT_EQ(threadLimit(true, 64, false, 8), 8);
    EXPECT_EQ(threadLimit(true, 64, true, 8), 64);
    EXPECT_EQ(threadLimit(true, 0, false, 8), 1);
}

// ---- whether an idle thread that found the loop joins it ------------------

// A joiner costs its arrival only: it joins while the work left per
// participant is a few arrivals, whenever two indices are left of a loop
// whose cost is unknown, never beyond the limit, and, among several callers
// from outside, only within the loop's share of the processors.
TEST(JoinPays, ArrivalsNotStarts)
{
    // The work each participant must have, the joiner included. Two rows are built from it, so
    // they follow the tuning constants: with two places taken, 3.0 arrivals of work suffice for
    // three threads and 2.9 do not. The rows of 20 and 5 microseconds are fixed and hold only
    // while this value lies between 2,560 and 10,240 ns.
    const double arrival = double(Tuning::JoinArrivalNs) * Tuning::JoinPayback;
    struct Case
    {
        const char* what;
        LoopView loop;
        // Places already taken, without the thread that asks. Where the cost is unknown or the
        // indices are tasks, it joins only if more indices are left than places taken: three tasks
        // admit a third thread, not a fourth.
        int places;
        int outside;
        bool pays;
    };
    const Case cases[] = {
        {"nothing left", loop(0, 100.0), 1, 1, false},
        {"at the limit", loop(1'000'000, 100.0, false, 4), 4, 1, false},
        {"cost unknown, two left", loop(2, 0.0), 1, 1, true},
        {"cost unknown, one left", loop(1, 0.0), 1, 1, false},
        {"enough work for one more", loop(1000, arrival * 3.0 / 1000.0), 2, 1, true},
        {"not enough for one more", loop(1000, arrival * 2.9 / 1000.0), 2, 1, false},
        {"a loop of 20 microseconds", loop(128, 160.0), 1, 1, true},
        {"a loop of 5 microseconds", loop(128, 40.0), 1, 1, false},
        {"four callers share 8 processors: 2 each", loop(1'000'000, 100.0), 2, 4, false},
        {"four callers share 8 processors: below the share", loop(1'000'000, 100.0), 1, 4, true},
        {"tasks join while tasks are left", loop(3, 0.0, true), 2, 1, true},
        {"tasks: one each already", loop(3, 0.0, true), 3, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinPays(c.loop, c.places, c.outside, 8, double(Tuning::JoinArrivalNs)), c.pays)
            << c.what;
}

// ---- block sizes -------------------------------------------------------------

struct BlockCase
{
    const char* name;
    ClaimView claim;
    // The answer the callback gives. Where it is true, a lone participant shares as if a second
    // were there: 1,000,000 / (2 x 2) = 250,000 indices instead of the 50,000 of a lone block.
    bool recruitWouldPay;
    std::int64_t expected;
};

void PrintTo(const BlockCase& c, std::ostream* out)
{
    *out << c.name << " (left " << c.claim.left << ", places " << c.claim.places << ", wanted "
         << c.claim.wanted << ", " << c.claim.perIndexNs << " ns an index, expected " << c.expected
         << ")";
}

// With several places a block is half a fair share, 100,000 / (2 x 4) = 12,500, and `wanted` can
// only lower it; for a lone participant `wanted` can raise the block instead, from 50,000 to
// 200,000. Both stop at a millisecond of work. Fields not set here keep the defaults of ClaimView.
ClaimView claim(std::int64_t left, int places, int wanted, double perIndexNs, int threadLimit = 8)
{
    ClaimView view;
    view.left = left;
    view.places = places;
    view.wanted = wanted;
    view.perIndexNs = perIndexNs;
    view.threadLimit = threadLimit;
    view.hasFuture = true;
    return view;
}

// Lets a table row change single fields within one expression. The view is a copy, and the plain
// function pointer accepts only lambdas without captures.
ClaimView with(ClaimView view, void (*change)(ClaimView&))
{
    change(view);
    return view;
}

class BlockSize : public ::testing::TestWithParam<BlockCase>
{
};

// Some rows need their arithmetic. `arrived` replaces the places as divisor, but is held between 2
// and `places`: 1 gives 100,000 / (2 x 2) = 25,000, and 6 counts as 4. The floor `smallest` stops
// at a whole fair share, so 90,000 becomes 25,000 among four. `ownPerIndexNs` overrides the loop's
// cost whether dearer or cheaper. A lone claim of 90,000 takes everything, since a block of 50,000
// would leave less than another one.
TEST_P(BlockSize, MatchesTheRules)
{
    const BlockCase c = GetParam();
    int asked = 0;
    const std::int64_t size = blockSize(c.claim, [&] {
        ++asked;
        return c.recruitWouldPay;
    });
    EXPECT_EQ(size, c.expected);
    // The question about a recruit may be put at most once per claim; not asking at all is
    // accepted too.
    EXPECT_LE(asked, 1);
}

// clang-format off
const BlockCase blockCases[] = {
    {"TasksOneAtATime", with(claim(10, 3, 5, 0.0), [](ClaimView& v) { v.tasks = true; }), false, 1},
    {"NoPoolEverything", with(claim(12345, 1, 1, 0.0), [](ClaimView& v) { v.hasPool = false; }), false, 12345},
    {"NobodyCanJoinEverything", with(claim(12345, 1, 1, 0.0, 1), [](ClaimView& v) { v.hasFuture = false; }), false, 12345},
    {"GuidedHalfAFairShare", claim(100'000, 4, 1'000'000, 0.0), false, 12'500},
    {"GuidedWantedBelowTheShare", claim(100'000, 4, 100, 0.0), false, 100},
    {"GuidedFloor", with(claim(100'000, 4, 1'000'000, 0.0), [](ClaimView& v) { v.smallest = 20'000; }), false, 20'000},
    {"GuidedFloorAtMostAFairShare", with(claim(100'000, 4, 1'000'000, 0.0), [](ClaimView& v) { v.smallest = 90'000; }), false, 25'000},
    {"GuidedAtLeastOne", claim(3, 4, 1, 0.0), false, 1},
    {"GuidedAmongTheArrivedOnly", with(claim(100'000, 4, 1'000'000, 0.0), [](ClaimView& v) { v.arrived = 1; }), false, 25'000},
    {"GuidedFloorAmongTheArrived", with(claim(100'000, 4, 1'000'000, 0.0), [](ClaimView& v) { v.arrived = 2; v.smallest = 90'000; }), false, 50'000},
    {"GuidedArrivedBeyondThePlaces", with(claim(100'000, 4, 1'000'000, 0.0), [](ClaimView& v) { v.arrived = 6; }), false, 12'500},
    {"GuidedCappedAtAMillisecond", claim(100'000'000, 2, 1 << 30, 1.0), false, 1'000'000},
    {"GuidedCappedByTheOwnLastBlock", with(claim(100'000'000, 2, 1 << 30, 1.0), [](ClaimView& v) { v.ownPerIndexNs = 100.0; }), false, 10'000},
    {"GuidedCappedByTheOwnLastBlockWhenCheaper", with(claim(100'000'000, 2, 1 << 30, 100.0), [](ClaimView& v) { v.ownPerIndexNs = 1.0; }), false, 1'000'000},
    {"LoneFiftyMicroseconds", claim(1'000'000, 1, 1, 1.0), false, 50'000},
    {"LoneWantedIfMore", claim(10'000'000, 1, 200'000, 1.0), false, 200'000},
    {"LoneTheRestRatherThanASliver", claim(90'000, 1, 1, 1.0), false, 90'000},
    {"LoneCappedAtAMillisecond", claim(100'000'000, 1, 1 << 30, 1.0), false, 1'000'000},
    {"LoneWhenARecruitPaysShares", claim(1'000'000, 1, 1 << 30, 1.0), true, 250'000},
    {"NestedTail", with(claim(1'000'000, 2, 1 << 30, 1.0), [](ClaimView& v) { v.enclosingDone = true; }), false, 10'000},
    {"NestedTailNotBelowTheFloor", with(claim(1'000'000, 2, 1 << 30, 1.0), [](ClaimView& v) { v.enclosingDone = true; v.smallest = 20'000; }), false, 20'000},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, BlockSize, ::testing::ValuesIn(blockCases), TrelmTest::ByName());

TEST(CostBasedBlockSize, AHundredControlsOfWork)
{
    // A result of 0 means that no size can be derived, because one of the two costs is unknown.
    EXPECT_EQ(costBasedBlockSize(0.0, 100.0), 0);
    EXPECT_EQ(costBasedBlockSize(10.0, 0.0), 0);
    // 100 x 100 ns of control over 10 ns an index gives 1,000 indices.
    EXPECT_EQ(costBasedBlockSize(10.0, 100.0), 1000);
    // The quotient here is about 1e23. It has to be bounded while still a double, since converting
    // a value out of range to an integer is undefined behaviour.
    EXPECT_EQ(costBasedBlockSize(1e-12, 1e9), INT_MAX / 2);
    EXPECT_EQ(guidedFloor(1000), 1000 * Tuning::SmallestBlockInControls / 100);
    EXPECT_EQ(indicesOf(1'000'000, 1e-30, 77), 77) << "bounded by what is left";
    EXPECT_EQ(indicesOf(1, 1e9, 77), 1) << "at least one";
}

} // namespace

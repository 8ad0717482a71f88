// The loop engine's tuning constants, in one place, each with the reason
// for its value in a line. docs/design/loop-tuning.md keeps the
// measurements behind them, dated with their commits; the public header
// promises none of these numbers.
#ifndef TRELM_CONCURRENT_ALGORITHMS_LOOPTUNING_P_H
#define TRELM_CONCURRENT_ALGORITHMS_LOOPTUNING_P_H

#include <cstdint>

namespace TrelmConcurrent::LoopTuning {

// A first block shorter than this runs too cold to tell what an index costs,
// so the next block is timed too (see notePerIndexCost()).
constexpr std::int64_t ColdBlockNs = 10'000;
// The floor of the guided share, in control times: a shorter block spends
// more on its claim (a cache miss on the cursor) than it buys in balance.
constexpr int SmallestBlockInControls = 16;
// The most a lone participant claims when no recruit pays: it looks at the
// pool after each block, so a thread that becomes free waits at most this.
constexpr std::int64_t LoneBlockNs = 50'000;
// The most work any timed block holds: a cancellation or a suspension waits
// for the blocks in progress, and a claim is a ten-thousandth of it.
constexpr std::int64_t LongestBlockNs = 1'000'000;
// A block expected to be longer is timed even when nothing recruits, so that
// the bound above follows indices that grow dearer; two clock readings are
// noise beside it.
constexpr std::int64_t TimedBlockNs = 10'000;
// The most a nested loop's block takes once the enclosing loop is done: its
// participants are about to join and must find work left to share.
constexpr std::int64_t TailBlockNs = 10'000;
// Idle threads of one kind one participant starts between two blocks: a
// tree of recruits spreads fast without one participant doing all starts.
constexpr int StartsPerCall = 4;
// How long the blocking form's owner spins before it sleeps: the others are
// a block each from the end, and a wake-up on a virtual machine costs more.
constexpr std::int64_t OwnerSpinNs = 1'000'000;
// Work left per participant, the newcomer included, in starts' costs, for a
// recruit to pay: its start is only part of what it adds.
constexpr double RecruitPayback = 8.0;
// The same for the first sleeping thread of a call, whose wake-up already
// dwarfs the rest of what it adds.
constexpr double SleeperPayback = 4.0;
// A first guess at what a thread that joins a published loop costs it (its
// arrival, misses on the loop's shared lines, not a start), replaced by what
// the joiners measure.
constexpr std::int64_t JoinArrivalNs = 2000;
// Work left per participant, the joiner included, in arrivals, for a join to
// pay: the arrival is nearly all a joiner adds.
constexpr double JoinPayback = 2.0;

// The recruits' cost per kind is the median of this many recent starts, so
// that a rare slow start does not make every later recruit look dear.
constexpr unsigned RecruitCostWindow = 9;
// A start this many times dearer than the median is most likely of another
// kind, and left out unless such starts keep coming.
constexpr std::int64_t RecruitCostOutlierFactor = 16;
// One start in this many that does not pay on the estimate goes out anyway,
// so that an estimate spoiled by a loaded machine gets measured again.
constexpr unsigned ExploreEvery = 64;
// Rough first guesses of a start's cost, replaced as samples arrive: a
// spinning thread, a sleeping one (its wake-up), a new one.
constexpr std::int64_t GuessAwakeStartNs = 1'000;
constexpr std::int64_t GuessAsleepStartNs = 20'000;
constexpr std::int64_t GuessNewThreadStartNs = 100'000;
// The longest pause, in blocks, between two asks of a pool that refused: a
// busy pool is not asked at every block, yet a thread that frees up is found.
constexpr int PacingMaxBlocks = 1024;

} // namespace TrelmConcurrent::LoopTuning

#endif // TRELM_CONCURRENT_ALGORITHMS_LOOPTUNING_P_H

// The loop engine's tuning constants, in one place. Each says what it
// governs and why it has its value; docs/design/loop-tuning.md keeps the
// measurements behind them.
#ifndef TRELM_CONCURRENT_ALGORITHMS_LOOPTUNING_P_H
#define TRELM_CONCURRENT_ALGORITHMS_LOOPTUNING_P_H

#include <cstdint>

namespace TrelmConcurrent::LoopTuning {

// A first block shorter than this is timed again; see notePerIndexCost().
constexpr std::int64_t ColdBlockNs = 10'000;
// The smallest block the guided share asks for, in units of the loop's
// control time (what a participant spends between two blocks). A block
// shorter than a few of those spends more on being claimed than it buys in
// balance: on 15 threads every claim misses on the cursor's line, about
// 0.6 microseconds, and the guided share of a loop of 100 microseconds of
// tiny indices came down to blocks of a few hundred nanoseconds, so that
// two thirds of each participant's time went to claiming. With the floor,
// loops of 2 x 10^4 tiny indices on 15 threads, back to back, went from
// 38.1 to 29.1 microseconds a loop (and a floor without the cap below took
// loops of 10^5 from 89.5 to 62.2). Rows of a Mandelbrot
// picture are thousands of times longer than the floor, which leaves them
// alone; and the floor never exceeds a participant's whole fair share, so
// a loop only a few blocks long still spreads.
constexpr int SmallestBlockInControls = 4;
// The most work a participant that is alone, and for which no recruit pays,
// claims at once. It looks at the pool again after each such block, so a
// thread that becomes free waits at most this long to be recruited: a loop
// nested in another that started while the outer loop held every thread
// must not run alone to its end once the outer work runs out (on 64 outer
// indices of 10^5 tiny ones at 15 threads, the last four ran alone for 250
// microseconds while the other threads waited). Each block
// costs a claim and a look at the pool, a few hundred nanoseconds, and is
// never smaller than costBasedBlockSize(), where those are a hundredth of
// its time.
constexpr std::int64_t LoneBlockNs = 50'000;
// The most work any block takes once the cost of an index is known. A
// cancellation or a suspension waits for the blocks in progress, so this
// bounds how long they take to answer; a block of a millisecond still
// spends a ten-thousandth of its time on being claimed and accounted.
constexpr std::int64_t LongestBlockNs = 1'000'000;
// A block expected to take at least this long is timed even once the cost
// of an index no longer decides recruiting, so that the bound above follows
// a body whose indices grow dearer as the loop goes on: two clock readings
// are a few hundredths of a percent of such a block.
constexpr std::int64_t TimedBlockNs = 10'000;
// The most work a block of a nested loop takes once the enclosing loop has
// handed out its last block, so that the participants that join it as they
// run out find work left to share (see claimBlock()).
constexpr std::int64_t TailBlockNs = 10'000;
// How many idle threads of one kind one participant starts between two
// blocks.
constexpr int StartsPerCall = 4;
// How long the blocking form's owner spins before it sleeps.
constexpr std::int64_t OwnerSpinNs = 1'000'000;
// A recruit pays when the work left per participant, the newcomer
// included, is at least this many times what its start costs: the start is
// only part of what a participant adds (it must arrive, claim its blocks
// and leave), and its share must outweigh all of it.
constexpr double RecruitPayback = 8.0;
// The same for a sleeping thread. Its start, the system call that wakes it,
// already dwarfs what arriving and claiming add, so a smaller multiple
// covers the rest. Measured on loops of 100 microseconds at 4 threads, back
// to back: 43 microseconds a loop with 4, 57 to 91 with 8, which mostly left
// the threads that had fallen asleep where they were. Only the first
// sleeping thread of a call is judged so; the others are judged as spinning
// ones, since each of them wakes only after the system calls for those
// before it (see recruit()).
constexpr double SleeperPayback = 4.0;

} // namespace TrelmConcurrent::LoopTuning

#endif // TRELM_CONCURRENT_ALGORITHMS_LOOPTUNING_P_H

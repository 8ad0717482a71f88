// A deliberately plain model of RunningMedian, written from its documented
// rules rather than from its code, for the fuzzers to compare against.
//
// The only freedom the rules leave is the order in which the sort places
// values that compare equal (0.0 and -0.0) or unordered (NaN). The model
// therefore never sorts: it finds the fourth smallest value by counting, and
// reports "undetermined" when a NaN is in the window, so that a caller can
// check the real answer against what the rules do fix.
#ifndef TRELM_TESTS_FUZZ_REFERENCE_MEDIAN_H
#define TRELM_TESTS_FUZZ_REFERENCE_MEDIAN_H

#include <array>
#include <cmath>
#include <optional>

namespace TrelmFuzz {

class ReferenceMedian
{
public:
    static constexpr int Window = 7;

    void add(double value)
    {
        // The ring cursor names the slot written last; it starts at 0, so the
        // first sample lands in slot 1 and the seventh wraps round to slot 0.
        cursor += 1;
        if (cursor == Window) {
            cursor = 0;
            full = true;
        }
        const double old = samples[cursor];
        const double m = cached;
        // A crossing: the new sample lies strictly on the other side of the
        // cached median from the one it replaces. Anything else, NaN
        // included, leaves the flag as it was.
        if ((old > m && m > value) || (m > old && value > m))
            stale = true;
        samples[cursor] = value;
    }

    void reset()
    {
        samples.fill(0.0);
        cursor = 0;
        full = false;
        stale = true; // the cached value itself is kept
    }

    bool isFull() const { return full; }
    bool isStale() const { return stale; }
    double cachedMedian() const { return cached; }
    const std::array<double, Window>& window() const { return samples; }

    // The recomputation median() does when the cache is stale. Clears the
    // flag and returns the fourth smallest sample, or nothing when a NaN
    // makes the order undefined; in that case the caller decides the value
    // through adopt().
    std::optional<double> recompute()
    {
        stale = false;
        for (double s : samples) {
            if (std::isnan(s))
                return std::nullopt;
        }
        for (double candidate : samples) {
            int below = 0;
            int atOrBelow = 0;
            for (double s : samples) {
                below += s < candidate;
                atOrBelow += s <= candidate;
            }
            // Sorted ascending, index 3 holds this value.
            if (below <= Window / 2 && atOrBelow > Window / 2) {
                cached = candidate;
                return candidate;
            }
        }
        return std::nullopt; // unreachable without NaN
    }

    // Takes over the value the implementation chose where the rules leave the
    // choice open, so that later crossings are judged against the same value.
    void adopt(double value) { cached = value; }

private:
    std::array<double, Window> samples{};
    double cached = 0.0;
    int cursor = 0;
    bool full = false;
    bool stale = true;
};

} // namespace TrelmFuzz

#endif // TRELM_TESTS_FUZZ_REFERENCE_MEDIAN_H

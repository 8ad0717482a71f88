// The progress bar must fit the terminal at any width: a line as wide as the
// terminal, or wider, wraps, and each redraw then fills a new line.
#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <unistd.h>

using TrelmDemo::BarView;
using TrelmDemo::JobState;

namespace {

constexpr JobState allStates[] = {JobState::running, JobState::pausing, JobState::paused,
                                  JobState::cancelling};

const char* wordFor(JobState state)
{
    switch (state) {
    case JobState::running: return "";
    case JobState::pausing: return "pausing";
    case JobState::paused: return "paused";
    case JobState::cancelling: return "cancelling";
    }
    return "";
}

std::size_t count(const std::string& text, char c)
{
    return std::size_t(std::count(text.begin(), text.end(), c));
}

} // namespace

// Every width from none to wide, every state, with and without keys, at the
// start, in the middle and at the end, with a time that has grown long.
TEST(DemoProgressBar, FitsEveryWidthAndKeepsThePercentageAndTheState)
{
    for (int columns = 0; columns <= 200; ++columns) {
        for (const JobState state : allStates) {
            for (const bool keys : {false, true}) {
                for (const double fraction : {0.0, 0.42, 1.0}) {
                    for (const double seconds : {0.0, 12.3, 98765.4}) {
                        const BarView view{"parallel", fraction, seconds, state, keys};
                        const std::string line = TrelmDemo::barLine(view, columns);
                        SCOPED_TRACE(testing::Message() << columns << " columns: '" << line << "'");
                        EXPECT_LE(int(line.size()), std::max(0, columns - 1));
                        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos);
                        const std::string percent = std::to_string(int(fraction * 100)) + "%";
                        if (columns > int(percent.size())) {
                            EXPECT_NE(line.find(percent), std::string::npos);
                        }
                        // The state outlives the hints and the bar: a paused
                        // job must not look like a stuck one.
                        if (columns >= 20) {
                            EXPECT_NE(line.find(wordFor(state)), std::string::npos);
                        }
                    }
                }
            }
        }
    }
}

// On the terminals people have, everything shows: the label at 80 columns,
// the bar, the time and the keys at 60 too; at 20, a bar or the state.
TEST(DemoProgressBar, ShowsWhatFitsOnCommonWidths)
{
    struct Case
    {
        int columns;
        JobState state;
        bool label, bar, time;
        const char* hint;
    };
    const Case cases[] = {
        {80, JobState::running, true, true, true, "p: pause  q: quit"},
        {80, JobState::paused, true, true, true, "p: resume  q: quit"},
        {60, JobState::running, false, true, true, "p: pause  q: quit"},
        {60, JobState::paused, false, true, true, "p: resume  q: quit"},
        {20, JobState::running, false, true, false, ""},
        {20, JobState::paused, false, false, false, "paused"},
    };
    for (const Case& c : cases) {
        const std::string line =
            TrelmDemo::barLine({"parallel", 0.5, 12.3, c.state, true}, c.columns);
        SCOPED_TRACE(testing::Message() << c.columns << " columns: '" << line << "'");
        EXPECT_EQ(line.find("parallel") != std::string::npos, c.label);
        EXPECT_EQ(line.find('[') != std::string::npos, c.bar);
        EXPECT_EQ(line.find("12.3 s") != std::string::npos, c.time);
        EXPECT_NE(line.find(c.hint), std::string::npos);
        if (c.bar) {
            // Half done, half the bar.
            const std::size_t filled = count(line, '#');
            const std::size_t empty = count(line, '-');
            EXPECT_GE(filled + empty, 10u);
            EXPECT_LE(filled > empty ? filled - empty : empty - filled, 1u);
        }
    }
}

// Pausing and resuming must not make the bar jump: the room for the hints is
// the same in every state.
TEST(DemoProgressBar, KeepsItsWidthWhenTheStateChanges)
{
    for (const int columns : {60, 80, 120}) {
        for (const bool keys : {false, true}) {
            const std::string running =
                TrelmDemo::barLine({"parallel", 0.3, 1.0, JobState::running, keys}, columns);
            for (const JobState state : allStates) {
                const std::string line =
                    TrelmDemo::barLine({"parallel", 0.3, 1.0, state, keys}, columns);
                EXPECT_EQ(line.find(']'), running.find(']')) << columns << ": '" << line << "'";
            }
        }
    }
}

// Not a terminal: $COLUMNS, when it is a number of columns, else 80.
TEST(DemoProgressBar, TerminalWidthFallsBackToColumnsThen80)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char* saved = std::getenv("COLUMNS");
    const std::string savedValue = saved ? saved : "";
    struct Case
    {
        const char* columns; // nullptr: unset
        int expected;
    };
    const Case cases[] = {{"57", 57}, {nullptr, 80}, {"", 80},   {"abc", 80},
                          {"0", 80},  {"-3", 80},    {"60x", 80}};
    for (const Case& c : cases) {
        if (c.columns)
            setenv("COLUMNS", c.columns, 1);
        else
            unsetenv("COLUMNS");
        EXPECT_EQ(TrelmDemo::terminalColumns(fds[1]), c.expected)
            << "COLUMNS=" << (c.columns ? c.columns : "(unset)");
    }
    if (saved)
        setenv("COLUMNS", savedValue.c_str(), 1);
    else
        unsetenv("COLUMNS");
    EXPECT_FALSE(TrelmDemo::drawsBarOn(fds[1]));
    close(fds[0]);
    close(fds[1]);
}

TEST(DemoProgressLine, CountsRowsAndCarriesNoControlCharacters)
{
    EXPECT_EQ(TrelmDemo::plainLine("parallel", 860LL * 2048 + 5, 2048, 2048, 1.23),
              "trelm-demo: parallel: 41% (860 of 2048 rows), 1.2 s");
    EXPECT_EQ(TrelmDemo::plainLine("1 thread", 96 * 64, 96, 64, 0.04),
              "trelm-demo: 1 thread: 100% (64 of 64 rows), 0.0 s");
    // Over a sequence, the frame in progress counts from 1, and stays within
    // the sequence at its end.
    EXPECT_EQ(TrelmDemo::plainFramesLine("parallel", 0.425, 42, 100, 1.23),
              "trelm-demo: parallel: 42% (frame 43 of 100), 1.2 s");
    EXPECT_EQ(TrelmDemo::plainFramesLine("parallel", 1.0, 100, 100, 3.0),
              "trelm-demo: parallel: 100% (frame 100 of 100), 3.0 s");
}

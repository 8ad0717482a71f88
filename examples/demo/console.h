// The demo's terminal: raw keys, signals, and a way for other threads to wake
// the main loop.
#ifndef TRELM_DEMO_CONSOLE_H
#define TRELM_DEMO_CONSOLE_H

#include <string>

namespace TrelmDemo {

// Owns the process's handling of SIGINT, SIGTERM and SIGHUP while it lives
// (they set interrupted() instead of ending the program) and, when
// interactive, keeps the terminal on stdin in raw mode: keys arrive one by
// one, unechoed, and Ctrl-C arrives as a key rather than a signal.
//
// The terminal is restored on every way out: the destructor, exit() and
// std::terminate all restore it. One Console at a time.
class Console
{
public:
    // True when stdin and stderr are both terminals.
    static bool isTerminal();

    explicit Console(bool interactive);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool interactive() const noexcept { return raw; }

    // Wakes a wait() in progress, or makes the next one return at once.
    // Any thread; async-signal-safe.
    static void wake() noexcept;

    // Sleeps until a key, a wake() or a signal arrives, or timeoutMs passes
    // (-1: no timeout). Returns the keys typed, possibly none.
    std::string wait(int timeoutMs);

    // A signal asked the program to stop.
    static bool interrupted() noexcept;

private:
    bool raw = false;
    bool keysOpen = false; // stdin still delivers keys
};

// Keys, as the raw terminal delivers them.
constexpr char keyCtrlC = '\x03';
constexpr char keyCtrlBackslash = '\x1c';

} // namespace TrelmDemo

#endif // TRELM_DEMO_CONSOLE_H

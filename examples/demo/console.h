// The demo's terminal: raw keys, signals, and a way for other threads to wake
// the main loop.
#ifndef TRELM_DEMO_CONSOLE_H
#define TRELM_DEMO_CONSOLE_H

#include <string>

namespace TrelmDemo {

// Owns the process's handling of signals while it lives and, when
// interactive, keeps the terminal on stdin in raw mode: keys arrive one by
// one, unechoed, and Ctrl-C arrives as a key rather than a signal.
//
// SIGINT, SIGTERM and SIGHUP ask the program to stop (interruptSignal()
// says which) instead of ending it, unless they were ignored when the
// Console was made (as under nohup): those stay ignored. Any other signal that would end the
// program and whose handling nobody else has taken over (SIGQUIT, SIGPIPE,
// SIGUSR1, SIGSEGV, ...) first restores the terminal and removes the file
// named with removeOnFatalSignal(), then ends the program as it would have:
// the exit status still tells which signal it was.
//
// The terminal is restored on every other way out too: the destructor,
// exit() and std::terminate all restore it. One Console at a time.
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

    // Without sleeping: true when a signal asked the program to stop, or a
    // key that cancels (q, Ctrl-C, Ctrl-\) was typed. Other keys are
    // dropped. For long steps that show no progress bar.
    bool cancelRequested();

    // A signal asked the program to stop.
    static bool interrupted() noexcept;
    // The first signal that asked the program to stop, 0 if none did.
    static int interruptSignal() noexcept;

    // Names a file that only this program knows about, its output still
    // being written: a fatal signal removes it before the program ends. Up
    // to four at once; false when four are already named. The characters
    // must stay valid until forgotten. Any thread, with or without a
    // Console.
    static bool removeOnFatalSignal(const char* path) noexcept;
    // Forgets a file named with removeOnFatalSignal().
    static void forgetOnFatalSignal(const char* path) noexcept;

private:
    bool raw = false;
    bool keysOpen = false; // stdin still delivers keys
};

// Keys, as the raw terminal delivers them.
constexpr char keyCtrlC = '\x03';
constexpr char keyCtrlBackslash = '\x1c';

// A key that cancels the work in progress.
constexpr bool isCancelKey(char key) noexcept
{
    return key == 'q' || key == 'Q' || key == keyCtrlC || key == keyCtrlBackslash;
}

} // namespace TrelmDemo

#endif // TRELM_DEMO_CONSOLE_H

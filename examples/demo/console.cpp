#include "console.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace TrelmDemo {

namespace {

// Shared with the signal handlers and the exit paths, hence globals of
// async-signal-safe types.
int wakeReadFd = -1;
int wakeWriteFd = -1;
volatile std::sig_atomic_t stopSignal = 0; // 0 until a stop signal arrives
// The files named with removeOnFatalSignal(): the picture, a frame, the
// trace and the timeline may all be under way at once.
std::array<std::atomic<const char*>, 4> filesToRemove{};

termios savedTerminal;
std::atomic<bool> terminalIsRaw{false};

// Signals that ask the program to stop: the main loop sees them and ends
// the work cleanly.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Signals whose default action ends the program, apart from the stop
// signals and those that cannot be caught. The real-time signals end it
// too; they are added at run time.
constexpr int fatalSignals[] = {
    SIGQUIT,   SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGXFSZ,   SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGTRAP, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// What each signal did before the Console, for those it took over.
struct sigaction previousActions[NSIG];
bool tookOver[NSIG] = {};

std::terminate_handler previousTerminate = nullptr;

void restoreTerminal() noexcept
{
    if (terminalIsRaw.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void onStopSignal(int signo) noexcept
{
    const int savedErrno = errno;
    if (stopSignal == 0)
        stopSignal = signo;
    Console::wake();
    errno = savedErrno;
}

void onFatalSignal(int signo) noexcept
{
    restoreTerminal();
    for (std::atomic<const char*>& file : filesToRemove)
        if (const char* path = file.exchange(nullptr))
            unlink(path);
    // Back to the default action and raised again: blocked while this
    // handler runs, the signal arrives as it returns and ends the program
    // the way it would have ended without us, core dump and status alike.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signo, &byDefault, nullptr);
    raise(signo);
}

void takeOver(int signo, void (*handler)(int) noexcept, const sigset_t& mask)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_mask = mask;
    if (sigaction(signo, &action, &previousActions[signo]) == 0)
        tookOver[signo] = true;
}

bool isIgnored(int signo)
{
    struct sigaction current;
    return sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0
           && current.sa_handler == SIG_IGN;
}

// A stop signal ignored by whoever started us (nohup ignores SIGHUP, a
// shell without job control SIGINT for a command in the background) stays
// ignored: they asked for the work to outlive it.
void takeOverStop(int signo, const sigset_t& mask)
{
    if (!isIgnored(signo))
        takeOver(signo, onStopSignal, mask);
}

// A fatal signal is taken over only from its default action: one ignored
// by whoever started us stays ignored, and a handler someone else installed
// (a sanitizer's, say) keeps its job.
void takeOverFatal(int signo, const sigset_t& mask)
{
    struct sigaction current;
    if (signo <= 0 || signo >= NSIG || tookOver[signo] || sigaction(signo, nullptr, &current) != 0
        || (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
        return;
    takeOver(signo, onFatalSignal, mask);
}

void onTerminate()
{
    restoreTerminal();
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

} // namespace

bool Console::isTerminal()
{
    return isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
}

Console::Console(bool interactive)
{
    int fds[2];
    // Non-blocking both ways: the signal handler must never block on a full
    // pipe, and draining stops when it is empty.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create a pipe");
    wakeReadFd = fds[0];
    wakeWriteFd = fds[1];

    // One stop signal at a time; nothing interrupts a fatal one.
    sigset_t stopMask;
    sigemptyset(&stopMask);
    for (const int signo : stopSignals)
        sigaddset(&stopMask, signo);
    for (const int signo : stopSignals)
        takeOverStop(signo, stopMask);
    sigset_t everything;
    sigfillset(&everything);
    for (const int signo : fatalSignals)
        takeOverFatal(signo, everything);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        takeOverFatal(signo, everything);

    if (interactive && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        static bool hooksInstalled = false;
        if (!hooksInstalled) {
            hooksInstalled = true;
            std::atexit(restoreTerminal);
            previousTerminate = std::set_terminate(onTerminate);
        }
        termios rawMode = savedTerminal;
        rawMode.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
        rawMode.c_cc[VMIN] = 0;
        rawMode.c_cc[VTIME] = 0;
        terminalIsRaw = true;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &rawMode) == 0)
            raw = keysOpen = true;
        else
            terminalIsRaw = false;
    }
}

Console::~Console()
{
    restoreTerminal();
    for (int signo = 1; signo < NSIG; ++signo) {
        if (tookOver[signo]) {
            sigaction(signo, &previousActions[signo], nullptr);
            tookOver[signo] = false;
        }
    }
    close(wakeReadFd);
    close(wakeWriteFd);
    wakeReadFd = wakeWriteFd = -1;
}

void Console::wake() noexcept
{
    if (wakeWriteFd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost.
        [[maybe_unused]] const ssize_t written = write(wakeWriteFd, &byte, 1);
    }
}

bool Console::interrupted() noexcept
{
    return stopSignal != 0;
}

int Console::interruptSignal() noexcept
{
    return stopSignal;
}

bool Console::removeOnFatalSignal(const char* path) noexcept
{
    for (std::atomic<const char*>& file : filesToRemove) {
        const char* empty = nullptr;
        if (file.compare_exchange_strong(empty, path))
            return true;
    }
    return false;
}

void Console::forgetOnFatalSignal(const char* path) noexcept
{
    for (std::atomic<const char*>& file : filesToRemove) {
        const char* named = path;
        file.compare_exchange_strong(named, nullptr);
    }
}

bool Console::cancelRequested()
{
    bool cancel = interrupted();
    for (const char key : wait(0))
        cancel = cancel || isCancelKey(key);
    return cancel || interrupted();
}

std::string Console::wait(int timeoutMs)
{
    pollfd fds[2] = {{wakeReadFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int count = keysOpen ? 2 : 1;
    if (poll(fds, nfds_t(count), timeoutMs) <= 0)
        return {}; // timeout, or a signal (EINTR), which interrupted() reports

    char buffer[64];
    if (fds[0].revents & POLLIN) {
        while (read(wakeReadFd, buffer, sizeof buffer) > 0) {
        }
    }
    std::string keys;
    if (keysOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0)
            keys.assign(buffer, std::size_t(n));
        else if (n == 0 || errno != EAGAIN)
            keysOpen = false; // the terminal went away: stop polling it
    }
    return keys;
}

} // namespace TrelmDemo

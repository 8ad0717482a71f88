#include "console.h"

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

// Shared with the signal handler and the exit paths, hence globals of
// async-signal-safe types.
int wakeReadFd = -1;
int wakeWriteFd = -1;
volatile std::sig_atomic_t signalled = 0;

termios savedTerminal;
std::atomic<bool> terminalIsRaw{false};

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];

std::terminate_handler previousTerminate = nullptr;

void restoreTerminal() noexcept
{
    if (terminalIsRaw.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void onSignal(int) noexcept
{
    const int savedErrno = errno;
    signalled = 1;
    Console::wake();
    errno = savedErrno;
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

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(handledSignals[i], &action, &previousActions[i]);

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
    for (int i = 0; i < 3; ++i)
        sigaction(handledSignals[i], &previousActions[i], nullptr);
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
    return signalled != 0;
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

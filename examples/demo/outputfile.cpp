#include "outputfile.h"

#include "console.h"
#include "options.h"
#include "pngwriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrelmDemo {

namespace {

std::string because(int error)
{
    return std::string(" (") + std::strerror(error) + ")";
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    return "not a regular file";
}

} // namespace

OutputFile::~OutputFile()
{
    discardTemporary();
    if (fd >= 0)
        close(fd);
}

void OutputFile::discardTemporary() noexcept
{
    if (temporary.empty())
        return;
    unlink(temporary.c_str());
    Console::forgetOnFatalSignal(temporary.c_str());
    temporary.clear();
}

std::string OutputFile::checkReplaceable(const std::string& path, const char* option)
{
    const std::string refused = std::string(option) + ": " + inQuotes(path);
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return {};
        return refused + " cannot be used" + because(errno);
    }
    if (!S_ISREG(status.st_mode))
        return refused + " is " + kindOf(status.st_mode) + "; a frame needs a regular file";
    if ((status.st_mode & S_IWUSR) == 0)
        return refused + " is read-only (its owner has no write permission)";
    if (access(path.c_str(), W_OK) != 0)
        return refused + " is not writable" + because(errno);
    return {};
}

std::string OutputFile::open(const std::string& path, const char* option)
{
    name = path;
    target = path;
    const std::string refused = std::string(option) + ": " + inQuotes(path);

    struct stat status;
    bool exists = false;
    if (lstat(path.c_str(), &status) == 0) {
        exists = true;
        if (S_ISLNK(status.st_mode) && stat(path.c_str(), &status) != 0) {
            if (errno == ENOENT)
                return refused + " is a symbolic link to a file that does not exist";
            return refused + " is a symbolic link that cannot be followed" + because(errno);
        }
    } else if (errno != ENOENT) {
        // Too long a name, a file where a directory should be, and so on.
        return refused + " cannot be used" + because(errno);
    }

    if (exists && (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))) {
        // Without O_NONBLOCK, opening a FIFO waits for a reader, for ever if
        // none comes; with it, a FIFO without a reader fails at once.
        fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENXIO && S_ISFIFO(status.st_mode))
                return refused + " is a FIFO that nothing reads; start its reader first";
            return refused + " cannot be opened" + because(errno);
        }
        if (isatty(fd)) {
            close(fd);
            fd = -1;
            return refused + " is a terminal, not a place for a picture";
        }
        // From here on a write may wait for a slow reader; a stop signal
        // still ends that wait, as its handler does not restart calls.
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        direct = true;
        return {};
    }
    if (exists && !S_ISREG(status.st_mode))
        return refused + " is " + kindOf(status.st_mode)
               + "; give a file, a character device or a FIFO";

    if (exists) {
        // A link to a file: that file is the one replaced, in its own
        // directory, and the link stays.
        if (char* resolved = realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        } else {
            return refused + " cannot be resolved" + because(errno);
        }
        // The rename below would replace a read-only file all the same;
        // whoever made it read-only did not want that. access() alone says
        // yes to root for any file, hence the owner's write bit first.
        if ((status.st_mode & S_IWUSR) == 0)
            return refused + " is read-only (its owner has no write permission)";
        if (access(target.c_str(), W_OK) != 0)
            return refused + " is not writable" + because(errno);
    }

    // The name of the temporary file stays within NAME_MAX however long
    // the output's name is: "." + stem + ".XXXXXX".
    const std::string directory = directoryOf(target);
    const std::string base = baseOf(target);
    const std::size_t longestStem = NAME_MAX - 8;
    std::string pattern = (directory == "/" ? "/" : directory + "/") + "."
                          + base.substr(0, std::min(base.size(), longestStem)) + ".XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return std::string(option) + ": cannot create a file in the directory "
               + inQuotes(directory) + because(errno);
    temporary = pattern;
    // At most four at once: the picture, a frame, the trace and the timeline.
    Console::removeOnFatalSignal(temporary.c_str());

    // mkostemp makes the file private; the picture gets the permissions a
    // new file would get, or keeps those (and, when we may, the owner) of
    // the file it replaces. A file system that cannot store them is no
    // reason to stop.
    if (exists) {
        if (status.st_uid != geteuid() || status.st_gid != getegid()) {
            [[maybe_unused]] const int ignored = fchown(fd, status.st_uid, status.st_gid);
        }
        fchmod(fd, status.st_mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return {};
}

OutputFile::Outcome OutputFile::write(int width, int height, const std::uint8_t* rgb,
                                      const std::function<bool()>& cancelled, std::string& error)
{
    return finish(writePng(fd, width, height, rgb, cancelled), error);
}

OutputFile::Outcome OutputFile::writeText(const std::string& text, std::string& error)
{
    PngWriteResult result;
    for (std::size_t done = 0; done < text.size() && result.error.empty();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote > 0)
            done += std::size_t(wrote);
        else if (wrote == 0)
            result.error = std::strerror(EIO);
        else if (errno != EINTR)
            result.error = std::strerror(errno);
    }
    return finish(result, error);
}

OutputFile::Outcome OutputFile::finish(const PngWriteResult& result, std::string& error)
{
    std::string failure = result.error;
    // On disk before it takes the name: a crash just after the rename must
    // not leave an empty file where the previous picture was.
    if (!result.cancelled && failure.empty() && !direct && fsync(fd) != 0)
        failure = std::strerror(errno);
    if (close(fd) != 0 && !result.cancelled && failure.empty())
        failure = std::strerror(errno);
    fd = -1;

    if (result.cancelled) {
        discardTemporary();
        return Outcome::cancelled;
    }
    if (!failure.empty()) {
        discardTemporary();
        error = "cannot write " + name + ": " + failure;
        return Outcome::failed;
    }
    if (!direct) {
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            error = "cannot put the file in place as " + name + ": " + std::strerror(errno);
            discardTemporary();
            return Outcome::failed;
        }
        Console::forgetOnFatalSignal(temporary.c_str());
        temporary.clear();
    }
    return Outcome::written;
}

} // namespace TrelmDemo

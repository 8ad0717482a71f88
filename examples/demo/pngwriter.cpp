#include "pngwriter.h"

#include <png.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace TrelmDemo {

namespace {

// libpng writes through a stdio stream and, when a write fails, only says
// "Write Error". The stream here is our own: it remembers why the write
// failed, and stops when asked to.
struct Sink
{
    int fd;
    const std::function<bool()>* cancelled;
    bool wasCancelled = false;
    int error = 0; // errno of the write that failed
};

// The glibc cookie protocol: the bytes written, 0 on error.
ssize_t sinkWrite(void* cookie, const char* data, std::size_t size)
{
    Sink& sink = *static_cast<Sink*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        if (!sink.wasCancelled && (*sink.cancelled)())
            sink.wasCancelled = true;
        if (sink.wasCancelled)
            return 0;
        const ssize_t n = write(sink.fd, data + done, size - done);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // EINTR: a signal came while a slow reader kept us waiting; the
            // loop asks whether it was a request to stop.
            sink.error = errno;
            return 0;
        } else if (n == 0) {
            sink.error = EIO;
            return 0;
        }
    }
    return ssize_t(done);
}

} // namespace

PngWriteResult writePng(int fd, int width, int height, const std::uint8_t* rgb,
                        const std::function<bool()>& cancelled)
{
    PngWriteResult result;
    Sink sink{fd, &cancelled};
    const cookie_io_functions_t functions = {nullptr, sinkWrite, nullptr, nullptr};
    std::FILE* file = fopencookie(&sink, "w", functions);
    if (!file) {
        result.error = std::strerror(errno);
        return result;
    }

    // A pipe whose reader left raises SIGPIPE at the writing thread. Blocked
    // here, it leaves the write failing with EPIPE, which is reported like
    // any other error; the pending signal is then taken back below.
    sigset_t pipeOnly;
    sigset_t previousMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask);

    // libpng's simplified interface: no setjmp, the error comes back as text.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    std::string pngError;
    if (png_image_write_to_stdio(&image, file, 0, rgb, width * 3, nullptr) == 0)
        pngError = image.message[0] != '\0' ? image.message : "libpng failed";
    png_image_free(&image);
    // The close flushes what stdio still holds, through sinkWrite; fd stays.
    const bool flushed = std::fclose(file) == 0;

    if (sink.error == EPIPE && !sigismember(&previousMask, SIGPIPE)) {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    if (sink.wasCancelled)
        result.cancelled = true;
    else if (sink.error != 0)
        result.error = std::strerror(sink.error);
    else if (!pngError.empty())
        result.error = pngError;
    else if (!flushed)
        result.error = "the stream could not be closed";
    return result;
}

} // namespace TrelmDemo

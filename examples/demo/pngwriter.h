// Writing an RGB image as a PNG stream.
#ifndef TRELM_DEMO_PNGWRITER_H
#define TRELM_DEMO_PNGWRITER_H

#include <cstdint>
#include <functional>
#include <string>

namespace TrelmDemo {

struct PngWriteResult
{
    bool cancelled = false; // `cancelled` said yes; the stream is incomplete
    std::string error;      // empty on success or cancellation
};

// Writes `rgb` (width * height * 3 bytes, row-major) as a PNG to the file
// descriptor `fd`, from its current position, and leaves `fd` open.
// `cancelled` is asked before each piece of output goes out; when it says
// yes, writing stops there. An error carries the system's reason when the
// system gave one. A write into a pipe whose reader went away fails with
// EPIPE instead of raising SIGPIPE.
PngWriteResult writePng(int fd, int width, int height, const std::uint8_t* rgb,
                        const std::function<bool()>& cancelled);

} // namespace TrelmDemo

#endif // TRELM_DEMO_PNGWRITER_H

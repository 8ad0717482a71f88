// Writing an RGB image as a PNG file.
#ifndef TRELM_DEMO_PNGWRITER_H
#define TRELM_DEMO_PNGWRITER_H

#include <cstdint>
#include <string>

namespace TrelmDemo {

// Writes `rgb` (width * height * 3 bytes, row-major) to `path`. Returns an
// empty string on success, otherwise what went wrong; a file that could not
// be written completely is removed.
std::string writePng(const std::string& path, int width, int height, const std::uint8_t* rgb);

} // namespace TrelmDemo

#endif // TRELM_DEMO_PNGWRITER_H

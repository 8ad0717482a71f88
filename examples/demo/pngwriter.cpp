#include "pngwriter.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace TrelmDemo {

std::string writePng(const std::string& path, int width, int height, const std::uint8_t* rgb)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return "cannot open " + path + ": " + std::strerror(errno);

    // libpng's simplified interface: no setjmp, the error comes back as text.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    std::string error;
    if (png_image_write_to_stdio(&image, file, 0, rgb, width * 3, nullptr) == 0)
        error = image.message[0] != '\0' ? image.message : "libpng failed";
    png_image_free(&image);
    if (std::fclose(file) != 0 && error.empty())
        error = std::strerror(errno);
    if (error.empty())
        return {};
    // Only what we created ourselves is removed: the open above succeeded.
    std::remove(path.c_str());
    return "cannot write " + path + ": " + error;
}

} // namespace TrelmDemo

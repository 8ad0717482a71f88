// The file trelm-demo writes its picture to.
#ifndef TRELM_DEMO_OUTPUTFILE_H
#define TRELM_DEMO_OUTPUTFILE_H

#include <cstdint>
#include <functional>
#include <string>

#include "pngwriter.h"

namespace TrelmDemo {

// Opened before the render, so that a name the demo cannot write is refused
// at once rather than after a long render.
//
// A regular file, or a name not taken yet, is written under a temporary
// name in the same directory (".NAME.XXXXXX") and renamed over the output
// only once complete and on disk: the output name never holds a partial
// picture, and whatever goes wrong, nothing is removed but that temporary
// file. A symbolic link is followed; the file it points to is replaced.
//
// A character device (/dev/null) or a FIFO is written directly and never
// removed. A FIFO must already have a reader: it is opened without waiting
// for one. Block devices, sockets and terminals are refused.
class OutputFile
{
public:
    OutputFile() = default;
    // Removes the temporary file unless the picture was put in place.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks `path` and opens what will be written. Returns an empty string
    // on success, otherwise one line saying why not, naming `option`.
    std::string open(const std::string& path, const char* option = "--output");

    // Without opening anything: whether a regular file could be written as
    // `path`, as far as its name tells (none there yet, or a file whose
    // owner may write it). Returns an empty string if so, otherwise one
    // line saying why not, naming `option`.
    static std::string checkReplaceable(const std::string& path, const char* option);

    enum class Outcome { written, failed, cancelled };

    // Writes the picture and puts it in place. `cancelled` is asked as the
    // bytes go out; see writePng(). On failure, `error` says what went
    // wrong, with the system's reason.
    Outcome write(int width, int height, const std::uint8_t* rgb,
                  const std::function<bool()>& cancelled, std::string& error);

    // Writes `text` instead of a picture, and puts it in place, as write().
    Outcome writeText(const std::string& text, std::string& error);

    // A device or FIFO, written in place: a cancelled write leaves it with
    // part of a picture.
    bool writesInPlace() const noexcept { return direct; }

private:
    void discardTemporary() noexcept;
    // Closes the file and puts it in place, or removes it, after `result`.
    Outcome finish(const PngWriteResult& result, std::string& error);

    std::string name;      // as the user gave it, for messages
    std::string target;    // the file replaced in the end, a symbolic link resolved
    std::string temporary; // ours alone while not empty
    int fd = -1;
    bool direct = false; // a device or FIFO, written in place
};

} // namespace TrelmDemo

#endif // TRELM_DEMO_OUTPUTFILE_H

#include "sources/FrameSource.h"
#include "Output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace kestrove_tool {

namespace {

class RawSource : public FrameSource {
public:
    RawSource(const std::string& path, int width, int height, RawFormat format)
        : name_(path == "-" ? std::string("standard input") : path),
          width_(width),
          height_(height),
          format_(format) {
        if (path == "-") {
            file_ = stdin;
        } else {
            file_ = std::fopen(path.c_str(), "rb");
            if (file_ == nullptr) throw InputError(path + ": cannot open: " + std::strerror(errno));
            owned_ = true;
            struct stat st {};
            if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) {
                std::fclose(file_);
                throw InputError(path + ": is a directory");
            }
            // A file's size tells how many frames it holds; a pipe's does not.
            std::error_code error;
            const bool fourBytes = format == RawFormat::BGRA || format == RawFormat::RGBA;
            const uintmax_t frameBytes = static_cast<uintmax_t>(width) * height * (fourBytes ? 4 : 3);
            if (std::filesystem::is_regular_file(path, error)) {
                total_ = static_cast<int>(std::filesystem::file_size(path, error) / frameBytes);
            }
        }
    }
    ~RawSource() override {
        if (owned_) std::fclose(file_);
    }

    bool Next(Frame& frame) override {
        const bool fourBytes = format_ == RawFormat::BGRA || format_ == RawFormat::RGBA;
        frame.width = width_;
        frame.height = height_;
        frame.bytesPerPixel = fourBytes ? 4 : 3;
        const size_t size = static_cast<size_t>(frame.Stride()) * height_;
        // A file known to hold this frame gets its buffer at once.
        const size_t got = ReadUpTo(frame.pixels, size, frameNumber_ < total_);
        if (got < size && InterruptAsked()) return false;  // the frames so far are all there is
        if (std::ferror(file_)) throw InputError(name_ + ": read error: " + std::strerror(errno));
        ++frameNumber_;
        if (got == 0) return false;
        if (got < size) {
            throw InputError(name_ + ": frame " + std::to_string(frameNumber_) + " is cut short: " +
                             std::to_string(got) + " of " + std::to_string(size) + " bytes arrived");
        }
        if (format_ == RawFormat::RGBA || format_ == RawFormat::RGB24) {
            const int step = frame.bytesPerPixel;
            for (size_t i = 0; i + 2 < size; i += step) std::swap(frame.pixels[i], frame.pixels[i + 2]);
        }
        return true;
    }
    int TotalFrames() const override { return total_; }

private:
    // Reads up to size bytes into pixels, which grows as the data arrives (not to the frame's
    // size at once, unless held says the input has them), so that a stream that claims huge
    // frames and sends little costs little.
    size_t ReadUpTo(std::vector<uint8_t>& pixels, size_t size, bool held) {
        constexpr size_t kFirstStep = size_t{1} << 20;
        if (pixels.size() > size || held) pixels.resize(size);
        if (pixels.size() < size) pixels.resize(std::min(size, std::max(pixels.size(), kFirstStep)));
        size_t got = 0;
        while (got < size) {
            if (got == pixels.size()) pixels.resize(std::min(size, 2 * pixels.size()));
            const size_t n = std::fread(pixels.data() + got, 1, pixels.size() - got, file_);
            got += n;
            if (n > 0) continue;
            // An interrupt that only asks the run to finish ends the reading; any other that
            // cut the read short leaves it to go on.
            if (std::ferror(file_) && errno == EINTR && !InterruptAsked()) {
                std::clearerr(file_);
                continue;
            }
            break;
        }
        return got;
    }

    std::string name_;
    int width_, height_;
    RawFormat format_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    int frameNumber_ = 0;
    int total_ = -1;
};

}  // namespace

bool ParseRawFormat(const std::string& name, RawFormat& format) {
    if (name == "bgra")
        format = RawFormat::BGRA;
    else if (name == "bgr24")
        format = RawFormat::BGR24;
    else if (name == "rgba")
        format = RawFormat::RGBA;
    else if (name == "rgb24")
        format = RawFormat::RGB24;
    else
        return false;
    return true;
}

std::unique_ptr<FrameSource> MakeRawSource(const std::string& path, int width, int height, RawFormat format) {
    return std::make_unique<RawSource>(path, width, height, format);
}

}  // namespace kestrove_tool

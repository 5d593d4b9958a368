#include "sources/FrameSource.h"

#include <spng.h>

#include "Limits.h"
#include "sources/VideoSource.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace kestrove_tool {

namespace {

constexpr uint32_t kMaxPngSide = static_cast<uint32_t>(kMaxSide);
// Deflate packs at most about 1032 bytes into one; a little more allows for filter bytes.
constexpr uint64_t kMaxInflation = 1040;
constexpr size_t kChunkCacheLimit = size_t{1} << 20;

uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t ChannelsOf(uint8_t colorType) {
    switch (colorType) {
        case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
        default: return 1;  // grey, palette
    }
}

// The bytes of filtered rows an image of this header inflates to (Adam7's passes add at most
// one filter byte per row of each of its seven passes).
uint64_t InflatedBytes(uint32_t width, uint32_t height, uint8_t colorType, uint8_t bitDepth) {
    const uint64_t rowBytes = (uint64_t{width} * ChannelsOf(colorType) * bitDepth + 7) / 8;
    return uint64_t{height} * (rowBytes + 1) + 7 * uint64_t{height};
}

// What a file may hold beyond its compressed image: stored deflate blocks at worst (5 bytes in
// 65535), a chunk header in every 4096 bytes, and the palette, tRNS and metadata chunks.
constexpr uint64_t kAncillaryAllowance = uint64_t{16} << 20;
uint64_t MostFileBytesFor(uint64_t inflated) { return inflated + inflated / 256 + kAncillaryAllowance; }

// Reads the file chunk by chunk, keeping only the chunks that can change the picture (the
// critical ones and tRNS): text, profiles and metadata are passed over unread, so that none is
// ever held or inflated. A file that grows past what its header can need is refused there, so a
// device or a pipe that never ends costs a bounded read. Anything that is not a well-formed
// chunk list is kept as it is, for the decoder to judge. Gives the bytes of image data (IDAT).
class ChunkReader {
public:
    ChunkReader(std::FILE* file, const std::string& path) : file_(file), path_(path) {}

    std::vector<uint8_t> ImageChunks(uint64_t& imageDataBytes, bool& animated) {
        imageDataBytes = 0;
        animated = false;
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // Not a PNG: what was read is the decoder's to refuse.
        if (!Keep(8) || std::memcmp(kept_.data(), kSignature, 8) != 0) return std::move(kept_);
        while (true) {
            const size_t at = kept_.size();
            if (!Keep(8)) break;
            const uint32_t length = BigEndian32(&kept_[at]);
            char type[5] = {};
            std::memcpy(type, &kept_[at + 4], 4);
            if (length > 0x7FFFFFFFu) break;  // not a chunk: the decoder says so
            const bool first = at == 8;
            if (first && std::strcmp(type, "IHDR") != 0) break;
            const bool critical = (type[0] & 0x20) == 0;
            if (!critical && std::strcmp(type, "tRNS") != 0) {
                kept_.resize(at);
                Skip(uint64_t{length} + 4);
                if (std::strcmp(type, "acTL") == 0) animated = true;
                continue;
            }
            if (!Keep(uint64_t{length} + 4)) break;
            if (first && length == 13) {
                const uint8_t* header = &kept_[at + 8];
                limit_ = MostFileBytesFor(
                    InflatedBytes(BigEndian32(header), BigEndian32(header + 4), header[9], header[8]));
            }
            if (std::strcmp(type, "IDAT") == 0) imageDataBytes += length;
            if (std::strcmp(type, "IEND") == 0) break;
        }
        if (std::ferror(file_)) throw InputError(path_ + ": read error: " + std::strerror(errno));
        return std::move(kept_);
    }

private:
    // Reads bytes onto the kept ones; false at the end of the file (what there was is kept).
    // Memory grows with the bytes that arrive, in pieces, never with what a length claims.
    bool Keep(uint64_t bytes) {
        Count(bytes);
        constexpr uint64_t kPiece = uint64_t{1} << 16;
        while (bytes > 0) {
            const size_t want = static_cast<size_t>(std::min(bytes, kPiece));
            const size_t at = kept_.size();
            kept_.resize(at + want);
            const size_t got = std::fread(kept_.data() + at, 1, want, file_);
            kept_.resize(at + got);
            if (got < want) return false;
            bytes -= got;
        }
        return true;
    }

    void Skip(uint64_t bytes) {
        Count(bytes);
        uint8_t buffer[1 << 16];
        while (bytes > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof buffer));
            const size_t got = std::fread(buffer, 1, want, file_);
            if (got == 0) return;
            bytes -= got;
        }
    }

    // Refuses the file before reading past what its header can need.
    void Count(uint64_t bytes) {
        read_ += bytes;
        if (read_ > limit_) {
            throw InputError(path_ + ": not a readable PNG: the file goes on past the " +
                             std::to_string(limit_) + " bytes its header can need");
        }
    }

    std::FILE* file_;
    const std::string& path_;
    std::vector<uint8_t> kept_;
    uint64_t read_ = 0;
    uint64_t limit_ = kAncillaryAllowance;  // until the header tells more
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct ContextFreer {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// A PNG file read, its image chunks kept and its header judged: the image must fit the
// tool's limits and be one that the file's image data can hold, before any memory is taken
// for it.
struct PngFile {
    explicit PngFile(const std::string& path) : path(path) {
        if (path == "-") throw InputError("-: standard input is read alone, as a video or with --raw");
        const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        if (!file) throw InputError(path + ": cannot open: " + std::strerror(errno));
        struct stat st {};
        if (fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode))
            throw InputError(path + ": is a directory");
        uint64_t imageDataBytes = 0;
        bytes = ChunkReader(file.get(), path).ImageChunks(imageDataBytes, animated);
        ctx.reset(spng_ctx_new(0));
        if (!ctx) throw std::bad_alloc();
        spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide);
        spng_set_chunk_limits(ctx.get(), bytes.size(), kChunkCacheLimit);
        spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
        if (int e = spng_get_ihdr(ctx.get(), &ihdr)) throw Unreadable(e);
        const uint64_t rowBytes =
            (uint64_t{ihdr.width} * ChannelsOf(ihdr.color_type) * ihdr.bit_depth + 7) / 8;
        const uint64_t imageBytes = uint64_t{ihdr.height} * (rowBytes + 1);
        if (imageBytes > kMaxInflation * imageDataBytes) {
            throw InputError(path + ": not a readable PNG: it claims " + std::to_string(ihdr.width) + "x" +
                             std::to_string(ihdr.height) + " pixels, more than its " +
                             std::to_string(imageDataBytes) + " bytes of image data can hold");
        }
        if (const std::optional<std::string> tooLarge = FrameTooLarge(ihdr.width, ihdr.height, 4)) {
            throw InputError(path + ": " + *tooLarge);
        }
    }
    InputError Unreadable(int error) const {
        return InputError(path + ": not a readable PNG: " + spng_strerror(error));
    }

    std::string path;
    bool animated = false;  // an APNG: only its default image is read
    std::vector<uint8_t> bytes;
    std::unique_ptr<spng_ctx, ContextFreer> ctx;
    spng_ihdr ihdr{};
};

}  // namespace

bool StartsLikePng(const std::string& path) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    unsigned char start[8] = {};
    return file && std::fread(start, 1, sizeof start, file.get()) == sizeof start &&
           std::memcmp(start, kSignature, sizeof start) == 0;
}

namespace {

// A file that can be read and starts unlike a PNG: for FFmpeg to tell what it is.
bool IsOtherPicture(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    uint8_t start[8];
    if (!file || std::fread(start, 1, sizeof start, file.get()) != sizeof start) return false;
    return !StartsLikePng(path);
}

class PngSource : public FrameSource {
public:
    PngSource(std::vector<std::string> paths, uint32_t background, bool warn, bool keepAlpha)
        : paths_(std::move(paths)), background_(background), warn_(warn), keepAlpha_(keepAlpha) {}

    bool Next(Frame& frame) override {
        if (next_ >= paths_.size()) return false;
        const std::string& path = paths_[next_++];
        if (IsOtherPicture(path)) {
            DecodeStill(path, frame);
        } else {
            Decode(path, frame);  // a PNG, or what the PNG reader says it is not
        }
        if (!keepAlpha_) Flatten(frame);
        return true;
    }
    int TotalFrames() const override { return static_cast<int>(paths_.size()); }

private:
    static std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

    // Transparent and translucent pixels as a viewer shows them: over the background colour.
    // The writer reads only blue, green and red, which would show colours the PNG hides.
    void Flatten(Frame& frame) const {
        const int back[3] = {static_cast<int>(background_ & 0xFF), static_cast<int>(background_ >> 8 & 0xFF),
                             static_cast<int>(background_ >> 16)};
        for (size_t i = 0; i + 3 < frame.pixels.size(); i += 4) {
            const int alpha = frame.pixels[i + 3];
            if (alpha == 255) continue;
            for (int c = 0; c < 3; ++c) {
                frame.pixels[i + c] =
                    static_cast<uint8_t>((frame.pixels[i + c] * alpha + back[c] * (255 - alpha) + 127) / 255);
            }
            frame.pixels[i + 3] = 255;
        }
    }

    // Every frame the size of the first, judged before its pixels are decoded.
    void CheckSize(const std::string& path, int width, int height) {
        if (next_ == 1) {
            width_ = width;
            height_ = height;
        } else if (width != width_ || height != height_) {
            throw InputError(path + ": the frame is " + Size(width, height) + " but the first frame is " +
                             Size(width_, height_));
        }
    }

    // A still picture of another format, through the video module: opaque, blue, green and red,
    // with a fourth byte as a PNG's frame has.
    void DecodeStill(const std::string& path, Frame& frame) {
        std::unique_ptr<VideoSource> still = VideoSource::Open(path);
        if (!still->IsStill()) throw InputError(path + ": a video, which must be the only input");
        CheckSize(path, still->Info().width, still->Info().height);
        VideoSelection selection;
        selection.fps = 1;
        selection.background = background_;
        still->Select(selection);
        if (!still->Next(spare_)) throw InputError(path + ": holds no picture");
        frame.width = spare_.width;
        frame.height = spare_.height;
        frame.bytesPerPixel = 4;
        frame.pixels.resize(static_cast<size_t>(frame.Stride()) * frame.height);
        for (size_t in = 0, out = 0; in + 2 < spare_.pixels.size(); in += 3, out += 4) {
            std::memcpy(&frame.pixels[out], &spare_.pixels[in], 3);
            frame.pixels[out + 3] = 255;
        }
    }

    void Decode(const std::string& path, Frame& frame) {
        PngFile png(path);
        CheckSize(path, static_cast<int>(png.ihdr.width), static_cast<int>(png.ihdr.height));
        if (png.animated && warn_ && !warnedAnimated_) {
            std::fprintf(stderr, "kestrove: %s: an animated PNG; only its first image is read\n",
                         path.c_str());
            warnedAnimated_ = true;
        }
        frame.width = static_cast<int>(png.ihdr.width);
        frame.height = static_cast<int>(png.ihdr.height);
        frame.bytesPerPixel = 4;
        const size_t size = static_cast<size_t>(frame.Stride()) * frame.height;
        frame.pixels.resize(size);
        if (int e = spng_decode_image(png.ctx.get(), frame.pixels.data(), size, SPNG_FMT_RGBA8,
                                      SPNG_DECODE_TRNS)) {
            throw png.Unreadable(e);
        }
        for (size_t i = 0; i + 3 < size; i += 4) std::swap(frame.pixels[i], frame.pixels[i + 2]);
    }

    std::vector<std::string> paths_;
    uint32_t background_;
    bool warn_;
    bool keepAlpha_;
    bool warnedAnimated_ = false;
    size_t next_ = 0;
    Frame spare_;  // a still picture of another format, as the video module gives it
    int width_ = 0, height_ = 0;
};

}  // namespace

namespace {

// What the chunks before a PNG's image data say: an animation (acTL), and pixels that may be
// transparent (a colour type with alpha, or tRNS). Both false for what is not a PNG.
struct PngPreamble {
    bool animated = false;
    bool mayBeTransparent = false;
};

PngPreamble ReadPreamble(const std::string& path) {
    constexpr uint8_t kGrayWithAlpha = 4, kColorWithAlpha = 6;
    PngPreamble preamble;
    if (!StartsLikePng(path)) return preamble;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    uint8_t header[8];
    if (!file || std::fread(header, 1, 8, file.get()) != 8) return preamble;
    // The chunks before the image data, passed over by their lengths.
    for (int chunk = 0; chunk < 64 && std::fread(header, 1, 8, file.get()) == 8; ++chunk) {
        const char* type = reinterpret_cast<const char*>(header + 4);
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        long rest = static_cast<long>(BigEndian32(header)) + 4;  // the data and its checksum
        if (std::memcmp(type, "acTL", 4) == 0) preamble.animated = true;
        if (std::memcmp(type, "tRNS", 4) == 0) preamble.mayBeTransparent = true;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            uint8_t fields[13];  // width, height, bit depth, colour type, ...
            if (rest < 4 + 13 || std::fread(fields, 1, sizeof fields, file.get()) != sizeof fields) break;
            rest -= sizeof fields;
            if (fields[9] == kGrayWithAlpha || fields[9] == kColorWithAlpha) preamble.mayBeTransparent = true;
        }
        if (std::fseek(file.get(), rest, SEEK_CUR) != 0) break;
    }
    return preamble;
}

}  // namespace

bool IsAnimatedPng(const std::string& path) { return ReadPreamble(path).animated; }

bool PngHasAlpha(const std::string& path) { return ReadPreamble(path).mayBeTransparent; }

bool PngShowsTransparency(const std::string& path, int threshold) {
    if (!PngHasAlpha(path)) return false;
    Frame frame;
    if (!MakePngSource({path}, 0, false, true)->Next(frame)) return false;
    for (size_t i = 3; i < frame.pixels.size(); i += 4) {
        if (frame.pixels[i] < threshold) return true;
    }
    return false;
}

void PngFrameSize(const std::string& path, int& width, int& height) {
    if (IsOtherPicture(path)) {
        const std::unique_ptr<VideoSource> still = VideoSource::Open(path);
        width = still->Info().width;
        height = still->Info().height;
        return;
    }
    const PngFile png(path);
    width = static_cast<int>(png.ihdr.width);
    height = static_cast<int>(png.ihdr.height);
}

std::unique_ptr<FrameSource> MakePngSource(std::vector<std::string> paths, uint32_t background, bool warn,
                                           bool keepAlpha) {
    return std::make_unique<PngSource>(std::move(paths), background, warn, keepAlpha);
}

}  // namespace kestrove_tool

// The C interface driven by the input: settings with any values (sizes, formats, rates, plays,
// timescales, switches), a write function that may fail at any call, setters, frames with any
// stride (negative ones too), durations, frames through encoders (decided, coded or not), and
// finish or abandon at any point. Whatever opens must keep the interface's promises: refusals
// leave no writer, a failure is sticky, and a finished file decodes with at least the frames
// added.

#include <Kestrove/kestrove.h>

#include "FuzzInput.h"
#include "support/GifDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kMaxPixels = 4096;
constexpr int kMaxCalls = 6;

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Output {
    std::vector<uint8_t> bytes;
    int calls = 0;
    int failOn = 0;  // 0: never
};

int Take(void* user, const uint8_t* bytes, size_t length) {
    Output& out = *static_cast<Output*>(user);
    if (++out.calls == out.failOn) return 1;
    out.bytes.insert(out.bytes.end(), bytes, bytes + length);
    return 0;
}

kestrove_settings SettingsFrom(FuzzInput& in) {
    kestrove_settings s;
    Check(kestrove_settings_init(&s) == KESTROVE_OK);
    const uint8_t spoil = in.Byte();
    s.width = spoil & 1 ? in.Int(-2, 70000) : in.Int(1, 64);
    s.height = spoil & 2 ? in.Int(-2, 70000) : in.Int(1, 64);
    s.pixel_format = spoil & 4 ? in.Int(-1, 5) : in.Int(0, 3);
    s.frame_rate = spoil & 8 ? in.Double() : in.Int(1, 100) / 2.0;
    s.plays = spoil & 16 ? in.Int(-1, 70000) : in.Int(0, 3);
    s.timescale = spoil & 32 ? static_cast<uint32_t>(in.Int(0, 3)) : static_cast<uint32_t>(in.Int(1, 100000));
    if (spoil & 64) s.dithering_factor = in.Double();
    const uint8_t switches = in.Byte();
    s.skip_similar_frames = switches & 1;
    s.delta_frames = switches & 2;
    s.dithering = switches & 4;
    s.dynamic_palette = switches & 8;
    s.high_fidelity = switches & 16;
    s.shown_transparency = switches & 32;
    s.comment = switches & 64 ? "fuzz" : nullptr;
    if (switches & 128) s.alpha_threshold = in.Int(-1, 256);
    if (in.Byte() < 64) s.quality = in.Int(-1, 102);
    if (spoil & 128) s.abi_version = static_cast<uint32_t>(in.Int(0, 0x0300));
    // Sides up to 65535, but few pixels in all: the writer allocates its buffers at the open.
    if (s.width > 0 && s.height > 0 && static_cast<int64_t>(s.width) * s.height > kMaxPixels) {
        s.height = std::max(1, kMaxPixels / s.width);
    }
    return s;
}

// The last frame added, for an encoder to prepare the next one against.
struct Frame {
    std::vector<uint8_t> pixels;
    const uint8_t* top = nullptr;
    ptrdiff_t stride = 0;
};

// A frame through an encoder of the writer's settings, numbered near the next: prepared with
// the last frame added (or none), decided and coded when the input says so, then added.
kestrove_status AddThroughEncoder(kestrove_writer* gif, const kestrove_settings& s, const uint8_t* top,
                                  ptrdiff_t stride, const Frame& last, int64_t number, FuzzInput& in) {
    kestrove_encoder* encoder = nullptr;
    const kestrove_status made = kestrove_encoder_new(&s, &encoder);
    // Transparency from the fourth byte, and the pixels held below quality 100, are the writer's
    // alone.
    if (s.alpha_threshold > 0 || (s.quality != 0 && s.quality < 100)) {
        Check(made == KESTROVE_INVALID_ARGUMENT && encoder == nullptr);
        return made;
    }
    Check(made == KESTROVE_OK && encoder != nullptr);
    const bool againstLast = in.Byte() & 1;
    kestrove_prepared* frame = nullptr;
    kestrove_status status = kestrove_encoder_prepare(encoder, top, stride, againstLast ? last.top : nullptr,
                                                      last.stride, number, &frame);
    Check((status == KESTROVE_OK) == (frame != nullptr));
    if (status == KESTROVE_OK) {
        const uint8_t steps = in.Byte();
        if (steps & 1) {
            if (kestrove_writer_decide(gif, frame) == KESTROVE_OK && (steps & 2)) {
                Check(kestrove_encoder_code(encoder, frame) == KESTROVE_OK);
            }
        }
        status = (steps & 4) ? kestrove_writer_add_prepared_duration(gif, frame, in.Int(-1, 70000))
                             : kestrove_writer_add_prepared(gif, frame);
    }
    kestrove_prepared_free(frame);
    kestrove_encoder_free(encoder);
    return status;
}

std::string OutputPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/kestrove-c-fuzz-" + std::to_string(getpid()) + ".gif";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const kestrove_settings s = SettingsFrom(in);
    Output out;
    out.failOn = in.Int(0, 8);
    kestrove_writer* gif = nullptr;
    if (kestrove_writer_open_callback(&s, Take, &out, &gif) != KESTROVE_OK) {
        Check(gif == nullptr && out.calls == 0);
        return 0;
    }
    Check(gif != nullptr);
    const int bpp = s.pixel_format == KESTROVE_BGR || s.pixel_format == KESTROVE_RGB ? 3 : 4;
    const ptrdiff_t row = static_cast<ptrdiff_t>(s.width) * bpp;
    int64_t added = 0;
    bool failed = false;
    Frame last;
    for (int call = 0; call < kMaxCalls && !in.Empty(); ++call) {
        const uint8_t what = in.Byte() % 8;  // 0-4 a frame (4: through an encoder), 5-7 a setter
        kestrove_status status = KESTROVE_OK;
        if (what < 5) {
            // A frame: rows of any stride around its length, stored top down or bottom up.
            const ptrdiff_t magnitude = row + in.Int(-2, 5);
            const bool bottomUp = in.Byte() & 1;
            std::vector<uint8_t> pixels(static_cast<size_t>(std::max<ptrdiff_t>(magnitude, row)) * s.height);
            in.Take(pixels.data(), pixels.size());
            const uint8_t* top = pixels.data();
            ptrdiff_t stride = magnitude;
            if (bottomUp && magnitude > 0) {
                top += magnitude * (s.height - 1);
                stride = -magnitude;
            }
            if (what < 3) {
                status = kestrove_writer_add_frame(gif, top, stride);
            } else if (what == 3) {
                status = kestrove_writer_add_frame_duration(gif, top, stride, in.Int(-1, 70000));
            } else {
                status = AddThroughEncoder(gif, s, top, stride, last, in.Int(-1, 2) + added, in);
            }
            if (status == KESTROVE_OK) {
                ++added;
                const ptrdiff_t offset = top - pixels.data();
                last.pixels.swap(pixels);
                last.top = last.pixels.data() + offset;
                last.stride = stride;
            }
        } else if (what == 5) {
            status = kestrove_writer_set_shown_transparency(gif, in.Byte() & 1);
        } else if (what == 6) {
            status = kestrove_writer_set_dithering_factor(gif, in.Double());
        } else if (in.Byte() & 1) {
            status = kestrove_writer_set_high_fidelity(gif, in.Byte() & 1);
        } else {
            const int quality = in.Int(-1, 102);
            status = kestrove_writer_set_quality(gif, quality);
            if (quality < 1 || quality > 100) Check(status == KESTROVE_INVALID_ARGUMENT);
        }
        if (failed) Check(status == KESTROVE_INVALID_STATE || status == KESTROVE_INVALID_ARGUMENT);
        if (status == KESTROVE_WRITE_CALLBACK || status == KESTROVE_IO_ERROR) failed = true;
        Check(kestrove_writer_frame_count(gif) == added);
        Check(kestrove_writer_bytes_written(gif) == out.bytes.size());
    }
    if (in.Byte() & 1) {
        kestrove_writer_abandon(gif);
        return 0;
    }
    const int callsBefore = out.calls;
    const kestrove_status finished = kestrove_writer_finish(gif);
    if (failed) Check(finished != KESTROVE_OK && out.calls == callsBefore);
    if (finished != KESTROVE_OK || added == 0) return 0;
    const std::string path = OutputPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr);
    Check(std::fwrite(out.bytes.data(), 1, out.bytes.size(), file) == out.bytes.size());
    std::fclose(file);
    const KestroveTest::DecodedGif decoded = KestroveTest::DecodeGif(path);
    std::remove(path.c_str());
    Check(decoded.ok && decoded.width == s.width && decoded.height == s.height);
    Check(static_cast<int64_t>(decoded.frames.size()) >= added);
    return 0;
}

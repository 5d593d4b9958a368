// The converter with arbitrary frames, previous frames, strides and factors (NaN, infinities
// and huge values included): every index is written, nothing outside, and every index names a
// palette colour or is 255 for an unchanged pixel. The median cut palette's own diffusion,
// along the path the input picks among those this build has, must write what the path for
// any palette writes. The high-fidelity palette and mapping run on the same frame: every index
// names one of its colours or is the transparent index, and an exact palette holds every
// changed pixel's colour exactly.

#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/MMCQ.h>

#include "Conversion.h"
#include "FuzzInput.h"
#include "HighFidelity.h"
#include "support/ForwardingPalette.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int width = in.Int(0, 48), height = in.Int(0, 48);
    const int bpp = in.Int(3, 6);
    const int padding = in.Int(0, 7);
    const uint8_t flags = in.Byte();
    const bool dither = flags & 1;
    Kestrove::DiffusionPath path = Kestrove::kAllDiffusionPaths[(flags >> 1) % 3];
    if (!Kestrove::HasDiffusionPath(path)) path = Kestrove::DiffusionPath::kPortable;
    const bool withPrev = in.Byte() & 1;
    const double factor = in.Byte() & 1 ? in.Double() : in.Int(-400, 400) / 16.0;
    const int stride = width * bpp + padding;
    std::vector<uint8_t> src(static_cast<size_t>(stride) * height), prev(src.size());
    in.Take(src.data(), src.size());
    in.Take(prev.data(), prev.size());
    const int dstStride = width + 3;
    std::vector<uint8_t> dst(static_cast<size_t>(dstStride) * height + 1, 0xA5);

    // The palettes live across inputs, as a writer's do across frames: building one must
    // leave nothing of the last (and each costs megabytes to make).
    static Kestrove::MMCQ palette;
    Kestrove::ConvertFrame(palette, Kestrove::ConversionSettings{dither, factor, path}, width, height,
                           src.data(), stride, bpp, withPrev ? prev.data() : nullptr, stride, dst.data(),
                           dstStride, true);
    for (int y = 0; y < height; ++y)
        for (int x = width; x < dstStride; ++x)
            if (dst[static_cast<size_t>(y) * dstStride + x] != 0xA5) std::abort();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t index = dst[static_cast<size_t>(y) * dstStride + x];
            const uint8_t* s = &src[static_cast<size_t>(y) * stride + x * bpp];
            const uint8_t* p = &prev[static_cast<size_t>(y) * stride + x * bpp];
            const bool unchanged = withPrev && s[0] == p[0] && s[1] == p[1] && s[2] == p[2];
            if (unchanged != (index == 255)) std::abort();
        }

    static Kestrove::MMCQ inner;
    Kestrove::ForwardingPalette forwarding(inner);
    std::vector<uint8_t> anyPath(dst.size(), 0xA5);
    Kestrove::FloydSteinbergDithering(&forwarding, dither, factor)
        .Convert(width, height, src.data(), stride, bpp, withPrev ? prev.data() : nullptr, stride,
                 anyPath.data(), dstStride, true);
    if (anyPath != dst) std::abort();

    static Kestrove::HighFidelityPalette faithful;
    std::vector<uint8_t> faithfulIndices(dst.size(), 0xA5);
    const Kestrove::ConversionRows rows{width,      height,
                                        src.data(), stride,
                                        bpp,        withPrev ? prev.data() : nullptr,
                                        stride,     faithfulIndices.data(),
                                        dstStride};
    faithful.Build(rows);
    const int colorCount = static_cast<int>(faithful.Colors().size());
    if (colorCount > 255) std::abort();
    Kestrove::MapFaithfully(faithful, Kestrove::HighFidelitySettings{dither, factor, colorCount}, rows);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < dstStride; ++x) {
            const uint8_t index = faithfulIndices[static_cast<size_t>(y) * dstStride + x];
            if (x >= width) {
                if (index != 0xA5) std::abort();
                continue;
            }
            const uint8_t* s = &src[static_cast<size_t>(y) * stride + x * bpp];
            const uint8_t* p = &prev[static_cast<size_t>(y) * stride + x * bpp];
            const bool unchanged = withPrev && s[0] == p[0] && s[1] == p[1] && s[2] == p[2];
            if (unchanged != (index == colorCount)) std::abort();
            if (unchanged) continue;
            if (index > colorCount) std::abort();
            const Kestrove::BGRA c = faithful.Colors()[index];
            if (faithful.Exact() && (c.b != s[0] || c.g != s[1] || c.r != s[2])) std::abort();
        }
    return 0;
}

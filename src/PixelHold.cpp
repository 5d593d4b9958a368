#include <Kestrove/PixelHold.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Kestrove {

namespace {

// A frame whose changed pixels move, on the whole, this share of their change one way in some
// channel is taken to drift (a fade, a light turned up); a pan, a zoom or grain changes pixels
// both ways and stays well below it.
constexpr int kDriftPercent = 50;

int LargestGap(const unsigned char* x, const unsigned char* y) {
    return std::max({std::abs(x[0] - y[0]), std::abs(x[1] - y[1]), std::abs(x[2] - y[2])});
}

bool Drifts(const GifBitmap& frame, const GifBitmap& previous) {
    int64_t signedSum[3] = {0, 0, 0}, absoluteSum[3] = {0, 0, 0};
    const int bytes = frame.BytesPerPixel();
    for (int y = 0; y < frame.Height(); ++y) {
        const unsigned char* now = frame.BufAt(0, y);
        const unsigned char* before = previous.BufAt(0, y);
        for (int x = 0; x < frame.Width(); ++x, now += bytes, before += bytes) {
            for (int c = 0; c < 3; ++c) {
                const int change = now[c] - before[c];
                signedSum[c] += change;
                absoluteSum[c] += std::abs(change);
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (absoluteSum[c] > 0 && std::llabs(signedSum[c]) * 100 > absoluteSum[c] * kDriftPercent) return true;
    }
    return false;
}

}  // namespace

int PixelHold::LevelsAt(int quality) {
    if (quality >= 100) return 0;
    return std::max(1, (100 - std::max(quality, 1) + 2) / 5);
}

void PixelHold::Hold(const GifBitmap& frame, const GifBitmap& previous, int levels, GifBitmap& held) {
    const int bytes = frame.BytesPerPixel();
    const size_t rowBytes = static_cast<size_t>(frame.Width()) * bytes;
    if (levels <= 0 || Drifts(frame, previous)) {
        for (int y = 0; y < frame.Height(); ++y) std::memmove(held.BufAt(0, y), frame.BufAt(0, y), rowBytes);
        return;
    }
    for (int y = 0; y < frame.Height(); ++y) {
        const unsigned char* now = frame.BufAt(0, y);
        const unsigned char* before = previous.BufAt(0, y);
        unsigned char* out = held.BufAt(0, y);
        for (int x = 0; x < frame.Width(); ++x, now += bytes, before += bytes, out += bytes) {
            std::memmove(out, LargestGap(now, before) <= levels ? before : now, static_cast<size_t>(bytes));
        }
    }
}

PixelHold::PixelHold(int width, int height, int bytesPerPixel, int quality)
    : _Width(width), _Height(height), _BytesPerPixel(bytesPerPixel), _Levels(LevelsAt(quality)) {}

PixelHold::~PixelHold() = default;

void PixelHold::Apply(unsigned char* data, int stride) {
    if (_Levels <= 0) return;
    const int packed = _Width * _BytesPerPixel;
    const GifBitmap frame(data, _Width, _Height, stride, _BytesPerPixel);
    if (_Previous == nullptr) {
        _Previous.reset(new unsigned char[static_cast<size_t>(packed) * static_cast<size_t>(_Height)]);
    } else {
        const GifBitmap previous(_Previous.get(), _Width, _Height, packed, _BytesPerPixel);
        GifBitmap held(data, _Width, _Height, stride, _BytesPerPixel);
        Hold(frame, previous, _Levels, held);
    }
    for (int y = 0; y < _Height; ++y) {
        std::memcpy(&_Previous[static_cast<size_t>(y) * packed], frame.BufAt(0, y), static_cast<size_t>(packed));
    }
}

}  // namespace Kestrove

#include <Kestrove/PixelHold.h>

#include "ChangeSummary.h"
#include "PaletteReuse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Kestrove {

namespace {

int LargestGap(const unsigned char* x, const unsigned char* y) {
    return std::max({std::abs(x[0] - y[0]), std::abs(x[1] - y[1]), std::abs(x[2] - y[2])});
}

// A frame is taken as it is when its changes drift one way on the whole, or when the pixels
// that changed hold few enough colours for an exact palette: a screen's, which the writer then
// shows exactly, and which holding only breaks into more runs.
bool TakenAsItIs(const GifBitmap& frame, const GifBitmap& previous) {
    const ChangeSummary changes = SummarizeChanges(frame, previous);
    return changes.fewColours || changes.drifts;
}

// The levels held at this quality, in fifths of a level: 3 at 99, 5 (1 level) at 97, 12 at 90,
// 101 at 1; 0 at 100.
int FifthsAt(int quality) {
    if (quality >= 100) return 0;
    return 100 - std::max(quality, 1) + 2;
}

}  // namespace

int PixelHold::LevelsAt(int quality) { return FifthsAt(quality) / 5; }

void PixelHold::Hold(const GifBitmap& frame, const GifBitmap& previous, int quality, GifBitmap& held) {
    const int bytes = frame.BytesPerPixel();
    const size_t rowBytes = static_cast<size_t>(frame.Width()) * bytes;
    const int levels = LevelsAt(quality);
    // The fifths of a level past the whole ones: that many rows of every 5 hold one level more,
    // spread (rows 0, 3, 1, 4, 2 of each 5 in turn). Whole rows keep the coder's runs whole.
    const int fifths = FifthsAt(quality) % 5;
    if (quality >= 100 || TakenAsItIs(frame, previous)) {
        for (int y = 0; y < frame.Height(); ++y) std::memmove(held.BufAt(0, y), frame.BufAt(0, y), rowBytes);
        return;
    }
    for (int y = 0; y < frame.Height(); ++y) {
        const unsigned char* now = frame.BufAt(0, y);
        const unsigned char* before = previous.BufAt(0, y);
        unsigned char* out = held.BufAt(0, y);
        const int most = levels + ((y * 2) % 5 < fifths ? 1 : 0);
        for (int x = 0; x < frame.Width(); ++x, now += bytes, before += bytes, out += bytes) {
            std::memmove(out, LargestGap(now, before) <= most ? before : now, static_cast<size_t>(bytes));
        }
    }
}

PixelHold::PixelHold(int width, int height, int bytesPerPixel, int quality)
    : _Width(width), _Height(height), _BytesPerPixel(bytesPerPixel), _Quality(quality) {}

PixelHold::~PixelHold() = default;

void PixelHold::Forget() {
    _Previous.reset();
    if (_Reuse != nullptr) _Reuse->Forget();
}

bool PixelHold::Apply(unsigned char* data, int stride) { return HoldNext(data, stride, nullptr); }

bool PixelHold::Apply(unsigned char* data, int stride, HeldPalette& palette) {
    palette._Colors.clear();
    return HoldNext(data, stride, &palette);
}

// Without a palette to choose, the next choice starts afresh, as the writer's does on a frame
// that keeps none.
bool PixelHold::HoldNext(unsigned char* data, int stride, HeldPalette* palette) {
    const bool shaped = _Width >= 1 && _Width <= 65535 && _Height >= 1 && _Height <= 65535 &&
                        (_BytesPerPixel == 3 || _BytesPerPixel == 4);
    if (!shaped || data == nullptr || stride < _Width * _BytesPerPixel) return false;
    if (_Quality >= 100) return true;
    const int packed = _Width * _BytesPerPixel;
    const GifBitmap frame(data, _Width, _Height, stride, _BytesPerPixel);
    if (palette != nullptr && _Reuse == nullptr) _Reuse = std::make_unique<PaletteReuse>();
    if (palette == nullptr && _Reuse != nullptr) _Reuse->Forget();
    const std::vector<BGRA>* kept = nullptr;
    if (_Previous == nullptr) {
        if (palette != nullptr) kept = _Reuse->Choose(frame, nullptr);
        _Previous.reset(new unsigned char[static_cast<size_t>(packed) * static_cast<size_t>(_Height)]);
    } else {
        const GifBitmap previous(_Previous.get(), _Width, _Height, packed, _BytesPerPixel);
        GifBitmap held(data, _Width, _Height, stride, _BytesPerPixel);
        Hold(frame, previous, _Quality, held);
        if (palette != nullptr) kept = _Reuse->Choose(frame, &previous);
    }
    if (kept != nullptr) palette->_Colors = *kept;
    for (int y = 0; y < _Height; ++y) {
        std::memcpy(&_Previous[static_cast<size_t>(y) * packed], frame.BufAt(0, y),
                    static_cast<size_t>(packed));
    }
    return true;
}

}  // namespace Kestrove

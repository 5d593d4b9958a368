#include <Kestrove/PixelHold.h>

#include "ChangeSummary.h"
#include "HeldPixels.h"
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
// shows exactly, and which holding only breaks into more runs. A frame that drifts with no pixel
// past the levels held is held whole instead: a fade shown in fewer, larger steps, each pixel
// within the levels of its own colour, rather than some pixels sticking while others move on.
// Against gifski's size/PSNR curve a fade to black and a crossfade gained 1.1 to 1.5 dB at 70,
// 50 and 30, at half the size at 70 and under a third at 30. Held up to half as far again past
// the levels, they gained up to 1.4 dB less at 50 and 30; up to three times as far, they fell
// below the curve at 50. At most kMostFramesHeldWhole frames in a row are held whole, so that a
// picture left still after a fade is soon shown as it is, not within the levels of it for as long
// as it stays; no fade measured was held longer.
enum class WholeFrame { kNotWhole, kTakenAsItIs, kHeld };
constexpr int kMostFramesHeldWhole = 3;

WholeFrame WholeFrameChange(const GifBitmap& frame, const GifBitmap& previous,
                            const unsigned char* heldBefore, int levels, int heldWholeBefore) {
    const ChangeSummary changes = SummarizeChanges(frame, previous, heldBefore);
    if (changes.fewColours) return WholeFrame::kTakenAsItIs;
    if (changes.drifts) {
        const bool held = changes.largestGap <= levels && heldWholeBefore < kMostFramesHeldWhole;
        return held ? WholeFrame::kHeld : WholeFrame::kTakenAsItIs;
    }
    return WholeFrame::kNotWhole;
}

// The levels held at this quality, in fifths of a level: 3 at 99, 5 (1 level) at 97, 12 at 90,
// 101 at 1; 0 at 100.
int FifthsAt(int quality) {
    if (quality >= 100) return 0;
    return 100 - std::max(quality, 1) + 2;
}

// A stretch of held pixels between two of a row that change past the levels is not held when it
// is at most this long and smooth, its neighbours within kSmoothAcross levels: one run of changes
// codes shorter than changes with held holes in them, and its pixels are exact. At 90 a pan over a
// sky came out 48 % smaller and 0.5 dB better, a zoom 7 % smaller and 0.25 dB better. Across
// grain, whose neighbours differ, filled stretches only re-coded it: a grainy pan at 50 more than
// doubled. Stretches of 64 pixels at most gave the sky up to 1.1 dB less against gifski's curve,
// and whole rows the sky and the zoom 0.5 to 2.5 dB less at 90 and 70.
constexpr int kLongestFilledStretch = 256;
constexpr int kSmoothAcross = 4;

// Whether the row's neighbours from pixel first to pixel last all lie within kSmoothAcross.
bool SmoothFrom(const unsigned char* row, int first, int last, int bytes) {
    for (int x = first; x < last; ++x) {
        if (LargestGap(row + x * bytes, row + (x + 1) * bytes) > kSmoothAcross) return false;
    }
    return true;
}

// A pixel whose neighbours in its row lie within kSmoothNeighbours levels of it is held at most
// kMostHeldWhereSmooth levels: in a smooth area, a sky's, a held step shows as a contour that
// moves. The sky pan rose from 0.33 and 0.20 dB below gifski's curve at 50 and 30 to 0.17 and
// 0.13 above, and 0.68 dB at 70, a zoom 0.7 dB at 30 (0.34 less at 70), for 0.08 dB less on a
// grainy pan at 50 and 30. Neighbours within 2 or 4 levels held more of the zoom back; 3, 5 or 6
// levels, or three tenths of the quality's, left the sky below the curve at 50 or 30. Below
// quality 30, where the smallest file is asked for, a smooth area is held as far as any: held at
// most 4 levels there, the sky at 20 and 1 came out 1.2 to 1.4 dB lower against the curve and
// three times as large.
constexpr int kSmoothNeighbours = 1;
constexpr int kMostHeldWhereSmooth = 4;
constexpr int kLowestQualityHeldLessWhereSmooth = 30;

bool SmoothAt(const unsigned char* row, int x, int width, int bytes) {
    const unsigned char* pixel = row + x * bytes;
    return (x == 0 || LargestGap(pixel, pixel - bytes) <= kSmoothNeighbours) &&
           (x + 1 == width || LargestGap(pixel, pixel + bytes) <= kSmoothNeighbours);
}

// One row held: out may be now, so a stretch of held pixels is written once the change that ends
// it (or the row's end) decides it, while now still holds the stretch's own pixels. marks, when
// given, marks the pixels held whose own colour differs.
void HoldRow(const unsigned char* now, const unsigned char* before, unsigned char* out, int width, int bytes,
             int most, int mostWhereSmooth, unsigned char* marks) {
    int lastChanged = -1;
    for (int x = 0; x <= width; ++x) {
        const int gap = x < width ? LargestGap(now + x * bytes, before + x * bytes) : 0;
        // The pixel to the left is still now's own: a held stretch is written only once a change
        // past it ends it.
        const bool changed =
            gap > most || (gap > mostWhereSmooth && x < width && SmoothAt(now, x, width, bytes));
        if (marks != nullptr && x < width) marks[x] = !changed && gap > 0;
        if (x < width && !changed) continue;
        const int first = lastChanged + 1;
        const bool filled = changed && lastChanged >= 0 && x > first && x - first <= kLongestFilledStretch &&
                            SmoothFrom(now, lastChanged, x, bytes);
        const size_t offset = static_cast<size_t>(first) * bytes;
        std::memmove(out + offset, (filled ? now : before) + offset, static_cast<size_t>(x - first) * bytes);
        if (filled && marks != nullptr) std::memset(marks + first, 0, static_cast<size_t>(x - first));
        if (changed) {
            std::memmove(out + static_cast<size_t>(x) * bytes, now + static_cast<size_t>(x) * bytes,
                         static_cast<size_t>(bytes));
            lastChanged = x;
        }
    }
}

}  // namespace

int PixelHold::LevelsAt(int quality) { return FifthsAt(quality) / 5; }

void PixelHold::Hold(const GifBitmap& frame, const GifBitmap& previous, int quality, GifBitmap& held) {
    HoldAndMark(frame, previous, quality, held, nullptr);
}

void HoldAndMark(const GifBitmap& frame, const GifBitmap& previous, int quality, GifBitmap& held,
                 unsigned char* marks) {
    const int bytes = frame.BytesPerPixel();
    const size_t rowBytes = static_cast<size_t>(frame.Width()) * bytes;
    const int levels = PixelHold::LevelsAt(quality);
    // The fifths of a level past the whole ones: that many rows of every 5 hold one level more,
    // spread (rows 0, 3, 1, 4, 2 of each 5 in turn). Whole rows keep the coder's runs whole.
    const int fifths = FifthsAt(quality) % 5;
    const size_t width = static_cast<size_t>(frame.Width());
    const size_t pixels = width * frame.Height();
    const int heldWholeBefore = marks != nullptr ? marks[pixels] : 0;
    const WholeFrame whole = quality >= 100
                                 ? WholeFrame::kTakenAsItIs
                                 : WholeFrameChange(frame, previous, marks, levels, heldWholeBefore);
    const int heldWholeNow = whole == WholeFrame::kHeld ? heldWholeBefore + 1 : 0;
    if (marks != nullptr) marks[pixels] = static_cast<unsigned char>(heldWholeNow);
    if (whole != WholeFrame::kNotWhole) {
        // A frame held whole marks no pixel: the next is judged as a fade again.
        const GifBitmap& from = whole == WholeFrame::kHeld ? previous : frame;
        for (int y = 0; y < frame.Height(); ++y) std::memmove(held.BufAt(0, y), from.BufAt(0, y), rowBytes);
        if (marks != nullptr) std::memset(marks, 0, pixels);
        return;
    }
    const bool lessWhereSmooth = quality >= kLowestQualityHeldLessWhereSmooth;
    for (int y = 0; y < frame.Height(); ++y) {
        const int most = levels + ((y * 2) % 5 < fifths ? 1 : 0);
        const int mostWhereSmooth = lessWhereSmooth ? std::min(most, kMostHeldWhereSmooth) : most;
        HoldRow(frame.BufAt(0, y), previous.BufAt(0, y), held.BufAt(0, y), frame.Width(), bytes, most,
                mostWhereSmooth, marks != nullptr ? marks + y * width : nullptr);
    }
}

PixelHold::PixelHold(int width, int height, int bytesPerPixel, int quality)
    : _Width(width), _Height(height), _BytesPerPixel(bytesPerPixel), _Quality(quality) {}

PixelHold::~PixelHold() = default;

void PixelHold::Forget() {
    _Previous.reset();
    if (_Reuse != nullptr) _Reuse->Forget();
}

void PixelHold::SetQuality(int quality) { _Quality = std::clamp(quality, 1, 100); }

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
    const int packed = _Width * _BytesPerPixel;
    const GifBitmap frame(data, _Width, _Height, stride, _BytesPerPixel);
    const size_t marksSize = MarksSize(_Width, _Height);
    unsigned char* marks =
        _Previous != nullptr ? _Previous.get() + static_cast<size_t>(packed) * _Height : nullptr;
    if (_Quality >= 100) {
        // Once frames were held, the frame before stays known for a quality lowered again.
        if (_Previous != nullptr) {
            KeepAsPrevious(frame);
            std::memset(marks, 0, marksSize);
        }
        return true;
    }
    if (palette != nullptr && _Reuse == nullptr) _Reuse = std::make_unique<PaletteReuse>();
    if (palette == nullptr && _Reuse != nullptr) _Reuse->Forget();
    const std::vector<BGRA>* kept = nullptr;
    if (_Previous == nullptr) {
        if (palette != nullptr) kept = _Reuse->Choose(frame, nullptr, CutColorsAt(_Quality));
        // The frame's pixels, then its marks: none held in the first.
        _Previous.reset(new unsigned char[static_cast<size_t>(packed) * _Height + marksSize]());
    } else {
        const GifBitmap previous(_Previous.get(), _Width, _Height, packed, _BytesPerPixel);
        GifBitmap held(data, _Width, _Height, stride, _BytesPerPixel);
        HoldAndMark(frame, previous, _Quality, held, marks);
        if (palette != nullptr) kept = _Reuse->Choose(frame, &previous, CutColorsAt(_Quality));
    }
    if (kept != nullptr) palette->_Colors = *kept;
    KeepAsPrevious(frame);
    return true;
}

void PixelHold::KeepAsPrevious(const GifBitmap& frame) {
    const size_t packed = static_cast<size_t>(_Width) * _BytesPerPixel;
    for (int y = 0; y < _Height; ++y) std::memcpy(&_Previous[y * packed], frame.BufAt(0, y), packed);
}

}  // namespace Kestrove

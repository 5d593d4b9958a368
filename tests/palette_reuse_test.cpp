// Which held frames map to the palette of a frame before them: slow zooms over photographs do;
// fades, screens, grain and new pictures build their own.

#include "PaletteReuse.h"

#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

constexpr int kWidth = 160, kHeight = 120;

Kestrove::GifBitmap View(const HostFrame& frame) {
    return Kestrove::GifBitmap(const_cast<uint8_t*>(frame.Data()), frame.width, frame.height, frame.stride,
                               frame.bpp);
}

uint8_t Level(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Frame n as a function of n, pixel by pixel.
std::vector<HostFrame> Frames(int frames, const std::function<RGB(int n, int x, int y)>& color) {
    std::vector<HostFrame> out;
    for (int n = 0; n < frames; ++n) {
        HostFrame frame(kWidth, kHeight, 3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) frame.Set(x, y, color(n, x, y));
        out.push_back(std::move(frame));
    }
    return out;
}

// What Choose gave each frame, in order: empty for a palette of its own. Palettes are cut to 255
// colours at most, or to 127 from frame fewerFrom on.
std::vector<std::vector<Kestrove::BGRA>> Choices(const std::vector<HostFrame>& frames,
                                                 size_t forgetBefore = SIZE_MAX,
                                                 size_t fewerFrom = SIZE_MAX) {
    Kestrove::PaletteReuse reuse;
    std::vector<std::vector<Kestrove::BGRA>> choices;
    for (size_t n = 0; n < frames.size(); ++n) {
        if (n == forgetBefore) reuse.Forget();
        const Kestrove::GifBitmap previous = n > 0 ? View(frames[n - 1]) : Kestrove::GifBitmap();
        const bool hasPrevious = n > 0 && n != forgetBefore;
        const std::vector<Kestrove::BGRA>* kept =
            reuse.Choose(View(frames[n]), hasPrevious ? &previous : nullptr, n < fewerFrom ? 255 : 127);
        choices.push_back(kept != nullptr ? *kept : std::vector<Kestrove::BGRA>());
    }
    return choices;
}

bool Same(const std::vector<Kestrove::BGRA>& a, const std::vector<Kestrove::BGRA>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Kestrove::BGRA& x, const Kestrove::BGRA& y) {
               return x.b == y.b && x.g == y.g && x.r == y.r;
           });
}

std::string Pattern(const std::vector<std::vector<Kestrove::BGRA>>& choices) {
    std::string pattern;
    for (const auto& c : choices) pattern += c.empty() ? 'o' : 'k';  // own, kept
    return pattern;
}

TEST(PaletteReuse, EachKindOfFrameMapsToAKeptPaletteOrToItsOwn) {
    const std::vector<HostFrame> zoom = SlowZoom(kWidth, kHeight, 3, 6);
    const std::vector<HostFrame> otherZoom = Frames(3, [](int n, int x, int y) {
        const double s = 1.0 + 0.004 * n, u = (x - 80) / s, v = (y - 60) / s;
        return RGB{Level(200 + 50 * std::sin(u / 19.0)), Level(70 + 50 * std::sin(v / 15.0 + u / 27.0)),
                   Level(30 + 30 * std::sin(v / 23.0))};
    });
    std::vector<HostFrame> newPicture(zoom.begin(), zoom.begin() + 3);
    newPicture.insert(newPicture.end(), otherZoom.begin(), otherZoom.end());
    const HostFrame& first = zoom[0];
    // A box painted over the zoom's third frame in a colour of the palette the zoom keeps and
    // one 2 levels off it, then with the two swapped: frames of two colours changed, which a
    // palette of their own shows exactly, though the kept palette serves them well.
    const std::vector<Kestrove::BGRA> zoomPalette = Choices({zoom[0], zoom[1]})[1];
    ASSERT_FALSE(zoomPalette.empty());
    const Kestrove::BGRA paint = zoomPalette[0];
    std::vector<HostFrame> boxed(zoom.begin(), zoom.begin() + 3);
    for (const int swap : {0, 1}) {
        boxed.push_back(zoom[2]);
        for (int y = 40; y < 80; ++y)
            for (int x = 60; x < 100; ++x) {
                const int step = (x + y + swap) % 2 == 0 ? 0 : (paint.r < 250 ? 2 : -2);
                boxed.back().Set(x, y, RGB{uint8_t(paint.r + step), paint.g, paint.b});
            }
    }
    struct Case {
        const char* name;
        std::vector<HostFrame> frames;
        const char* expected;  // per frame: k for a kept palette, o for its own
        size_t palettesKept;   // how many different palettes the frames keep
    };
    const Case cases[] = {
        {"a slow zoom over a picture of thousands of colours", zoom, "okkkkk", 1},
        {"a fade to black",
         Frames(5,
                [&](int n, int x, int y) {
                    const RGB c = first.At(x, y);
                    const double f = 1.0 - 0.05 * n;
                    return RGB{Level(c.r * f), Level(c.g * f), Level(c.b * f)};
                }),
         "ooooo", 0},
        {"a screen's frames of few colours",
         Frames(4,
                [](int n, int x, int y) {
                    return RGB{uint8_t((x / 8 + n) % 16 * 16), uint8_t(y / 8 % 8 * 32), 128};
                }),
         "oooo", 0},
        {"a box of two colours after a zoom", boxed, "okkoo", 1},
        {"fresh grain over a still picture",
         Frames(4,
                [&](int n, int x, int y) {
                    const RGB c = first.At(x, y);
                    const int grain =
                        static_cast<int>(
                            (static_cast<uint32_t>(x * 7919 + y * 104729 + n * 15485863) * 2654435761u) >>
                            27) *
                            3 -
                        45;
                    return RGB{Level(c.r + grain), Level(c.g - grain), Level(c.b + grain / 2)};
                }),
         "oooo", 0},
        // The cut itself changes every colour one way, as a fade does; the frame after it finds
        // the kept palette far off and builds one, which the next keeps.
        {"a cut to a picture in other colours", newPicture, "okkook", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choices = Choices(c.frames);
        EXPECT_EQ(Pattern(choices), c.expected);
        std::vector<std::vector<Kestrove::BGRA>> kept;
        for (const auto& choice : choices) {
            const bool known =
                std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return Same(k, choice); });
            if (!choice.empty() && !known) kept.push_back(choice);
        }
        EXPECT_EQ(kept.size(), c.palettesKept);
    }
}

TEST(PaletteReuse, AForgottenFrameBeforeStartsAfresh) {
    const std::vector<HostFrame> zoom = SlowZoom(kWidth, kHeight, 3, 6);
    EXPECT_EQ(Pattern(Choices(zoom, 3)), "okkokk");
}

// A palette kept is let go when palettes are cut to fewer colours: the frame builds its own,
// though the palette kept would serve it as well as the frames before.
TEST(PaletteReuse, APaletteCutToOtherColoursStartsAfresh) {
    const std::vector<HostFrame> zoom = SlowZoom(kWidth, kHeight, 3, 4);
    EXPECT_EQ(Pattern(Choices(zoom)), "okkk");
    const auto choices = Choices(zoom, SIZE_MAX, 3);
    EXPECT_EQ(Pattern(choices), "okko");
    EXPECT_GT(choices[2].size(), 127u);
}

}  // namespace

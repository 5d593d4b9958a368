// What the frame pipeline chooses to write: rectangles, transparency, blank frames and the
// repairs of the cases where the plain design would show the wrong picture.

#include <Kestrove/Writer.h>
#include <Kestrove/WriterImpl.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

using namespace KestroveTest;

namespace {

// The three colours differ by far more than the tolerance of ExpectShows, so a pixel left over
// from an earlier frame cannot pass for the right one.
const RGB kBlue{20, 40, 220}, kRed{200, 30, 40}, kGreen{30, 200, 60};

// Runs the given calls on a fresh writer of 4 bytes a pixel at 30 frames a second and returns the
// decoded file. The checks in here are not fatal, so a broken file still comes back: callers must
// assert the frame count before they index into frames.
DecodedGif WriteAndDecode(const std::function<void(Kestrove::Writer&)>& drive, int width = 10, int height = 5,
                          bool skipSimilar = true) {
    TempDir dir;
    const std::string path = dir.File("p.gif");
    {
        // The inner block destroys the writer before the file is decoded.
        Kestrove::Writer writer(path.c_str(), width, height, 4, 30.0, skipSimilar, 0);
        writer.SetUseDithering(false);  // so that every shown pixel is within the palette's error
        drive(writer);
        // Finalize comes before the error check, so that a failure while the stream is being ended
        // is counted too.
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    DecodedGif gif = DecodeGif(path);
    EXPECT_TRUE(gif.ok) << gif.error;
    return gif;
}

HostFrame Filled(RGB c, int width = 10, int height = 5) {
    HostFrame f(width, height, 4);
    f.Fill(c);
    return f;
}

// Compares the canvas, the picture after this frame is laid over the earlier ones, and not the
// frame's own pixels. A frame of one pixel is thus checked over the whole picture. A failed
// assertion leaves this helper at the first wrong pixel, but the calling test goes on.
void ExpectShows(const DecodedFrame& f, const HostFrame& host, int tolerance = 4) {
    // The canvas is stored row by row: in a picture 10 wide, pixel 3,2 is entry 2 * 10 + 3 = 23.
    for (int y = 0; y < host.height; ++y)
        for (int x = 0; x < host.width; ++x)
            ASSERT_LE(ChannelDistance(f.canvas[static_cast<size_t>(y) * host.width + x], host.At(x, y)),
                      tolerance)
                << "pixel " << x << "," << y;
}

}  // namespace

// The second frame differs in one pixel, so its rectangle must shrink to 1x1 at 3,2. The other 49
// pixels have to come from the first frame, which ExpectShows confirms on the canvas.
TEST(WriterPipeline, OneChangedPixelIsWrittenAsItsOwnRectangle) {
    HostFrame a = Filled(kBlue), b = a;
    b.Set(3, 2, kRed);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) {
        EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
        EXPECT_TRUE(w.WriteFrame(b.Data(), b.stride));
    });
    ASSERT_EQ(gif.frames.size(), 2u);
    const DecodedFrame& f = gif.frames[1];
    EXPECT_EQ(f.left, 3);
    EXPECT_EQ(f.top, 2);
    EXPECT_EQ(f.width, 1);
    EXPECT_EQ(f.height, 1);
    // Disposal 1 leaves the frame in place. The next frame is drawn over it, which a rectangle
    // holding just the changes depends on.
    EXPECT_EQ(f.disposal, 1);
    ExpectShows(f, b);
}

// Nothing lies beneath the first frame, so a transparent pixel would show no host pixel. It must
// cover all 10 * 5 = 50 pixels, none of them with index 255, the transparent one.
TEST(WriterPipeline, FirstFrameIsWholeAndOpaque) {
    const HostFrame a = Filled(kGreen);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) { EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride)); });
    ASSERT_EQ(gif.frames.size(), 1u);
    EXPECT_EQ(gif.frames[0].width * gif.frames[0].height, 50);
    for (uint8_t index : gif.frames[0].indices) EXPECT_NE(index, 255);
}

TEST(WriterPipeline, UnchangedFramesGiveBlankPixelsWithTheNextDelays) {
    const HostFrame a = Filled(kGreen);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) {
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
    });
    ASSERT_EQ(gif.frames.size(), 4u);
    // Delays are whole hundredths of a second, while a frame at 30 a second lasts 3.33. The
    // running end times 3.33, 6.67, 10 and 13.33 are cut to 3, 6, 10 and 13, and each delay is the
    // difference from the end before. This keeps rounding errors from adding up.
    const int delays[] = {3, 3, 4, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gif.frames[i].delay, delays[i]);
    for (int i = 1; i < 4; ++i) {
        // An unchanged frame is still written, as a single pixel, because its delay has to be
        // carried by some frame.
        EXPECT_EQ(gif.frames[i].width * gif.frames[i].height, 1);
        ExpectShows(gif.frames[i], a);  // the blank pixel is transparent: nothing changes
    }
}

// The same input as for the blank pixels, but with skipSimilar off: the second frame keeps its
// full size, and each pixel is index 255, so the first frame shows through.
TEST(WriterPipeline, WithoutSkipSimilarUnchangedFrameIsWholeAndTransparent) {
    const HostFrame a = Filled(kGreen);
    const DecodedGif gif = WriteAndDecode(
        [&](Kestrove::Writer& w) {
            EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
            EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
        },
        10, 5, false);
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.frames[1].width, 10);
    EXPECT_EQ(gif.frames[1].height, 5);
    for (uint8_t index : gif.frames[1].indices) EXPECT_EQ(index, 255);
}

// With delta frames off, a frame must not rely on what is beneath it: even with one changed pixel
// it has full width and height, no transparent index, and disposal 0, which asks for no particular
// treatment.
TEST(WriterPipeline, WithoutDeltaFramesEveryFrameIsWholeWithoutDisposal) {
    HostFrame a = Filled(kBlue), b = a;
    b.Set(3, 2, kRed);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) {
        w.SetUseDeltaFrames(false);
        EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
        EXPECT_TRUE(w.WriteFrame(b.Data(), b.stride));
    });
    ASSERT_EQ(gif.frames.size(), 2u);
    for (const DecodedFrame& f : gif.frames) {
        EXPECT_EQ(f.left, 0);
        EXPECT_EQ(f.width, 10);
        EXPECT_EQ(f.height, 5);
        EXPECT_EQ(f.disposal, 0);
        for (uint8_t index : f.indices) EXPECT_NE(index, 255);
    }
}

// The blank frame replaces what is on the canvas, so the frame before it is no longer a valid base
// for comparison. If the third frame were compared with the first, it would count as unchanged,
// shrink to one transparent pixel and leave the blank colour showing.
TEST(WriterPipeline, FrameAfterFullBlankFrameIsWrittenWhole) {
    const HostFrame a = Filled(kBlue);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) {
        EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
        EXPECT_TRUE(w.WriteFullBlankFrame());
        EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));  // same pixels as before the blank frame
    });
    ASSERT_EQ(gif.frames.size(), 3u);
    for (const RGB& c : gif.frames[1].canvas) EXPECT_EQ(c, (RGB{1, 1, 1})) << "blank canvas";
    EXPECT_EQ(gif.frames[2].width * gif.frames[2].height, 50);
    ExpectShows(gif.frames[2], a);
}

// The fixed palette has to come from the first frame with host pixels, not from the blank frame
// ahead of it. That frame holds both red and green, so a table built from it can show the later
// red frame as well.
TEST(WriterPipeline, GlobalPaletteAfterLeadingFullBlankFrame) {
    const HostFrame a = Filled(kRed), b = Filled(kGreen);
    HostFrame both = a;
    // Columns 0 to 4 turn green and columns 5 to 9 stay red, 25 pixels of each.
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) both.Set(x, y, kGreen);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) {
        w.SetUseDynamicPalette(false);
        EXPECT_TRUE(w.WriteFullBlankFrame());
        EXPECT_TRUE(w.WriteFrame(both.Data(), both.stride));
        EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
    });
    ASSERT_EQ(gif.frames.size(), 3u);
    ExpectShows(gif.frames[1], both);
    ExpectShows(gif.frames[2], a);
    EXPECT_EQ(gif.frames[1].colors, gif.frames[2].colors) << "one palette for all frames";
}

// Nothing is asserted about how the green frame looks, since a table built from an all-red frame
// need not hold green. What counts is that both frames carry the same table.
TEST(WriterPipeline, GlobalPaletteIsTheFirstFramesWhateverFollows) {
    const HostFrame a = Filled(kRed), b = Filled(kGreen);
    const DecodedGif gif = WriteAndDecode([&](Kestrove::Writer& w) {
        w.SetUseDynamicPalette(false);
        EXPECT_TRUE(w.WriteFrame(a.Data(), a.stride));
        EXPECT_TRUE(w.WriteFrame(b.Data(), b.stride));
    });
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.frames[0].colors, gif.frames[1].colors);
}

TEST(WriterPipeline, NullFrameIsRefusedAndChangesNothing) {
    TempDir dir;
    const std::string path = dir.File("n.gif");
    const HostFrame a = Filled(kBlue);
    // The writer is driven directly here, because the file is measured between two calls.
    Kestrove::Writer writer(path.c_str(), 10, 5, 4, 30.0, true, 0);
    ASSERT_TRUE(writer.WriteFrame(a.Data(), a.stride));
    const auto sizeBefore = ReadFileBytes(path).size();
    EXPECT_FALSE(writer.WriteFrame(nullptr, a.stride));
    // A row takes 10 * 4 = 40 bytes, and a stride below that would make rows overlap.
    EXPECT_FALSE(writer.WriteFrame(a.Data(), a.stride - 1)) << "stride shorter than a row";
    // A refused argument is reported by the return value alone. It does not put the writer into
    // its error state, so the next valid frame is still accepted.
    EXPECT_FALSE(writer.WasError());
    EXPECT_EQ(ReadFileBytes(path).size(), sizeBefore);
    EXPECT_TRUE(writer.WriteFrame(a.Data(), a.stride));
    writer.Finalize();
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 2u);
    // The refused calls must leave the kept previous frame alone. Had they cleared it, this
    // identical frame would be written whole, as 50 pixels.
    EXPECT_EQ(gif.frames[1].width * gif.frames[1].height, 1) << "compared with the last real frame";
}

// PrepareFrame must check the shape of both bitmaps, the frame and the one before it, since
// comparing them walks both with the same dimensions.
TEST(WriterPipeline, EngineRefusesBitmapsOfAnotherShape) {
    Kestrove::WriterImpl engine(Kestrove::WriterImpl::InMemory{}, 10, 5, 4, 30.0, true);
    HostFrame fits(10, 5, 4), small(9, 5, 4), three(10, 5, 3);
    const Kestrove::GifBitmap good(fits.bytes.data(), 10, 5, fits.stride, 4);
    // One bitmap is a column narrower, one has 3 bytes a pixel instead of 4, and one is
    // default-built.
    const Kestrove::GifBitmap others[] = {Kestrove::GifBitmap(small.bytes.data(), 9, 5, small.stride, 4),
                                          Kestrove::GifBitmap(three.bytes.data(), 10, 5, three.stride, 3),
                                          Kestrove::GifBitmap()};
    std::vector<uint8_t> blocks;
    for (const Kestrove::GifBitmap& other : others) {
        EXPECT_FALSE(engine.PrepareFrame(other, nullptr, 0, blocks));
        EXPECT_FALSE(engine.PrepareFrame(good, &other, 1, blocks)) << "as the frame before";
    }
    // All six refusals must leave the output untouched. The good bitmap is then accepted by the
    // same engine, which shows that the refusals came from the shapes and left the engine usable.
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(engine.PrepareFrame(good, nullptr, 0, blocks));
    EXPECT_FALSE(blocks.empty());
}

// The engine's own steps (writing part of the stream, releasing its parts) are out of a host's
// reach: called alone they would leave the stream broken.
template <class T, class = void>
struct CanWriteBitmapUnremembered : std::false_type {};
// This specialisation is chosen when the call inside void_t compiles from outside the class;
// otherwise the false primary template remains. Access is part of that test, so a private overload
// gives false. The calls in these probes must be kept in step with the engine's signatures,
// because a call that matches nothing also gives false.
template <class T>
struct CanWriteBitmapUnremembered<T, std::void_t<decltype(std::declval<T&>().WriteFrame(
                                         std::declval<const Kestrove::GifBitmap&>()))>> : std::true_type {};
template <class T, class = void>
struct CanPaintCanvas : std::false_type {};
// The call passes two ints, so it probes the sized blank frame and not the public
// WriteFullBlankFrame, which takes no arguments.
template <class T>
struct CanPaintCanvas<T, std::void_t<decltype(std::declval<T&>().WriteBlankFrame(1, 1))>> : std::true_type {};
template <class T, class = void>
struct CanRelease : std::false_type {};
template <class T>
struct CanRelease<T, std::void_t<decltype(std::declval<T&>().Cleanup())>> : std::true_type {};
template <class T, class = void>
struct CanWriteLoopingBlock : std::false_type {};
template <class T>
struct CanWriteLoopingBlock<T, std::void_t<decltype(std::declval<T&>().WriteLoopingTag())>> : std::true_type {};
// Making one of these steps callable by a host stops the build here, before any test runs.
static_assert(!CanWriteBitmapUnremembered<Kestrove::WriterImpl>::value);
static_assert(!CanPaintCanvas<Kestrove::WriterImpl>::value);
static_assert(!CanRelease<Kestrove::WriterImpl>::value);
static_assert(!CanWriteLoopingBlock<Kestrove::WriterImpl>::value);

// Every path a host has still writes: frames, a full blank frame, prepared frames, and the end.
TEST(WriterPipeline, TheEnginesPublicStepsMakeAWholeStream) {
    TempDir dir;
    const std::string path = dir.File("public.gif");
    HostFrame red = Filled(kRed), green = Filled(kGreen);
    {
        Kestrove::WriterImpl engine(path.c_str(), 10, 5, 4, 30.0, true, 1);
        // The encoder has no file. It turns pixels into blocks, and the engine that owns the file
        // writes them.
        Kestrove::WriterImpl encoder(Kestrove::WriterImpl::InMemory{}, 10, 5, 4, 30.0, true);
        ASSERT_TRUE(engine.WriteFrame(red.Data(), red.stride));
        ASSERT_TRUE(engine.WriteFullBlankFrame());
        std::vector<uint8_t> blocks;
        // The red frame is number 0 and the blank frame number 1, so the prepared frame is number
        // 2, and WritePreparedFrame is given the same number. It has no previous bitmap, because a
        // blank frame comes before it.
        ASSERT_TRUE(encoder.PrepareFrame(Kestrove::GifBitmap(green.bytes.data(), 10, 5, green.stride, 4),
                                         nullptr, 2, blocks));
        ASSERT_TRUE(engine.WritePreparedFrame(blocks, 2, 10, 5));
        // After a prepared frame the engine must still take plain pixels, and the red must replace
        // the green.
        ASSERT_TRUE(engine.WriteFrame(red.Data(), red.stride));
        engine.Finalize();
        EXPECT_FALSE(engine.WasError());
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 4u);
    EXPECT_EQ(gif.loopCount, -1) << "played once: no looping block";
    const RGB shown[] = {kRed, RGB{1, 1, 1}, kGreen, kRed};
    // Each picture is of one colour, so its top left pixel stands for the whole.
    for (size_t k = 0; k < 4; ++k) EXPECT_LE(ChannelDistance(gif.frames[k].canvas[0], shown[k]), 8) << k;
}

// Two animations that differ just in the fourth byte of the first frame must give identical files.
TEST(WriterPipeline, FourthByteHasNoEffect) {
    HostFrame a = Filled(kBlue), b = Filled(kBlue);
    // The fourth byte varies from 0 to 9 * 25 + 4 = 229, which fits in a byte, and differs from
    // pixel to pixel.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 10; ++x) b.Set(x, y, kBlue, static_cast<uint8_t>(x * 25 + y));
    TempDir dir;
    for (const HostFrame* f : {&a, &b}) {
        const std::string path = dir.File(f == &a ? "a.gif" : "b.gif");
        Kestrove::Writer writer(path.c_str(), 10, 5, 4, 30.0, true, 0);
        EXPECT_TRUE(writer.WriteFrame(f->Data(), f->stride));
        // Both files get the same second frame. For b the kept previous frame has other fourth
        // bytes, so a comparison that included them would find changes and the files would differ.
        EXPECT_TRUE(writer.WriteFrame(a.Data(), a.stride));
    }
    EXPECT_EQ(ReadFileBytes(dir.File("a.gif")), ReadFileBytes(dir.File("b.gif")));
}

// Changes that come and go in different places, each frame undoing part of the one before:
// every decoded frame must show its own host frame, which it does only when the previous frame
// kept for comparison is exactly the last host frame.
TEST(WriterPipeline, ChangesThatComeAndGoShowEveryHostFrame) {
    const HostFrame base = Filled(kBlue);
    std::vector<HostFrame> frames;
    // Each frame starts from the blue base and not from the frame before, so a pixel missing from
    // the list goes back to blue.
    auto with = [&](std::initializer_list<std::pair<int, int>> pixels, RGB colour) {
        HostFrame f = base;
        for (auto [x, y] : pixels) f.Set(x, y, colour);
        return f;
    };
    frames.push_back(base);
    frames.push_back(with({{1, 1}, {2, 1}, {3, 2}}, kRed));  // a block appears
    frames.push_back(base);                                  // and goes
    // The changed pixels lie at 0,0 and 9,4, so the rectangle around them spans the whole picture
    // although two pixels differ.
    frames.push_back(with({{9, 4}, {0, 0}}, kGreen));        // opposite corners
    frames.push_back(with({{0, 0}}, kGreen));                // one corner stays
    // Three pixels change, 0,0 back to blue and two to red, so the rectangle must reach from 0,0
    // to 6,3. One drawn around the red pixels alone would leave the green corner standing.
    frames.push_back(with({{5, 2}, {6, 3}}, kRed));          // elsewhere, the corner goes
    frames.push_back(with({{5, 2}, {6, 3}}, kRed));          // unchanged
    frames.push_back(base);
    // The two settings write the unchanged frame differently, as one pixel or as a whole
    // transparent frame. The picture shown must be the same.
    for (bool skipSimilar : {true, false}) {
        SCOPED_TRACE(skipSimilar ? "skip similar" : "every frame");
        const DecodedGif gif = WriteAndDecode(
            [&](Kestrove::Writer& w) {
                for (const HostFrame& f : frames) EXPECT_TRUE(w.WriteFrame(f.Data(), f.stride));
            },
            10, 5, skipSimilar);
        // Unchanged frames are written too, so decoded frame i belongs to host frame i.
        ASSERT_EQ(gif.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            ExpectShows(gif.frames[i], frames[i]);
        }
    }
}

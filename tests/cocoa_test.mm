// KestroveWriter against GNUstep Base: the same file as the C++ writer, the lifetime tie, the
// argument conversions and the class's selectors as the runtime sees them.

#import "KestroveWriter.h"

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <objc/runtime.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

using namespace KestroveTest;

namespace {

// GNUstep without ARC: objects made in a test are released here.
struct Pool {
    Pool() : pool([[NSAutoreleasePool alloc] init]) {}
    ~Pool() { [pool drain]; }
    NSAutoreleasePool* pool;
};

NSURL* UrlFor(const std::string& path) {
    return [NSURL fileURLWithPath:[NSString stringWithUTF8String:path.c_str()]];
}

// A new writer; its arguments reach the initializer unchanged.
KestroveWriter* NewWriter(NSURL* url, CGSize dimensions, int bytesPerPixel, double frameRate,
                          BOOL skipSimilarFrames, int numTimesToPlayback) {
    return [[KestroveWriter alloc] initWithOutputFileURL:url
                                              dimensions:dimensions
                                           bytesPerPixel:bytesPerPixel
                                               frameRate:frameRate
                                       skipSimilarFrames:skipSimilarFrames
                                      numTimesToPlayback:numTimesToPlayback];
}

std::vector<HostFrame> Frames() {
    std::vector<HostFrame> frames;
    for (int k = 0; k < 3; ++k) {
        HostFrame f(12, 8, 4, 4);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 12; ++x) f.Set(x, y, RGB{uint8_t(x * 20 + k * 30), uint8_t(y * 30), 90});
        frames.push_back(f);
    }
    frames.push_back(frames.back());
    return frames;
}

}  // namespace

TEST(Cocoa, WritesTheSameFileAsTheCxxWriter) {
    Pool pool;
    TempDir dir;
    const std::vector<HostFrame> frames = Frames();
    {
        KestroveWriter* writer = NewWriter(UrlFor(dir.File("objc.gif")), CGSizeMake(12, 8), 4, 24, YES, 3);
        [writer setUseDithering:NO];
        [writer setDitheringFactor:2.5];
        [writer setUseDynamicPalette:NO];
        [writer setComment:@"from Objective-C"];
        for (const HostFrame& f : frames) [writer writeFrame:(char*)f.Data() bytesPerRow:f.stride];
        [writer setUseShownTransparency:YES];
        [writer writeFrame:(char*)frames[1].Data() bytesPerRow:frames[1].stride];
        [writer setUseDeltaFrames:NO];
        [writer setUseHighFidelity:YES];
        [writer writeFrame:(char*)frames[0].Data() bytesPerRow:frames[0].stride];
        [writer finalize];
        EXPECT_FALSE([writer didError]);
        [writer release];
    }
    {
        Kestrove::Writer writer(dir.File("cxx.gif").c_str(), 12, 8, 4, 24, true, 3);
        writer.SetUseDithering(false);
        writer.SetDitheringFactor(2.5);
        writer.SetUseDynamicPalette(false);
        writer.SetComment("from Objective-C");
        for (const HostFrame& f : frames) EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
        writer.SetUseShownTransparency(true);
        EXPECT_TRUE(writer.WriteFrame(frames[1].Data(), frames[1].stride));
        writer.SetUseDeltaFrames(false);
        writer.SetUseHighFidelity(true);
        EXPECT_TRUE(writer.WriteFrame(frames[0].Data(), frames[0].stride));
        writer.Finalize();
    }
    EXPECT_EQ(ReadFileBytes(dir.File("objc.gif")), ReadFileBytes(dir.File("cxx.gif")));
}

// Transparency from the fourth byte, set before the first frame as on the C++ writer.
TEST(Cocoa, TheAlphaThresholdWritesTheCxxWritersFile) {
    Pool pool;
    TempDir dir;
    std::vector<HostFrame> frames = Frames();
    for (size_t i = 0; i < frames.size(); ++i)
        for (int y = 0; y < frames[i].height; ++y)
            for (int x = 0; x < frames[i].width; ++x)
                frames[i].Set(x, y, frames[i].At(x, y), static_cast<uint8_t>((x * 40 + y * 9 + i * 70) % 256));
    {
        KestroveWriter* writer = NewWriter(UrlFor(dir.File("objc.gif")), CGSizeMake(12, 8), 4, 24, YES, 0);
        EXPECT_EQ(NO, [writer setAlphaThreshold:300]);
        EXPECT_EQ(YES, [writer setAlphaThreshold:128]);
        for (const HostFrame& f : frames) [writer writeFrame:(char*)f.Data() bytesPerRow:f.stride];
        EXPECT_EQ(NO, [writer setAlphaThreshold:0]);
        [writer finalize];
        EXPECT_FALSE([writer didError]);
        [writer release];
    }
    {
        Kestrove::Writer writer(dir.File("cxx.gif").c_str(), 12, 8, 4, 24, true, 0);
        EXPECT_TRUE(writer.SetAlphaThreshold(128));
        for (const HostFrame& f : frames) EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
        writer.Finalize();
    }
    EXPECT_EQ(ReadFileBytes(dir.File("objc.gif")), ReadFileBytes(dir.File("cxx.gif")));
    const DecodedGif gif = DecodeGif(dir.File("objc.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), frames.size());
    EXPECT_EQ(0, gif.frames[0].opaque[0]);  // (0, 0) of the first frame has 0 in its fourth byte
    EXPECT_EQ(1, gif.frames[0].opaque[4]);  // (4, 0) has 160
}

TEST(Cocoa, TheQualityWritesTheCxxWritersFile) {
    Pool pool;
    TempDir dir;
    // 512 colours, each a level off in the next frame, which a lower quality holds (a screen's
    // frames of 255 colours or fewer are written as they are at every quality).
    std::vector<HostFrame> frames;
    for (int k = 0; k < 3; ++k) {
        HostFrame f(32, 16, 4, 4);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                f.Set(x, y, RGB{uint8_t(100 + (x + y + k) % 3), uint8_t(50 + 4 * y), uint8_t(20 + 6 * x)});
        frames.push_back(f);
    }
    {
        KestroveWriter* writer = NewWriter(UrlFor(dir.File("objc.gif")), CGSizeMake(32, 16), 4, 24, YES, 0);
        [writer setUseHighFidelity:YES];
        [writer setUseShownTransparency:YES];
        [writer setQuality:1];
        for (const HostFrame& f : frames) [writer writeFrame:(char*)f.Data() bytesPerRow:f.stride];
        [writer finalize];
        EXPECT_FALSE([writer didError]);
        [writer release];
    }
    for (const int quality : {1, 100}) {
        Kestrove::Writer writer(dir.File("cxx" + std::to_string(quality) + ".gif").c_str(), 32, 16, 4, 24,
                                true, 0);
        writer.SetUseHighFidelity(true);
        writer.SetUseShownTransparency(true);
        writer.SetQuality(quality);
        for (const HostFrame& f : frames) EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
        writer.Finalize();
    }
    EXPECT_EQ(ReadFileBytes(dir.File("objc.gif")), ReadFileBytes(dir.File("cxx1.gif")));
    EXPECT_NE(ReadFileBytes(dir.File("objc.gif")), ReadFileBytes(dir.File("cxx100.gif")));
}

// Durations in seconds, a write function and the cause of a failure, as the C++ writer has them
// (durations in microseconds there).
TEST(Cocoa, DurationsWriteFunctionsAndTheCauseOfAFailure) {
    Pool pool;
    TempDir dir;
    const std::vector<HostFrame> frames = Frames();
    const double seconds[] = {0.04, 1.0 / 30, 2.5555, 0.0};
    {
        Kestrove::Writer writer(dir.File("cxx.gif").c_str(), 12, 8, 4, 24, true, 0);
        writer.SetTimescale(1000000);
        const long long microseconds[] = {40000, 33333, 2555500, 0};
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(writer.WriteFrame(frames[i].Data(), frames[i].stride, microseconds[i]));
        }
        writer.Finalize();
    }
    struct Taken {
        std::vector<uint8_t> bytes;
    } taken;
    const auto take = [](void* user, const unsigned char* bytes, size_t length) {
        std::vector<uint8_t>& all = static_cast<Taken*>(user)->bytes;
        all.insert(all.end(), bytes, bytes + length);
        return 0;
    };
    KestroveWriter* writer = [[KestroveWriter alloc] initWithWriteFunction:take
                                                                      user:&taken
                                                                dimensions:CGSizeMake(12, 8)
                                                             bytesPerPixel:4
                                                                 frameRate:24
                                                         skipSimilarFrames:YES
                                                        numTimesToPlayback:0];
    [writer writeFrame:(char*)frames[0].Data() bytesPerRow:frames[0].stride duration:-1];  // refused
    [writer writeFrame:(char*)frames[0].Data() bytesPerRow:frames[0].stride duration:NAN];  // refused
    for (size_t i = 0; i < frames.size(); ++i) {
        [writer writeFrame:(char*)frames[i].Data() bytesPerRow:frames[i].stride duration:seconds[i]];
    }
    [writer writeFrame:(char*)frames[0].Data() bytesPerRow:frames[0].stride];  // a tick among durations
    [writer finalize];
    EXPECT_FALSE([writer didError]);
    EXPECT_EQ([writer systemError], 0);
    [writer release];
    EXPECT_EQ(taken.bytes, ReadFileBytes(dir.File("cxx.gif")));

    KestroveWriter* full = NewWriter(UrlFor("/dev/full"), CGSizeMake(12, 8), 4, 24, YES, 0);
    if (![full didError]) {
        [full writeFrame:(char*)frames[0].Data() bytesPerRow:frames[0].stride];
        EXPECT_TRUE([full didError]);
        EXPECT_EQ([full systemError], ENOSPC);
    }
    [full release];
}

TEST(Cocoa, ReleaseFinalizesOnceWhetherOrNotFinalizeWasSent) {
    Pool pool;
    TempDir dir;
    const std::vector<HostFrame> frames = Frames();
    for (bool sendFinalize : {false, true}) {
        const std::string path = dir.File(sendFinalize ? "f.gif" : "r.gif");
        KestroveWriter* writer = NewWriter(UrlFor(path), CGSizeMake(12, 8), 4, 10, NO, 0);
        [writer writeFrame:(char*)frames[0].Data() bytesPerRow:frames[0].stride];
        if (sendFinalize) [writer finalize];
        [writer release];
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        const std::string tail = "Created by Valdomere";
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(bytes.back(), 0x3B);
        EXPECT_EQ(text.find(tail), text.rfind(tail)) << "one closing comment";
        EXPECT_EQ(text.substr(text.size() - tail.size() - 2, tail.size()), tail);
        EXPECT_TRUE(DecodeGif(path).ok);
    }
}

TEST(Cocoa, ArgumentConversions) {
    Pool pool;
    TempDir dir;
    const std::string path = dir.File("c.gif");
    HostFrame frame(320, 240, 3);
    frame.Fill(RGB{10, 200, 30});
    KestroveWriter* writer = NewWriter(UrlFor(path), CGSizeMake(320.9, 240.5), 3, 10, (BOOL)2, 1);
    EXPECT_FALSE(writer.didError);
    [writer setComment:@"Grüße ✓"];
    [writer setUseDeltaFrames:(BOOL)2];
    [writer writeFrame:(char*)frame.Data() bytesPerRow:frame.stride];
    [writer writeFrame:(char*)frame.Data() bytesPerRow:frame.stride];
    [writer release];
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 320) << "truncated toward zero";
    EXPECT_EQ(gif.height, 240);
    ASSERT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.frames[1].width * gif.frames[1].height, 1) << "a BOOL of 2 counts as true";
    EXPECT_EQ(gif.frames[1].disposal, 1);
    ASSERT_EQ(gif.comments.size(), 1u);
    EXPECT_EQ(gif.comments[0], "Grüße \xE2\x9C\x93") << "the UTF-8 bytes";
}

TEST(Cocoa, NilCommentWritesNone) {
    Pool pool;
    TempDir dir;
    const std::string path = dir.File("n.gif");
    KestroveWriter* writer = NewWriter(UrlFor(path), CGSizeMake(2, 2), 4, 10, NO, 1);
    [writer setComment:nil];
    [writer release];
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 14u) << "header, screen descriptor, trailer";
    EXPECT_EQ(bytes.back(), 0x3B);
}

TEST(Cocoa, OutputsThatCannotBeOpenedSetDidError) {
    Pool pool;
    TempDir dir;
    // A missing directory, no URL, a URL whose path is empty, and one whose path is "/".
    NSURL* urls[] = {UrlFor(dir.File("missing/x.gif")), nil, [NSURL URLWithString:@"http://example.invalid"],
                     [NSURL URLWithString:@"http://example.invalid/"]};
    HostFrame frame(4, 4, 4);
    for (NSURL* url : urls) {
        KestroveWriter* writer = NewWriter(url, CGSizeMake(4, 4), 4, 10, YES, 0);
        ASSERT_NE(writer, nil);
        EXPECT_TRUE(writer.didError) << (url ? [[url absoluteString] UTF8String] : "nil");
        [writer writeFrame:(char*)frame.Data() bytesPerRow:frame.stride];  // returns nothing
        [writer finalize];
        EXPECT_TRUE([writer didError]);
        [writer release];
    }
}

// Arguments that would have written somewhere else, or that no int holds, are refused like a
// file that cannot be opened: no file appears and didError answers YES.
TEST(Cocoa, UrlsAndSizesThatCannotBeTakenAreRefused) {
    Pool pool;
    TempDir dir;
    const std::string local = dir.File("x.gif");
    NSString* remote = [NSString stringWithFormat:@"http://example.invalid%s", local.c_str()];
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        NSURL* url;
        CGSize size;
    } cases[] = {
        {"http URL", [NSURL URLWithString:remote], CGSizeMake(4, 4)},
        {"NaN width", UrlFor(local), CGSizeMake(nan, 4)},
        {"infinite height", UrlFor(local), CGSizeMake(4, inf)},
        {"width 1e10", UrlFor(local), CGSizeMake(1e10, 4)},
        {"height -2", UrlFor(local), CGSizeMake(4, -2)},
    };
    HostFrame frame(4, 4, 4);
    for (const auto& c : cases) {
        KestroveWriter* writer = NewWriter(c.url, c.size, 4, 10, YES, 0);
        EXPECT_TRUE(writer.didError) << c.what;
        [writer writeFrame:(char*)frame.Data() bytesPerRow:frame.stride];
        [writer release];
        EXPECT_FALSE(std::filesystem::exists(local)) << c.what;
    }
}

// Plain -init gives an object with no file behind it: every message is safe and fails.
TEST(Cocoa, PlainInitIsSafe) {
    Pool pool;
    HostFrame frame(4, 4, 4);
    KestroveWriter* writer = [[KestroveWriter alloc] init];
    ASSERT_NE(writer, nil);
    [writer setUseDeltaFrames:NO];
    [writer setUseDithering:NO];
    [writer setDitheringFactor:2];
    [writer setUseDynamicPalette:NO];
    [writer setUseHighFidelity:YES];
    [writer setComment:@"x"];
    [writer writeFrame:(char*)frame.Data() bytesPerRow:frame.stride];
    [writer finalize];
    EXPECT_TRUE(writer.didError);
    [writer release];
}

TEST(Cocoa, SelectorsAndLayoutSeenThroughTheRuntime) {
    Class cls = objc_getClass("KestroveWriter");
    ASSERT_NE(cls, Nil);
    EXPECT_EQ(class_getSuperclass(cls), [NSObject class]);
    const char* selectors[] = {
        "initWithOutputFileURL:dimensions:bytesPerPixel:frameRate:skipSimilarFrames:numTimesToPlayback:",
        "dealloc",
        "setUseDeltaFrames:",
        "setUseDithering:",
        "setDitheringFactor:",
        "setUseDynamicPalette:",
        "setUseHighFidelity:",
        "setUseShownTransparency:",
        "setAlphaThreshold:",
        "setComment:",
        "writeFrame:bytesPerRow:",
        "writeFrame:bytesPerRow:duration:",
        "initWithWriteFunction:user:dimensions:bytesPerPixel:frameRate:skipSimilarFrames:numTimesToPlayback:",
        "finalize",
        "didError",
        "systemError"};
    for (const char* name : selectors) {
        Method m = class_getInstanceMethod(cls, sel_registerName(name));
        ASSERT_NE(m, nullptr) << name;
        const std::string types = method_getTypeEncoding(m);
        // BOOL is the platform's: signed char ('c') on macOS, unsigned char ('C') in GNUstep.
        const bool answers = std::string(name) == "didError" || std::string(name) == "setAlphaThreshold:";
        const char expectedReturn = answers                                   ? @encode(BOOL)[0]
                                    : std::string(name) == "systemError"      ? 'i'
                                    : std::string(name).rfind("init", 0) == 0 ? '@'
                                                                              : 'v';
        EXPECT_EQ(types[0], expectedReturn) << name << " " << types;
    }
    Ivar ivar = class_getInstanceVariable(cls, "m_writer");
    ASSERT_NE(ivar, nullptr);
    EXPECT_EQ(std::string(ivar_getTypeEncoding(ivar)).substr(0, 8), "^{Writer") << ivar_getTypeEncoding(ivar);
    unsigned int count = 0;
    Ivar* ivars = class_copyIvarList(cls, &count);
    EXPECT_EQ(count, 1u) << "one instance variable";
    free(ivars);
}

// The writer streams: however long the animation, it holds the same memory. Every allocation
// of this test program is counted through the global allocation functions.

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/Writer.h>

#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* Allocate(std::size_t size) {
    // The size is kept in front of the block so that the release can subtract it.
    void* block = std::malloc(size + 16);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const long long now = liveBytes += static_cast<long long>(size);
    long long peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + 16;
}

void Release(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - 16;
    liveBytes -= static_cast<long long>(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

using namespace KestroveTest;

namespace {

// Peak heap growth while writing frameCount frames of a moving picture of more colours than a
// palette holds.
// With alpha, pixels come and go as well (the writer holds one image back).
long long PeakGrowthFor(int frameCount, bool highFidelity, bool alpha = false) {
    TempDir dir;
    std::vector<HostFrame> frames;
    for (int k = 0; k < 8; ++k) {
        HostFrame f(48, 32, 4);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x)
                f.Set(x, y, RGB{uint8_t(x * 5 + k * 9), uint8_t(y * 7), uint8_t((x + y + k) * 3)},
                      uint8_t((x * 11 + y * 3 + k * 40) % 256));
        frames.push_back(f);
    }
    const long long before = liveBytes.load();
    peakBytes = before;
    {
        Kestrove::Writer writer(dir.File("m.gif").c_str(), 48, 32, 4, 30.0, true, 0);
        writer.SetUseHighFidelity(highFidelity);
        EXPECT_EQ(alpha, writer.SetAlphaThreshold(alpha ? 128 : 0) && alpha);
        for (int i = 0; i < frameCount; ++i) {
            const HostFrame& f = frames[(i * 5) % frames.size()];
            EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
        }
        writer.Finalize();
    }
    EXPECT_EQ(liveBytes.load(), before) << "everything is released";
    return peakBytes.load() - before;
}

}  // namespace

TEST(WriterMemory, PeakUseDoesNotGrowWithTheAnimation) {
    for (const bool alpha : {false, true}) {
        for (const bool highFidelity : {false, true}) {
            const long long shortRun = PeakGrowthFor(10, highFidelity, alpha);
            const long long longRun = PeakGrowthFor(500, highFidelity, alpha);
            EXPECT_GT(shortRun, 0);
            EXPECT_EQ(longRun, shortRun) << (highFidelity ? "high fidelity" : "default") << (alpha ? ", alpha" : "")
                                         << ", 10 frames: " << shortRun << " bytes, 500 frames: " << longRun;
        }
    }
}

// Preparing a frame reads the host's frames where they are, the first frame (which has no
// previous one) as much as the others: it allocates less than a frame's bytes.
TEST(WriterMemory, PreparingAFrameAllocatesLessThanAFrame) {
    constexpr int kWidth = 1024, kHeight = 1024;
    std::vector<HostFrame> frames;
    for (int k = 0; k < 2; ++k) {
        HostFrame f(kWidth, kHeight, 4);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) f.Set(x, y, RGB{uint8_t(x + k * 7), uint8_t(y), uint8_t(x ^ y)});
        frames.push_back(f);
    }
    Kestrove::FrameEncoder encoder(kWidth, kHeight, 4, 30.0, true);
    Kestrove::PreparedFrame prepared;
    const long long frameBytes = static_cast<long long>(frames[0].stride) * kHeight;
    for (int n = 0; n < 2; ++n) {
        const unsigned char* previous = n > 0 ? frames[n - 1].Data() : nullptr;
        const long long before = liveBytes.load();
        peakBytes = before;
        ASSERT_TRUE(encoder.Prepare(frames[n].Data(), frames[n].stride, previous,
                                    previous ? frames[0].stride : 0, n, prepared));
        EXPECT_LT(peakBytes.load() - before, frameBytes) << "frame " << n;
    }
}

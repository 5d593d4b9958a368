// Separate writers on separate threads share nothing: each file is byte-identical to the
// same work done on one thread. CI also builds this test with ThreadSanitizer.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace KestroveTest;

namespace {

// Writes a twelve-frame GIF whose size, rate, pixels and settings follow from seed alone, so equal
// seeds must give equal bytes. The test runs seeds 0 to 7 in turn, repeats them on one thread
// each, then compares the files pairwise.
void WriteAnimation(const std::string& path, int seed) {
    const int width = 40 + seed, height = 30;
    Kestrove::Writer writer(path.c_str(), width, height, 3 + seed % 2, 15.0 + seed, seed % 3 != 0, seed);
    writer.SetUseDithering(seed % 2 == 0);
    // Off for seeds 1 and 5, which are odd and so go undithered too.
    writer.SetUseDynamicPalette(seed % 4 != 1);
    for (int k = 0; k < 12; ++k) {
        HostFrame f(width, height, 3 + seed % 2);
        // Blue rises by one each frame and green by 9 every third, so neighbouring frames are
        // close but never equal.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                f.Set(
                    x, y,
                    RGB{uint8_t(x * 6 + seed * 11), uint8_t(y * 8 + (k / 3) * 9), uint8_t((x ^ y) * 5 + k)});
        EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
    }
    writer.Finalize();
}

}  // namespace

TEST(WriterThreads, ConcurrentWritersMatchSequentialOutput) {
    constexpr int kWriters = 8;
    TempDir dir;
    for (int i = 0; i < kWriters; ++i) WriteAnimation(dir.File("seq-" + std::to_string(i) + ".gif"), i);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // i is captured by value because the loop changes it while threads run.
        threads.emplace_back([&dir, i] { WriteAnimation(dir.File("par-" + std::to_string(i) + ".gif"), i); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kWriters; ++i) {
        const std::vector<uint8_t> seq = ReadFileBytes(dir.File("seq-" + std::to_string(i) + ".gif"));
        // Two empty results would compare equal and pass.
        EXPECT_FALSE(seq.empty());
        EXPECT_EQ(seq, ReadFileBytes(dir.File("par-" + std::to_string(i) + ".gif"))) << "writer " << i;
        EXPECT_TRUE(DecodeGif(dir.File("par-" + std::to_string(i) + ".gif")).ok);
    }
}

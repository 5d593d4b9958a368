// The constant output clock on timestamps alone: which source frame each output tick shows,
// for how many ticks, and where the part selected or the input ends. Every expectation is
// worked out by hand from the timestamps (in milliseconds) and the clock's rules: a frame falls
// on the nearest tick, a tick shows the last frame due by it, a frame held for more than a
// second of ticks is given once with all of them.

#include "video/ConstantClock.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using kestrove_tool::ConstantClock;
using kestrove_tool::Rational;

namespace {

struct SourceFrame {
    int64_t timestamp, end;
};

// The frames in decode order; which of them is shown.
class Frames : public kestrove_tool::FrameSupply {
public:
    explicit Frames(std::vector<SourceFrame> frames) : _Frames(std::move(frames)) {}
    // Peeks without moving on, so asking twice gives the same answer; when no frame is left,
    // timestamp stays untouched.
    bool Ahead(int64_t& timestamp) override {
        if (_Next >= _Frames.size()) return false;
        timestamp = _Frames[_Next].timestamp;
        return true;
    }
    // Needs a frame still ahead, as Ahead tells, since the index is not checked here. When the
    // clock takes several frames before showing one, Shown names the last of them.
    int64_t TakeAhead() override {
        _Shown = _Next++;
        return _Frames[_Shown].end;
    }
    size_t Shown() const { return _Shown; }

private:
    std::vector<SourceFrame> _Frames;
    size_t _Next = 0;
    size_t _Shown = 0;
};

// Frames without gaps, each ending where the next begins: Every(100, 5000, 3) gives 5000 to 5100,
// 5100 to 5200 and 5200 to 5300.
std::vector<SourceFrame> Every(int64_t step, int64_t first, int count) {
    std::vector<SourceFrame> frames;
    for (int i = 0; i < count; ++i) frames.push_back({first + i * step, first + (i + 1) * step});
    return frames;
}

constexpr Rational kMilliseconds{1, 1000};
constexpr int64_t kNoEnd = ConstantClock::kNoEnd;

}  // namespace

// In the 60 fps case a tick is 33.3 ms, so the six timestamps land at 0, 0.51, 0.99, 1.5, 2.01 and
// 2.49 ticks, which round to 0, 1, 1, 2, 2 and 2; the last frame on each tick wins, giving frames
// 0, 2 and 5. In the 1.9 s gap, frame 1 falls on tick 1 and frame 2 on tick 20, hence 19 ticks.
TEST(ConstantClock, EachTickShowsTheLastFrameDueByIt) {
    struct Case {
        const char* name;
        // Output ticks per second, and the seconds of input one tick covers; they are reciprocal
        // unless the speed changes, as with 10 and 1/5.
        Rational rate, tickLength;
        // The limits are in milliseconds here, not output ticks: with 250, the ticks at 0, 100 and
        // 200 ms fit and the one at 300 does not.
        int64_t origin, end, durationTicks;
        std::vector<SourceFrame> frames;
        std::vector<std::pair<size_t, int64_t>> shown;  // source frame, ticks
        ConstantClock::Step last;
    } cases[] = {
        {"10 fps on a 10 fps clock", {10, 1}, {1, 10}, 0, kNoEnd, -1, Every(100, 0, 4),
         {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, ConstantClock::Step::kEndOfInput},
        {"a variable rate: a frame held two ticks is given tick by tick", {10, 1}, {1, 10}, 0, kNoEnd, -1,
         {{0, 100}, {100, 150}, {150, 400}, {400, 500}},
         {{0, 1}, {1, 1}, {2, 1}, {2, 1}, {3, 1}}, ConstantClock::Step::kEndOfInput},
        {"a start that is not zero: the clock starts with the first frame", {10, 1}, {1, 10}, 0, kNoEnd, -1,
         Every(100, 5000, 3), {{0, 1}, {1, 1}, {2, 1}}, ConstantClock::Step::kEndOfInput},
        {"two frames at one time: the later one shows", {10, 1}, {1, 10}, 0, kNoEnd, -1,
         {{0, 100}, {100, 200}, {100, 200}, {200, 300}}, {{0, 1}, {2, 1}, {3, 1}},
         ConstantClock::Step::kEndOfInput},
        {"a gap of 1.9 s: the frame before it is given once for 19 ticks", {10, 1}, {1, 10}, 0, kNoEnd, -1,
         {{0, 100}, {100, 200}, {2000, 2100}}, {{0, 1}, {1, 19}, {2, 1}}, ConstantClock::Step::kEndOfInput},
        {"60 fps onto 30: frames 17 ms apart fall on the nearest tick", {30, 1}, {1, 30}, 0, kNoEnd, -1,
         {{0, 17}, {17, 33}, {33, 50}, {50, 67}, {67, 83}, {83, 100}}, {{0, 1}, {2, 1}, {5, 1}},
         ConstantClock::Step::kEndOfInput},
        {"a duration of 250 ms ends the part after three ticks", {10, 1}, {1, 10}, 0, 250, 250,
         Every(100, 0, 10), {{0, 1}, {1, 1}, {2, 1}}, ConstantClock::Step::kEndOfPart},
        {"a duration counts from the first frame shown", {10, 1}, {1, 10}, 0, 250, 250, Every(100, 1000, 10),
         {{0, 1}, {1, 1}, {2, 1}}, ConstantClock::Step::kEndOfPart},
        {"twice as fast: a tick is 200 ms of the input", {10, 1}, {1, 5}, 0, kNoEnd, -1, Every(100, 0, 6),
         {{0, 1}, {2, 1}, {4, 1}}, ConstantClock::Step::kEndOfInput},
        {"a part from 300 ms: what shows before it is passed over", {10, 1}, {1, 10}, 300, kNoEnd, -1,
         Every(100, 0, 6), {{3, 1}, {4, 1}, {5, 1}}, ConstantClock::Step::kEndOfInput},
        {"no frames at all", {10, 1}, {1, 10}, 0, kNoEnd, -1, {}, {}, ConstantClock::Step::kEndOfPart},
    };
    for (const Case& c : cases) {
        ConstantClock clock(kMilliseconds, c.rate, c.tickLength);
        clock.SelectPart(c.origin, c.end, c.durationTicks);
        Frames frames(c.frames);
        std::vector<std::pair<size_t, int64_t>> shown;
        int64_t ticks = 0;
        ConstantClock::Step step;
        // Next runs before the size is tested, so step is set even on the first pass. The bound of
        // 100 ends the loop should the clock never stop; step is then still kShow and the check
        // against the last step fails.
        while ((step = clock.Next(frames, ticks)) == ConstantClock::Step::kShow && shown.size() < 100) {
            shown.emplace_back(frames.Shown(), ticks);
        }
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(step, c.last) << c.name;
    }
}

TEST(ConstantClock, RescalingRoundsToTheNearestHalvesAwayFromZero) {
    const struct {
        int64_t value;
        Rational from, to;
        int64_t expected;
    } cases[] = {{150, {1, 1000}, {1, 10}, 2},    {149, {1, 1000}, {1, 10}, 1}, {-150, {1, 1000}, {1, 10}, -2},
                 {1001, {1, 30000}, {1, 1000}, 33}, {3, {1001, 30000}, {1, 90000}, 9009}, {0, {1, 3}, {1, 7}, 0}};
    // The value counts units of from, the result units of to: 1001 units of 1/30000 s are 33.37
    // ms, so 33, and 3 units of 1001/30000 s are exactly 9009 units of 1/90000 s.
    for (const auto& c : cases) {
        EXPECT_EQ(kestrove_tool::Rescale(c.value, c.from, c.to), c.expected) << c.value;
    }
}

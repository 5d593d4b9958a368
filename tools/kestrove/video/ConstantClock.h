#ifndef KESTROVE_TOOL_CONSTANTCLOCK_H
#define KESTROVE_TOOL_CONSTANTCLOCK_H

// A video's frames timed onto a constant output clock: which source frame each output tick
// shows, and when the part selected or the input ends. Source times are a stream's timestamps
// in its time base; nothing here knows how the frames are decoded, so that the rules can be
// tested on timestamps alone.

#include <cstdint>
#include <limits>

namespace kestrove_tool {

struct Rational {
    int64_t num;
    int64_t den;
};

// The decoder's side: the frame read ahead, and making it the one shown.
class FrameSupply {
public:
    // The timestamp of the frame read ahead (decoding it if need be); false at the input's end.
    virtual bool Ahead(int64_t& timestamp) = 0;
    // Makes the frame read ahead the one shown, and gives the time it ends.
    virtual int64_t TakeAhead() = 0;

protected:
    ~FrameSupply() = default;
};

class ConstantClock {
public:
    static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

    // Ticks of rate a second of output, each tickLength of the input's own time (in seconds:
    // the input's speed over the rate, longer when it plays faster).
    ConstantClock(Rational timeBase, Rational rate, Rational tickLength);

    // The part of the input selected: from origin to end (kNoEnd: the rest), and, when the part
    // has a duration (durationTicks >= 0), from the first frame shown if that comes later.
    void SelectPart(int64_t origin, int64_t end, int64_t durationTicks);

    enum class Step { kShow, kEndOfPart, kEndOfInput };
    // The next output frame: the supply's frame shown (taken from it as ticks fall due) for
    // `ticks` ticks; or the end of the part selected, or of the input.
    Step Next(FrameSupply& supply, int64_t& ticks);

    // The output tick a source time falls on: the nearest, as FFmpeg's fps filter rounds, so that
    // timestamps a container rounded (Matroska keeps milliseconds) or that jitter a little still
    // give every frame its own tick.
    int64_t DueTick(int64_t time) const;
    // The source time of an output tick.
    int64_t TickTime(int64_t tick) const;
    int64_t Origin() const { return _Origin; }

private:
    void StartNoEarlierThan(int64_t timestamp);
    void TakeFramesShownBy(FrameSupply& supply, int64_t tick);
    int64_t TicksHeld(int64_t until) const;

    Rational _TimeBase;
    Rational _Rate;
    Rational _TickLength;
    int64_t _Origin = 0;
    int64_t _End = kNoEnd;
    int64_t _DurationTicks = -1;
    int64_t _Emitted = 0;
    bool _HaveCurrent = false;
    int64_t _CurrentEnd = 0;
};

// value * from / to, rounded to the nearest (halves away from zero), as FFmpeg rescales.
int64_t Rescale(int64_t value, Rational from, Rational to);

}  // namespace kestrove_tool

#endif

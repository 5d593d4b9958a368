#include "video/ConstantClock.h"

#include <algorithm>
#include <cmath>

namespace kestrove_tool {

int64_t Rescale(int64_t value, Rational from, Rational to) {
    const __int128 num = static_cast<__int128>(value) * from.num * to.den;
    const __int128 den = static_cast<__int128>(from.den) * to.num;
    const __int128 magnitude = num < 0 ? -num : num;
    const __int128 rounded = (magnitude + den / 2) / den;
    return static_cast<int64_t>(num < 0 ? -rounded : rounded);
}

ConstantClock::ConstantClock(Rational timeBase, Rational rate, Rational tickLength)
    : _TimeBase(timeBase), _Rate(rate), _TickLength(tickLength) {}

void ConstantClock::SelectPart(int64_t origin, int64_t end, int64_t durationTicks) {
    _Origin = origin;
    _End = end;
    _DurationTicks = durationTicks;
}

int64_t ConstantClock::DueTick(int64_t time) const { return Rescale(time - _Origin, _TimeBase, _TickLength); }

int64_t ConstantClock::TickTime(int64_t tick) const { return _Origin + Rescale(tick, _TickLength, _TimeBase); }

// Nothing is shown before the first frame: the clock starts with it.
void ConstantClock::StartNoEarlierThan(int64_t timestamp) {
    _Origin = std::max(_Origin, timestamp);
    if (_End != kNoEnd && _DurationTicks >= 0) _End = _Origin + _DurationTicks;
}

// Makes current the last frame due by the tick, reading ahead one frame.
void ConstantClock::TakeFramesShownBy(FrameSupply& supply, int64_t tick) {
    int64_t ahead = 0;
    while (supply.Ahead(ahead) && DueTick(ahead) <= tick) {
        _CurrentEnd = supply.TakeAhead();
        _HaveCurrent = true;
    }
}

ConstantClock::Step ConstantClock::Next(FrameSupply& supply, int64_t& ticks) {
    for (;;) {
        if (TickTime(_Emitted) >= _End) return Step::kEndOfPart;
        TakeFramesShownBy(supply, _Emitted);
        int64_t ahead = 0;
        const bool hasAhead = supply.Ahead(ahead);
        if (!_HaveCurrent) {
            if (!hasAhead) return Step::kEndOfPart;
            StartNoEarlierThan(ahead);
            TakeFramesShownBy(supply, 0);
            continue;
        }
        // Past the last frame; the first is shown however short it is, unless it ended before
        // the start.
        const bool shortFirst = _Emitted == 0 && _CurrentEnd > _Origin;
        if (!hasAhead && !shortFirst && DueTick(_CurrentEnd) <= _Emitted) return Step::kEndOfInput;
        ticks = TicksHeld(hasAhead ? ahead : _CurrentEnd);
        _Emitted += ticks;
        return Step::kShow;
    }
}

// The ticks the current frame is shown for from this one on, until the source time `until`. A
// frame shown for more than a second of the clock (a gap in the timestamps, a long still) is
// given once with them all, so that the work and the file follow what the input holds, not how
// long it lasts; a shorter one is given tick by tick.
int64_t ConstantClock::TicksHeld(int64_t until) const {
    int64_t untilTick = DueTick(until);
    if (_End != kNoEnd) {
        // The first tick at or after the end of the part selected.
        int64_t endTick = std::max<int64_t>(_Emitted + 1, DueTick(_End) - 1);
        while (TickTime(endTick) < _End) ++endTick;
        untilTick = std::min(untilTick, endTick);
    }
    const int64_t ticks = std::max<int64_t>(1, untilTick - _Emitted);
    const auto aSecond = static_cast<int64_t>(std::ceil(static_cast<double>(_Rate.num) / static_cast<double>(_Rate.den)));
    return ticks > aSecond ? ticks : 1;
}

}  // namespace kestrove_tool

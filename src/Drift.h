#ifndef KESTROVE_DRIFT_H
#define KESTROVE_DRIFT_H

// Whether a frame's changes drift one way on the whole, as in a fade or a light turned up: a
// pan, a zoom or grain changes pixels both ways. Pixels that barely change are held one by one
// only in frames that do not drift, so that in a fade none sticks and then jumps: a frame that
// drifts is held whole or not at all.

#include <cstdint>
#include <cstdlib>

namespace Kestrove {

class DriftSums {
public:
    // One pixel's change, per channel.
    void Add(int blue, int green, int red) {
        Add(0, blue);
        Add(1, green);
        Add(2, red);
    }
    // Half of the changes, or more, one way in some channel.
    bool Drifts() const {
        for (int c = 0; c < 3; ++c) {
            if (_Absolute[c] > 0 && std::llabs(_Signed[c]) * 100 > _Absolute[c] * kDriftPercent) return true;
        }
        return false;
    }

private:
    static constexpr int64_t kDriftPercent = 50;
    void Add(int channel, int change) {
        _Signed[channel] += change;
        _Absolute[channel] += std::abs(change);
    }
    int64_t _Signed[3] = {0, 0, 0};
    int64_t _Absolute[3] = {0, 0, 0};
};

}  // namespace Kestrove

#endif

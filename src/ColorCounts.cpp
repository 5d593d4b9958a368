// Distinct colours counted in an open-addressing table that doubles as they arrive.

#include "ColorCounts.h"

#include <cstddef>
#include <utility>

namespace Kestrove {

ColorCounts::ColorCounts()
    : _Bits(kFirstSlotBits),
      _Mask((1u << kFirstSlotBits) - 1),
      _Keys(size_t{1} << kFirstSlotBits, 0),
      _Counts(size_t{1} << kFirstSlotBits, 0),
      _Indices(size_t{1} << kFirstSlotBits, -1) {}

// Resets only the slots in use, and keeps the size the table has grown to.
void ColorCounts::Clear() {
    for (const uint32_t slot : _Order) {
        _Keys[slot] = 0;
        _Counts[slot] = 0;
        _Indices[slot] = -1;
    }
    _Order.clear();
}

// Gives the colour's slot, or -1 when the colour is new and limit colours are already held; a
// known colour is still counted at the limit. A slot number holds only until the table next grows
// or is cleared.
int ColorCounts::Add(uint32_t key, int limit) {
    for (uint32_t slot = Home(key);; slot = (slot + 1) & _Mask) {
        // Keys are stored plus one, so that 0 can mark a free slot; 0xFFFFFFFF would wrap to 0 and
        // must not be passed as a key.
        if (_Keys[slot] == key + 1) {
            ++_Counts[slot];
            return static_cast<int>(slot);
        }
        if (_Keys[slot] == 0) {
            if (Size() >= limit) return -1;
            // At most half the slots fill, so each probe meets a free one and ends: with 1024
            // slots, the 513th colour doubles the table.
            if (2 * (_Order.size() + 1) > _Keys.size()) {
                Grow();
                // The slot found before belongs to the old size, so the probe starts afresh.
                slot = FreeSlotFor(key);
            }
            Insert(slot, key, 1, -1);
            return static_cast<int>(slot);
        }
    }
}

// For a key known to be absent: it looks for a free slot and never compares keys.
uint32_t ColorCounts::FreeSlotFor(uint32_t key) const {
    uint32_t slot = Home(key);
    while (_Keys[slot] != 0) slot = (slot + 1) & _Mask;
    return slot;
}

void ColorCounts::Insert(uint32_t slot, uint32_t key, uint32_t count, int16_t index) {
    _Keys[slot] = key + 1;
    _Counts[slot] = count;
    _Indices[slot] = index;
    _Order.push_back(slot);
}

// Twice the slots, the colours inserted again in the order they were first seen.
void ColorCounts::Grow() {
    const std::vector<uint32_t> keys = std::move(_Keys), counts = std::move(_Counts);
    const std::vector<int16_t> indices = std::move(_Indices);
    const std::vector<uint32_t> order = std::move(_Order);
    ++_Bits;
    _Mask = (1u << _Bits) - 1;
    _Keys.assign(size_t{1} << _Bits, 0);
    _Counts.assign(size_t{1} << _Bits, 0);
    _Indices.assign(size_t{1} << _Bits, -1);
    _Order.clear();
    for (const uint32_t old : order) {
        const uint32_t key = keys[old] - 1;
        Insert(FreeSlotFor(key), key, counts[old], indices[old]);
    }
}

int ColorCounts::Find(uint32_t key) const {
    for (uint32_t slot = Home(key);; slot = (slot + 1) & _Mask) {
        if (_Keys[slot] == key + 1) return static_cast<int>(slot);
        if (_Keys[slot] == 0) return -1;
    }
}

}  // namespace Kestrove

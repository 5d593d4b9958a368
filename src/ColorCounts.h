#ifndef KESTROVE_COLORCOUNTS_H
#define KESTROVE_COLORCOUNTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrove {

// Distinct colours with a count and a palette index each, in the order first seen. Open
// addressing over a power-of-two number of slots, doubled whenever the table would be more than
// half full, so that frames of few colours never touch a large table; clearing touches only
// used slots.
class ColorCounts {
public:
    // The slots it starts with: room for an exact palette's colours at half load.
    static constexpr int kFirstSlotBits = 10;

    ColorCounts();

    void Clear();
    // Counts one pixel of the colour and gives its slot, which stays the colour's until a new
    // colour is added; -1 when the colour is new and the table already holds its limit of
    // colours (it then stays as it was).
    int Add(uint32_t key, int limit);
    // Counts one more pixel of the colour in the slot.
    void AddAgain(int slot) { ++_Counts[slot]; }
    // The slot of a colour, or -1.
    int Find(uint32_t key) const;
    int Size() const { return static_cast<int>(_Order.size()); }

    uint32_t KeyAt(int nth) const { return _Keys[_Order[nth]] - 1; }
    uint32_t CountAt(int nth) const { return _Counts[_Order[nth]]; }
    void SetIndexAt(int nth, int index) { _Indices[_Order[nth]] = static_cast<int16_t>(index); }
    int IndexInSlot(int slot) const { return _Indices[slot]; }

private:
    uint32_t Home(uint32_t key) const { return (key * 0x9E3779B1u) >> (32 - _Bits); }
    uint32_t FreeSlotFor(uint32_t key) const;
    void Insert(uint32_t slot, uint32_t key, uint32_t count, int16_t index);
    void Grow();

    int _Bits;
    uint32_t _Mask;
    std::vector<uint32_t> _Keys;  // key + 1; 0 marks a free slot
    std::vector<uint32_t> _Counts;
    std::vector<int16_t> _Indices;
    std::vector<uint32_t> _Order;  // used slots in the order their colours were first seen
};

}  // namespace Kestrove

#endif

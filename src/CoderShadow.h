#ifndef KESTROVE_CODERSHADOW_H
#define KESTROVE_CODERSHADOW_H

// A shadow of the dictionary giflib's LZW coder builds for one image, fed the image's indices in
// the order the coder reads them. Where a pixel may be written as either of two indices that
// show the same picture (transparent, or the colour already on screen), it takes the one that
// continues a string the coder knows, so that the coder writes fewer codes; and it counts the
// bits the coder writes.

#include "CloseColors.h"

#include <Kestrove/GifBitmap.h>

#include <cstdint>
#include <memory>

namespace Kestrove {

class CoderShadow {
public:
    // For an image whose colour table has this many entries (a power of two, 2 to 256).
    explicit CoderShadow(int tableEntries);
    ~CoderShadow();
    CoderShadow(const CoderShadow&) = delete;
    CoderShadow& operator=(const CoderShadow&) = delete;

    // The index to write for the next pixel, a or b (the same when there is no choice), given
    // the two indices of each of the count pixels ahead of it.
    uint8_t Take(uint8_t a, uint8_t b, const uint8_t* ahead, const uint8_t* aheadOther, int count);
    // Whether index continues the string read so far.
    bool Continues(uint8_t index) const { return _Prefix >= 0 && Find(_Prefix, index) >= 0; }
    // The same for a pixel with one index.
    void TakeFixed(uint8_t index) {
        if (_Prefix >= 0) {
            const int code = Find(_Prefix, index);
            if (code >= 0) {
                _Prefix = code;
                _Last = index;
                return;
            }
        }
        StartString(index);
    }
    // The bits the coder writes for the image's indices taken so far, had it ended here.
    int64_t Bits() const;

private:
    static uint32_t SlotOf(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kSlotBits); }
    int Find(int prefix, uint8_t index) const {
        const uint32_t key = static_cast<uint32_t>(prefix) << 8 | index;
        for (uint32_t slot = SlotOf(key);; slot = (slot + 1) & (kSlots - 1)) {
            const uint32_t held = _Slots[slot];
            if (held >> 12 == key) return static_cast<int>(held & 0xFFF);
            if (held == kFree) return -1;
        }
    }
    void Feed(uint8_t index, int code);
    void StartString(uint8_t index);
    void Emit();
    int Reach(int code, const uint8_t* ahead, const uint8_t* aheadOther, int most) const;

    // Each slot holds a string as (prefix << 8 | index) << 12 | code, as giflib's table does:
    // 20 bits of key and 12 of code in one word, all ones while free.
    static constexpr int kSlotBits = 13;  // at most 4094 strings: the table stays half empty
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    static constexpr uint32_t kFree = 0xFFFFFFFFu;
    int _FirstCode;  // the first code of a string, after the clear and end codes
    int _NextCode;
    int _Prefix;  // the code of the string read so far; -1 before the first pixel
    int _Last;    // the index fed last
    std::unique_ptr<uint32_t[]> _Slots;
    int _CodeBits;  // the width of the next code written
    int64_t _Bits;
};

// Settles the indices of one image, in the coder's order: a pixel whose alternative (in
// alternatives, of the same size) differs from its index is written as whichever of the two
// continues a string the coder knows. tableEntries: the image's colour table's size. With
// close colours given, a pixel shown anew whose indices both break the string may be written
// as one of its colour's stand-ins that continues it: a smaller file, each pixel within the
// stand-ins' levels of its colour; a pixel that may stay as shown keeps its choice of two.
void ChooseForCoder(GifBitmap& indices, const GifBitmap& alternatives, int tableEntries,
                    const CloseColors* close = nullptr);

}  // namespace Kestrove

#endif

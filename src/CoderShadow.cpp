#include "CoderShadow.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Kestrove {

namespace {

constexpr int kLastCode = 4095;  // giflib clears its table instead of adding this code
// Stand-ins are taken for an image when they save at least this share of its bits: a screen's
// exact colours, which they shorten by a fraction of a per cent, stay exact.
constexpr int64_t kLeastStandInSavingPercent = 3;

int CodeBitsFor(int tableEntries) {
    int bits = 1;
    while ((1 << bits) < tableEntries) ++bits;
    return bits < 2 ? 2 : bits;
}

}  // namespace

CoderShadow::CoderShadow(int tableEntries)
    : _FirstCode((1 << CodeBitsFor(tableEntries)) + 2),
      _NextCode(_FirstCode),
      _Prefix(-1),
      _Last(-1),
      _Slots(new uint32_t[kSlots]),
      _CodeBits(CodeBitsFor(tableEntries) + 1),
      _Bits(_CodeBits) {  // the clear code the coder starts with
    std::fill(_Slots.get(), _Slots.get() + kSlots, kFree);
}

int64_t CoderShadow::Bits() const {
    // The string being read, then the end code, both still to come.
    return _Bits + (_Prefix >= 0 ? 2 * _CodeBits : _CodeBits);
}

// A code written at the width in force, which grows once the codes made reach it.
void CoderShadow::Emit() {
    _Bits += _CodeBits;
    if (_NextCode >= (1 << _CodeBits) && _CodeBits < 12) ++_CodeBits;
}

CoderShadow::~CoderShadow() = default;

// The string so far followed by index is a new one: the coder writes the string's code, adds
// the new string (or, when its codes are used up, clears the table) and starts again at index.
void CoderShadow::StartString(uint8_t index) {
    if (_Prefix >= 0) {
        Emit();
        if (_NextCode >= kLastCode) {
            Emit();  // the clear code
            std::fill(_Slots.get(), _Slots.get() + kSlots, kFree);
            _NextCode = _FirstCode;
            _CodeBits = CodeBitsFor(_FirstCode - 2) + 1;
        } else {
            const uint32_t key = static_cast<uint32_t>(_Prefix) << 8 | index;
            uint32_t slot = SlotOf(key);
            while (_Slots[slot] != kFree) slot = (slot + 1) & (kSlots - 1);
            _Slots[slot] = key << 12 | static_cast<uint32_t>(_NextCode++);
        }
    }
    _Prefix = index;
    _Last = index;
}

void CoderShadow::Feed(uint8_t index, int code) {
    if (code >= 0) {
        _Prefix = code;
        _Last = index;
    } else {
        StartString(index);
    }
}

// How many of the pixels ahead (each with its two indices) extend the string of code in turn,
// counted up to most.
int CoderShadow::Reach(int code, const uint8_t* ahead, const uint8_t* aheadOther, int most) const {
    int reached = 0;
    for (; reached < most && code >= 0; ++reached) {
        int next = Find(code, ahead[reached]);
        if (next < 0 && aheadOther[reached] != ahead[reached]) next = Find(code, aheadOther[reached]);
        if (next < 0) break;
        code = next;
    }
    return reached;
}

uint8_t CoderShadow::Take(uint8_t a, uint8_t b, const uint8_t* ahead, const uint8_t* aheadOther, int count) {
    if (_Prefix < 0) {
        StartString(a);
        return a;
    }
    const int codeA = Find(_Prefix, a);
    if (a == b) {
        Feed(a, codeA);
        return a;
    }
    const int codeB = Find(_Prefix, b);
    uint8_t chosen;
    if (codeA >= 0 && codeB >= 0) {
        // Both continue a known string: the one the pixels ahead continue further.
        if (b == _Last || a == _Last) {
            chosen = b == _Last ? b : a;  // the run goes on
        } else {
            const int reachA = Reach(codeA, ahead, aheadOther, count);
            chosen = Reach(codeB, ahead, aheadOther, reachA) >= reachA ? b : a;
        }
    } else if (codeA >= 0 || codeB >= 0) {
        chosen = codeA >= 0 ? a : b;
    } else {
        // Neither: a new string starts here, with the index the pixels ahead continue further,
        // or else the colour, unless transparency continues the run it is in.
        const int reachA = Reach(a, ahead, aheadOther, count);
        const int reachB = Reach(b, ahead, aheadOther, std::min(count, reachA + 1));
        chosen = reachA != reachB ? (reachA > reachB ? a : b) : (a == _Last ? a : b);
    }
    Feed(chosen, chosen == a ? codeA : codeB);
    return chosen;
}

namespace {

// Where neither of a pixel's indices continues the string the coder reads, the nearest of its
// colour's stand-ins that does. A pixel that may stay as it is shown (its index transparent)
// has none: what is still on screen never changes. False, taking nothing, when there is none.
bool TakeStandIn(CoderShadow& choosing, uint8_t index, uint8_t alternative, const CloseColors& close,
                 uint8_t& chosen) {
    if (close.CountOf(index) == 0 || choosing.Continues(index) ||
        (alternative != index && choosing.Continues(alternative))) {
        return false;
    }
    const uint8_t* standIns = close.Of(index);
    for (int i = 0; i < close.CountOf(index); ++i) {
        if (!choosing.Continues(standIns[i])) continue;
        choosing.TakeFixed(standIns[i]);
        chosen = standIns[i];
        return true;
    }
    return false;
}

// The choices made greedily with `lookahead` pixels ahead, into chosen; the bits they code in.
int64_t ChooseAhead(const GifBitmap& indices, const GifBitmap& alternatives, int tableEntries, int lookahead,
                    const CloseColors* close, std::vector<uint8_t>& chosen) {
    const int width = indices.Width(), height = indices.Height();
    CoderShadow choosing(tableEntries);
    for (int y = 0; y < height; ++y) {
        const unsigned char* index = indices.BufAt(0, y);
        const unsigned char* alternative = alternatives.BufAt(0, y);
        uint8_t* row = &chosen[static_cast<size_t>(y) * width];
        for (int x = 0; x < width; ++x) {
            const int ahead = std::min(lookahead, width - 1 - x);
            if (close != nullptr && TakeStandIn(choosing, index[x], alternative[x], *close, row[x])) {
                continue;
            }
            if (index[x] == alternative[x]) {
                choosing.TakeFixed(index[x]);
                row[x] = index[x];
            } else {
                row[x] = choosing.Take(index[x], alternative[x], index + x + 1, alternative + x + 1, ahead);
            }
        }
    }
    return choosing.Bits();
}

}  // namespace

void ChooseForCoder(GifBitmap& indices, const GifBitmap& alternatives, int tableEntries,
                    const CloseColors* close) {
    // How far the greedy choice looks ahead: each suits other content (none or one pixel for a
    // terminal's cells, longer for text runs or a picture's repeating strings), so each is
    // costed and the shortest kept.
    constexpr int kLookaheads[] = {16, 6, 48, 1, 0};
    const int width = indices.Width(), height = indices.Height();
    if (close != nullptr && !close->Any()) close = nullptr;
    bool choices = false;
    for (int y = 0; y < height && !choices; ++y) {
        choices = std::memcmp(indices.BufAt(0, y), alternatives.BufAt(0, y), static_cast<size_t>(width)) != 0;
    }
    if (!choices && close == nullptr) return;
    // The choices, and the indices as they stand, each costed by a shadow of the coder: a
    // choice made greedily can cost more than none, and is then not taken. Stand-ins are
    // chosen greedily too, so the choices without them compete as well, and they are taken
    // only when they save a share of the bits worth the colours they change: the file is never
    // larger than without stand-ins, and an image they barely shorten keeps its colours.
    CoderShadow plain(tableEntries);
    for (int y = 0; y < height; ++y) {
        const unsigned char* index = indices.BufAt(0, y);
        for (int x = 0; x < width; ++x) plain.TakeFixed(index[x]);
    }
    int64_t best = plain.Bits();
    std::vector<uint8_t> chosen(static_cast<size_t>(width) * static_cast<size_t>(height)), kept;
    for (const CloseColors* standIns : {static_cast<const CloseColors*>(nullptr), close}) {
        if (standIns == nullptr && !choices) continue;
        const int64_t toBeat = standIns == nullptr ? best : best - best * kLeastStandInSavingPercent / 100;
        int64_t bestHere = toBeat;
        for (const int lookahead : kLookaheads) {
            const int64_t bits = ChooseAhead(indices, alternatives, tableEntries, lookahead, standIns, chosen);
            if (bits < bestHere) {
                bestHere = bits;
                kept.swap(chosen);
                chosen.resize(kept.size());
            }
        }
        if (bestHere < toBeat) best = bestHere;
        if (close == nullptr) break;
    }
    if (kept.empty()) return;
    for (int y = 0; y < height; ++y) {
        std::copy_n(&kept[static_cast<size_t>(y) * width], width, indices.BufAt(0, y));
    }
}

}  // namespace Kestrove

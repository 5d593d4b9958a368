// Arbitrary samples and palette sizes: every colour's index lies below the palette's size,
// the cells of each index form one box, and the palette colour is that box's.

#include <Kestrove/MMCQ.h>

#include "FuzzInput.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // Counts past a few hundred only make each run slow (the unit tests take the large ones).
    const int n = in.Int(-3, 300);
    Kestrove::MMCQ palette;
    while (!in.Empty()) {
        const Kestrove::BGRA c{in.Byte(), in.Byte(), in.Byte(), in.Byte()};
        palette.AddEntry(c);
    }
    palette.CreatePalette(n);
    const std::vector<Kestrove::BGRA> colors = palette.Palette();
    const size_t expected = n <= 1 ? 1 : static_cast<size_t>(std::min(n, 131072));
    if (colors.size() != expected) std::abort();

    struct Box {
        int lo[3] = {64, 64, 32}, hi[3] = {-1, -1, -1};
        int cells = 0;
    };
    std::vector<Box> boxes(colors.size());
    for (int r = 0; r < 64; ++r)
        for (int g = 0; g < 64; ++g)
            for (int b = 0; b < 32; ++b) {
                const int index = palette.PaletteValFor(r << 2, g << 2, b << 3);
                if (index < 0 || static_cast<size_t>(index) >= colors.size()) std::abort();
                // The low bits the histogram drops never change the index.
                if (((r ^ g ^ b) & 15) == 0 &&
                    palette.PaletteValFor(Kestrove::BGRA{uint8_t(b << 3 | 7), uint8_t(g << 2 | 3),
                                                         uint8_t(r << 2 | 3), 0}) != index) {
                    std::abort();
                }
                Box& box = boxes[index];
                const int at[3] = {r, g, b};
                for (int a = 0; a < 3; ++a) {
                    box.lo[a] = std::min(box.lo[a], at[a]);
                    box.hi[a] = std::max(box.hi[a], at[a] + 1);
                }
                ++box.cells;
            }
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& box = boxes[i];
        if (box.cells == 0) std::abort();
        if (box.cells != (box.hi[0] - box.lo[0]) * (box.hi[1] - box.lo[1]) * (box.hi[2] - box.lo[2]))
            std::abort();
        // The colour lies inside its box (a mean of samples in it, or its centre).
        const Kestrove::BGRA c = colors[i];
        if (c.a != 255 || (c.r >> 2) < box.lo[0] || (c.r >> 2) >= box.hi[0] || (c.g >> 2) < box.lo[1] ||
            (c.g >> 2) >= box.hi[1] || (c.b >> 3) < box.lo[2] || (c.b >> 3) >= box.hi[2]) {
            std::abort();
        }
    }
    return 0;
}

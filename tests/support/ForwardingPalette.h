#ifndef KESTROVE_TESTS_FORWARDINGPALETTE_H
#define KESTROVE_TESTS_FORWARDINGPALETTE_H

#include <Kestrove/MMCQ.h>

#include <vector>

namespace Kestrove {

// Forwards every call to a median cut palette, which hides that palette's type from the
// converter and so sends the frame down the path that any palette takes.
class ForwardingPalette final : public IPalette {
public:
    explicit ForwardingPalette(MMCQ& inner) : inner_(inner) {}
    void Clear() override { inner_.Clear(); }
    bool WantsSampleEntries() const override { return inner_.WantsSampleEntries(); }
    void AddEntry(const BGRA& c) override { inner_.AddEntry(c); }
    void CreatePalette(int n) override { inner_.CreatePalette(n); }
    std::vector<BGRA> Palette() const override { return inner_.Palette(); }
    BGRA PaletteColorAtIndex(int i) const override { return inner_.PaletteColorAtIndex(i); }
    int PaletteValFor(const BGRA& c) const override { return inner_.PaletteValFor(c); }
    BGRA ConvertColor(const BGRA& c) const override { return inner_.ConvertColor(c); }

private:
    MMCQ& inner_;
};

}  // namespace Kestrove

#endif

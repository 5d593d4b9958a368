#ifndef KESTROVE_MMCQ_H
#define KESTROVE_MMCQ_H

#include <Kestrove/Export.h>
#include <Kestrove/GifBitmap.h>

#include <vector>

namespace Kestrove {

/// A palette built from colour samples. Every operation that takes a colour reads only its
/// blue, green and red bytes, so a reference may point straight into a 3-byte pixel row.
/// Owners destroy a palette through its concrete type.
class IPalette {
public:
    virtual void Clear() = 0;
    virtual bool WantsSampleEntries() const = 0;
    virtual void AddEntry(const BGRA& color) = 0;
    virtual void CreatePalette(int colorCount) = 0;
    virtual std::vector<BGRA> Palette() const = 0;
    virtual BGRA PaletteColorAtIndex(int index) const = 0;
    virtual int PaletteValFor(const BGRA& color) const = 0;
    virtual BGRA ConvertColor(const BGRA& color) const = 0;

protected:
    ~IPalette() = default;
};

class MMCQImpl;

/// Modified median cut over a 6-6-5 bit colour histogram. Samples are counted between
/// Clear and CreatePalette; afterwards colours map to palette indices in one table read.
/// Calls in the wrong order end the process with an assertion.
class KESTROVE_EXPORT MMCQ final : public IPalette {
public:
    MMCQ();
    ~MMCQ();
    MMCQ(const MMCQ&) = delete;
    MMCQ& operator=(const MMCQ&) = delete;

    void Clear() override;
    bool WantsSampleEntries() const override;
    void AddEntry(const BGRA& color) override;
    void CreatePalette(int colorCount) override;
    std::vector<BGRA> Palette() const override;
    BGRA PaletteColorAtIndex(int index) const override;
    int PaletteValFor(const BGRA& color) const override;
    BGRA ConvertColor(const BGRA& color) const override;

    /// The same with 8-bit channels given as red, green, blue; each is taken modulo 256.
    void AddEntry(int red, int green, int blue);
    int PaletteValFor(int red, int green, int blue) const;

private:
    friend MMCQImpl& ImplOf(MMCQ& palette);
    MMCQImpl* _Impl;
};

}  // namespace Kestrove

#endif

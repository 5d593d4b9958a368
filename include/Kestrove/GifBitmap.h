#ifndef KESTROVE_GIFBITMAP_H
#define KESTROVE_GIFBITMAP_H

#include <Kestrove/Export.h>

#include <cstdint>

namespace Kestrove {

/// A rectangle in pixels; left and top inclusive, right and bottom exclusive.
struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

/// One pixel or palette colour in memory order. Only b, g and r of a frame pixel count.
struct BGRA {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
};

/// A width x height view of pixel memory. It either borrows the memory (a caller's frame,
/// or a rectangle cut out of another bitmap) or owns a tightly packed buffer it allocated.
/// Nothing here checks coordinates: callers keep them inside the bitmap.
class KESTROVE_EXPORT GifBitmap {
public:
    GifBitmap();
    /// Owning bitmap with a new, uncleared buffer.
    GifBitmap(int width, int height, int bytesPerPixel);
    /// Same as Init with these arguments.
    GifBitmap(unsigned char* buffer, int width, int height, int stride, int bytesPerPixel);
    GifBitmap(GifBitmap&& other) noexcept;
    GifBitmap& operator=(GifBitmap&& other) noexcept;
    GifBitmap(const GifBitmap&) = delete;
    GifBitmap& operator=(const GifBitmap&) = delete;
    ~GifBitmap();

    /// Borrows buffer with the given stride, or, when buffer is null, allocates a packed
    /// buffer of its own (the stride argument is then ignored). A buffer this bitmap owned
    /// before is released first. Throws std::bad_alloc for sizes whose byte count is
    /// negative or does not fit.
    void Init(unsigned char* buffer, int width, int height, int stride, int bytesPerPixel);
    static GifBitmap FromExistingBuf(unsigned char* buffer, int width, int height, int stride,
                                     int bytesPerPixel);

    /// A borrowing view of a rectangle of this bitmap, with this bitmap's stride.
    GifBitmap SubRect(int x, int y, int width, int height) const;
    GifBitmap SubRect(const Rect& rect) const;
    GifBitmap SubRect(Rect& rect) const;  ///< the same; kept for hosts built against earlier headers

    unsigned char* BufAt(int x, int y) const;
    Rect GetRect() const;

    /// Makes this bitmap an owning, tightly packed copy of source (source may be this bitmap).
    /// When the allocation fails the bitmap keeps what it held before.
    void Copy(const GifBitmap& source);
    /// Releases an owned buffer; the sizes keep their values.
    void Clear();

    int Width() const { return _Width; }
    int Height() const { return _Height; }
    int Stride() const { return _Stride; }
    int BytesPerPixel() const { return _BytesPerPixel; }
    unsigned char* Buf() const { return _Buf; }
    bool OwnsBuf() const { return _OwnsBuf; }

    /// The first three bytes of pixel (x, y) as p0 + p1 * 256 + p2 * 65536 (0xRRGGBB for BGR).
    uint32_t Pixel24At(int x, int y) const;

private:
    unsigned char* _Buf;
    bool _OwnsBuf;
    int32_t _Width;
    int32_t _Height;
    int32_t _Stride;
    int32_t _BytesPerPixel;
};

}  // namespace Kestrove

#endif

// Bitmaps: owning or borrowed pixel rows, their copies, sub-rectangles and whole-frame rectangle.

#include <Kestrove/GifBitmap.h>

#include "ColorKey.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

namespace Kestrove {

namespace {

// Bytes in one packed row; the row must fit the int stride.
int32_t PackedRowBytes(int width, int bytesPerPixel) {
    // Widened before multiplying, so an oversized row is caught rather than wrapped: 1,000,000,000
    // pixels of 4 bytes give 4,000,000,000, above INT32_MAX, and throw.
    const int64_t row = static_cast<int64_t>(width) * bytesPerPixel;
    if (width < 0 || bytesPerPixel < 0 || row > INT32_MAX) throw std::bad_alloc();
    return static_cast<int32_t>(row);
}

void CopyRows(const GifBitmap& source, unsigned char* to, size_t rowBytes) {
    // A default-made bitmap has a null buffer and no row bytes, and must not reach memcpy.
    if (rowBytes == 0) return;
    // Equal sizes mean no padding between rows, so one copy takes them all. A padded or negative
    // stride goes row by row below.
    if (static_cast<size_t>(source.Stride()) == rowBytes) {
        std::memcpy(to, source.Buf(), rowBytes * source.Height());
        return;
    }
    for (int y = 0; y < source.Height(); ++y) std::memcpy(to + y * rowBytes, source.BufAt(0, y), rowBytes);
}

unsigned char* AllocatePacked(int width, int height, int bytesPerPixel) {
    const int64_t row = PackedRowBytes(width, bytesPerPixel);
    // Dividing the limit tests row * height without computing a product that could overflow; row >
    // 0 keeps the division from being by zero.
    if (height < 0 || (row > 0 && height > PTRDIFF_MAX / row)) throw std::bad_alloc();
    return new unsigned char[static_cast<size_t>(row * height)];
}

}  // namespace

GifBitmap::GifBitmap()
    : _Buf(nullptr), _OwnsBuf(false), _Width(0), _Height(0), _Stride(0), _BytesPerPixel(0) {}

GifBitmap::GifBitmap(int width, int height, int bytesPerPixel)
    : _Buf(AllocatePacked(width, height, bytesPerPixel)),
      _OwnsBuf(true),
      _Width(width),
      _Height(height),
      _Stride(width * bytesPerPixel),
      _BytesPerPixel(bytesPerPixel) {}

// Delegating first gives Init a null, unowned buffer, so that the Clear inside it has nothing to
// free.
GifBitmap::GifBitmap(unsigned char* buffer, int width, int height, int stride, int bytesPerPixel)
    : GifBitmap() {
    Init(buffer, width, height, stride, bytesPerPixel);
}

GifBitmap::GifBitmap(GifBitmap&& other) noexcept
    : _Buf(other._Buf),
      _OwnsBuf(other._OwnsBuf),
      _Width(other._Width),
      _Height(other._Height),
      _Stride(other._Stride),
      _BytesPerPixel(other._BytesPerPixel) {
    // The source keeps its sizes but no longer has or owns a buffer, so its destructor frees
    // nothing.
    other._Buf = nullptr;
    other._OwnsBuf = false;
}

GifBitmap& GifBitmap::operator=(GifBitmap&& other) noexcept {
    // Without this test a self-move would free the very buffer it is about to take.
    if (this != &other) {
        Clear();
        _Buf = other._Buf;
        _OwnsBuf = other._OwnsBuf;
        _Width = other._Width;
        _Height = other._Height;
        _Stride = other._Stride;
        _BytesPerPixel = other._BytesPerPixel;
        other._Buf = nullptr;
        other._OwnsBuf = false;
    }
    return *this;
}

GifBitmap::~GifBitmap() { Clear(); }

// A given buffer is borrowed and must outlive this bitmap; a null one makes the bitmap allocate
// its own packed rows, and stride is then ignored.
void GifBitmap::Init(unsigned char* buffer, int width, int height, int stride, int bytesPerPixel) {
    unsigned char* newBuf = buffer;
    int32_t newStride = stride;
    if (buffer == nullptr) {
        newBuf = AllocatePacked(width, height, bytesPerPixel);
        // This cannot overflow, as AllocatePacked has already thrown for a row beyond INT32_MAX.
        newStride = width * bytesPerPixel;
    }
    // Comes after the allocation, so that a throw there leaves the old pixels in place.
    Clear();
    _Buf = newBuf;
    _OwnsBuf = buffer == nullptr;
    _Width = width;
    _Height = height;
    _Stride = newStride;
    _BytesPerPixel = bytesPerPixel;
}

GifBitmap GifBitmap::FromExistingBuf(unsigned char* buffer, int width, int height, int stride,
                                     int bytesPerPixel) {
    return GifBitmap(buffer, width, height, stride, bytesPerPixel);
}

GifBitmap GifBitmap::SubRect(int x, int y, int width, int height) const {
    // The result is a view: it shares this bitmap's pixels and keeps the full stride to step over
    // the columns outside it, so it must not outlive them.
    return GifBitmap(BufAt(x, y), width, height, _Stride, _BytesPerPixel);
}

GifBitmap GifBitmap::SubRect(const Rect& rect) const {
    // Right and bottom are exclusive: left 10 and right 30 make a width of 20.
    return SubRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// The same for hosts built against the earlier declaration, which took the rectangle unqualified.
GifBitmap GifBitmap::SubRect(Rect& rect) const { return SubRect(static_cast<const Rect&>(rect)); }

unsigned char* GifBitmap::BufAt(int x, int y) const {
    // With a stride of 400 and 4 bytes a pixel, x 3 and y 2 give 800 + 12 = 812 bytes. The signed
    // offset also lets a negative stride walk upwards through memory.
    return _Buf + static_cast<ptrdiff_t>(y) * _Stride + static_cast<ptrdiff_t>(x) * _BytesPerPixel;
}

Rect GifBitmap::GetRect() const { return Rect{0, 0, _Width, _Height}; }

void GifBitmap::Copy(const GifBitmap& source) {
    const int width = source._Width;
    const int height = source._Height;
    const int bytesPerPixel = source._BytesPerPixel;
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
    // Copying from itself has work to do only when the pixels are borrowed: they then move into an
    // owned, packed buffer.
    if (&source == this && _OwnsBuf && _Stride == static_cast<int64_t>(rowBytes)) return;
    // An owned buffer of the same shape is reused: a writer copies every frame into it.
    if (_OwnsBuf && _Buf != nullptr && &source != this && _Width == width && _Height == height &&
        _BytesPerPixel == bytesPerPixel) {
        // Owned buffers are packed, so the stride stays right. The null test above matters after
        // Clear, which leaves the sizes and _OwnsBuf as they were.
        CopyRows(source, _Buf, rowBytes);
        return;
    }
    // Otherwise the new buffer is filled before the old one goes, so that copying from itself
    // works and a failed allocation leaves this bitmap as it was.
    unsigned char* copy = AllocatePacked(width, height, bytesPerPixel);
    CopyRows(source, copy, rowBytes);
    Clear();
    _Buf = copy;
    _OwnsBuf = true;
    _Width = width;
    _Height = height;
    _Stride = static_cast<int32_t>(rowBytes);
    _BytesPerPixel = bytesPerPixel;
}

// Frees owned pixels only; a borrowed pointer stays set. Nulling the freed one lets the destructor
// call this again without a second delete.
void GifBitmap::Clear() {
    if (_OwnsBuf && _Buf != nullptr) {
        delete[] _Buf;
        _Buf = nullptr;
    }
}

uint32_t GifBitmap::Pixel24At(int x, int y) const { return ColorKey(BufAt(x, y)); }

}  // namespace Kestrove

#ifndef KESTROVE_CHANGEDREGION_H
#define KESTROVE_CHANGEDREGION_H

#include <Kestrove/Export.h>
#include <Kestrove/GifBitmap.h>

namespace Kestrove {

/// A pixel has changed when any of its first three bytes (blue, green, red) differs.

/// True when count pixels of run A (stepping stepA bytes) equal those of run B
/// (stepping stepB bytes); true for a count of 0 or less.
KESTROVE_EXPORT bool IsLineOfPixelsIdentical(const unsigned char* a, int stepA, const unsigned char* b,
                                             int stepB, int count);

/// length pixels going right from (x, y) in both bitmaps.
KESTROVE_EXPORT bool IsHorzLineOfPixelsIdentical(const GifBitmap& a, const GifBitmap& b, int x, int y,
                                                 int length);

/// length pixels going down from (x, y) in both bitmaps.
KESTROVE_EXPORT bool IsVertLineOfPixelsIdentical(const GifBitmap& a, const GifBitmap& b, int x, int y,
                                                 int length);

/// The smallest rectangle holding every changed pixel of frame against previous. Empty
/// (width, height, width, height) when nothing changed; (0, 0, larger width, larger height)
/// when the two differ in size.
KESTROVE_EXPORT Rect FindBoundingBoxOfChangedPixels(const GifBitmap& frame, const GifBitmap& previous);

}  // namespace Kestrove

#endif

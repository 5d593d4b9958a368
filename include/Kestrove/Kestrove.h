#ifndef KESTROVE_KESTROVE_H
#define KESTROVE_KESTROVE_H

/// @file
/// Every public header of the library at once. Most hosts need only Writer.h.

#include <Kestrove/ChangedRegion.h>
#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/FrameEncoder.h>
#include <Kestrove/GifBitmap.h>
#include <Kestrove/MMCQ.h>
#include <Kestrove/PixelHold.h>
#include <Kestrove/Writer.h>
#include <Kestrove/WriterImpl.h>

#endif

#ifndef KESTROVE_COCOA_WRITER_H
#define KESTROVE_COCOA_WRITER_H

#import "KestroveCompat.h"

#ifdef __cplusplus
namespace Kestrove {
class Writer;
}
typedef Kestrove::Writer KestroveCxxWriter;
#else
typedef struct Writer KestroveCxxWriter;
#endif

/// Writes one animated GIF from frames in memory (blue, green, red first in each pixel).
/// Releasing the object finishes the file if -finalize was not sent. Failures to open or to
/// finish the file, and failed writes, are reported by didError; frames refused for their
/// arguments are not. The URL must be a file URL; dimensions are truncated toward zero, and
/// ones no int holds are refused. An object made with plain -init has no file: every message
/// is safe and didError answers YES. Running out of memory raises the C++ std::bad_alloc from
/// the initializer and -writeFrame:bytesPerRow:, as the writer does.
@interface KestroveWriter : NSObject {
    KestroveCxxWriter* m_writer;
}

@property(readonly) BOOL didError;

- (id)initWithOutputFileURL:(NSURL*)url
                 dimensions:(CGSize)dimensions
              bytesPerPixel:(int)bytesPerPixel
                  frameRate:(double)frameRate
          skipSimilarFrames:(BOOL)skipSimilarFrames
         numTimesToPlayback:(int)numTimesToPlayback;
- (void)setUseDeltaFrames:(BOOL)useDeltaFrames;
- (void)setUseDithering:(BOOL)useDithering;
- (void)setDitheringFactor:(double)ditheringFactor;
- (void)setUseDynamicPalette:(BOOL)useDynamicPalette;
/// Exact colours where a frame's changes hold at most 255, true colours elsewhere; off by
/// default (see Kestrove::Writer::SetUseHighFidelity).
- (void)setUseHighFidelity:(BOOL)useHighFidelity;
/// A pixel whose colour is already on screen left transparent too: the same pictures in a
/// smaller file; off by default (see Kestrove::Writer::SetUseShownTransparency).
- (void)setUseShownTransparency:(BOOL)useShownTransparency;
/// nil means no closing comment.
- (void)setComment:(NSString*)comment;
- (void)writeFrame:(char*)pixels bytesPerRow:(int)bytesPerRow;
- (void)finalize;

@end

#endif

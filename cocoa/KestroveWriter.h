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

/// The same on the host's write function instead of a file: write is called with user with
/// the bytes of each frame as it is finished and with those of the finish, on the thread that
/// sent the message, and returns 0 when it took them all (see Kestrove::WriteFunction).
- (id)initWithWriteFunction:(int (*)(void* user, const unsigned char* bytes, size_t length))write
                       user:(void*)user
                 dimensions:(CGSize)dimensions
              bytesPerPixel:(int)bytesPerPixel
                  frameRate:(double)frameRate
          skipSimilarFrames:(BOOL)skipSimilarFrames
         numTimesToPlayback:(int)numTimesToPlayback;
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
/// Transparency kept from the fourth byte of 4-byte frames: a pixel whose fourth byte is below
/// the threshold (1 to 255; 128 is usual) is shown transparent; 0, the default, is off. Before
/// the first frame; NO, changing nothing, otherwise (see Kestrove::Writer::SetAlphaThreshold).
- (BOOL)setAlphaThreshold:(int)alphaThreshold;
/// 1 to 100, 100 by default: below it, pixels may be written in a colour a few levels from
/// their own where that codes shorter, and from 77 down high fidelity diffuses nothing: a
/// smaller file (see Kestrove::Writer::SetQuality).
- (void)setQuality:(int)quality;
/// nil means no closing comment.
- (void)setComment:(NSString*)comment;
- (void)writeFrame:(char*)pixels bytesPerRow:(int)bytesPerRow;
/// The frame shown for `duration` seconds instead of a tick of the frame rate, kept to the
/// microsecond (see Kestrove::Writer::WriteFrame with a duration): a writer's frames either all
/// take ticks or all have durations. A negative duration, or one that is not a number, is
/// refused.
- (void)writeFrame:(char*)pixels bytesPerRow:(int)bytesPerRow duration:(NSTimeInterval)duration;
- (void)finalize;
/// Why the output failed, as the system's error number (errno; ENOSPC, EFBIG, EPIPE, ...): that
/// of the first open, write or close that failed; 0 when none has, or when the failure was a
/// write function's.
- (int)systemError;

@end

#endif

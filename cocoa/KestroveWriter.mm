#import "KestroveWriter.h"

#include <Kestrove/Writer.h>

@implementation KestroveWriter

- (id)initWithOutputFileURL:(NSURL*)url
                 dimensions:(CGSize)dimensions
              bytesPerPixel:(int)bytesPerPixel
                  frameRate:(double)frameRate
          skipSimilarFrames:(BOOL)skipSimilarFrames
         numTimesToPlayback:(int)numTimesToPlayback {
    self = [super init];
    if (self == nil) return nil;
    // A nil URL gives a null path, which the writer refuses like any path it cannot open.
    const char* path = [[url path] UTF8String];
    m_writer = new Kestrove::Writer(path, static_cast<int>(dimensions.width),
                                    static_cast<int>(dimensions.height), bytesPerPixel, frameRate,
                                    skipSimilarFrames != NO, numTimesToPlayback);
    return self;
}

- (void)dealloc {
    delete m_writer;  // finalizes the file unless that was done
    m_writer = nullptr;
    KESTROVE_SUPER_DEALLOC();
}

- (void)setUseDeltaFrames:(BOOL)useDeltaFrames {
    m_writer->SetUseDeltaFrames(useDeltaFrames != NO);
}

- (void)setUseDithering:(BOOL)useDithering {
    m_writer->SetUseDithering(useDithering != NO);
}

- (void)setDitheringFactor:(double)ditheringFactor {
    m_writer->SetDitheringFactor(ditheringFactor);
}

- (void)setUseDynamicPalette:(BOOL)useDynamicPalette {
    m_writer->SetUseDynamicPalette(useDynamicPalette != NO);
}

- (void)setUseHighFidelity:(BOOL)useHighFidelity {
    m_writer->SetUseHighFidelity(useHighFidelity != NO);
}

- (void)setComment:(NSString*)comment {
    m_writer->SetComment([comment UTF8String]);  // nil gives null: no closing comment
}

- (void)writeFrame:(char*)pixels bytesPerRow:(int)bytesPerRow {
    m_writer->WriteFrame(reinterpret_cast<const unsigned char*>(pixels), bytesPerRow);
}

- (void)finalize {
    m_writer->Finalize();
}

- (BOOL)didError {
    return m_writer->WasError() ? YES : NO;
}

@end

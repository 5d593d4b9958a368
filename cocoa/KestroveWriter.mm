#import "KestroveWriter.h"

#include <Kestrove/Writer.h>

#include <cmath>

namespace {

constexpr unsigned int kMicrosecondsASecond = 1000000;

// A dimension as the writer takes it, truncated toward zero; one that no int holds (not a
// number, infinite, too large) becomes 0, which the writer refuses like any bad size.
int Dimension(double value) {
    if (!std::isfinite(value) || value <= -1.0 || value >= 2147483648.0) return 0;
    return static_cast<int>(value);
}

}  // namespace

@implementation KestroveWriter

- (id)initWithOutputFileURL:(NSURL*)url
                 dimensions:(CGSize)dimensions
              bytesPerPixel:(int)bytesPerPixel
                  frameRate:(double)frameRate
          skipSimilarFrames:(BOOL)skipSimilarFrames
         numTimesToPlayback:(int)numTimesToPlayback {
    self = [super init];
    if (self == nil) return nil;
    // A nil URL, or one that does not name a local file (http://host/x.gif has the path
    // /x.gif, which is not where the host asked to write), gives a null path, which the
    // writer refuses like any path it cannot open.
    const char* path = [url isFileURL] ? [[url path] UTF8String] : nullptr;
    m_writer = new Kestrove::Writer(path, Dimension(dimensions.width), Dimension(dimensions.height),
                                    bytesPerPixel, frameRate, skipSimilarFrames != NO, numTimesToPlayback);
    return self;
}

- (id)initWithWriteFunction:(int (*)(void* user, const unsigned char* bytes, size_t length))write
                       user:(void*)user
                 dimensions:(CGSize)dimensions
              bytesPerPixel:(int)bytesPerPixel
                  frameRate:(double)frameRate
          skipSimilarFrames:(BOOL)skipSimilarFrames
         numTimesToPlayback:(int)numTimesToPlayback {
    self = [super init];
    if (self == nil) return nil;
    m_writer = new Kestrove::Writer(Kestrove::WriteFunction{write, user}, Dimension(dimensions.width),
                                    Dimension(dimensions.height), bytesPerPixel, frameRate, skipSimilarFrames != NO,
                                    numTimesToPlayback);
    return self;
}

// Plain -init (NSObject's) leaves m_writer null: every method below then does nothing, and
// didError answers YES.

- (void)dealloc {
    delete m_writer;  // finalizes the file unless that was done
    m_writer = nullptr;
    KESTROVE_SUPER_DEALLOC();
}

- (void)setUseDeltaFrames:(BOOL)useDeltaFrames {
    if (m_writer != nullptr) m_writer->SetUseDeltaFrames(useDeltaFrames != NO);
}

- (void)setUseDithering:(BOOL)useDithering {
    if (m_writer != nullptr) m_writer->SetUseDithering(useDithering != NO);
}

- (void)setDitheringFactor:(double)ditheringFactor {
    if (m_writer != nullptr) m_writer->SetDitheringFactor(ditheringFactor);
}

- (void)setUseDynamicPalette:(BOOL)useDynamicPalette {
    if (m_writer != nullptr) m_writer->SetUseDynamicPalette(useDynamicPalette != NO);
}

- (void)setUseHighFidelity:(BOOL)useHighFidelity {
    if (m_writer != nullptr) m_writer->SetUseHighFidelity(useHighFidelity != NO);
}

- (void)setUseShownTransparency:(BOOL)useShownTransparency {
    if (m_writer != nullptr) m_writer->SetUseShownTransparency(useShownTransparency != NO);
}

- (BOOL)setAlphaThreshold:(int)alphaThreshold {
    return m_writer != nullptr && m_writer->SetAlphaThreshold(alphaThreshold) ? YES : NO;
}

- (void)setQuality:(int)quality {
    if (m_writer != nullptr) m_writer->SetQuality(quality);
}

- (void)setComment:(NSString*)comment {
    if (m_writer != nullptr)
        m_writer->SetComment([comment UTF8String]);  // nil gives null: no closing comment
}

- (void)writeFrame:(char*)pixels bytesPerRow:(int)bytesPerRow {
    // The method returns nothing: a frame the writer refuses is told by didError only when the
    // output failed.
    if (m_writer != nullptr)
        static_cast<void>(m_writer->WriteFrame(reinterpret_cast<const unsigned char*>(pixels), bytesPerRow));
}

- (void)writeFrame:(char*)pixels bytesPerRow:(int)bytesPerRow duration:(NSTimeInterval)duration {
    if (m_writer == nullptr) return;
    // Durations in microseconds; a writer's timescale is set until its first duration.
    m_writer->SetTimescale(kMicrosecondsASecond);
    const double microseconds = duration * kMicrosecondsASecond;
    const bool usable = std::isfinite(microseconds) && microseconds >= 0 && microseconds < 9.0e15;
    static_cast<void>(m_writer->WriteFrame(reinterpret_cast<const unsigned char*>(pixels), bytesPerRow,
                                           usable ? std::llround(microseconds) : -1LL));
}

- (void)finalize {
    if (m_writer != nullptr) m_writer->Finalize();
}

- (int)systemError {
    return m_writer != nullptr ? m_writer->SystemError() : 0;
}

- (BOOL)didError {
    return m_writer == nullptr || m_writer->WasError() ? YES : NO;
}

@end

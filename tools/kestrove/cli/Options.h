#ifndef KESTROVE_TOOL_OPTIONS_H
#define KESTROVE_TOOL_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace kestrove_tool {

// What the options ask of the writer.
struct WriterSettings {
    double fps = 10.0;
    int loop = 0;
    bool noDelta = false;
    bool noDither = false;
    double ditherStrength = 1.0;
    bool globalPalette = false;
    bool fast = false;               // the library's default mapping instead of high fidelity
    bool highFidelityAsked = false;  // --high-fidelity, the default, which excludes --fast
    bool noSkipSimilar = false;
    bool keepAllFrames = false;
    int threads = 1;
    // Frames keep a video's own times (durations in microseconds) instead of ticks of fps,
    // which then counts the progress only.
    bool sourceTimes = false;
    // How many times faster than the input the GIF plays (0.5: slow motion).
    double speed = 1.0;
    // Transparency kept: pixels whose alpha is below it are transparent in the GIF; 0 off.
    int alphaThreshold = 0;
    // 1 to 100: below 100 the coder may write colours a few levels from the mapped ones.
    int quality = 100;
    // The frames read from this one on (the first is 0) take quality + 1: --max-size's way
    // between two qualities whose files lie far apart; -1 none.
    int64_t higherQualityFrom = -1;
    // --max-size in bytes: the highest quality, at most the one above, whose GIF fits; 0 none.
    uint64_t maxSize = 0;
    std::string comment;
    bool commentGiven = false;
    bool noComment = false;
};

// How PNG inputs are taken.
struct PngOptions {
    bool keepGivenOrder = false;
    std::string background;  // RRGGBB as given; empty: white
};

// Numeric options as given, checked by the tool's own number parser after CLI11 has split
// them.
struct NumberOptions {
    std::string fps, loop, ditherStrength, width, height, threads, crop, speed, quality, maxSize;
};

// The part of a video to take, as given.
struct TimeOptions {
    std::string start, duration;
    bool Given() const { return !start.empty() || !duration.empty(); }
};

// Each check gives the usage error, or nothing when the options are good.
std::optional<std::string> CheckWriterNumbers(const NumberOptions& given, WriterSettings& s);
// --start and --duration in seconds: 0 and -1 (the rest) when not given.
std::optional<std::string> CheckTimeNumbers(const TimeOptions& given, double& start, double& duration);
// --width and --height, 0 when not given.
std::optional<std::string> CheckScaleNumbers(const NumberOptions& given, int& width, int& height);
// --crop as ImageMagick writes it (WxH+X+Y, or WxH from the top left) or as ffmpeg's crop filter
// does (W:H:X:Y, or W:H centred, x and y then -1 until the frame's size is known); false when
// not given. Refused when it is no such geometry.
std::optional<std::string> CheckCropGeometry(const NumberOptions& given, bool& cropped, int& width, int& height,
                                             int& x, int& y);
// The crop placed in a frame of this size (centred where x and y are -1); refused when it
// reaches outside it.
std::optional<std::string> PlaceCrop(int frameWidth, int frameHeight, int width, int height, int x, int y,
                                     int& placedX, int& placedY);

// The scaled size, one side given and the other following the aspect ratio; refused when it
// leaves what a GIF frame and the tool's memory allow, before anything is made.
std::optional<std::string> ResolveScale(int inWidth, int inHeight, int bytesPerPixel, int& width,
                                        int& height);

}  // namespace kestrove_tool

#endif

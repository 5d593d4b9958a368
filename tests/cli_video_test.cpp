// The kestrove tool on video input: files of several containers and codecs, y4m on standard
// input, time selection, resampling to an even clock, and damaged inputs. The videos are made
// by the ffmpeg tool; frame k of each is one flat colour, so that every GIF frame shows which
// source frame it is.

#include "support/GifDecoder.h"
#include "support/TestFrames.h"
#include "support/TempDir.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

constexpr int kWidth = 48, kHeight = 32;

RGB ColorOfFrame(int k) {
    return RGB{static_cast<uint8_t>(20 + 20 * k), static_cast<uint8_t>(200 - 15 * k),
               static_cast<uint8_t>(20 * k)};
}

// ffmpeg's input options for frames of ColorOfFrame at rate, as a lavfi graph; extra filters
// follow the colouring.
std::string ColoredFrames(int rate, const std::string& extraFilters = "") {
    return "-f lavfi -i \"color=c=black:s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
           ":r=" + std::to_string(rate) + ",format=rgb24,geq=r='20+N*20':g='200-N*15':b='N*20'" +
           extraFilters + "\"";
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg > /dev/null 2>&1") == 0; }

bool HaveEncoder(const std::string& name) {
    return std::system(("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' " + name + " '").c_str()) == 0;
}

// Makes file from frames frames at rate with the ffmpeg output options given.
void MakeVideo(const TempDir& dir, const std::string& file, int rate, int frames, const std::string& options,
               const std::string& extraFilters = "") {
    const Result r = RunShell(dir, "ffmpeg -v error -y " + ColoredFrames(rate, extraFilters) + " -frames:v " +
                                       std::to_string(frames) + " " + options + " " + file);
    ASSERT_EQ(r.status, 0) << file << "\n" << r.err;
}

// Whether every pixel of the frame is within tolerance of the colour in every channel.
bool ShowsColor(const DecodedFrame& frame, RGB color, int tolerance) {
    for (const RGB& p : frame.canvas) {
        if (std::abs(p.r - color.r) > tolerance || std::abs(p.g - color.g) > tolerance ||
            std::abs(p.b - color.b) > tolerance)
            return false;
    }
    return !frame.canvas.empty();
}

// The GIF shows the source frames sources in order, each for delay hundredths (the total
// within one hundredth of the clock), at width x height.
// Whether FFmpeg's own GIF decoder, a second one beside the test decoder, reads the whole file
// without an error and finds frames frames in it.
bool FfmpegDecodesWhole(const std::string& path, size_t frames) {
    const std::string count = "ffprobe -v error -count_frames -select_streams v -show_entries "
                              "stream=nb_read_frames -of csv=p=0 '" + path + "' 2>&1";
    FILE* pipe = popen(count.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    return read && status == 0 && std::strtoull(line, nullptr, 10) == frames;
}

void ExpectFrames(const std::string& path, const std::vector<int>& sources, double rate, int tolerance,
                  const std::string& label, int width = kWidth, int height = kHeight) {
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << label << ": " << gif.error;
    EXPECT_TRUE(FfmpegDecodesWhole(path, gif.frames.size())) << label << ": FFmpeg's decoder disagrees";
    EXPECT_EQ(gif.width, width) << label;
    EXPECT_EQ(gif.height, height) << label;
    ASSERT_EQ(gif.frames.size(), sources.size()) << label;
    int total = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
        total += gif.frames[i].delay;
        EXPECT_NEAR(total, 100.0 * (i + 1) / rate, 1.0) << label << " frame " << i;
        EXPECT_TRUE(ShowsColor(gif.frames[i], ColorOfFrame(sources[i]), tolerance))
            << label << " frame " << i << " should show source frame " << sources[i];
    }
}

std::vector<int> Range(int first, int count, int step = 1) {
    std::vector<int> frames;
    for (int i = 0; i < count; ++i) frames.push_back(first + i * step);
    return frames;
}

class CliVideo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg tool makes the test videos";
    }
    TempDir dir;
};

// Lossy codecs and the conversion to and from YUV move a flat colour by a few levels; the
// frames are encoded with --high-fidelity, whose palette holds their colours exactly.
constexpr int kTolerance = 8;

// Containers and codecs of screen recorders, cameras, broadcast and discs, and streams with no
// container at all; some name no time for a frame (an MPEG-2 elementary stream's last frame, an
// AVI's with B-frames), which then comes one source frame after the one before it.
TEST_F(CliVideo, ContainersAndCodecsGiveSizeRateAndFrames) {
    const struct {
        const char* file;
        const char* encoder;
        const char* options;
        int rate = 10;
        int frames = 10;
        int shownRate = 0;  // the rate the file plays at, when it names none (FFmpeg's 25); else rate
    } cases[] = {
        {"clip.mp4", "libx264", "-c:v libx264 -pix_fmt yuv420p"},
        {"mpeg4.mp4", "mpeg4", "-c:v mpeg4 -q:v 2"},
        {"clip.webm", "libvpx", "-c:v libvpx -b:v 2M"},
        {"vp9.webm", "libvpx-vp9", "-c:v libvpx-vp9 -b:v 2M"},
        {"clip.mkv", "ffv1", "-c:v ffv1"},
        {"clip.mov", "mpeg4", "-c:v mpeg4 -q:v 2"},
        {"clip.ts", "libx264", "-c:v libx264 -pix_fmt yuv420p"},
        {"clip.m2ts", "libx264", "-c:v libx264 -pix_fmt yuv420p -f mpegts"},
        {"clip.mpg", "mpeg1video", "-c:v mpeg1video -q:v 2", 25},
        {"clip.vob", "mpeg2video", "-c:v mpeg2video -q:v 2 -f vob", 25},
        {"clip.m2v", "mpeg2video", "-c:v mpeg2video -q:v 2", 25, 50},
        {"clip.m4v", "mpeg4", "-c:v mpeg4 -q:v 2"},
        {"clip.mjpeg", "mjpeg", "-c:v mjpeg -q:v 2", 10, 10, 25},
        {"still.jpg", "mjpeg", "-q:v 2", 10, 1, 25},
        // Timestamps from 10 s on: the declared length counts from zero.
        {"late.mkv", "ffv1", "-c:v ffv1 -output_ts_offset 10"},
        // B-frames in AVI: the last frame has no time of its own.
        {"bframes.avi", "libx264", "-c:v libx264 -bf 2 -pix_fmt yuv420p"},
    };
    for (const auto& c : cases) {
        if (!HaveEncoder(c.encoder)) continue;
        MakeVideo(dir, c.file, c.rate, c.frames, c.options);
        const Result r = RunShell(dir, std::string("$K encode -q --high-fidelity -o out.gif ") + c.file);
        ASSERT_EQ(r.status, 0) << c.file << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.file;
        ExpectFrames(dir.File("out.gif"), Range(0, c.frames), c.shownRate > 0 ? c.shownRate : c.rate, kTolerance,
                     c.file);
    }
}

// A file is read from the name given alone: a JPEG whose name holds a % is no pattern of the
// files beside it.
TEST_F(CliVideo, ANameIsNoPattern) {
    MakeVideo(dir, "other%d.jpg", 1, 1, "-q:v 2 -update 1");
    MakeVideo(dir, "other1.jpg", 1, 1, "-q:v 2 -update 1");
    MakeVideo(dir, "other2.jpg", 1, 1, "-q:v 2 -update 1");
    const Result r = RunShell(dir, "$K encode -q --high-fidelity -o out.gif 'other%d.jpg'");
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectFrames(dir.File("out.gif"), {0}, 25, kTolerance, "other%d.jpg");
}

TEST_F(CliVideo, TheContentDecidesNotTheName) {
    MakeVideo(dir, "clip.mkv", 10, 4, "-c:v ffv1");
    std::filesystem::rename(dir.File("clip.mkv"), dir.File("recording.png"));
    MakeVideo(dir, "still.png", 1, 1, "-update 1");
    std::filesystem::rename(dir.File("still.png"), dir.File("still.mp4"));
    ASSERT_EQ(RunShell(dir, "$K encode -q --high-fidelity -o video.gif recording.png").status, 0);
    ExpectFrames(dir.File("video.gif"), Range(0, 4), 10, kTolerance, "a video named .png");
    ASSERT_EQ(RunShell(dir, "$K encode -q --high-fidelity -o still.gif still.mp4").status, 0);
    ExpectFrames(dir.File("still.gif"), {0}, 10, kTolerance, "a PNG named .mp4 (the tool's rate for PNGs)");
}

TEST_F(CliVideo, Y4mOnStandardInput) {
    for (const char* format : {"yuv420p", "yuv444p"}) {
        const Result r =
            RunShell(dir, "ffmpeg -v error " + ColoredFrames(10) + " -frames:v 10 -pix_fmt " + format +
                              " -f yuv4mpegpipe - | $K encode -q --high-fidelity -o out.gif -");
        ASSERT_EQ(r.status, 0) << format << "\n" << r.err;
        ExpectFrames(dir.File("out.gif"), Range(0, 10), 10, kTolerance, format);
    }
}

// The pipe the README recommends, Matroska, carries the colour matrix: a BT.709 recording's 75 %
// green comes out as from the file itself, where y4m, which cannot say, shifts it.
TEST_F(CliVideo, APipedMatroskaKeepsTheColours) {
    ASSERT_EQ(RunShell(dir, "ffmpeg -v error -y -f lavfi -i color=c=0x00BF00:s=48x32:r=10 -frames:v 3 -vf "
                            "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709 "
                            "-color_primaries bt709 -color_trc bt709 -color_range tv -c:v libx264 green.mp4")
                  .status,
              0);
    const RGB green{0, 191, 0};
    for (const char* line : {"$K encode -q --high-fidelity -o out.gif green.mp4",
                             "ffmpeg -v error -i green.mp4 -c:v ffv1 -f matroska - | $K encode -q --high-fidelity -o "
                             "out.gif -",
                             "ffmpeg -v error -i green.mp4 -c:v rawvideo -f matroska - | $K encode -q --high-fidelity "
                             "-o out.gif -"}) {
        const Result r = RunShell(dir, line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_TRUE(ShowsColor(gif.frames[0], green, 4)) << line;
    }
}

// The first frame of a video as FFmpeg shows it (turned as its display matrix says), as RGB.
std::vector<RGB> FfmpegFirstFrame(const TempDir& dir, const std::string& file) {
    const Result r = RunShell(dir, "ffmpeg -v error -y -i " + file + " -frames:v 1 -f rawvideo -pix_fmt rgb24 first.rgb");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("first.rgb"));
    std::vector<RGB> pixels;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) pixels.push_back(RGB{bytes[i], bytes[i + 1], bytes[i + 2]});
    return pixels;
}

// A phone's video turned by its display matrix, and pixels that are not square, come out as
// FFmpeg shows them by default: turned (a quarter turn either way, a half turn), and widened to
// their aspect, --width applying to the size shown.
TEST_F(CliVideo, VideosAreShownTurnedAndAtTheirAspect) {
    ASSERT_EQ(RunShell(dir, "ffmpeg -v error -y -f lavfi -i color=c=red:s=64x48:r=10,drawbox=x=32:y=0:w=32:h=24:"
                            "color=green:t=fill,drawbox=x=0:y=24:w=32:h=24:color=blue:t=fill,drawbox=x=32:y=24:"
                            "w=32:h=24:color=yellow:t=fill -frames:v 2 -c:v libx264 -pix_fmt yuv444p -qp 0 plain.mp4")
                  .status,
              0);
    for (const int turn : {90, 180, 270}) {
        const std::string file = "turned" + std::to_string(turn) + ".mp4";
        ASSERT_EQ(RunShell(dir, "ffmpeg -v error -y -i plain.mp4 -c copy -metadata:s:v:0 rotate=" +
                                    std::to_string(turn) + " " + file)
                      .status,
                  0);
        const Result r = RunShell(dir, "$K encode -q --high-fidelity -o out.gif " + file);
        ASSERT_EQ(r.status, 0) << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.width, turn == 180 ? 64 : 48) << turn;
        EXPECT_EQ(gif.height, turn == 180 ? 48 : 64) << turn;
        const std::vector<RGB> shown = FfmpegFirstFrame(dir, file);
        ASSERT_EQ(shown.size(), gif.frames[0].canvas.size()) << turn;
        size_t off = 0;
        for (size_t i = 0; i < shown.size(); ++i) off += ChannelDistance(shown[i], gif.frames[0].canvas[i]) > 24;
        EXPECT_LT(off, shown.size() / 50) << "turned by " << turn << ": pixels unlike FFmpeg's picture";
    }
    // A crop of the picture as shown: its top-left quadrant, as FFmpeg shows it.
    const Result crop = RunShell(dir, "$K encode -q --high-fidelity --crop 24x32+0+0 -o out.gif turned90.mp4");
    ASSERT_EQ(crop.status, 0) << crop.err;
    const DecodedGif cropped = DecodeGif(dir.File("out.gif"));
    ASSERT_TRUE(cropped.ok) << cropped.error;
    EXPECT_EQ(cropped.width, 24);
    EXPECT_EQ(cropped.height, 32);
    const std::vector<RGB> shown = FfmpegFirstFrame(dir, "turned90.mp4");
    size_t cropOff = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 24; ++x)
            cropOff += ChannelDistance(shown[static_cast<size_t>(y) * 48 + x],
                                       cropped.frames[0].canvas[static_cast<size_t>(y) * 24 + x]) > 24;
    EXPECT_LT(cropOff, 24u * 32 / 50) << "pixels unlike the top-left part of FFmpeg's picture";
    MakeVideo(dir, "narrow.mp4", 10, 2, "-c:v libx264 -pix_fmt yuv444p", ",scale=72:48,setsar=32/27");
    const struct {
        const char* options;
        int width, height;
    } sizes[] = {{"", 85, 48}, {"--width 43", 43, 24}, {"--height 24", 43, 24}};
    for (const auto& s : sizes) {
        const Result r = RunShell(dir, std::string("$K encode -q ") + s.options + " -o out.gif narrow.mp4");
        ASSERT_EQ(r.status, 0) << s.options << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.width, s.width) << s.options;
        EXPECT_EQ(gif.height, s.height) << s.options;
    }
}

// Transparent pixels of a video stay transparent, or are shown on --background, as a PNG's are;
// an animated PNG alone is read as the animation it is, every frame of it.
TEST_F(CliVideo, AlphaIsKeptOrShownOnTheBackgroundAndAnimatedPngsMove) {
    if (!HaveEncoder("qtrle")) GTEST_SKIP() << "no QuickTime Animation encoder";
    ASSERT_EQ(RunShell(dir, "ffmpeg -v error -y -f lavfi -i color=c=black:s=48x32:r=10,format=rgba,geq=r=200:g=0:"
                            "b=0:a='if(lt(X\\,24)\\,0\\,255)' -frames:v 2 -c:v qtrle alpha.mov")
                  .status,
              0);
    const struct {
        const char* option;
        bool kept;
        RGB background;
    } cases[] = {{"", true, RGB{0, 0, 0}}, {"--background 00FF00", false, RGB{0, 255, 0}}};
    for (const auto& c : cases) {
        const Result r = RunShell(dir, std::string("$K encode -q --high-fidelity ") + c.option + " -o out.gif alpha.mov");
        ASSERT_EQ(r.status, 0) << c.option << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        const RGB red{200, 0, 0};
        for (const DecodedFrame& frame : gif.frames) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const size_t i = static_cast<size_t>(y) * kWidth + x;
                    const bool shown = x >= 24 || !c.kept;
                    ASSERT_EQ(frame.opaque[i], shown ? 1 : 0) << c.option << " pixel " << x << "," << y;
                    if (shown) {
                        ASSERT_EQ(frame.canvas[i], x < 24 ? c.background : red) << c.option << " pixel " << x << "," << y;
                    }
                }
        }
    }
    MakeVideo(dir, "moving.png", 10, 5, "-plays 0 -f apng");
    const Result r = RunShell(dir, "$K encode -q --high-fidelity -o out.gif moving.png");
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectFrames(dir.File("out.gif"), Range(0, 5), 10, kTolerance, "an animated PNG");
}

// Still pictures of other formats are frames as PNGs are: a numbered pattern of JPEGs, a list, a
// directory, a mix with PNGs, scaled; one size for all, and a video among them refused.
TEST_F(CliVideo, StillPicturesOfAnyFormatAreFrames) {
    ASSERT_EQ(RunShell(dir, "mkdir stills && ffmpeg -v error -y " + ColoredFrames(10) +
                                " -frames:v 4 -q:v 2 stills/j%03d.jpg && ffmpeg -v error -y " + ColoredFrames(10) +
                                " -frames:v 4 -start_number 4 p%d.png && ffmpeg -v error -y " + ColoredFrames(10) +
                                " -frames:v 1 -s 24x16 small.jpg && ffmpeg -v error -y " + ColoredFrames(10) +
                                " -frames:v 3 -c:v ffv1 clip.mkv")
                  .status,
              0);
    const struct {
        const char* inputs;
        std::vector<int> shown;
        int width, height;
    } cases[] = {
        {"'stills/j%03d.jpg'", {0, 1, 2, 3}, kWidth, kHeight},
        {"stills/j003.jpg stills/j001.jpg", {0, 2}, kWidth, kHeight},
        {"--no-sort stills/j003.jpg stills/j001.jpg", {2, 0}, kWidth, kHeight},
        {"stills", {0, 1, 2, 3}, kWidth, kHeight},
        {"stills/j001.jpg p5.png", {1, 0}, kWidth, kHeight},  // in natural order p5.png comes first
        {"--width 24 stills/j002.jpg stills/j003.jpg", {1, 2}, 24, 16},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, std::string("$K encode -q --high-fidelity --fps 10 -o out.gif ") + c.inputs);
        ASSERT_EQ(r.status, 0) << c.inputs << "\n" << r.err;
        if (c.width == kWidth) {
            ExpectFrames(dir.File("out.gif"), c.shown, 10, kTolerance, c.inputs);
        } else {
            const DecodedGif gif = DecodeGif(dir.File("out.gif"));
            ASSERT_TRUE(gif.ok) << gif.error;
            EXPECT_EQ(gif.width, c.width);
            EXPECT_EQ(gif.height, c.height);
            EXPECT_EQ(gif.frames.size(), c.shown.size());
        }
    }
    const struct {
        const char* inputs;
        const char* message;
    } refused[] = {
        {"--no-sort stills/j001.jpg small.jpg", "small.jpg: the frame is 24x16 but the first frame is 48x32"},
        {"stills/j001.jpg clip.mkv", "clip.mkv: a video, which must be the only input"},
    };
    for (const auto& c : refused) {
        const Result r = RunShell(dir, std::string("$K encode -q -o refused.gif ") + c.inputs);
        EXPECT_EQ(r.status, 1) << c.inputs << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.inputs << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("refused.gif"))) << c.inputs;
    }
}

// Intra-only frames (ffv1) and H.264 with a keyframe every 4 frames and B-frames, where a
// seek lands on an earlier keyframe and the frames up to the start are decoded and dropped.
TEST_F(CliVideo, TimeSelectionAndScaling) {
    MakeVideo(dir, "clip.mkv", 10, 10, "-c:v ffv1");
    const bool h264 = HaveEncoder("libx264");
    if (h264) MakeVideo(dir, "gop.mp4", 10, 10, "-c:v libx264 -g 4 -bf 2 -pix_fmt yuv420p");
    const struct {
        const char* file;
        const char* options;
        std::vector<int> frames;
        int width, height;
    } cases[] = {
        {"clip.mkv", "--start 0.3 --duration 0.4", Range(3, 4), kWidth, kHeight},
        {"clip.mkv", "--start 00:00:00.5", Range(5, 5), kWidth, kHeight},
        {"clip.mkv", "--start 0:00.95", {9}, kWidth, kHeight},
        {"clip.mkv", "--duration 0.25", Range(0, 3), kWidth, kHeight},
        {"clip.mkv", "--width 24", Range(0, 10), 24, 16},
        {"clip.mkv", "--height 8 --start 0.8", Range(8, 2), 12, 8},
        {"gop.mp4", "--start 0.5 --duration 0.3", Range(5, 3), kWidth, kHeight},
        {"gop.mp4", "--start 0.7", Range(7, 3), kWidth, kHeight},
    };
    for (const auto& c : cases) {
        if (std::string(c.file) == "gop.mp4" && !h264) continue;
        // On the clock of --fps; without it a part keeps its own length (FramesKeepTheirOwnTimes).
        const std::string line =
            std::string("$K encode -q --high-fidelity --fps 10 ") + c.options + " -o out.gif " + c.file;
        const Result r = RunShell(dir, line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        ExpectFrames(dir.File("out.gif"), c.frames, 10, kTolerance, line, c.width, c.height);
    }
}

// Without --fps a video keeps its frames' own times: each source frame once, each delay the
// difference of its times rounded to hundredths (as running totals, so nothing drifts), a
// frame less than 2 hundredths after the one before left out. Delays worked out by hand from
// the timestamps the files are made with (Matroska keeps milliseconds); the last frame's own
// duration is the container's guess and is only bounded.
TEST_F(CliVideo, FramesKeepTheirOwnTimes) {
    const bool gifMuxer = std::system("ffmpeg -hide_banner -muxers 2>/dev/null | grep -q ' gif '") == 0;
    const struct {
        const char* name;
        std::string make, file, options;
        std::vector<int> frames;
        std::vector<int> delays;  // of every frame but the last
    } cases[] = {
        // 10, then 30, then 5 frames a second: 0 100 200 300 400 433 467 500 533 733 ms.
        {"10/30/5 fps", "-frames:v 10 -fps_mode passthrough -c:v ffv1 -an" ,"vfr.mkv", "",
         Range(0, 10), {10, 10, 10, 10, 3, 4, 3, 3, 20}},
        // Constant 30 fps: 0 33 67 100 133 167 200 233 ms.
        {"30 fps", "-frames:v 8 -c:v ffv1", "cfr.mkv", "", Range(0, 8), {3, 4, 3, 3, 4, 3, 3}},
        // Two frames at one time, 30 fps about them: 0 33 33 99 132 165 198 231 ms; the second
        // at 33 ms is left out, and the first shows on until 99 ms.
        {"two frames at one time", "-frames:v 8 -fps_mode passthrough -c:v ffv1", "twice.mkv", "",
         {0, 1, 3, 4, 5, 6, 7}, {3, 7, 3, 4, 3, 3}},
        // A part of a 10 fps clip keeps the part's own length: from 0.95 s, the last frame's
        // last 50 ms; 0.25 s from the start, two frames and half of the third.
        {"from 0.95 s", "-frames:v 10 -c:v ffv1", "clip.mkv", "--start 0.95", {9}, {}},
        {"0.25 s", "-frames:v 10 -c:v ffv1", "clip.mkv", "--duration 0.25", Range(0, 3), {10, 10}},
    };
    const std::map<std::string, std::string> timing = {
        {"vfr.mkv", ",settb=1/1000,setpts='if(lt(N\\,4)\\,N*100\\,if(lt(N\\,8)\\,400+(N-4)*100/3\\,533+(N-8)*200))'"},
        {"cfr.mkv", ""},
        {"twice.mkv", ",settb=1/1000,setpts=N*33-eq(N\\,2)*33"},
        {"clip.mkv", ""},
    };
    for (const auto& c : cases) {
        const int rate = std::string(c.file) == "cfr.mkv" || std::string(c.file) == "twice.mkv" ? 30 : 10;
        const Result made = RunShell(dir, "ffmpeg -v error -y " + ColoredFrames(rate, timing.at(c.file)) + " " +
                                              c.make + " " + c.file);
        ASSERT_EQ(made.status, 0) << c.name << "\n" << made.err;
        for (const char* threads : {"1", "3"}) {
            const std::string line = std::string("$K encode -q --high-fidelity --threads ") + threads + " " +
                                     c.options + " -o out-" + threads + ".gif " + c.file;
            const Result r = RunShell(dir, line);
            ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        }
        EXPECT_EQ(ReadFileBytes(dir.File("out-1.gif")), ReadFileBytes(dir.File("out-3.gif")))
            << c.name << ": the same bytes on one thread and on three";
        const DecodedGif gif = DecodeGif(dir.File("out-1.gif"));
        ASSERT_TRUE(gif.ok) << c.name << ": " << gif.error;
        ASSERT_EQ(gif.frames.size(), c.frames.size()) << c.name;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_TRUE(ShowsColor(gif.frames[i], ColorOfFrame(c.frames[i]), kTolerance))
                << c.name << ": frame " << i << " should show source frame " << c.frames[i];
            if (i < c.delays.size()) {
                EXPECT_EQ(gif.frames[i].delay, c.delays[i]) << c.name << ": frame " << i;
            } else {
                EXPECT_GE(gif.frames[i].delay, 2) << c.name << ": the last frame";
                EXPECT_LE(gif.frames[i].delay, 20) << c.name << ": the last frame";
            }
        }
    }
    // A GIF's own delays, 10 and 50 hundredths, stay as they are.
    if (!gifMuxer) return;
    const Result made = RunShell(
        dir, "ffmpeg -v error -y " + ColoredFrames(10, ",settb=1/100,setpts='floor(N/2)*60+mod(N\\,2)*10'") +
                 " -frames:v 12 -fps_mode passthrough -f gif source.gif");
    ASSERT_EQ(made.status, 0) << made.err;
    const Result r = RunShell(dir, "$K encode -q --high-fidelity -o out.gif source.gif");
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedGif source = DecodeGif(dir.File("source.gif"));
    const DecodedGif gif = DecodeGif(dir.File("out.gif"));
    ASSERT_TRUE(source.ok && gif.ok) << source.error << gif.error;
    ASSERT_EQ(gif.frames.size(), 12u);
    ASSERT_EQ(source.frames.size(), 12u);
    for (size_t i = 0; i + 1 < gif.frames.size(); ++i) {
        EXPECT_EQ(gif.frames[i].delay, i % 2 == 0 ? 10 : 50) << "frame " << i;
        EXPECT_TRUE(gif.frames[i].canvas == source.frames[i].canvas) << "frame " << i;
    }
}

// --speed retimes the input before anything else: its own times divided by F, then kept, or
// resampled to --fps, or to every k-th frame above 50 frames a second. Delays worked out by hand
// from a 10 fps clip of ten frames (the last one's own duration is the container's guess).
TEST_F(CliVideo, SpeedRetimesTheInput) {
    MakeVideo(dir, "clip.mkv", 10, 10, "-c:v ffv1");
    const struct {
        const char* options;
        std::vector<int> frames;
        std::vector<int> delays;  // of every frame but the last
    } cases[] = {
        {"--speed 2", Range(0, 10), std::vector<int>(9, 5)},
        {"--speed 0.5", Range(0, 10), std::vector<int>(9, 20)},
        // 2.5 hundredths a frame: starts 0, 3, 5, 8, 10, ... (halves up).
        {"--speed 4", Range(0, 10), {3, 2, 3, 2, 3, 2, 3, 2, 3}},
        // 100 frames a second: every second one at 50.
        {"--speed 10", Range(0, 5, 2), {2, 2, 2, 2}},
        // Half a second of content on the 10 fps clock: the frame nearest each tick.
        {"--speed 2 --fps 10", Range(0, 5, 2), {10, 10, 10, 10}},
        // The part is chosen in the input's time: frames 4 to 7, at half the speed.
        {"--speed 1/2 --start 0.4 --duration 0.4", Range(4, 4), {20, 20, 20}},
    };
    for (const auto& c : cases) {
        const std::string line = std::string("$K encode -q --high-fidelity ") + c.options + " -o out.gif clip.mkv";
        const Result r = RunShell(dir, line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << line << ": " << gif.error;
        ASSERT_EQ(gif.frames.size(), c.frames.size()) << line;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_TRUE(ShowsColor(gif.frames[i], ColorOfFrame(c.frames[i]), kTolerance))
                << line << ": frame " << i << " should show source frame " << c.frames[i];
            if (i < c.delays.size()) {
                EXPECT_EQ(gif.frames[i].delay, c.delays[i]) << line << ": frame " << i;
            }
        }
    }
    for (const char* bad : {"0", "-1", "abc", "inf", "101", "0.001"}) {
        const Result r = RunShell(dir, std::string("$K encode -q --speed ") + bad + " -o bad.gif clip.mkv");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--speed takes"), std::string::npos) << bad << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("bad.gif"))) << bad;
    }
}

// Frames at k / 10 s, every odd one 40 ms late: --fps puts them on an even clock, each output
// frame showing the last source frame due by its tick. How long the last frame lasts is the
// container's guess, so the frames after the last one's start may number one or two more.
TEST_F(CliVideo, VariableRateResampledToAnEvenClock) {
    MakeVideo(dir, "vfr.mkv", 10, 10, "-vsync vfr -c:v ffv1", ",settb=1/1000,setpts=N*100+mod(N\\,2)*40");
    const double lastStart = 0.94;
    // A source frame is due at the output tick nearest its time, as FFmpeg's fps filter has it;
    // a tick shows the last frame due by it.
    const auto shownAt = [](size_t tick, int fps) {
        int shown = 0;
        for (int k = 0; k < 10; ++k)
            if (std::llround((k * 0.1 + (k % 2) * 0.04) * fps) <= static_cast<long long>(tick)) shown = k;
        return shown;
    };
    for (const int fps : {20, 4}) {
        const std::string options = "--fps " + std::to_string(fps) + " --no-skip-similar";
        const Result r = RunShell(dir, "$K encode -q --high-fidelity " + options + " -o out.gif vfr.mkv");
        ASSERT_EQ(r.status, 0) << options << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        const size_t due = static_cast<size_t>(lastStart * fps) + 1;  // frames whose time is by lastStart
        ASSERT_GE(gif.frames.size(), due) << options;
        ASSERT_LE(gif.frames.size(), due + 2) << options;
        std::vector<int> expected;
        for (size_t i = 0; i < gif.frames.size(); ++i) expected.push_back(shownAt(i, fps));
        ExpectFrames(dir.File("out.gif"), expected, fps, kTolerance, options);
    }
}

// Timestamps a little off the output clock (Matroska's milliseconds kept by a remux to MP4, a
// few milliseconds of jitter) still give every source frame exactly once, at the stream's
// nominal rate: each frame falls on the tick nearest its time.
TEST_F(CliVideo, FramesNearTheirTicksAreShownOnceEach) {
    const struct {
        const char* name;
        std::string make;  // the ffmpeg options for the Matroska file
        int rate;
        double shownRate;
    } cases[] = {
        {"30 fps", "-c:v mpeg4 -q:v 2", 30, 30},
        {"29.97 fps", "-c:v mpeg4 -q:v 2", 0, 30000.0 / 1001},
        {"60 fps", "-c:v mpeg4 -q:v 2", 60, 60},
        {"jitter of 4 ms", "-fps_mode passthrough -c:v mpeg4 -q:v 2", 30, 30},
    };
    for (const auto& c : cases) {
        const std::string source =
            c.rate > 0 ? ColoredFrames(c.rate) : ColoredFrames(30, ",fps=30000/1001");
        const std::string jitter =
            std::string(c.name) == "jitter of 4 ms" ? " -vf \"settb=1/1000,setpts=N*1000/30+if(mod(N\\,2)\\,4\\,-4)\"" : "";
        const Result made = RunShell(dir, "ffmpeg -v error -y " + source + " -frames:v 12" + jitter + " " + c.make +
                                              " clip.mkv && ffmpeg -v error -y -i clip.mkv -c copy clip.mp4");
        ASSERT_EQ(made.status, 0) << c.name << "\n" << made.err;
        for (const char* file : {"clip.mkv", "clip.mp4"}) {
            const Result r =
                RunShell(dir, std::string("$K encode -q --high-fidelity --keep-all-frames -o out.gif ") + file);
            ASSERT_EQ(r.status, 0) << c.name << " " << file << "\n" << r.err;
            ExpectFrames(dir.File("out.gif"), Range(0, 12), c.shownRate, kTolerance,
                         std::string(c.name) + " " + file);
        }
    }
}

TEST_F(CliVideo, SixtyFramesASecondPlayAtThirtyUnlessAllAreKept) {
    MakeVideo(dir, "fast.mkv", 60, 12, "-c:v ffv1");
    Result r = RunShell(dir, "$K encode --high-fidelity -o out.gif fast.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("writing every 2nd frame at 30"), std::string::npos) << r.err;
    ExpectFrames(dir.File("out.gif"), Range(0, 6, 2), 30, kTolerance, "default");
    r = RunShell(dir, "$K encode --high-fidelity --keep-all-frames -o out.gif fast.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectFrames(dir.File("out.gif"), Range(0, 12), 60, kTolerance, "--keep-all-frames");
}

TEST_F(CliVideo, DamagedInputsFailWithoutOutput) {
    MakeVideo(dir, "whole.mkv", 10, 10, "-c:v ffv1");
    MakeVideo(dir, "whole.mp4", 10, 10, "-c:v mpeg4");
    MakeVideo(dir, "whole.y4m", 10, 3, "-pix_fmt yuv420p");
    // An MP4 whose index (written last) lies beyond what a pipe can hold back for it.
    MakeVideo(dir, "long.mp4", 10, 300, "-c:v mpeg4 -q:v 1", ",noise=alls=40:allf=t");
    const size_t size = std::filesystem::file_size(dir.File("whole.mkv"));
    ASSERT_EQ(RunShell(dir, "head -c " + std::to_string(size * 3 / 4) + " whole.mkv > cut.mkv").status, 0);
    ASSERT_EQ(RunShell(dir, "head -c " + std::to_string(size / 3) + " whole.mkv > header.mkv").status, 0);
    ASSERT_EQ(RunShell(dir, "head -c 1000 whole.mp4 > cut.mp4").status, 0);
    ASSERT_EQ(RunShell(dir, "ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac audio.m4a").status, 0);
    ASSERT_EQ(RunShell(dir, "head -c 4000 /dev/urandom > noise.bin").status, 0);
    const size_t y4mCut = std::filesystem::file_size(dir.File("whole.y4m")) - 100;
    const struct {
        std::string line;
        int status;
        const char* message;
    } cases[] = {
        {"$K encode -o out.gif cut.mkv", 1, "cut.mkv: cut off: it ends at"},
        {"$K encode -o out.gif cut.mp4", 1, "cut.mp4: cannot be read as a video"},
        {"$K encode -o out.gif header.mkv", 1, "header.mkv: cannot be read as a video"},
        {"$K encode -o out.gif audio.m4a", 1, "audio.m4a: has no video stream"},
        {"$K encode -o out.gif noise.bin", 1,
         "noise.bin: neither a PNG nor a video: tried the PNG reader and FFmpeg's"},
        {"cat long.mp4 | $K encode -o out.gif -", 1,
         "standard input: an MP4 or QuickTime file whose index is at its end cannot be read from a pipe; "
         "give the file's name instead"},
        {"head -c " + std::to_string(y4mCut) + " whole.y4m | $K encode -o out.gif -", 1,
         "standard input: cut off inside a frame"},
        {"printf 'YUV4MPEG2 W70000 H2 F30:1 C420\\nFRAME\\n' | $K encode -o out.gif -", 1,
         "standard input: frames of 70000x2 are beyond the 65535 a side a GIF holds"},
        {"printf 'YUV4MPEG2 W65535 H65535 F30:1 C420\\nFRAME\\n' | $K encode -o out.gif -", 1,
         "standard input: cannot be read as a video (Picture size 65535x65535 is invalid)"},
        {"$K encode --start 2 -o out.gif whole.mkv", 2, "--start 2 is past the end of the video (1.00 s)"},
        {"$K encode --start 1:75 -o out.gif whole.mkv", 2, "--start takes a time"},
        {"$K encode --duration 0 -o out.gif whole.mkv", 2, "--duration takes a time"},
        {"$K encode --start -1 -o out.gif whole.mkv", 2, "--start takes a time"},
        {"$K encode --start 1 --raw 4x4 -o out.gif whole.mkv", 2,
         "--start and --duration select part of a video"},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << c.line << "\n"
                                                                                       << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.gif"))) << c.line;
        EXPECT_FALSE(LeftPartialFiles(dir)) << c.line;
    }
}

// Cut at its end, a video is damage, not success: a last frame missing from a WebM file or from
// an AVI that counts its frames, a y4m stream cut inside its last frame or its last frame's
// header. A whole FLV with B-frames, whose
// declared length counts from zero, is whole. Formats that do not say how long they are (Ogg,
// raw HEVC) cannot show a cut at a frame's end: the tool says what it read.
TEST_F(CliVideo, CutsAtTheEndAreDamage) {
    MakeVideo(dir, "whole.webm", 25, 50, "-c:v libvpx -b:v 1M");
    MakeVideo(dir, "whole.y4m", 10, 5, "-pix_fmt yuv420p");
    MakeVideo(dir, "whole.ogv", 25, 50, "-c:v libtheora -q:v 8", ",noise=alls=40:allf=t");
    MakeVideo(dir, "bframes.flv", 25, 52, "-c:v libx264 -bf 3");
    MakeVideo(dir, "whole.avi", 10, 10, "-c:v mpeg4 -q:v 2");
    // The AVI without its last frame and its index, cut where the ninth frame ends.
    ASSERT_EQ(RunShell(dir, "head -c $(ffprobe -v error -select_streams v -show_entries packet=size,pos -of csv=p=0 "
                            "whole.avi | sed -n 9p | awk -F, '{print $1 + $2}') whole.avi > short.avi")
                  .status,
              0);
    const size_t frameBytes = kWidth * kHeight * 3 / 2;
    const auto cut = [&](const std::string& from, const std::string& to, size_t less) {
        const size_t size = std::filesystem::file_size(dir.File(from));
        ASSERT_EQ(RunShell(dir, "head -c " + std::to_string(size - less) + " " + from + " > " + to).status, 0);
    };
    // 30 bytes short of the last frame's end (the index after it is gone too).
    ASSERT_EQ(RunShell(dir, "head -c $(ffprobe -v error -select_streams v -show_entries packet=size,pos -of csv=p=0 "
                            "whole.webm | tail -n 1 | awk -F, '{print $1 + $2 - 30}') whole.webm > short.webm")
                  .status,
              0);
    cut("whole.y4m", "header.y4m", frameBytes);      // the last FRAME header and nothing after it
    cut("whole.y4m", "inheader.y4m", frameBytes + 3);  // the last header cut inside
    cut("whole.y4m", "inframe.y4m", 100);
    const size_t ogg = std::filesystem::file_size(dir.File("whole.ogv"));
    ASSERT_EQ(RunShell(dir, "head -c " + std::to_string(ogg * 4 / 10) + " whole.ogv > part.ogv").status, 0);
    const struct {
        const char* line;
        int status;
        const char* message;
    } cases[] = {
        {"$K encode -o out.gif short.webm", 1, "short.webm: cut off: it ends at 1.96 s of the 2.00 s it declares"},
        {"$K encode -o out.gif header.y4m", 1, "header.y4m: cut off inside a frame"},
        {"$K encode -o out.gif - < inheader.y4m", 1, "standard input: cut off inside a frame"},
        {"cat inframe.y4m | $K encode -o out.gif -", 1, "standard input: cut off inside a frame"},
        {"$K encode -o out.gif bframes.flv", 0, ""},
        {"$K encode -o out.gif short.avi", 1, "short.avi: cut off: it holds 9 of the 10 frames it declares"},
        {"$K encode -o out.gif whole.avi", 0, ""},
        {"$K encode -o out.gif part.ogv", 0,
         "part.ogv: its format does not say how long it is, so a cut at its end would not show; read "},
        {"$K encode -q -o out.gif part.ogv", 0, ""},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), *c.message != '\0' ? 1 : 0) << c.line << "\n"
                                                                                         << r.err;
        EXPECT_EQ(std::filesystem::exists(dir.File("out.gif")), c.status == 0) << c.line;
        if (c.status == 0) {
            const DecodedGif gif = DecodeGif(dir.File("out.gif"));
            EXPECT_TRUE(gif.ok) << c.line;
            EXPECT_TRUE(FfmpegDecodesWhole(dir.File("out.gif"), gif.frames.size())) << c.line;
        }
        std::filesystem::remove(dir.File("out.gif"));
    }
}

// A gap in the timestamps is a frame held, not a frame per tick: a 13-frame-per-KB Matroska file
// whose third frame comes at 10^6 s takes as long as its three frames and gives a GIF of
// the three pictures and the placeholders that hold the second for 10^6 s.
TEST_F(CliVideo, AGapInTheTimestampsIsAFrameHeld) {
    const Result made = RunShell(dir, "ffmpeg -v error -y " + ColoredFrames(10) +
                                          " -frames:v 3 -vf \"setpts='if(eq(N,2),1000000/TB,PTS)'\" -fps_mode "
                                          "passthrough -c:v ffv1 gap.mkv");
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* threads : {"1", "4"}) {
        const Result r = RunShell(dir, std::string("timeout 60 $K encode -q --high-fidelity --fps 10 --threads ") +
                                           threads + " -o out.gif gap.mkv");
        ASSERT_EQ(r.status, 0) << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_LT(gif.frames.size(), 2000u) << "a frame per delay block, not per tick";
        EXPECT_TRUE(FfmpegDecodesWhole(dir.File("out.gif"), gif.frames.size()));
        int64_t total = 0;
        for (const DecodedFrame& f : gif.frames) total += f.delay;
        EXPECT_EQ(total - gif.frames.back().delay, 100000000) << "the third frame at 10^6 s";
        EXPECT_TRUE(ShowsColor(gif.frames[0], ColorOfFrame(0), kTolerance));
        EXPECT_TRUE(ShowsColor(gif.frames[1], ColorOfFrame(1), kTolerance));
        EXPECT_TRUE(ShowsColor(gif.frames[gif.frames.size() - 2], ColorOfFrame(1), kTolerance)) << "held";
        EXPECT_TRUE(ShowsColor(gif.frames.back(), ColorOfFrame(2), kTolerance));
    }
}

TEST_F(CliVideo, PartialOkKeepsTheFramesBeforeTheDamage) {
    MakeVideo(dir, "whole.mkv", 10, 10, "-c:v ffv1");
    const size_t size = std::filesystem::file_size(dir.File("whole.mkv"));
    ASSERT_EQ(RunShell(dir, "head -c " + std::to_string(size * 3 / 4) + " whole.mkv > cut.mkv").status, 0);
    const Result r = RunShell(dir, "$K encode --high-fidelity --partial-ok -o out.gif cut.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cut.mkv: cut off"), std::string::npos) << r.err;
    const DecodedGif gif = DecodeGif(dir.File("out.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_GE(gif.frames.size(), 1u);
    ASSERT_LT(gif.frames.size(), 10u);
    EXPECT_NE(r.err.find("keeping the " + std::to_string(gif.frames.size()) + " frame"), std::string::npos)
        << r.err;
    ExpectFrames(dir.File("out.gif"), Range(0, static_cast<int>(gif.frames.size())), 10, kTolerance,
                 "--partial-ok");
}

TEST_F(CliVideo, ProgressCountsSecondsOfVideo) {
    MakeVideo(dir, "clip.mkv", 10, 10, "-c:v ffv1");
    for (const auto& [options, shown] : {std::pair<std::string, std::string>{"", "1.0/1.0 s of video"},
                                         {"--duration 0.5", "0.5/0.5 s of video"}}) {
        const Result r = RunShell(dir, "$K encode --progress " + options + " -o out.gif clip.mkv");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(shown), std::string::npos) << options << "\n" << r.err;
    }
}

}  // namespace

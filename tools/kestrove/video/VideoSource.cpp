// Video input through FFmpeg's libraries: demuxed and decoded a frame at a time, converted
// (and scaled) to blue, green, red by libswscale, and timed onto a constant clock. Built as a
// module of its own that the tool loads for video input only, so that other runs do not load
// FFmpeg and the hundred libraries behind it.

#include "sources/VideoSource.h"

#include "Limits.h"
#include "video/ConstantClock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove_tool {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct InputCloser {
    void operator()(AVIOContext* io) const { avio_closep(&io); }
};
struct DecoderFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using FramePointer = std::unique_ptr<AVFrame, FrameFreer>;

FramePointer NewFrame() {
    FramePointer frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's own messages stay off the terminal; the last error is kept to explain ours.
std::mutex gLibraryErrorMutex;
std::string gLibraryError;

void KeepLibraryError(void*, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string text(line);
    while (!text.empty() && std::strchr("\r\n .", text.back()) != nullptr) text.pop_back();
    std::lock_guard<std::mutex> lock(gLibraryErrorMutex);
    gLibraryError = text;
}

std::string TakeLibraryError() {
    std::lock_guard<std::mutex> lock(gLibraryErrorMutex);
    std::string text;
    text.swap(gLibraryError);
    return text;
}

// Container formats that open other files or addresses named inside the input (playlists,
// concatenation lists, packaging manifests): a file must not make the tool read elsewhere.
bool OpensOtherResources(const char* name) {
    for (const char* format : {"hls", "dash", "concat", "imf"}) {
        if (std::strcmp(name, format) == 0) return true;
    }
    return false;
}

struct Demuxers {
    std::string allowed;  // comma-separated, as FFmpeg's format_whitelist takes them
    int count = 0;
};

const Demuxers& SelfContainedDemuxers() {
    static const Demuxers demuxers = [] {
        Demuxers d;
        void* state = nullptr;
        while (const AVInputFormat* format = av_demuxer_iterate(&state)) {
            if (OpensOtherResources(format->name)) continue;
            if (!d.allowed.empty()) d.allowed += ',';
            d.allowed += format->name;
            ++d.count;
        }
        return d;
    }();
    return demuxers;
}

int DecoderThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 4u));  // each thread holds frames of its own
}

class FfmpegVideoSource : public VideoSource, private FrameSupply {
public:
    explicit FfmpegVideoSource(const std::string& path)
        : name_(path == "-" ? std::string("standard input") : path),
          packet_(av_packet_alloc()),
          current_(NewFrame()),
          ahead_(NewFrame()) {
        if (!packet_) throw std::bad_alloc();
        av_log_set_callback(KeepLibraryError);
        OpenContainer(path);
        try {
            OpenDecoder();
            if (!Decode(ahead_.get())) throw InputError(name_ + ": its video stream holds no frame");
        } catch (const InputError&) {
            if (weaklyTold_) throw InputError(name_ + ": " + NotAVideo());
            throw;
        }
        aheadReady_ = true;
        firstTimestamp_ = TimestampOf(ahead_.get());
        DescribeVideo();
    }

    const VideoInfo& Info() const override { return info_; }
    std::string EndNote() const override { return endNote_; }
    bool IsStill() const override {
        const std::string name = format_->iformat->name;
        const std::string pipe = "_pipe";
        return name == "image2" ||
               (name.size() > pipe.size() && name.compare(name.size() - pipe.size(), pipe.size(), pipe) == 0);
    }

    void Select(const VideoSelection& selection) override {
        rate_ = av_d2q(selection.fps, 1 << 20);
        speed_ = av_d2q(selection.speed, 1 << 20);
        width_ = selection.width > 0 ? selection.width : info_.width;
        height_ = selection.height > 0 ? selection.height : info_.height;
        const AVStream* stream = Stream();
        const int64_t base = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : firstTimestamp_;
        origin_ = base + SecondsToTicks(selection.start);
        if (selection.duration >= 0) end_ = origin_ + SecondsToTicks(selection.duration);
        if (selection.start > 0) SeekTo(origin_);
        selection_ = selection;
        const AVRational tickLength = av_div_q(speed_, rate_);
        clock_.emplace(Rational{stream->time_base.num, stream->time_base.den}, Rational{rate_.num, rate_.den},
                       Rational{tickLength.num, tickLength.den});
        clock_->SelectPart(origin_, end_, selection.duration >= 0 ? SecondsToTicks(selection.duration) : -1);
    }

    bool Next(Frame& frame) override { return selection_.ownTimes ? NextInOwnTime(frame) : NextOnTheClock(frame); }

    // Each frame of the part selected for as long as it is shown: until the next frame's time,
    // the last for its own duration, both within the part. A frame that would come less than 2
    // hundredths after the one before (browsers play shorter delays as 10) is left out, and the
    // one before shows on. Times are counted in microseconds from the first frame shown, so
    // that the durations add up to the times.
    bool NextInOwnTime(Frame& frame) {
        for (;;) {
            if (!haveCurrent_ && !Advance()) return AtTheEnd();
            if (emitted_ == 0 && shownMicroseconds_ == 0) StartClockAtFirstFrame(TimestampOf(current_.get()));
            const int64_t start = std::max(TimestampOf(current_.get()), origin_);
            if (start >= end_) return false;
            ReadAhead();
            if (aheadReady_ && TimestampOf(ahead_.get()) <= origin_) {  // shown only before the part
                haveCurrent_ = false;
                continue;
            }
            int64_t stop = currentEnd_;
            while (aheadReady_) {
                const int64_t next = TimestampOf(ahead_.get());
                if (Hundredths(next) - Hundredths(start) >= 2) {
                    stop = next;
                    break;
                }
                av_frame_unref(ahead_.get());
                aheadReady_ = false;
                ReadAhead();
            }
            stop = std::min(stop, end_);
            if (stop <= start) {
                haveCurrent_ = false;
                continue;
            }
            Convert(current_.get(), frame);
            frame.ticks = 1;
            frame.microseconds = Microseconds(stop) - Microseconds(start);
            shownMicroseconds_ += frame.microseconds;
            ++emitted_;
            haveCurrent_ = false;
            return true;
        }
    }

    bool NextOnTheClock(Frame& frame) {
        int64_t ticks = 0;
        switch (clock_->Next(*this, ticks)) {
            case ConstantClock::Step::kEndOfPart:
                return false;
            case ConstantClock::Step::kEndOfInput:
                if (!damage_.empty()) throw InputError(damage_);
                return false;
            case ConstantClock::Step::kShow:
                break;
        }
        Convert(current_.get(), frame);
        frame.ticks = ticks;
        return true;
    }

    int TotalFrames() const override {
        if (info_.seconds < 0) return -1;
        double seconds = info_.seconds - selection_.start;
        if (selection_.duration >= 0) seconds = std::min(seconds, selection_.duration);
        const double ticks = std::ceil(seconds / av_q2d(speed_) * av_q2d(rate_) - 1e-6);
        return static_cast<int>(std::clamp(ticks, 0.0, static_cast<double>(std::numeric_limits<int>::max())));
    }

private:
    static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

    AVStream* Stream() const { return format_->streams[streamIndex_]; }

    int64_t SecondsToTicks(double seconds) const {
        return av_rescale_q(static_cast<int64_t>(std::llround(seconds * 1e6)), AVRational{1, 1000000},
                            Stream()->time_base);
    }

    double TicksToSeconds(int64_t ticks) const {
        const int64_t start = Stream()->start_time != AV_NOPTS_VALUE ? Stream()->start_time : 0;
        return static_cast<double>(ticks - start) * av_q2d(Stream()->time_base);
    }

    void OpenContainer(const std::string& path) {
        AVDictionary* options = nullptr;
        // Only the file named, or standard input: no addresses or files that the input names.
        av_dict_set(&options, "protocol_whitelist", "file,pipe", 0);
        av_dict_set(&options, "format_whitelist", SelfContainedDemuxers().allowed.c_str(), 0);
        // An image file is read from the name given alone: a % in it is no pattern of others.
        av_dict_set(&options, "pattern_type", "none", 0);
        // A named file is opened here and given to FFmpeg by its descriptor's name, so that the
        // content alone tells the format: neither the name's extension nor a % in it plays a part.
        // A pipe or a device is read through that descriptor itself (opening it again could wait
        // for a writer that has gone), a regular file through one FFmpeg opens, which can seek.
        std::string url = "pipe:0";
        int fd = -1;
        if (path != "-") {
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw InputError(name_ + ": " + std::strerror(errno));
            struct stat st {};
            const std::string byDescriptor = "/dev/fd/" + std::to_string(fd);
            if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
                url = "pipe:" + std::to_string(fd);
                input_.fd = fd;
                fd = -1;
            } else {
                url = "file:" + (access(byDescriptor.c_str(), R_OK) == 0 ? byDescriptor : path);
            }
        }
        AVIOContext* io = nullptr;
        int status = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
        if (fd >= 0) close(fd);  // FFmpeg has opened a descriptor of its own
        if (status < 0) {
            av_dict_free(&options);
            throw InputError(name_ + ": " + WhyNotOpened(status));
        }
        io_.reset(io);
        // The format is probed from the content, as FFmpeg would, with its score kept: content
        // that some format takes only weakly (random bytes do now and then) and that then cannot
        // be read is no video, where a file of a format it surely is can be a damaged one.
        const AVInputFormat* format = nullptr;
        const int score = av_probe_input_buffer2(io, &format, "", nullptr, 0, 0);
        if (score < AVPROBE_SCORE_RETRY || format == nullptr) {
            av_dict_free(&options);
            if (score < 0 && score != AVERROR_INVALIDDATA && io->error < 0) {
                throw InputError(name_ + ": " + WhyNotOpened(score));
            }
            throw InputError(name_ + ": " + NotAVideo());
        }
        weaklyTold_ = score <= AVPROBE_SCORE_EXTENSION;
        AVFormatContext* context = avformat_alloc_context();
        if (context == nullptr) throw std::bad_alloc();
        context->pb = io;
        status = avformat_open_input(&context, "", format, &options);  // frees context on failure
        av_dict_free(&options);
        if (status < 0) throw InputError(name_ + ": " + (weaklyTold_ ? NotAVideo() : WhyNotOpened(status)));
        format_.reset(context);
        if (avformat_find_stream_info(context, nullptr) < 0) {
            throw InputError(name_ + ": " + (weaklyTold_ ? NotAVideo()
                                                          : "cannot read its streams" + Because(TakeLibraryError())));
        }
    }

    static std::string Because(const std::string& reason) {
        return reason.empty() ? "" : " (" + reason + ")";
    }

    static std::string NotAVideo() {
        return "neither a PNG nor a video: tried the PNG reader and FFmpeg's " +
               std::to_string(SelfContainedDemuxers().count) + " container formats";
    }

    std::string WhyNotOpened(int status) const {
        const std::string reason = TakeLibraryError();
        if (status == AVERROR_INVALIDDATA && reason.empty()) return NotAVideo();
        if (status == AVERROR(ENOENT) || status == AVERROR(EACCES)) return ErrorText(status);
        return "cannot be read as a video (" + (reason.empty() ? ErrorText(status) : reason) + ")";
    }

    void OpenDecoder() {
        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (streamIndex_ == AVERROR_STREAM_NOT_FOUND || (streamIndex_ >= 0 && IsCoverPicture())) {
            throw InputError(name_ + ": has no video stream");
        }
        if (streamIndex_ < 0 || codec == nullptr) {
            throw InputError(name_ + ": FFmpeg has no decoder for its video");
        }
        const AVCodecParameters* parameters = Stream()->codecpar;
        CheckSize(parameters->width, parameters->height);
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_) throw std::bad_alloc();
        if (avcodec_parameters_to_context(decoder_.get(), parameters) < 0) {
            throw InputError(name_ + ": cannot set up the " + codec->name + " decoder");
        }
        decoder_->max_pixels = kMaxFrameBytes / 4;
        decoder_->thread_count = DecoderThreads();
        if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
            throw InputError(name_ + ": cannot open the " + codec->name + " decoder" +
                             Because(TakeLibraryError()));
        }
    }

    bool IsCoverPicture() const { return (Stream()->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

    void CheckSize(int64_t width, int64_t height) const {
        if (width <= 0 && height <= 0) return;  // not in the header: the first frame tells
        if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
            throw InputError(name_ + ": frames of " + std::to_string(width) + "x" + std::to_string(height) +
                             " are beyond the 65535 a side a GIF holds");
        }
        if (const std::optional<std::string> tooLarge = FrameTooLarge(width, height, 3)) {
            throw InputError(name_ + ": " + *tooLarge);
        }
    }

    void DescribeVideo() {
        CheckSize(ahead_->width, ahead_->height);
        // The size it is shown at, as FFmpeg shows it: pixels widened to their aspect (GIF
        // viewers ignore the file's own), then turned as its display matrix says.
        const AVRational aspect = av_guess_sample_aspect_ratio(format_.get(), Stream(), ahead_.get());
        const int64_t shownWidth =
            aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den
                ? std::max<int64_t>(1, std::llround(static_cast<double>(ahead_->width) * aspect.num / aspect.den))
                : ahead_->width;
        orientation_ = OrientationOf(Stream());
        const bool turned = Transposes(orientation_);
        CheckSize(turned ? ahead_->height : shownWidth, turned ? shownWidth : ahead_->height);
        info_.width = static_cast<int>(turned ? ahead_->height : shownWidth);
        info_.height = static_cast<int>(turned ? shownWidth : ahead_->height);
        // The stream's nominal rate where its average agrees with it (60, not the 60.006 that
        // rounded timestamps average to), else the average, which a recording of variable rate
        // also gives, else FFmpeg's guess.
        const AVRational average = Stream()->avg_frame_rate;
        const AVRational nominal = Stream()->r_frame_rate;
        const bool known = average.num > 0 && average.den > 0;
        const bool agree = known && nominal.num > 0 && nominal.den > 0 &&
                           std::fabs(av_q2d(average) / av_q2d(nominal) - 1) < 0.005;
        const AVRational rate = agree ? nominal : known ? average : av_guess_frame_rate(format_.get(), Stream(), nullptr);
        if (rate.num > 0 && rate.den > 0) {
            info_.rateNumerator = rate.num;
            info_.rateDenominator = rate.den;
            sourceRate_ = rate;
        }
        info_.seconds = StreamSeconds() >= 0 ? StreamSeconds() : ContainerSeconds();
        info_.transparentFirstFrame = HasTransparentPixels(ahead_.get());
        rate_ = sourceRate_;
    }

    [[noreturn]] void Damaged(int status) const {
        if (IndexOutOfReach()) {
            throw InputError(name_ +
                             ": an MP4 or QuickTime file whose index is at its end cannot be read from a "
                             "pipe; give the file's name instead");
        }
        std::string reason = TakeLibraryError();
        if (reason.empty() && status != 0) reason = ErrorText(status);
        char at[32];
        std::snprintf(at, sizeof at, "%.2f", std::max(0.0, TicksToSeconds(lastTimestamp_)));
        throw InputError(name_ + ": damaged video after " + at + " s" + Because(reason));
    }

    // An MP4 or QuickTime file read through a pipe that fails before its first frame: its
    // index (the moov box) comes after the media, where a pipe cannot seek to.
    bool IndexOutOfReach() const {
        const AVIOContext* io = format_->pb;
        return lastTimestamp_ == AV_NOPTS_VALUE && io != nullptr && (io->seekable & AVIO_SEEKABLE_NORMAL) == 0 &&
               std::strncmp(format_->iformat->name, "mov,", 4) == 0;
    }

    // The next decoded frame into frame; false at the end of the stream.
    bool Decode(AVFrame* frame) {
        for (;;) {
            const int received = avcodec_receive_frame(decoder_.get(), frame);
            if (received == 0) {
                if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) Damaged(0);
                // A frame without a time gets one here, once, so that asking again gives the same.
                frame->best_effort_timestamp = TimestampOf(frame);
                lastTimestamp_ = frame->best_effort_timestamp;
                lastEnd_ = std::max(lastEnd_, lastTimestamp_ + FrameDuration(frame));
                ++decoded_;
                return true;
            }
            if (received == AVERROR_EOF) return false;
            if (received != AVERROR(EAGAIN)) Damaged(received);
            Feed();
        }
    }

    // Hands the decoder the stream's next packet, or the end of the stream.
    void Feed() {
        for (;;) {
            const int read = av_read_frame(format_.get(), packet_.get());
            if (read == AVERROR_EOF) {
                avcodec_send_packet(decoder_.get(), nullptr);
                return;
            }
            if (read < 0) Damaged(read);
            const bool ours = packet_->stream_index == streamIndex_;
            if (ours && packet_->pos >= 0) lastPacketEnd_ = packet_->pos + packet_->size;
            // A packet the file held fewer bytes of than it claimed: the input ends inside it.
            if (ours && (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0) cutPacket_ = true;
            const int sent = ours ? avcodec_send_packet(decoder_.get(), packet_.get()) : 0;
            av_packet_unref(packet_.get());
            if (sent < 0) Damaged(sent);
            if (ours) return;
        }
    }

    // The frame's time; one without any is one source frame after the frame decoded before it.
    int64_t TimestampOf(const AVFrame* frame) const {
        int64_t timestamp = frame->best_effort_timestamp;
        if (timestamp == AV_NOPTS_VALUE) {
            timestamp = lastTimestamp_ == AV_NOPTS_VALUE
                            ? 0
                            : lastTimestamp_ + av_rescale_q(1, av_inv_q(sourceRate_), Stream()->time_base);
        }
        return timestamp;
    }

    // Nothing is shown before the first frame: the clock starts with it.
    void StartClockAtFirstFrame(int64_t timestamp) {
        origin_ = std::max(origin_, timestamp);
        if (end_ != kNoEnd && selection_.duration >= 0) end_ = origin_ + SecondsToTicks(selection_.duration);
    }

    // A time of the stream from the clock's start, in microseconds and in hundredths (to the
    // nearest), as the writer rounds the durations' running totals.
    int64_t Microseconds(int64_t time) const {
        return av_rescale_q_rnd(time - origin_, Stream()->time_base, av_mul_q(AVRational{1, 1000000}, speed_),
                                AV_ROUND_NEAR_INF);
    }
    int64_t Hundredths(int64_t time) const { return (Microseconds(time) + 5000) / 10000; }

    // The next frame decoded into ahead, unless one is there or the stream has ended (which
    // notes what was damaged).
    void ReadAhead() {
        if (aheadReady_ || ended_) return;
        aheadReady_ = Decode(ahead_.get());
        if (!aheadReady_) damage_ = WhyIncomplete();
        ended_ = !aheadReady_;
    }

    // Makes the frame read ahead the current one; false at the end.
    bool Advance() {
        ReadAhead();
        if (!aheadReady_) return false;
        MakeAheadCurrent();
        return true;
    }

    // The clock's supply: the frame read ahead, and making it the one shown.
    bool Ahead(int64_t& timestamp) override {
        ReadAhead();
        if (aheadReady_) timestamp = TimestampOf(ahead_.get());
        return aheadReady_;
    }
    int64_t TakeAhead() override {
        MakeAheadCurrent();
        return currentEnd_;
    }

    void MakeAheadCurrent() {
        std::swap(current_, ahead_);
        av_frame_unref(ahead_.get());
        aheadReady_ = false;
        haveCurrent_ = true;
        currentEnd_ = TimestampOf(current_.get()) + FrameDuration(current_.get());
    }

    bool AtTheEnd() const {
        if (!damage_.empty()) throw InputError(damage_);
        return false;
    }

    // At the end of the stream, why the video is damaged, or nothing when it is whole: an
    // error left by the reading, a stream that ends well before the duration its container
    // gives, or a y4m stream cut inside a frame (which its reader takes for the end).
    std::string WhyIncomplete() {
        AVIOContext* io = format_->pb;
        if (io != nullptr && io->error < 0) return name_ + ": cannot read on (" + ErrorText(io->error) + ")";
        if (cutPacket_) return name_ + ": cut off inside its last frame";
        const bool y4m = std::strcmp(format_->iformat->name, "yuv4mpegpipe") == 0;
        // Whatever follows the last whole frame (part of a header, or a header and part of a
        // frame) is a frame cut off.
        if (y4m && io != nullptr && lastPacketEnd_ >= 0 && avio_tell(io) > lastPacketEnd_) {
            return name_ + ": cut off inside a frame";
        }
        if (decoded_ == 0) return "";
        // A container that counts its frames (AVI, MP4) tells a cut at a frame's end too; after
        // a seek the frames before it were not all decoded.
        const int64_t declaredFrames = Stream()->nb_frames;
        if (!seeked_ && declaredFrames > 0 && decoded_ < declaredFrames) {
            return name_ + ": cut off: it holds " + std::to_string(decoded_) + " of the " +
                   std::to_string(declaredFrames) + " frames it declares";
        }
        const double declared = DeclaredSeconds();
        if (declared < 0 || LengthFromTheDataAlone()) {
            if (!y4m) endNote_ = NothingDeclared();
            return "";
        }
        // The declared length is the end of the last frame, counted from the stream's start or
        // (as FLV's with B-frames is) from zero; containers round it to the millisecond.
        const double length = TicksToSeconds(lastEnd_);
        const double end = static_cast<double>(lastEnd_) * av_q2d(Stream()->time_base);
        if (std::max(length, end) >= declared - 0.5 / av_q2d(sourceRate_) - 0.002) return "";
        char text[96];
        std::snprintf(text, sizeof text, "cut off: it ends at %.2f s of the %.2f s it declares", length,
                      declared);
        return name_ + ": " + text;
    }

    // Formats whose length is worked out from the last timestamps in the data (or from its size
    // and rate), so that a stream cut at a frame's end looks whole.
    bool LengthFromTheDataAlone() const {
        if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return true;
        for (const char* format : {"ogg", "mpegts", "mpeg", "mpegvideo"}) {
            if (std::strcmp(format_->iformat->name, format) == 0) return true;
        }
        return false;
    }

    std::string NothingDeclared() const {
        char text[160];
        std::snprintf(text, sizeof text,
                      ": its format does not say how long it is, so a cut at its end would not show; read "
                      "%lld frames (%.2f s)",
                      static_cast<long long>(decoded_), TicksToSeconds(lastEnd_));
        return name_ + text;
    }

    // The video stream's own duration, or the container's when it holds nothing else.
    double DeclaredSeconds() const {
        if (StreamSeconds() >= 0) return StreamSeconds();
        return format_->nb_streams == 1 ? ContainerSeconds() : -1;
    }

    // The durations the video stream and the container give; -1 when they give none.
    double StreamSeconds() const {
        const AVStream* stream = Stream();
        if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return -1;
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }

    double ContainerSeconds() const {
        if (format_->duration == AV_NOPTS_VALUE || format_->duration <= 0) return -1;
        return static_cast<double>(format_->duration) / AV_TIME_BASE;
    }

    int64_t FrameDuration(const AVFrame* frame) const {
        const int64_t duration = frame->pkt_duration;
        return duration > 0 ? duration : av_rescale_q(1, av_inv_q(sourceRate_), Stream()->time_base);
    }

    void SeekTo(int64_t time) {
        seeked_ = true;
        const int64_t before = format_->pb != nullptr ? avio_tell(format_->pb) : -1;
        if (av_seek_frame(format_.get(), streamIndex_, time, AVSEEK_FLAG_BACKWARD) < 0) {
            // A stream that cannot seek is read on, the frames before the start dropped; one that
            // moved before failing (past its end) no longer tells where its last frame ended.
            if (format_->pb != nullptr && avio_tell(format_->pb) != before) lastPacketEnd_ = -1;
            return;
        }
        avcodec_flush_buffers(decoder_.get());
        av_frame_unref(ahead_.get());
        aheadReady_ = false;
        ended_ = false;
        // Reading goes on from here: a stream that ends here ends after a whole frame.
        if (format_->pb != nullptr) lastPacketEnd_ = avio_tell(format_->pb);
        TakeLibraryError();
    }

    static bool HasAlpha(const AVFrame* frame) {
        const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        return described != nullptr && (described->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    }

    // Whether any pixel of the frame would be transparent, judged on its alpha as BGRA.
    static bool HasTransparentPixels(const AVFrame* frame) {
        if (!HasAlpha(frame)) return false;
        const std::unique_ptr<SwsContext, ScalerFreer> converter(
            sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                           frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
        if (!converter) return false;
        std::vector<uint8_t> bgra(static_cast<size_t>(frame->width) * frame->height * 4);
        uint8_t* planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {frame->width * 4, 0, 0, 0};
        sws_scale(converter.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
        for (size_t i = 3; i < bgra.size(); i += 4) {
            if (bgra[i] < kAlphaThreshold) return true;
        }
        return false;
    }

    void Convert(const AVFrame* source, Frame& frame) {
        // Kept, alpha comes out as a fourth byte of every frame (255 where a frame has none).
        const bool kept = selection_.keepAlpha;
        const int outBytes = kept ? 4 : 3;
        frame.width = width_;
        frame.height = height_;
        frame.bytesPerPixel = outBytes;
        frame.pixels.resize(static_cast<size_t>(width_) * height_ * outBytes);
        // Scaled as stored, then turned: a turned frame is scaled to the size it has before.
        // A frame with alpha is scaled with it and shown on the background, as a PNG is.
        const bool turned = Transposes(orientation_);
        const int scaledWidth = turned ? height_ : width_, scaledHeight = turned ? width_ : height_;
        std::vector<uint8_t>& scaled = orientation_ == Orientation::kAsStored ? frame.pixels : unturned_;
        scaled.resize(static_cast<size_t>(scaledWidth) * scaledHeight * outBytes);
        const AVPixelFormat format = static_cast<AVPixelFormat>(source->format);
        const bool alpha = HasAlpha(source) || kept;
        const bool shownOnBackground = alpha && !kept;
        const int bytes = alpha ? 4 : 3;
        if (shownOnBackground) withAlpha_.resize(static_cast<size_t>(scaledWidth) * scaledHeight * 4);
        scaler_.reset(sws_getCachedContext(
            scaler_.release(), source->width, source->height, format, scaledWidth, scaledHeight,
            alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
            nullptr, nullptr));
        if (!scaler_) {
            const char* formatName = av_get_pix_fmt_name(format);
            throw InputError(name_ + ": cannot convert its pixels (" + (formatName ? formatName : "unknown") +
                             ")");
        }
        UseColorspaceOf(source);
        uint8_t* planes[4] = {shownOnBackground ? withAlpha_.data() : scaled.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {scaledWidth * bytes, 0, 0, 0};
        sws_scale(scaler_.get(), source->data, source->linesize, 0, source->height, planes, strides);
        if (shownOnBackground) ShowOnBackground(withAlpha_, scaled);
        if (orientation_ != Orientation::kAsStored) Turn(unturned_, scaledWidth, scaledHeight, outBytes, frame.pixels);
    }

    // Blue, green, red and alpha as a viewer shows them over the background colour.
    void ShowOnBackground(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) const {
        const uint32_t background = selection_.background;
        const int back[3] = {static_cast<int>(background & 0xFF), static_cast<int>(background >> 8 & 0xFF),
                             static_cast<int>(background >> 16 & 0xFF)};
        for (size_t i = 0, o = 0; i + 3 < in.size(); i += 4, o += 3) {
            const int a = in[i + 3];
            for (int c = 0; c < 3; ++c) {
                out[o + c] = static_cast<uint8_t>((in[i + c] * a + back[c] * (255 - a) + 127) / 255);
            }
        }
    }

    // How a display matrix turns the stored picture, as FFmpeg's own turning reads it.
    enum class Orientation {
        kAsStored,
        kClockwise,          // a quarter turn clockwise
        kCounterclockwise,   // a quarter turn counterclockwise
        kTransposed,         // mirrored about the main diagonal
        kAntiTransposed,     // mirrored about the other diagonal
        kMirrored,           // left and right swapped
        kUpsideDown,         // top and bottom swapped
        kHalfTurn,
    };

    static bool Transposes(Orientation o) {
        return o == Orientation::kClockwise || o == Orientation::kCounterclockwise ||
               o == Orientation::kTransposed || o == Orientation::kAntiTransposed;
    }

    static Orientation OrientationOf(const AVStream* stream) {
        const int32_t* matrix =
            reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        if (matrix == nullptr) return Orientation::kAsStored;
        double theta = -av_display_rotation_get(matrix);
        if (std::isnan(theta)) return Orientation::kAsStored;
        theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
        if (std::fabs(theta - 90) < 1.0) return matrix[3] > 0 ? Orientation::kTransposed : Orientation::kClockwise;
        if (std::fabs(theta - 270) < 1.0) {
            return matrix[3] < 0 ? Orientation::kAntiTransposed : Orientation::kCounterclockwise;
        }
        if (std::fabs(theta - 180) < 1.0) {
            const bool mirrored = matrix[0] < 0, upsideDown = matrix[4] < 0;
            if (mirrored && upsideDown) return Orientation::kHalfTurn;
            if (mirrored) return Orientation::kMirrored;
            if (upsideDown) return Orientation::kUpsideDown;
        }
        return Orientation::kAsStored;
    }

    // Turns the scaled picture (width x height, blue, green, red) into the frame's pixels.
    void Turn(const std::vector<uint8_t>& in, int width, int height, int bytes, std::vector<uint8_t>& out) const {
        const int outWidth = Transposes(orientation_) ? height : width;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int tx = x, ty = y;
                switch (orientation_) {
                    case Orientation::kClockwise: tx = height - 1 - y, ty = x; break;
                    case Orientation::kCounterclockwise: tx = y, ty = width - 1 - x; break;
                    case Orientation::kTransposed: tx = y, ty = x; break;
                    case Orientation::kAntiTransposed: tx = height - 1 - y, ty = width - 1 - x; break;
                    case Orientation::kMirrored: tx = width - 1 - x; break;
                    case Orientation::kUpsideDown: ty = height - 1 - y; break;
                    case Orientation::kHalfTurn: tx = width - 1 - x, ty = height - 1 - y; break;
                    case Orientation::kAsStored: break;
                }
                std::memcpy(&out[(static_cast<size_t>(ty) * outWidth + tx) * bytes],
                            &in[(static_cast<size_t>(y) * width + x) * bytes], static_cast<size_t>(bytes));
            }
        }
    }

    // The matrix and range the video says its colours are in (BT.601 when it says nothing).
    void UseColorspaceOf(const AVFrame* source) {
        const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source->format));
        if (format == nullptr || (format->flags & AV_PIX_FMT_FLAG_RGB) != 0) return;
        int* inverse = nullptr;
        int* table = nullptr;
        int sourceRange = 0, range = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(scaler_.get(), &inverse, &sourceRange, &table, &range, &brightness,
                                     &contrast, &saturation) < 0) {
            return;
        }
        const int space = source->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : source->colorspace;
        const int fullRange = source->color_range == AVCOL_RANGE_JPEG ? 1 : sourceRange;
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(space), fullRange, table, range,
                                 brightness, contrast, saturation);
    }

    std::string name_;
    // The pipe or device FFmpeg reads, held until the container is closed (the members after it
    // go first).
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
    } input_;
    std::unique_ptr<AVIOContext, InputCloser> io_;  // what the container is read through
    bool weaklyTold_ = false;  // the content only weakly like its format's
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, DecoderFreer> decoder_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
    Orientation orientation_ = Orientation::kAsStored;
    std::vector<uint8_t> unturned_;  // a turned frame as scaled, before it is turned
    std::vector<uint8_t> withAlpha_;  // a frame with alpha as scaled, before it is shown on the background
    int streamIndex_ = -1;
    VideoInfo info_;
    VideoSelection selection_;
    AVRational sourceRate_{25, 1};  // when the video gives none, for frames without a time
    AVRational rate_{25, 1};        // the output's clock
    int width_ = 0;
    int height_ = 0;

    FramePointer current_;  // the frame on screen at the last time asked for
    FramePointer ahead_;    // the next frame, decoded but not yet due
    bool haveCurrent_ = false;
    bool aheadReady_ = false;
    bool ended_ = false;
    int64_t currentEnd_ = 0;
    int64_t firstTimestamp_ = 0;
    int64_t lastTimestamp_ = AV_NOPTS_VALUE;
    int64_t origin_ = 0;  // the time of the first output frame
    int64_t end_ = kNoEnd;
    int64_t emitted_ = 0;  // frames given in their own time
    std::optional<ConstantClock> clock_;  // the output's clock, once the part is selected
    int64_t shownMicroseconds_ = 0;
    AVRational speed_{1, 1};  // with own times, the durations given so far
    int64_t lastPacketEnd_ = -1;
    int64_t lastEnd_ = std::numeric_limits<int64_t>::min();  // the latest end of a frame decoded
    int64_t decoded_ = 0;
    bool cutPacket_ = false;
    bool seeked_ = false;
    std::string endNote_;  // what the end of the input could not tell
    std::string damage_;  // found at the end of the stream, told after its last frame
};

}  // namespace

}  // namespace kestrove_tool

// The module's one entry point, looked up by name when the tool loads it: the source, or null
// with the reason in error.
extern "C" __attribute__((visibility("default"))) kestrove_tool::VideoSource* KestroveOpenVideo(
    const char* path, std::string* error) {
    try {
        return new kestrove_tool::FfmpegVideoSource(path);
    } catch (const kestrove_tool::InputError& e) {
        *error = e.what();
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
    }
    return nullptr;
}

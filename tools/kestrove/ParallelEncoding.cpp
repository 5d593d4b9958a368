#include "ParallelEncoding.h"

#include "Output.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace kestrove_tool {

namespace {

// Frames of up to a quarter of this many bytes may have more in flight, within this many bytes
// of them: a clip whose frames differ in cost (a page that scrolls every few frames between
// frames where only the pointer moves) keeps every worker busy only when several costly frames
// are in flight at once. Larger frames stay at one more than the workers, which bounds the
// memory in frames.
constexpr int64_t kExtraFrameBytes = int64_t{8} << 20;

int FramesInFlight(int threads, int width, int height, int bytesPerPixel) {
    const int64_t frameBytes = std::max<int64_t>(int64_t{width} * height * bytesPerPixel, 1);
    const int64_t extra = 4 * frameBytes <= kExtraFrameBytes
                              ? std::min<int64_t>(2 * threads, kExtraFrameBytes / frameBytes)
                              : 0;
    return threads + 1 + static_cast<int>(extra);
}

}  // namespace

ParallelEncoding::ParallelEncoding(Kestrove::Writer& writer, int threads, int width, int height,
                                   int bytesPerPixel, double frameRate, bool skipSimilarFrames,
                                   bool fixedPalette, bool decideShown, int quality,
                                   const Configure& configure)
    : writer_(writer),
      inFlight_(FramesInFlight(threads, width, height, bytesPerPixel)),
      fixedPalette_(fixedPalette),
      decideShown_(decideShown),
      quality_(quality),
      results_(static_cast<size_t>(inFlight_)) {
    for (int t = 0; t < threads; ++t) {
        encoders_.push_back(std::make_unique<Kestrove::FrameEncoder>(width, height, bytesPerPixel, frameRate,
                                                                     skipSimilarFrames));
        configure(*encoders_.back());
    }
    StartWorkers(threads);
}

// As many workers as the system lets start, at least one: a thread that cannot start leaves
// the frames to those that did (the file is the same for any number).
void ParallelEncoding::StartWorkers(int threads) {
    for (int t = 0; t < threads; ++t) {
        try {
            workers_.push_back(ThreadWithoutTerminatingSignals([this, t] { Work(*encoders_[t]); }));
        } catch (const std::system_error& e) {
            if (!workers_.empty()) return;
            throw std::runtime_error(std::string("cannot start a thread to encode on (") + e.what() + ")");
        }
    }
}

ParallelEncoding::~ParallelEncoding() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ParallelEncoding::Work(Kestrove::FrameEncoder& encoder) {
    bool learned = false;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Result result;
        std::exception_ptr error;
        encoder.SetQuality(job.quality);
        try {
            if (job.code) {
                result.frame = std::move(job.decided);
                result.prepared = encoder.Code(result.frame);
            } else {
                Prepare(encoder, learned, job, result);
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (error && !error_) error_ = error;
        result.done = true;
        result.decided = job.code;
        result.coded = job.code || !decideShown_;
        result.quality = job.quality;
        result.ticks = job.code ? job.ticks : job.frame->ticks;
        result.microseconds = job.code ? job.microseconds : job.frame->microseconds;
        results_[static_cast<size_t>(job.order) % results_.size()] = std::move(result);
        changed_.notify_all();
    }
}

void ParallelEncoding::Prepare(Kestrove::FrameEncoder& encoder, bool& learned, const Job& job,
                               Result& result) {
    // An encoder that cannot learn the first frame's palette cannot prepare a frame right.
    if (fixedPalette_ && !learned && job.number != 0 && !encoder.LearnPalette(first_->pixels.data(), first_->Stride())) {
        result.prepared = false;
        return;
    }
    learned = true;
    const Frame& frame = *job.frame;
    const Frame* previous = job.previous.get();
    result.prepared = encoder.Prepare(
        frame.pixels.data(), frame.Stride(), previous != nullptr ? previous->pixels.data() : nullptr,
        previous != nullptr ? previous->Stride() : 0, job.number, job.palette, result.frame);
}

// The frame, shared by the jobs that read it; its buffer comes back to spare_ with the last.
std::shared_ptr<const Frame> ParallelEncoding::Share(Frame&& frame) {
    return std::shared_ptr<const Frame>(new Frame(std::move(frame)),
                                        [this](const Frame* done) { Recycle(done); });
}

void ParallelEncoding::Recycle(const Frame* done) {
    std::unique_ptr<Frame> frame(const_cast<Frame*>(done));  // made as a Frame by Share
    std::lock_guard<std::mutex> lock(spareMutex_);
    // Buffers come back only as frames leave, so the spares and the frames in use together
    // never outnumber the most frames ever in use; keeping them all spares their pages' first
    // touch and the zeroing of a new buffer.
    if (spare_.size() <= static_cast<size_t>(inFlight_)) spare_.push_back(std::move(frame->pixels));
}

bool ParallelEncoding::Add(Frame&& frame, const Written& written, Kestrove::HeldPalette palette) {
    auto shared = Share(std::move(frame));
    frame.ticks = 1;
    frame.microseconds = -1;
    {
        std::lock_guard<std::mutex> lock(spareMutex_);
        frame.pixels.clear();
        if (!spare_.empty()) {
            frame.pixels = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (added_ == 0 && fixedPalette_) first_ = shared;
    while (added_ - nextToWrite_ >= inFlight_) {
        if (!WriteNext(written)) return false;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Job job;
        job.order = added_++;
        job.number = nextNumber_;
        job.frame = shared;
        job.previous = previous_;
        job.palette = std::move(palette);
        job.quality = quality_;
        queue_.push_back(std::move(job));
        while (DecideNext(lock)) {
        }
    }
    nextNumber_ += shared->ticks;
    changed_.notify_one();
    previous_ = std::move(shared);
    return true;
}

bool ParallelEncoding::Finish(const Written& written) {
    while (nextToWrite_ < added_) {
        if (!WriteNext(written)) return false;
    }
    return true;
}

bool ParallelEncoding::DecideNext(std::unique_lock<std::mutex>& lock) {
    if (!decideShown_ || nextToDecide_ >= added_) return false;
    Result& slot = results_[static_cast<size_t>(nextToDecide_) % results_.size()];
    if (!slot.done || slot.decided) return false;
    Job job;
    job.order = nextToDecide_++;
    job.code = true;
    job.decided = std::move(slot.frame);
    job.ticks = slot.ticks;
    job.microseconds = slot.microseconds;
    job.quality = slot.quality;
    const bool prepared = slot.prepared;
    slot.decided = true;
    slot.done = false;  // until coded
    lock.unlock();
    // The writer's part, on this thread; a frame that cannot be decided is one not encoded.
    writer_.SetQuality(job.quality);
    const bool decided = prepared && writer_.DecideShown(job.decided);
    lock.lock();
    if (!decided) {
        Result& failed = results_[static_cast<size_t>(job.order) % results_.size()];
        failed.done = failed.coded = true;
        failed.prepared = false;
        changed_.notify_all();
        return true;
    }
    queue_.push_front(std::move(job));  // coding first: it is what the writer waits for
    changed_.notify_one();
    return true;
}

// Waits for the next frame in order and writes it, deciding the frames prepared meanwhile.
bool ParallelEncoding::WriteNext(const Written& written) {
    Result result;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Result& slot = results_[static_cast<size_t>(nextToWrite_) % results_.size()];
        for (;;) {
            if (error_) std::rethrow_exception(error_);
            if (slot.done && slot.coded) break;
            if (!DecideNext(lock)) changed_.wait(lock);
        }
        result = std::move(slot);
        slot = Result();
    }
    ++nextToWrite_;
    if (!result.prepared) return false;
    writer_.SetQuality(result.quality);
    if (result.microseconds >= 0) {
        if (!writer_.WritePreparedFrame(result.frame, result.microseconds)) return false;
    } else {
        if (!writer_.WritePreparedFrame(result.frame)) return false;
        if (result.ticks > 1 && !writer_.HoldLastFrame(result.ticks - 1)) return false;
    }
    written(result.ticks, result.microseconds);
    return true;
}

}  // namespace kestrove_tool

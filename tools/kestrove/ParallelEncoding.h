#ifndef KESTROVE_TOOL_PARALLELENCODING_H
#define KESTROVE_TOOL_PARALLELENCODING_H

// Frames encoded on several threads, each with a FrameEncoder of its own, and written in
// order by the one writer: the file is the one a single thread writes.

#include "sources/FrameSource.h"

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/PixelHold.h>
#include <Kestrove/Writer.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrove_tool {

class ParallelEncoding {
public:
    // Gives an encoder the writer's settings.
    using Configure = std::function<void(Kestrove::FrameEncoder&)>;

    // threads workers, each with an encoder for frames of this shape; at most one frame more
    // than workers is handed over and not yet written (with frames of up to 2 MiB a few more,
    // within 8 MiB), so that a worker done with its frame finds the next one waiting, and
    // memory stays bounded.
    // fixedPalette: every frame maps to the first frame's palette, which each encoder learns
    // from it before its first other frame. decideShown: the encoders prepare frames with shown
    // transparency, which the writer decides in order as they come (Writer::DecideShown) and
    // the workers then code, so that the coding too runs on all the threads. quality: the
    // writer's (Writer::SetQuality), which the encoders take for their frames too. Threads that
    // the system cannot start are done without; when not even one starts, throws
    // std::runtime_error.
    ParallelEncoding(Kestrove::Writer& writer, int threads, int width, int height, int bytesPerPixel,
                     double frameRate, bool skipSimilarFrames, bool fixedPalette, bool decideShown,
                     int quality, const Configure& configure);
    ~ParallelEncoding();
    ParallelEncoding(const ParallelEncoding&) = delete;
    ParallelEncoding& operator=(const ParallelEncoding&) = delete;

    // Hands the frame (its pixels taken over) to a worker, first writing the frames that are
    // done and next in order, and waiting while every worker is busy; frame is left with the
    // pixel buffer of a frame no longer needed, when there is one, for the next frame read.
    // written is told the frames of the clock each frame that reached the writer takes (a
    // frame held for several ticks is numbered and held so). False when a frame could not be
    // encoded or written; throws what a worker threw (std::bad_alloc).
    // A frame with its own time (Frame::microseconds) is written for it, numbered one after the
    // other.
    // palette: the one PixelHold chose for the frame, held already.
    using Written = std::function<void(int64_t ticks, int64_t microseconds)>;
    bool Add(Frame&& frame, const Written& written, Kestrove::HeldPalette palette = {});
    // Writes every frame still being encoded; false as for Add.
    bool Finish(const Written& written);
    // The quality of the frames added from now on, for their encoders and for the writer as it
    // decides and writes them: each step sets its frame's own, so the file does not depend on
    // which frames are in flight when it changes.
    void SetQuality(int quality) { quality_ = quality; }

private:
    struct Job {
        int64_t order;   // the frame's place among those added
        int64_t number;  // its frame number on the clock
        std::shared_ptr<const Frame> frame;
        std::shared_ptr<const Frame> previous;
        Kestrove::HeldPalette palette;
        int quality = 100;
        // A frame the writer decided, to be coded (then frame and previous are null).
        bool code = false;
        Kestrove::PreparedFrame decided;
        int64_t ticks = 1;
        int64_t microseconds = -1;
    };
    struct Result {
        bool done = false;
        bool decided = false;  // handed to the writer to decide (with decideShown)
        bool coded = false;    // ready to be written
        bool prepared = false;
        int quality = 100;
        int64_t ticks = 1;
        int64_t microseconds = -1;
        Kestrove::PreparedFrame frame;
    };

    void StartWorkers(int threads);
    std::shared_ptr<const Frame> Share(Frame&& frame);
    void Recycle(const Frame* done);
    void Work(Kestrove::FrameEncoder& encoder);
    void Prepare(Kestrove::FrameEncoder& encoder, bool& learned, const Job& job, Result& result);
    bool WriteNext(const Written& written);
    // Decides the next frame in order when it is prepared, and hands it to be coded; false when
    // there was none to decide. Called with the lock held, which it lets go while deciding.
    bool DecideNext(std::unique_lock<std::mutex>& lock);

    Kestrove::Writer& writer_;
    const int inFlight_;
    const bool fixedPalette_;
    const bool decideShown_;
    std::vector<std::unique_ptr<Kestrove::FrameEncoder>> encoders_;
    // Pixel buffers of frames no longer needed, handed back to the reader: a frame of the same
    // size needs no new memory (and a fresh buffer costs its pages' first touch). Before the
    // frames below, which return their buffers here as they go.
    std::mutex spareMutex_;
    std::vector<std::vector<uint8_t>> spare_;
    std::shared_ptr<const Frame> first_;     // kept for the encoders that learn its palette
    std::shared_ptr<const Frame> previous_;  // the last frame added
    int64_t added_ = 0;
    int64_t nextNumber_ = 0;  // the clock's frame number of the next frame added
    int64_t nextToWrite_ = 0;
    int64_t nextToDecide_ = 0;
    int quality_;  // of the next frame added

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::vector<Result> results_;  // one a frame in flight, by number modulo their count
    std::exception_ptr error_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: they start once everything above exists
};

}  // namespace kestrove_tool

#endif

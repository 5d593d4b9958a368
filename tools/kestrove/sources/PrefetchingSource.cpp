#include "sources/FrameSource.h"
#include "Output.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace kestrove_tool {

namespace {

constexpr std::chrono::milliseconds kInterruptCheck{50};

// Reads (and decodes) the next frame on a second thread while the writer encodes this one.
// Two frames exist: the one the writer has and the one read next, into the buffer the writer
// gave back, so memory stays flat at two frames.
class PrefetchingSource : public FrameSource {
public:
    explicit PrefetchingSource(std::unique_ptr<FrameSource> source)
        : source_(std::move(source)), total_(source_->TotalFrames()), reader_(ThreadWithoutTerminatingSignals([this] { Read(); })) {}

    ~PrefetchingSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        reader_.join();
    }

    bool Next(Frame& frame) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The reading thread cannot be interrupted, so an interrupt that asks the run to finish
        // is looked for while waiting for it.
        while (!changed_.wait_for(lock, kInterruptCheck, [this] { return ready_ || finished_; })) {
            if (InterruptAsked()) return false;
        }
        if (!ready_) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        std::swap(frame, waiting_);  // the caller's old buffer is reused for the next read
        ready_ = false;
        changed_.notify_all();
        return true;
    }

    int TotalFrames() const override { return total_; }

    bool HoldsAFrame() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ready_;
    }

private:
    void Read() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !ready_ || stopping_; });
                if (stopping_) return;
                // Asked to finish: the frame read already is the last one.
                if (InterruptAsked()) {
                    finished_ = true;
                    changed_.notify_all();
                    return;
                }
            }
            // Until ready_ is set, the writer leaves waiting_ alone.
            bool more = false;
            std::exception_ptr error;
            try {
                more = source_->Next(waiting_);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!more) {
                error_ = error;
                finished_ = true;
                changed_.notify_all();
                return;
            }
            ready_ = true;
            changed_.notify_all();
        }
    }

    std::unique_ptr<FrameSource> source_;
    const int total_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Frame waiting_;
    bool ready_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread reader_;  // last: it starts once everything above exists
};

}  // namespace

std::unique_ptr<FrameSource> MakePrefetchingSource(std::unique_ptr<FrameSource> source) {
    return std::make_unique<PrefetchingSource>(std::move(source));
}

}  // namespace kestrove_tool

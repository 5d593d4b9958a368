// Every k-th frame of a source: a high frame rate brought down to one browsers play as timed.

#include "sources/FrameSource.h"

namespace kestrove_tool {

namespace {

class EveryNthSource : public FrameSource {
public:
    EveryNthSource(std::unique_ptr<FrameSource> source, int step) : source_(std::move(source)), step_(step) {}

    // A frame that covers ticks [at, at + ticks) of the source's clock covers the output ticks
    // of the multiples of step among them; one that covers none is passed over.
    bool Next(Frame& frame) override {
        for (;;) {
            if (!source_->Next(frame)) return false;
            const int64_t from = at_, to = at_ + frame.ticks;
            at_ = to;
            const int64_t covered = (to + step_ - 1) / step_ - (from + step_ - 1) / step_;
            if (covered == 0) continue;
            frame.ticks = covered;
            return true;
        }
    }
    int TotalFrames() const override {
        const int total = source_->TotalFrames();
        return total < 0 ? -1 : (total + step_ - 1) / step_;
    }

private:
    std::unique_ptr<FrameSource> source_;
    int step_;
    int64_t at_ = 0;  // the source's ticks so far
};

}  // namespace

std::unique_ptr<FrameSource> MakeEveryNthSource(std::unique_ptr<FrameSource> source, int step) {
    return std::make_unique<EveryNthSource>(std::move(source), step);
}

}  // namespace kestrove_tool

// Every k-th frame of a source: a high frame rate brought down to one browsers play as timed.

#include "FrameSource.h"

namespace kestrove_tool {

namespace {

class EveryNthSource : public FrameSource {
public:
    EveryNthSource(std::unique_ptr<FrameSource> source, int step) : source_(std::move(source)), step_(step) {}

    bool Next(Frame& frame) override {
        if (!source_->Next(frame)) return false;
        for (int skipped = 1; skipped < step_; ++skipped) {
            if (!source_->Next(spare_)) break;
        }
        return true;
    }
    int TotalFrames() const override {
        const int total = source_->TotalFrames();
        return total < 0 ? -1 : (total + step_ - 1) / step_;
    }

private:
    std::unique_ptr<FrameSource> source_;
    int step_;
    Frame spare_;
};

}  // namespace

std::unique_ptr<FrameSource> MakeEveryNthSource(std::unique_ptr<FrameSource> source, int step) {
    return std::make_unique<EveryNthSource>(std::move(source), step);
}

}  // namespace kestrove_tool

// The C interface: settings checked and copied, frames swapped or copied into the engine's
// order where needed, durations turned into delays, and every failure turned into a status
// and a text, so that no exception leaves the library.

#include <Kestrove/Version.h>
#include <Kestrove/WriterImpl.h>
#include <Kestrove/kestrove.h>

#include "OutputSink.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bits 8 to 15 are what two interface versions must share: under this mask 0x0103 agrees with
// 0x0100, and 0x0200 does not.
constexpr uint32_t kAbiMajorMask = 0xFF00;
// The largest value that a GIF's 16-bit width and height fields can hold.
constexpr int kMaxSide = 65535;
constexpr int kMaxPlays = 65536;
// The settings' bytes up to the line that ends version 1.0: a shorter struct was never made.
constexpr size_t kVersionOneSize = offsetof(kestrove_settings, timescale) + sizeof(uint32_t);

// One text and one error number per thread, so a failure on one thread never replaces what another
// is about to read. Set and kestrove_settings_init_abi succeed without clearing them, so a caller
// should go by the returned status first.
thread_local std::string lastError;
thread_local int lastErrno = 0;

// Records the text and the error number together, so an old number is never left beside a new
// text, and hands the status back so that callers can return it in one statement.
kestrove_status Failure(kestrove_status status, const std::string& text, int errorNumber = 0) {
    lastError = text;
    lastErrno = errorNumber;
    return status;
}

void Succeeded() {
    lastError.clear();
    lastErrno = 0;
}

bool IsOn(int32_t value) { return value != 0; }

// Any value other than the two three-byte formats counts as four bytes, so the format must have
// passed the range test in CheckSettings before this result is relied on.
int BytesPerPixelOf(int32_t format) { return format == KESTROVE_BGR || format == KESTROVE_RGB ? 3 : 4; }
bool IsRgbOrder(int32_t format) { return format == KESTROVE_RGB || format == KESTROVE_RGBA; }

// A file a writer created by path, told apart from whatever may later take its name.
struct CreatedFile {
    // An empty path or an inode of 0 means there is nothing to remove. It stays that way for a
    // file that existed before, and for writers opened on a descriptor or a write function.
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};
}  // namespace

// What a host holds between open and finish or abandon. Open releases it to the host only once the
// engine exists and has written its opening blocks without error, so the other functions use the
// engine without testing it for null.
struct kestrove_writer {
    std::unique_ptr<Kestrove::WriterImpl> engine;
    kestrove_settings settings;
    CreatedFile created;  // for abandon
    std::vector<uint8_t> copy;  // a frame in the engine's order, when the host's is not
    // Once this is anything but KESTROVE_OK it is not set back: Check refuses every later call,
    // and finish reports the failure instead of completing the file.
    kestrove_status status = KESTROVE_OK;
    // Frames accepted so far, which is also the zero-based number of the next one in error texts.
    int64_t frames = 0;
    // Taken by an atomic exchange for the length of a call. Finish and abandon take it too and
    // never give it back, since they free the writer.
    std::atomic<bool> busy{false};
};

struct kestrove_encoder {
    std::unique_ptr<Kestrove::WriterImpl> engine;  // an engine of its own, writing into memory
    kestrove_settings settings;
    // Two buffers, because one prepare call needs the frame and the one before it at the same
    // time; sharing one would overwrite the first with the second.
    std::vector<uint8_t> copy, previousCopy;  // frames in the engine's order, when the host's are not
    std::atomic<bool> busy{false};
};

// A frame on its way from an encoder to a writer, owned by the host until kestrove_prepared_free.
// It has no busy mark of its own: only the encoder or writer is guarded, so a host must not let
// one call change a frame while another uses it.
struct kestrove_prepared {
    std::vector<uint8_t> blocks;
    int64_t number = -1;
    int width = 0, height = 0;  // the encoder's, which the writer's must be
};

namespace {

// Settings of this major version, at least as long as version 1.0's.
kestrove_status CheckVersion(uint32_t structSize, uint32_t abiVersion) {
    // Only the major part is compared; a host built for another minor version passes and is told
    // apart by its struct size.
    if ((abiVersion & kAbiMajorMask) != (KESTROVE_ABI_VERSION & kAbiMajorMask)) {
        return Failure(KESTROVE_ABI_MISMATCH, "settings made for another major version of the interface");
    }
    if (structSize < kVersionOneSize) {
        return Failure(KESTROVE_ABI_MISMATCH, "settings shorter than any version of the interface made them");
    }
    return KESTROVE_OK;
}

std::string QualityProblem(int quality) { return "the quality must be 1 to 100, not " + std::to_string(quality); }

// 0, as a struct cleared by hand holds it, is the default.
int QualityOf(const kestrove_settings& s) { return s.quality == 0 ? 100 : s.quality; }

// Gives the text of the first problem found, or an empty text when there is none. The order
// matters for the last test, which relies on the pixel format having been found valid.
std::string CheckSettings(const kestrove_settings& s) {
    const auto side = [](int32_t v) { return v >= 1 && v <= kMaxSide; };
    if (!side(s.width) || !side(s.height)) {
        return "width and height must be 1 to 65535, not " + std::to_string(s.width) + "x" + std::to_string(s.height);
    }
    if (s.pixel_format < KESTROVE_BGR || s.pixel_format > KESTROVE_RGBA) {
        return "unknown pixel format " + std::to_string(s.pixel_format);
    }
    // isfinite turns away NaN and the infinities, and the second test turns away 0 and negative
    // rates.
    if (!std::isfinite(s.frame_rate) || !(s.frame_rate > 0)) return "the frame rate must be a positive number";
    if (s.plays < 0 || s.plays > kMaxPlays) return "plays must be 0 (for ever) to 65536, not " + std::to_string(s.plays);
    if (!std::isfinite(s.dithering_factor) || s.dithering_factor < 0) {
        return "the dithering factor must be a number from 0";
    }
    if (s.timescale == 0) return "the timescale must be 1 or more units a second";
    if (s.alpha_threshold < 0 || s.alpha_threshold > 255) {
        return "the alpha threshold must be 0 (off) to 255, not " + std::to_string(s.alpha_threshold);
    }
    // 0 is let through here because QualityOf reads it as 100; kestrove_writer_set_quality, which
    // has no cleared struct to allow for, refuses it.
    if (s.quality < 0 || s.quality > 100) return QualityProblem(s.quality);
    if (s.alpha_threshold > 0 && BytesPerPixelOf(s.pixel_format) < 4) {
        return "transparency from the fourth byte needs BGRA or RGBA pixels";
    }
    return "";
}

// The settings as this library reads them: the host's fields, and defaults for any a shorter
// struct of an older minor version lacks.
kestrove_status ReadSettings(const kestrove_settings* given, kestrove_settings& settings) {
    if (given == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no settings");
    if (const kestrove_status s = CheckVersion(given->struct_size, given->abi_version)) return s;
    // Defaults go in first and the host's bytes on top. A struct that ends before a field leaves
    // that field's default standing, while one longer than ours is cut at our size, so neither
    // side is read or written past its end.
    kestrove_settings_init_abi(&settings, sizeof settings, KESTROVE_ABI_VERSION);
    std::memcpy(&settings, given, std::min<size_t>(given->struct_size, sizeof settings));
    // The copy above brought in the host's size; from here on the struct is a full one of this
    // library's.
    settings.struct_size = sizeof settings;
    const std::string problem = CheckSettings(settings);
    if (!problem.empty()) return Failure(KESTROVE_INVALID_ARGUMENT, problem);
    return KESTROVE_OK;
}

// The settings' switches, and the comment, which the engine copies.
void Configure(Kestrove::WriterImpl& e, const kestrove_settings& s) {
    e.SetUseDeltaFrames(IsOn(s.delta_frames));
    e.SetUseDithering(IsOn(s.dithering));
    e.SetDitheringFactor(s.dithering_factor);
    e.SetUseDynamicPalette(IsOn(s.dynamic_palette));
    e.SetUseHighFidelity(IsOn(s.high_fidelity));
    e.SetUseShownTransparency(IsOn(s.shown_transparency));
    e.SetAlphaThreshold(s.alpha_threshold);
    e.SetQuality(QualityOf(s));
    e.SetComment(s.comment);
    e.SetTimescale(s.timescale);
}

// The engine's own failure after an open or a write: the output's, or the write function's.
kestrove_status EngineFailure(const Kestrove::WriterImpl& engine, const std::string& what) {
    // Asked first, so that a failing write function gets its own status instead of being reported
    // as an input/output error. A system error of 0 gives the text without a cause.
    if (engine.WriteFunctionFailed()) return Failure(KESTROVE_WRITE_CALLBACK, what + ": the write function failed");
    const int error = engine.SystemError();
    if (error != 0) return Failure(KESTROVE_IO_ERROR, what + ": " + std::strerror(error), error);
    return Failure(KESTROVE_IO_ERROR, what);
}

// Opens a writer on the engine that make builds, in the memory given, from the checked
// settings. A descriptor the engine is to own is closed on every failure before the engine's
// constructor takes it (which closes it itself when it fails).
template <class Make>
kestrove_status Open(const kestrove_settings* given, kestrove_writer** out, Make make, int fd = -1) {
    // Tells who closes the descriptor. While it is false, refuse closes it; once it is true the
    // engine owns it, and a second close here could hit an unrelated file that was given the same
    // number.
    bool handedOver = false;
    const auto refuse = [fd, &handedOver](kestrove_status status) {
        if (fd >= 0 && !handedOver) close(fd);
        return status;
    };
    // Nothing has been handed over yet, so even this early refusal closes the descriptor.
    if (out == nullptr) return refuse(Failure(KESTROVE_INVALID_ARGUMENT, "no place for the writer"));
    *out = nullptr;
    try {
        auto w = std::make_unique<kestrove_writer>();
        if (const kestrove_status read = ReadSettings(given, w->settings)) return refuse(read);
        // Memory is taken apart from construction so the two failures can be told apart: if this
        // throws, the descriptor is still ours and refuse closes it, but if the constructor
        // throws, the engine has already dealt with it.
        void* memory = ::operator new(sizeof(Kestrove::WriterImpl));
        handedOver = true;
        try {
            // The engine is built in place in memory from the global operator new, so the plain
            // delete of the unique_ptr later matches it. If make throws, the pointer was never set
            // and the memory is given back by hand below.
            w->engine.reset(make(memory, w->settings));
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
        // Returning here destroys the writer and its engine, and *out stays null, so the host has
        // nothing to free. The status and text are made before that happens.
        if (w->engine->WasError()) return EngineFailure(*w->engine, "cannot write the file's opening blocks");
        Configure(*w->engine, w->settings);
        w->settings.comment = nullptr;  // the host's string may go; the engine has its copy
        *out = w.release();
        Succeeded();
        return KESTROVE_OK;
    } catch (const std::bad_alloc&) {
        // Reached both before and after the handover; refuse looks at the flag and closes the
        // descriptor only in the first case.
        return refuse(Failure(KESTROVE_OUT_OF_MEMORY, "out of memory"));
    } catch (...) {
        return refuse(Failure(KESTROVE_INTERNAL_ERROR, "internal error"));
    }
}

// Marks a writer or an encoder in use for one call; a call that overlaps it is refused.
template <class Handle>
class CallOn {
public:
    // The null test comes first, so a missing handle is never touched. exchange returns the old
    // value, so of two overlapping calls exactly one sees false and owns the handle.
    explicit CallOn(Handle* h) : _H(h), _Owned(h != nullptr && !h->busy.exchange(true)) {}
    ~CallOn() {
        // Only the call that took the mark clears it. A refused call that cleared it would open
        // the handle to a third while the first is still at work.
        if (_Owned) _H->busy.store(false);
    }
    // A copy would clear the mark twice, the first time while the original call is still running.
    CallOn(const CallOn&) = delete;
    CallOn& operator=(const CallOn&) = delete;
    // KESTROVE_OK when the handle may be used now.
    kestrove_status Check() const {
        const char* what = std::is_same<Handle, kestrove_writer>::value ? "writer" : "encoder";
        if (_H == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, std::string("no ") + what);
        if (!_Owned) return Failure(KESTROVE_INVALID_STATE, std::string("the ") + what + " is in use by another call");
        // Looked at only once the handle is owned, because an overlapping call may be changing its
        // state.
        if (Failed(*_H)) return Failure(KESTROVE_INVALID_STATE, std::string("the ") + what + " has failed");
        return KESTROVE_OK;
    }

private:
    // A writer remembers its failure in its own status, which also covers unexpected exceptions;
    // an encoder has no such field, so its engine is asked.
    static bool Failed(const kestrove_writer& w) { return w.status != KESTROVE_OK; }
    static bool Failed(const kestrove_encoder& e) { return e.engine->WasError(); }
    Handle* _H;
    bool _Owned;
};
using Call = CallOn<kestrove_writer>;

// A row of RGBA as BGRA: a word a pixel, which the compiler turns into vector shuffles.
void SwapRedAndBlue4(const uint8_t* from, uint8_t* to, size_t pixels) {
    // Works on the word as a little-endian machine loads it: bytes 10 20 30 40 (hex) load as
    // 0x40302010, become 0x40102030 and are stored as 30 20 10 40. Green and the fourth byte stay
    // put. memcpy is used because the host's rows need not be aligned for a word.
    for (size_t x = 0; x < pixels; ++x) {
        uint32_t word;
        std::memcpy(&word, from + 4 * x, 4);
        word = (word & 0xFF00FF00u) | (word >> 16 & 0xFFu) | (word & 0xFFu) << 16;
        std::memcpy(to + 4 * x, &word, 4);
    }
}

// The two rows must not overlap: the first byte of a pixel is overwritten before it is read for
// the third.
void SwapRedAndBlue3(const uint8_t* from, uint8_t* to, size_t pixels) {
    for (size_t x = 0; x < pixels; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
    }
}

// The frame in the engine's order, top row first: the host's own memory when it is already so.
const uint8_t* EngineRows(const kestrove_settings& settings, std::vector<uint8_t>& copy, const uint8_t* pixels,
                          ptrdiff_t stride, int& engineStride) {
    const int bpp = BytesPerPixelOf(settings.pixel_format);
    const size_t rowBytes = static_cast<size_t>(settings.width) * bpp;
    // Memory already in blue-green-red order and running downwards is used in place, with any
    // padding skipped by its own stride. The result then points at the host's pixels, so it is
    // good only while they are.
    if (!IsRgbOrder(settings.pixel_format) && stride > 0) {
        engineStride = static_cast<int>(stride);
        return pixels;
    }
    // Rows are packed without padding. The buffer belongs to the handle, so once it has its full
    // size later frames reuse it without allocating.
    copy.resize(rowBytes * static_cast<size_t>(settings.height));
    const bool swap = IsRgbOrder(settings.pixel_format);
    for (int y = 0; y < settings.height; ++y) {
        // pixels is always the top row. For an image stored bottom up that row is the last in
        // memory and the stride is negative: with a stride of -400, row 2 starts 800 bytes before
        // pixels.
        const uint8_t* from = pixels + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* to = copy.data() + rowBytes * static_cast<size_t>(y);
        if (!swap) {
            std::memcpy(to, from, rowBytes);
        } else if (bpp == 4) {
            SwapRedAndBlue4(from, to, static_cast<size_t>(settings.width));
        } else {
            SwapRedAndBlue3(from, to, static_cast<size_t>(settings.width));
        }
    }
    engineStride = static_cast<int>(rowBytes);
    return copy.data();
}

kestrove_status CheckFrame(const kestrove_settings& settings, const uint8_t* pixels, ptrdiff_t stride) {
    if (pixels == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no pixels");
    // A row of 100 BGRA pixels takes 400 bytes, so strides of 400, 512 and -400 pass and 399 is
    // refused. The upper limit is there because the engine's stride is an int.
    const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(settings.width) * BytesPerPixelOf(settings.pixel_format);
    const ptrdiff_t magnitude = stride < 0 ? -stride : stride;
    if (magnitude < rowBytes || magnitude > INT32_MAX) {
        return Failure(KESTROVE_INVALID_ARGUMENT, "the stride must hold a row of " + std::to_string(rowBytes) +
                                                      " bytes, not " + std::to_string(stride));
    }
    return KESTROVE_OK;
}

// A frame through the engine step add (true when the frame was written), on the writer's
// clock or for a duration: refused before anything is written, failures made statuses.
template <class Add>
kestrove_status AddThrough(kestrove_writer& w, const int64_t* duration, Add add) {
    // A writer's frames run either on the fixed clock or on durations of their own. Once the
    // engine is on one of the two, a frame of the other kind is refused, and the writer stays
    // usable.
    if (duration != nullptr ? w.engine->TakesTicks() : w.engine->TakesDurations()) {
        return Failure(KESTROVE_INVALID_ARGUMENT, duration != nullptr
                                                      ? "this writer's frames take the fixed clock's ticks"
                                                      : "this writer's frames have durations of their own");
    }
    // Checked against what the engine can still take, so the limit shrinks or grows with the
    // engine's state and must be asked for again at each frame.
    if (duration != nullptr && (*duration < 0 || *duration > w.engine->MostNextDuration())) {
        return Failure(KESTROVE_INVALID_ARGUMENT,
                       "a duration must be 0 or more, and the animation's total must stay within range, not " +
                           std::to_string(*duration));
    }
    try {
        const bool written = add();
        // Asked before the returned value, since a false result could mean either a failed engine
        // or a mere refusal. A failed engine marks the writer for good, while a refusal below
        // leaves its status alone and the host may go on.
        if (w.engine->WasError()) {
            w.status = EngineFailure(*w.engine, "cannot write frame " + std::to_string(w.frames));
            return w.status;
        }
        if (!written) return Failure(KESTROVE_INVALID_ARGUMENT, "frame " + std::to_string(w.frames) + " refused");
    } catch (const std::bad_alloc&) {
        return Failure(KESTROVE_OUT_OF_MEMORY, "out of memory for frame " + std::to_string(w.frames));
    } catch (...) {
        // After an unexpected exception the engine's state is unknown, so the writer is marked
        // failed too.
        w.status = Failure(KESTROVE_INTERNAL_ERROR, "internal error");
        return w.status;
    }
    // Counted only after success, so a refused frame keeps its number for the next attempt.
    ++w.frames;
    Succeeded();
    return KESTROVE_OK;
}

kestrove_status AddFrame(kestrove_writer* writer, const uint8_t* pixels, ptrdiff_t stride, const int64_t* duration) {
    // Held until the function returns, so the copy buffer and the engine are used by one call at a
    // time.
    const Call call(writer);
    if (const kestrove_status s = call.Check()) return s;
    kestrove_writer& w = *writer;
    if (const kestrove_status s = CheckFrame(w.settings, pixels, stride)) return s;
    // The conversion runs inside the step, so a frame with an unacceptable duration costs no
    // copying, and running out of memory for the copy is caught in AddThrough.
    return AddThrough(w, duration, [&] {
        int engineStride = 0;
        const uint8_t* rows = EngineRows(w.settings, w.copy, pixels, stride, engineStride);
        return duration != nullptr ? w.engine->WriteFrame(rows, engineStride, *duration)
                                   : w.engine->WriteFrame(rows, engineStride);
    });
}

kestrove_status AddPrepared(kestrove_writer* writer, const kestrove_prepared* frame, const int64_t* duration) {
    const Call call(writer);
    if (const kestrove_status s = call.Check()) return s;
    if (frame == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no prepared frame");
    kestrove_writer& w = *writer;
    const int width = frame->width, height = frame->height;
    // The blocks are only read and stay the host's to free. The prepared size goes along so that
    // the engine can hold it against the writer's own.
    return AddThrough(w, duration, [&] {
        return duration != nullptr ? w.engine->WritePreparedFrame(frame->blocks, frame->number, width, height, *duration)
                                   : w.engine->WritePreparedFrame(frame->blocks, frame->number, width, height);
    });
}

// An encoder's or a writer's step on a prepared frame, failures made statuses.
template <class Step>
kestrove_status StepOnPrepared(const Kestrove::WriterImpl& engine, kestrove_prepared* frame, const char* what,
                               Step step) {
    // Tested before the step runs, because both the step and the error texts look into the frame.
    if (frame == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no prepared frame");
    try {
        if (!step()) {
            if (engine.WasError()) return EngineFailure(engine, std::string("cannot ") + what + " frame " + std::to_string(frame->number));
            // The word passed in must be a verb that takes a plain d: "code" and frame 5 give
            // "cannot code frame 5" after an engine error and "frame 5 cannot be coded now" for a
            // refusal.
            return Failure(KESTROVE_INVALID_ARGUMENT, std::string("frame ") + std::to_string(frame->number) +
                                                          " cannot be " + what + "d now");
        }
    } catch (const std::bad_alloc&) {
        return Failure(KESTROVE_OUT_OF_MEMORY, "out of memory for frame " + std::to_string(frame->number));
    } catch (...) {
        return Failure(KESTROVE_INTERNAL_ERROR, "internal error");
    }
    Succeeded();
    return KESTROVE_OK;
}

// Runs one change on the engine under the same guard as a frame, so a setting cannot change
// halfway through one. The change takes no part in the frame count or in the writer's status.
template <class Change>
kestrove_status Set(kestrove_writer* writer, Change change) {
    const Call call(writer);
    if (const kestrove_status s = call.Check()) return s;
    try {
        change(*writer->engine);
    } catch (const std::bad_alloc&) {
        return Failure(KESTROVE_OUT_OF_MEMORY, "out of memory");
    }
    return KESTROVE_OK;
}

// Opens path as the C++ writer does (created, or emptied), telling whether it made the file.
int OpenForWriting(const char* path, bool& madeHere) {
    int fd;
    do {
        // O_EXCL makes creating and finding out that the name was free a single step, so success
        // proves that this call made the file. A call interrupted by a signal is tried again.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    madeHere = fd >= 0;
    // Only a name already taken leads on to the ordinary open; any other error goes back with
    // errno still telling why.
    if (fd >= 0 || errno != EEXIST) return fd;
    return Kestrove::OutputSink::OpenPath(path);
}

// Removes the file the writer made at its path, only while the path still names that file.
void Remove(const CreatedFile& file) {
    struct stat now;
    // stat must succeed before its result is compared, so a path that no longer exists ends here
    // as well.
    if (file.path.empty() || file.inode == 0 || stat(file.path.c_str(), &now) != 0) return;
    if (now.st_dev == file.device && now.st_ino == file.inode) unlink(file.path.c_str());
}

// The engine on a descriptor, which it owns from its construction on.
auto EngineOnDescriptor(int fd) {
    // The descriptor is captured by value, so the returned function may outlive the argument. The
    // engine is constructed in the memory that Open hands in.
    return [fd](void* memory, const kestrove_settings& s) {
        return new (memory) Kestrove::WriterImpl(fd, s.width, s.height, BytesPerPixelOf(s.pixel_format),
                                                 s.frame_rate, IsOn(s.skip_similar_frames), s.plays);
    };
}

}  // namespace

extern "C" {

uint32_t kestrove_version(void) {
    // Version 1.2.3 gives 0x010203, or 66051. Versions compare correctly as plain numbers as long
    // as minor and patch stay below 256.
    return static_cast<uint32_t>(KESTROVE_VERSION_MAJOR) << 16 | static_cast<uint32_t>(KESTROVE_VERSION_MINOR) << 8 |
           static_cast<uint32_t>(KESTROVE_VERSION_PATCH);
}

const char* kestrove_version_text(void) { return KESTROVE_VERSION_TEXT; }

// Fills a complete struct of this library's version first, then copies out no more than the
// caller's size, so an older host's shorter struct is not overrun. ReadSettings starts from the
// same defaults.
kestrove_status kestrove_settings_init_abi(kestrove_settings* settings, uint32_t struct_size, uint32_t abi_version) {
    if (settings == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no settings");
    if (const kestrove_status s = CheckVersion(struct_size, abi_version)) return s;
    kestrove_settings defaults;
    // Fields not named below start at zero, which means off: high fidelity, shown transparency and
    // the alpha threshold among them.
    std::memset(&defaults, 0, sizeof defaults);
    // The size and version recorded are the caller's, cut to this library's size, and CheckVersion
    // accepts them when the settings come back.
    defaults.struct_size = std::min<uint32_t>(struct_size, sizeof defaults);
    defaults.abi_version = abi_version;
    defaults.pixel_format = KESTROVE_BGRA;
    defaults.frame_rate = 10.0;
    defaults.plays = 0;
    defaults.skip_similar_frames = 1;
    defaults.delta_frames = 1;
    defaults.dithering = 1;
    defaults.dithering_factor = 1.0;
    defaults.dynamic_palette = 1;
    defaults.comment = nullptr;
    defaults.timescale = 1000;
    defaults.quality = 100;
    // A newer host's fields past this version's are its own; they are left as they are.
    std::memcpy(settings, &defaults, std::min<size_t>(struct_size, sizeof defaults));
    return KESTROVE_OK;
}

kestrove_status kestrove_writer_open_path(const kestrove_settings* settings, const char* path,
                                          kestrove_writer** writer) {
    // Cleared before anything can fail, so a host that looks only at its pointer sees no writer
    // after the early returns too.
    if (writer != nullptr) *writer = nullptr;
    if (path == nullptr || *path == '\0') return Failure(KESTROVE_INVALID_ARGUMENT, "no path");
    // Settings that cannot be written are refused before a file is made.
    kestrove_settings checked;
    if (const kestrove_status s = ReadSettings(settings, checked)) return s;
    bool madeHere = false;
    const int fd = OpenForWriting(path, madeHere);
    if (fd < 0) {
        // Saved at once, because building the text may itself change errno.
        const int error = errno;
        return Failure(KESTROVE_IO_ERROR, std::string("cannot open ") + path + ": " + std::strerror(error), error);
    }
    CreatedFile file;
    struct stat created;
    // Only a regular file that this call created is remembered. A file that was there before, or a
    // device, keeps its place when the writer fails or is abandoned.
    if (madeHere && fstat(fd, &created) == 0 && S_ISREG(created.st_mode)) {
        file = CreatedFile{path, created.st_dev, created.st_ino};
    }
    // Reads the settings again into the writer's own copy, and from here on closes the descriptor
    // on failure.
    const kestrove_status status = Open(settings, writer, EngineOnDescriptor(fd), fd);
    if (status != KESTROVE_OK) {
        // The descriptor is dealt with by now. For a file that existed before, the record is empty
        // and nothing is removed.
        Remove(file);
        return status;
    }
    try {
        (*writer)->created = file;
    } catch (const std::bad_alloc&) {
        // Copying the path may run out of memory after the writer is already open. Abandoning
        // frees it, and the pointer is then cleared so the host does not use it again.
        kestrove_writer_abandon(*writer);
        *writer = nullptr;
        return Failure(KESTROVE_OUT_OF_MEMORY, "out of memory");
    }
    return KESTROVE_OK;
}

kestrove_status kestrove_writer_open_fd(const kestrove_settings* settings, int fd, kestrove_writer** writer) {
    // Needed before Open, where a negative descriptor means that there is none to close. From Open
    // on, a failure closes the host's descriptor, so the host must not close it again.
    if (fd < 0) {
        if (writer != nullptr) *writer = nullptr;
        return Failure(KESTROVE_INVALID_ARGUMENT, "no descriptor");
    }
    return Open(settings, writer, EngineOnDescriptor(fd), fd);
}

kestrove_status kestrove_writer_open_callback(const kestrove_settings* settings, kestrove_write_fn write,
                                              void* user, kestrove_writer** writer) {
    if (write == nullptr) {
        if (writer != nullptr) *writer = nullptr;
        return Failure(KESTROVE_INVALID_ARGUMENT, "no write function");
    }
    // No descriptor is passed on, so a failure in Open closes nothing. The function and its user
    // pointer are kept by value, and what user points to remains the host's.
    return Open(settings, writer, [write, user](void* memory, const kestrove_settings& s) {
        return new (memory) Kestrove::WriterImpl(Kestrove::WriterImpl::WriteFunction{write, user}, s.width,
                                                 s.height, BytesPerPixelOf(s.pixel_format), s.frame_rate,
                                                 IsOn(s.skip_similar_frames), s.plays);
    });
}

kestrove_status kestrove_writer_add_frame(kestrove_writer* writer, const uint8_t* pixels, ptrdiff_t stride) {
    // A null duration selects the fixed clock all the way down; the function below passes the
    // address of its argument instead, so a duration of 0 is still a duration.
    return AddFrame(writer, pixels, stride, nullptr);
}

kestrove_status kestrove_writer_add_frame_duration(kestrove_writer* writer, const uint8_t* pixels,
                                                   ptrdiff_t stride, int64_t duration) {
    return AddFrame(writer, pixels, stride, &duration);
}

kestrove_status kestrove_writer_set_delta_frames(kestrove_writer* writer, int on) {
    return Set(writer, [on](Kestrove::WriterImpl& e) { e.SetUseDeltaFrames(on != 0); });
}

kestrove_status kestrove_writer_set_dithering(kestrove_writer* writer, int on) {
    return Set(writer, [on](Kestrove::WriterImpl& e) { e.SetUseDithering(on != 0); });
}

kestrove_status kestrove_writer_set_dithering_factor(kestrove_writer* writer, double factor) {
    // CheckSettings runs only at opening, so the same limits are tested here before the writer is
    // looked at.
    if (!std::isfinite(factor) || factor < 0) {
        return Failure(KESTROVE_INVALID_ARGUMENT, "the dithering factor must be a number from 0");
    }
    return Set(writer, [factor](Kestrove::WriterImpl& e) { e.SetDitheringFactor(factor); });
}

kestrove_status kestrove_writer_set_dynamic_palette(kestrove_writer* writer, int on) {
    return Set(writer, [on](Kestrove::WriterImpl& e) { e.SetUseDynamicPalette(on != 0); });
}

kestrove_status kestrove_writer_set_high_fidelity(kestrove_writer* writer, int on) {
    return Set(writer, [on](Kestrove::WriterImpl& e) { e.SetUseHighFidelity(on != 0); });
}

kestrove_status kestrove_writer_set_shown_transparency(kestrove_writer* writer, int on) {
    return Set(writer, [on](Kestrove::WriterImpl& e) { e.SetUseShownTransparency(on != 0); });
}

kestrove_status kestrove_writer_set_quality(kestrove_writer* writer, int quality) {
    if (quality < 1 || quality > 100) return Failure(KESTROVE_INVALID_ARGUMENT, QualityProblem(quality));
    return Set(writer, [quality](Kestrove::WriterImpl& e) { e.SetQuality(quality); });
}

kestrove_status kestrove_writer_set_comment(kestrove_writer* writer, const char* comment) {
    return Set(writer, [comment](Kestrove::WriterImpl& e) { e.SetComment(comment); });
}

// Needs no Check, so it still answers for a writer that has failed. It reads the stored status and
// leaves the thread's last error as it was.
kestrove_status kestrove_writer_status(const kestrove_writer* writer) {
    return writer != nullptr ? writer->status : KESTROVE_INVALID_ARGUMENT;
}

int kestrove_writer_errno(const kestrove_writer* writer) {
    // Comes from the engine itself, unlike kestrove_last_errno, which tells of the latest recorded
    // call on the calling thread.
    return writer != nullptr ? writer->engine->SystemError() : 0;
}

int64_t kestrove_writer_frame_count(const kestrove_writer* writer) { return writer != nullptr ? writer->frames : 0; }

uint64_t kestrove_writer_bytes_written(const kestrove_writer* writer) {
    return writer != nullptr ? writer->engine->BytesWritten() : 0;
}

kestrove_status kestrove_writer_finish(kestrove_writer* writer) {
    // Finishing nothing counts as success, so cleanup code may call it without a test.
    if (writer == nullptr) return KESTROVE_OK;
    // A writer in use by another call is left to it, not freed under it.
    if (writer->busy.exchange(true)) return Failure(KESTROVE_INVALID_STATE, "the writer is in use by another call");
    // From here on the writer is freed however the function returns, even with an error, so the
    // host must not use the pointer again.
    const std::unique_ptr<kestrove_writer> owned(writer);
    // A failed writer is not finalized, only freed, and the status that stopped it is returned.
    if (owned->status != KESTROVE_OK) return Failure(owned->status, "the writer had failed; the file is not whole");
    owned->engine->Finalize();
    // The last writes can fail too, so a finish that returns anything but KESTROVE_OK means the
    // file is not complete.
    if (owned->engine->WasError()) return EngineFailure(*owned->engine, "cannot finish the file");
    Succeeded();
    return KESTROVE_OK;
}

void kestrove_writer_abandon(kestrove_writer* writer) {
    // As with finish, a writer in use by another call is left alone, and then it is not freed.
    if (writer == nullptr || writer->busy.exchange(true)) return;
    const std::unique_ptr<kestrove_writer> owned(writer);
    // The engine is told first, while it still exists; after that the file goes, if this writer
    // made it and the path still leads to it.
    owned->engine->Abandon();
    Remove(owned->created);
}

kestrove_status kestrove_encoder_new(const kestrove_settings* settings, kestrove_encoder** encoder) {
    if (encoder == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no place for the encoder");
    *encoder = nullptr;
    try {
        auto e = std::make_unique<kestrove_encoder>();
        if (const kestrove_status read = ReadSettings(settings, e->settings)) return read;
        const kestrove_settings& s = e->settings;
        // These two refusals come before an engine is made. Both features depend on the frames
        // that came before in the stream, while an encoder sees a frame and at most the one before
        // it.
        if (s.alpha_threshold > 0) {
            return Failure(KESTROVE_INVALID_ARGUMENT, "transparency from the fourth byte is the writer's alone");
        }
        if (QualityOf(s) < 100) {
            return Failure(KESTROVE_INVALID_ARGUMENT,
                           "a quality below 100 holds pixels against the frames before: the writer's alone");
        }
        // The number of plays is not passed, since this engine works in memory and writes no file.
        e->engine = std::make_unique<Kestrove::WriterImpl>(Kestrove::WriterImpl::InMemory{}, s.width, s.height,
                                                           BytesPerPixelOf(s.pixel_format), s.frame_rate,
                                                           IsOn(s.skip_similar_frames));
        if (e->engine->WasError()) return Failure(KESTROVE_INTERNAL_ERROR, "cannot start the encoder");
        Configure(*e->engine, e->settings);
        e->settings.comment = nullptr;
        *encoder = e.release();
        Succeeded();
        return KESTROVE_OK;
    } catch (const std::bad_alloc&) {
        return Failure(KESTROVE_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
        return Failure(KESTROVE_INTERNAL_ERROR, "internal error");
    }
}

kestrove_status kestrove_encoder_prepare(kestrove_encoder* encoder, const uint8_t* pixels, ptrdiff_t stride,
                                         const uint8_t* previous, ptrdiff_t previous_stride, int64_t number,
                                         kestrove_prepared** frame) {
    // Cleared before the encoder is checked, so every failure leaves the host with no frame to
    // free.
    if (frame != nullptr) *frame = nullptr;
    const CallOn<kestrove_encoder> call(encoder);
    if (const kestrove_status s = call.Check()) return s;
    if (frame == nullptr) return Failure(KESTROVE_INVALID_ARGUMENT, "no place for the prepared frame");
    kestrove_encoder& e = *encoder;
    if (const kestrove_status s = CheckFrame(e.settings, pixels, stride)) return s;
    // Without a previous frame its stride is not looked at, so it may be anything.
    if (previous != nullptr) {
        if (const kestrove_status s = CheckFrame(e.settings, previous, previous_stride)) return s;
    }
    // Both ends are tested in 64 bits, before the number is used; 2147483647 itself is refused.
    if (number < 0 || number >= INT32_MAX) {
        return Failure(KESTROVE_INVALID_ARGUMENT, "a frame number is 0 to 2147483646, not " + std::to_string(number));
    }
    std::unique_ptr<kestrove_prepared> prepared;
    try {
        // Held by a unique_ptr until the very end, so a refusal or an exception frees the
        // half-made frame.
        prepared = std::make_unique<kestrove_prepared>();
        const int width = e.settings.width, height = e.settings.height, bpp = BytesPerPixelOf(e.settings.pixel_format);
        prepared->number = number;
        prepared->width = width;
        prepared->height = height;
        int frameStride = 0, previousStride = 0;
        // The rows may lie in the host's memory or in the encoder's buffers, which the next call
        // overwrites, so the bitmaps made over them serve this call only.
        const uint8_t* rows = EngineRows(e.settings, e.copy, pixels, stride, frameStride);
        const uint8_t* previousRows =
            previous != nullptr ? EngineRows(e.settings, e.previousCopy, previous, previous_stride, previousStride)
                                : nullptr;
        // The cast is needed because the bitmap is made over a pointer to writable bytes, while
        // the host passed its pixels as const.
        const Kestrove::GifBitmap bitmap(const_cast<uint8_t*>(rows), width, height, frameStride, bpp);
        // A bitmap made over no memory would allocate its own, so none is made without a previous frame.
        std::unique_ptr<Kestrove::GifBitmap> before;
        if (previousRows != nullptr) {
            before = std::make_unique<Kestrove::GifBitmap>(const_cast<uint8_t*>(previousRows), width, height,
                                                           previousStride, bpp);
        }
        // A null pointer tells the engine that there is no frame before this one. The blocks are
        // written straight into the prepared frame.
        if (!e.engine->PrepareFrame(bitmap, before.get(), number, prepared->blocks)) {
            if (e.engine->WasError()) return Failure(KESTROVE_OUT_OF_MEMORY, "the encoder failed");
            return Failure(KESTROVE_INVALID_ARGUMENT, "frame " + std::to_string(number) + " refused");
        }
    } catch (const std::bad_alloc&) {
        return Failure(KESTROVE_OUT_OF_MEMORY, "out of memory for frame " + std::to_string(number));
    } catch (...) {
        return Failure(KESTROVE_INTERNAL_ERROR, "internal error");
    }
    *frame = prepared.release();
    Succeeded();
    return KESTROVE_OK;
}

kestrove_status kestrove_encoder_code(kestrove_encoder* encoder, kestrove_prepared* frame) {
    const CallOn<kestrove_encoder> call(encoder);
    if (const kestrove_status s = call.Check()) return s;
    // The engine works on the frame's blocks in place, so the same frame goes on afterwards. The
    // step runs only after StepOnPrepared has tested the frame for null, which makes reading its
    // fields here possible.
    return StepOnPrepared(*encoder->engine, frame, "code",
                          [&] { return encoder->engine->CodeDecidedFrame(frame->blocks, frame->number); });
}

void kestrove_encoder_free(kestrove_encoder* encoder) {
    // An encoder in use by another call is left alone and not freed, so the host must free it
    // after its other calls have returned.
    if (encoder == nullptr || encoder->busy.exchange(true)) return;
    delete encoder;
}

kestrove_status kestrove_writer_decide(kestrove_writer* writer, kestrove_prepared* frame) {
    const Call call(writer);
    if (const kestrove_status s = call.Check()) return s;
    // Decides with the writer's engine rather than the encoder's and updates the blocks in place.
    // The frame count does not move; that happens when the frame is added.
    return StepOnPrepared(*writer->engine, frame, "decide", [&] {
        return writer->engine->DecideShown(frame->blocks, frame->number, frame->width, frame->height);
    });
}

kestrove_status kestrove_writer_add_prepared(kestrove_writer* writer, const kestrove_prepared* frame) {
    return AddPrepared(writer, frame, nullptr);
}

kestrove_status kestrove_writer_add_prepared_duration(kestrove_writer* writer, const kestrove_prepared* frame,
                                                      int64_t duration) {
    return AddPrepared(writer, frame, &duration);
}

// Accepts null, as delete does. No mark guards a frame, so no call may still be using it.
void kestrove_prepared_free(kestrove_prepared* frame) { delete frame; }

// The pointer leads into this thread's own text, so it is good only until the next call on the
// thread that records a result. A host that needs the text longer must copy it.
const char* kestrove_last_error(void) { return lastError.c_str(); }

int kestrove_last_errno(void) { return lastErrno; }

// The texts are constants that need no freeing. There is no default case, so a number outside the
// known statuses falls through to the last line.
const char* kestrove_status_text(kestrove_status status) {
    switch (status) {
        case KESTROVE_OK: return "ok";
        case KESTROVE_INVALID_ARGUMENT: return "invalid argument";
        case KESTROVE_IO_ERROR: return "input/output error";
        case KESTROVE_WRITE_CALLBACK: return "the write function failed";
        case KESTROVE_OUT_OF_MEMORY: return "out of memory";
        case KESTROVE_INVALID_STATE: return "invalid state";
        case KESTROVE_ABI_MISMATCH: return "settings of another interface version";
        case KESTROVE_INTERNAL_ERROR: return "internal error";
    }
    return "unknown status";
}

}  // extern "C"

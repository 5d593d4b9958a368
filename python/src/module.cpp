// kestrove._kestrove: the C interface for Python. Frames come through the buffer protocol (no
// NumPy needed to build or import), are copied only when their pixels are not packed within a
// row, and are encoded with the GIL released; the write target's exceptions come out as
// themselves, and statuses become the matching Python exceptions.

#include <Kestrove/kestrove.h>

#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// An exception raised by the target's write(), held until the call that led to it returns.
struct PendingError {
    // Kept apart from the objects below, since a held exception may have no traceback and empty
    // members alone would not tell.
    bool set = false;
    py::object type, value, traceback;
};

// The settings a writer and its frame encoders share.
struct Options {
    int width, height, channels;
    bool rgb;
    double fps;
    bool skipSimilar, delta, dithering;
    double ditheringFactor;
    bool dynamicPalette, highFidelity, shownTransparency;
    int alphaThreshold;
    int quality;

    // Starts from the library's defaults, so fields not assigned here (plays, comment, timescale)
    // keep them. Writer sets those three itself; they stay at their defaults for an Encoder.
    kestrove_settings Settings() const {
        kestrove_settings s;
        kestrove_settings_init(&s);
        s.width = width;
        s.height = height;
        // Three channels pick a format without a fourth byte, any other count one with it:
        // channels 4 with rgb false gives KESTROVE_BGRA.
        s.pixel_format = rgb ? (channels == 3 ? KESTROVE_RGB : KESTROVE_RGBA) : (channels == 3 ? KESTROVE_BGR : KESTROVE_BGRA);
        s.frame_rate = fps;
        s.skip_similar_frames = skipSimilar;
        s.delta_frames = delta;
        s.dithering = dithering;
        s.dithering_factor = ditheringFactor;
        s.dynamic_palette = dynamicPalette;
        s.high_fidelity = highFidelity;
        s.shown_transparency = shownTransparency;
        s.alpha_threshold = alphaThreshold;
        s.quality = quality;
        return s;
    }
};

// The Python exception for a status, from the calling thread's last error.
[[noreturn]] void RaiseStatus(kestrove_status status) {
    // Copied at once, because the library's text is valid only until this thread's next call. For
    // the same reason this must run on the thread whose call failed, with the GIL held to build
    // the exception.
    const std::string text = kestrove_last_error();
    switch (status) {
        case KESTROVE_INVALID_ARGUMENT: throw py::value_error(text);
        case KESTROVE_OUT_OF_MEMORY: PyErr_NoMemory(); throw py::error_already_set();
        case KESTROVE_IO_ERROR: {
            const int error = kestrove_last_errno();
            // The pair becomes OSError's arguments, so Python fills in errno and strerror and
            // picks the matching subclass, such as FileNotFoundError for ENOENT.
            PyErr_SetObject(PyExc_OSError, py::make_tuple(error, text).ptr());
            throw py::error_already_set();
        }
        default: throw std::runtime_error(text.empty() ? kestrove_status_text(status) : text);
    }
}

// Runs before any pixel is read, as the pointer arithmetic in FrameRows relies on one-byte items
// and on these exact dimensions.
void CheckShape(const py::buffer_info& info, const Options& o) {
    if (info.itemsize != 1 || info.format != "B") {
        throw py::type_error("frames must be of unsigned bytes (uint8), not of format '" + info.format + "'");
    }
    // The number of dimensions is tested first, so shape is not indexed past its end for a buffer
    // of fewer than three.
    if (info.ndim != 3 || info.shape[0] != o.height || info.shape[1] != o.width || info.shape[2] != o.channels) {
        std::string shape;
        for (py::ssize_t d : info.shape) shape += (shape.empty() ? "" : "x") + std::to_string(d);
        throw py::value_error("frames of this writer are " + std::to_string(o.height) + "x" + std::to_string(o.width) +
                              "x" + std::to_string(o.channels) + " (height x width x channels), not " + shape);
    }
}

// A frame's top row and stride as the C interface takes them: the caller's memory when a row's
// pixels lie side by side and rows apart, otherwise a packed copy.
struct FrameRows {
    // Holds the buffer view for as long as this object lives, so top stays valid while the GIL is
    // released. A FrameRows must therefore outlive the library call that reads it.
    py::buffer_info info;
    std::vector<uint8_t> packed;
    const uint8_t* top = nullptr;
    ptrdiff_t stride = 0;

    FrameRows(const py::buffer& frame, const Options& o) : info(frame.request()) {
        CheckShape(info, o);
        top = static_cast<const uint8_t*>(info.ptr);
        // Negative for an array flipped vertically; top is then still the first row shown, as the
        // C interface expects.
        stride = info.strides[0];
        const py::ssize_t rowBytes = static_cast<py::ssize_t>(o.width) * o.channels;
        // For 640 pixels of 4 channels rowBytes is 2560: strides of 2560, 2688 or -2560 are used
        // in place. A pixel step of 8 (every second column), reversed channels, or a row stride of
        // 0 (one row repeated) leads to the copy.
        if (info.strides[2] != 1 || info.strides[1] != o.channels || (stride < rowBytes && -stride < rowBytes)) {
            // The cast comes first so that the product is computed in size_t and not in int.
            packed.resize(static_cast<size_t>(o.width) * o.height * o.channels);
            // Source offsets use the buffer's own signed strides, so reversed axes work too. With
            // strides 5120, 8 and 1, pixel (y 1, x 2), channel 3 is read at 5120 + 16 + 3 = 5139.
            for (int y = 0; y < o.height; ++y)
                for (int x = 0; x < o.width; ++x)
                    for (int c = 0; c < o.channels; ++c)
                        packed[(static_cast<size_t>(y) * o.width + x) * o.channels + c] =
                            top[y * info.strides[0] + x * info.strides[1] + c * info.strides[2]];
            top = packed.data();
            stride = static_cast<ptrdiff_t>(o.width) * o.channels;
        }
    }
};

// A frame an encoder prepared, until the writer has added it.
class Prepared {
public:
    // Takes ownership of the frame; copying is deleted below so that it is freed once.
    explicit Prepared(kestrove_prepared* frame) : _Frame(frame) {}
    ~Prepared() { kestrove_prepared_free(_Frame); }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    kestrove_prepared* Get() const { return _Frame; }

private:
    kestrove_prepared* _Frame;
};

// Prepares frames apart from the writer, with the GIL released, on whichever thread calls it.
class Encoder {
public:
    // When this throws, the destructor does not run, which is fine because a failed call leaves no
    // encoder to free. The interface refuses encoders for an alpha threshold or a quality below
    // 100, so such options end here as an exception.
    explicit Encoder(const Options& options) : _Options(options) {
        const kestrove_settings s = options.Settings();
        const kestrove_status status = kestrove_encoder_new(&s, &_Encoder);
        if (status != KESTROVE_OK) RaiseStatus(status);
    }
    ~Encoder() { kestrove_encoder_free(_Encoder); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The GIL is released during the work, so Python threads can prepare at the same time, but
    // each needs an Encoder of its own: the library allows one call at a time on each. previous is
    // None for the first frame.
    std::unique_ptr<Prepared> Prepare(const py::buffer& frame, py::object previous, int64_t number) {
        const FrameRows rows(frame, _Options);
        std::unique_ptr<FrameRows> before;
        // Both frames are converted before the GIL is released, since buffer requests and casts
        // touch Python objects.
        if (!previous.is_none()) before = std::make_unique<FrameRows>(previous.cast<py::buffer>(), _Options);
        kestrove_prepared* prepared = nullptr;
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = kestrove_encoder_prepare(_Encoder, rows.top, rows.stride, before ? before->top : nullptr,
                                              before ? before->stride : 0, number, &prepared);
        }
        if (status != KESTROVE_OK) RaiseStatus(status);
        return std::make_unique<Prepared>(prepared);
    }

    // Changes the frame in place, and only one that Writer::Decide has handled; the library leaves
    // others as they are.
    void Code(Prepared& frame) {
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = kestrove_encoder_code(_Encoder, frame.Get());
        }
        if (status != KESTROVE_OK) RaiseStatus(status);
    }

private:
    // A copy, so an encoder does not depend on the Writer that made it staying alive.
    Options _Options;
    kestrove_encoder* _Encoder = nullptr;
};

// _Gif is the state: non-null while open, null once closed or abandoned. Calls that add or decide
// frames go through Open(), do their work without the GIL, then pass the status to Raise() with
// the GIL held again.
class Writer {
public:
    // kind: "path" (target a str), "fd" (an int the writer owns) or "write" (a callable).
    Writer(const std::string& kind, py::object target, int width, int height, int channels, bool rgb,
           double fps, int plays, bool skipSimilar, bool delta, bool dithering, double ditheringFactor,
           bool dynamicPalette, bool highFidelity, bool shownTransparency, int alphaThreshold, int quality,
           py::object comment, bool durations)
        : _Write(kind == "write" ? target : py::none()),
          _Options{width, height, channels, rgb, fps, skipSimilar, delta, dithering, ditheringFactor,
                   dynamicPalette, highFidelity, shownTransparency, alphaThreshold, quality} {
        kestrove_settings s = _Options.Settings();
        s.plays = plays;
        // Durations come in microseconds.
        s.timescale = durations ? 1000000 : 1000;
        // Declared outside the branch so that the pointer in s.comment stays valid until the open
        // call below has copied the text.
        std::string commentText;
        if (!comment.is_none()) {
            commentText = py::str(comment);
            s.comment = commentText.c_str();
        }
        kestrove_status status;
        if (kind == "path") {
            const std::string path = py::str(target);
            status = kestrove_writer_open_path(&s, path.c_str(), &_Gif);
        } else if (kind == "fd") {
            // The library owns the descriptor from this call on and closes it even when the open
            // fails.
            status = kestrove_writer_open_fd(&s, target.cast<int>(), &_Gif);
        } else {
            // The library keeps this as the user pointer, so the object must stay at its address;
            // the deleted copy operations see to that.
            status = kestrove_writer_open_callback(&s, &Writer::Trampoline, this, &_Gif);
        }
        Raise(status);
    }
    ~Writer() {
        // A writer dropped without Close() is abandoned, not finished: a file it created by path
        // is removed.
        if (_Gif != nullptr) kestrove_writer_abandon(_Gif);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Add(const py::buffer& frame, py::object durationMicroseconds) {
        Open();
        const FrameRows rows(frame, _Options);
        // None means a tick of the fixed clock. The first frame settles which kind the writer
        // takes, and the library refuses the other kind afterwards. Durations need the writer's
        // microsecond timescale: 40000 is then 40 ms, a delay of 4 hundredths.
        const bool timed = !durationMicroseconds.is_none();
        const int64_t duration = timed ? durationMicroseconds.cast<int64_t>() : 0;
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = timed ? kestrove_writer_add_frame_duration(_Gif, rows.top, rows.stride, duration)
                           : kestrove_writer_add_frame(_Gif, rows.top, rows.stride);
        }
        Raise(status);
    }

    // The writer's part of a prepared frame with shown transparency, in order.
    void Decide(Prepared& frame) {
        // Must be called in frame order and before the frame is added, since it records the
        // writer's decisions in the frame for Encoder::Code.
        Open();
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = kestrove_writer_decide(_Gif, frame.Get());
        }
        Raise(status);
    }

    void AddPrepared(const Prepared& frame, py::object durationMicroseconds) {
        // Frames must arrive in the order of their numbers, whichever threads prepared them. The
        // frame is only read here and stays owned by its Prepared.
        Open();
        const bool timed = !durationMicroseconds.is_none();
        const int64_t duration = timed ? durationMicroseconds.cast<int64_t>() : 0;
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = timed ? kestrove_writer_add_prepared_duration(_Gif, frame.Get(), duration)
                           : kestrove_writer_add_prepared(_Gif, frame.Get());
        }
        Raise(status);
    }

    Options EncoderOptions() const { return _Options; }

    void Close() {
        // Closing twice, or after Abandon(), does nothing.
        if (_Gif == nullptr) return;
        kestrove_writer* gif = _Gif;
        // Read before finishing, because finish frees the writer whatever status it returns.
        _Frames = kestrove_writer_frame_count(gif);
        // Cleared before the GIL is released: other Python threads, or the target's own write(),
        // may use this object during finish and must find it closed rather than reach a writer
        // being freed.
        _Gif = nullptr;
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = kestrove_writer_finish(gif);
        }
        Raise(status);
    }

    void Abandon() {
        if (_Gif == nullptr) return;
        // The GIL stays held, as abandoning sends the write function no more bytes.
        kestrove_writer_abandon(_Gif);
        _Gif = nullptr;
    }

    bool Closed() const { return _Gif == nullptr; }
    int64_t FrameCount() const { return _Gif != nullptr ? kestrove_writer_frame_count(_Gif) : _Frames; }
    uint64_t BytesWritten() const { return _Gif != nullptr ? kestrove_writer_bytes_written(_Gif) : 0; }

private:
    void Open() const {
        if (_Gif == nullptr) throw py::value_error("the writer is closed");
    }

    // Called by the library, on this thread, with the GIL released by the call that led here.
    static int Trampoline(void* user, const uint8_t* bytes, size_t length) {
        Writer& self = *static_cast<Writer*>(user);
        // Taken outside the try block so that it is still held in the handlers, which copy Python
        // objects, and released after the locals are gone.
        py::gil_scoped_acquire held;
        try {
            // A copy: the target may keep what it is given.
            size_t done = 0;
            // Offers what is left until all is taken: for 1000 bytes, a write() that returns 600
            // is called again with the last 400.
            while (done < length) {
                py::bytes rest(reinterpret_cast<const char*>(bytes + done), length - done);
                py::object taken = self._Write(rest);
                // Raw files may take part of what they are given; buffered ones return None or all.
                if (taken.is_none()) break;
                const py::ssize_t n = taken.cast<py::ssize_t>();
                // Without this, a count of 0 would repeat the same call for ever.
                if (n <= 0) throw py::value_error("the target's write() took no bytes");
                done += static_cast<size_t>(n);
            }
            return 0;
        } catch (py::error_already_set& e) {
            // No exception may cross the C interface, so it is stored and 1 is returned. The
            // library then fails the writer for good, and Raise() throws the stored exception once
            // the call is back.
            self._Pending.set = true;
            self._Pending.type = e.type();
            self._Pending.value = e.value();
            self._Pending.traceback = e.trace();
            return 1;
        } catch (const std::exception& e) {
            // C++ exceptions, such as a failed cast of write()'s result, are kept as a
            // RuntimeError with their text; the traceback stays null, which PyErr_Restore accepts.
            self._Pending.set = true;
            self._Pending.type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
            self._Pending.value = py::str(e.what());
            return 1;
        }
    }

    // The Python exception for a status: the target's own for a failed write().
    void Raise(kestrove_status status) {
        if (status == KESTROVE_OK) return;
        // Keeps the count reached at a failure. In Close() _Gif is already null, so the count
        // saved there stands.
        if (_Gif != nullptr) _Frames = kestrove_writer_frame_count(_Gif);
        if (_Pending.set) {
            // Moved out and cleared before throwing, so that a later failure is not reported with
            // this exception.
            PendingError pending = _Pending;
            _Pending = PendingError();
            // PyErr_Restore takes over the references, hence release() rather than a plain ptr().
            PyErr_Restore(pending.type.release().ptr(), pending.value.release().ptr(),
                          pending.traceback.release().ptr());
            throw py::error_already_set();
        }
        RaiseStatus(status);
    }

    py::object _Write;
    Options _Options;
    kestrove_writer* _Gif = nullptr;
    // Answers FrameCount() once _Gif is null.
    int64_t _Frames = 0;
    PendingError _Pending;
};

}  // namespace

PYBIND11_MODULE(_kestrove, m) {
    m.doc() = "The Kestrove library's writer, for the kestrove package.";
    py::class_<Writer>(m, "Writer")
        .def(py::init<const std::string&, py::object, int, int, int, bool, double, int, bool, bool, bool, double,
                      bool, bool, bool, int, int, py::object, bool>())
        .def("add", &Writer::Add, py::arg("frame"), py::arg("duration_us") = py::none())
        .def("decide", &Writer::Decide)
        .def("add_prepared", &Writer::AddPrepared, py::arg("frame"), py::arg("duration_us") = py::none())
        .def("encoder", [](const Writer& w) { return std::make_unique<Encoder>(w.EncoderOptions()); })
        .def("close", &Writer::Close)
        .def("abandon", &Writer::Abandon)
        .def_property_readonly("closed", &Writer::Closed)
        .def_property_readonly("frame_count", &Writer::FrameCount)
        .def_property_readonly("bytes_written", &Writer::BytesWritten);
    // Registered without a constructor, like Encoder below: Python gets encoders only from
    // Writer.encoder() and prepared frames only from Encoder.prepare().
    py::class_<Prepared>(m, "Prepared");
    py::class_<Encoder>(m, "Encoder")
        .def("prepare", &Encoder::Prepare, py::arg("frame"), py::arg("previous"), py::arg("number"))
        .def("code", &Encoder::Code);
    m.attr("library_version") = kestrove_version_text();
}

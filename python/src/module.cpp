// kestrove._kestrove: the C interface for Python. Frames come through the buffer protocol (no
// NumPy needed to build or import), are copied only when their pixels are not packed within a
// row, and are encoded with the GIL released; the write target's exceptions come out as
// themselves, and statuses become the matching Python exceptions.

#include <Kestrove/kestrove.h>

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// An exception raised by the target's write(), held until the call that led to it returns.
struct PendingError {
    bool set = false;
    py::object type, value, traceback;
};

class Writer {
public:
    // kind: "path" (target a str), "fd" (an int the writer owns) or "write" (a callable).
    Writer(const std::string& kind, py::object target, int width, int height, int channels, bool rgb,
           double fps, int plays, bool skipSimilar, bool delta, bool dithering, double ditheringFactor,
           bool dynamicPalette, bool highFidelity, bool shownTransparency, py::object comment, bool durations)
        : _Write(kind == "write" ? target : py::none()), _Width(width), _Height(height), _Channels(channels) {
        kestrove_settings s;
        kestrove_settings_init(&s);
        s.width = width;
        s.height = height;
        s.pixel_format = rgb ? (channels == 3 ? KESTROVE_RGB : KESTROVE_RGBA) : (channels == 3 ? KESTROVE_BGR : KESTROVE_BGRA);
        s.frame_rate = fps;
        s.plays = plays;
        s.skip_similar_frames = skipSimilar;
        s.delta_frames = delta;
        s.dithering = dithering;
        s.dithering_factor = ditheringFactor;
        s.dynamic_palette = dynamicPalette;
        s.high_fidelity = highFidelity;
        s.shown_transparency = shownTransparency;
        // Durations come in microseconds.
        s.timescale = durations ? 1000000 : 1000;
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
            status = kestrove_writer_open_fd(&s, target.cast<int>(), &_Gif);
        } else {
            status = kestrove_writer_open_callback(&s, &Writer::Trampoline, this, &_Gif);
        }
        Raise(status);
    }
    ~Writer() {
        if (_Gif != nullptr) kestrove_writer_abandon(_Gif);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Add(const py::buffer& frame, py::object durationMicroseconds) {
        Open();
        const py::buffer_info info = frame.request();
        CheckShape(info);
        const uint8_t* top = static_cast<const uint8_t*>(info.ptr);
        ptrdiff_t stride = info.strides[0];
        std::vector<uint8_t> packed;
        // A row's pixels must lie side by side, and rows apart; anything else is packed into a copy.
        const py::ssize_t rowBytes = static_cast<py::ssize_t>(_Width) * _Channels;
        if (info.strides[2] != 1 || info.strides[1] != _Channels || (stride < rowBytes && -stride < rowBytes)) {
            packed.resize(static_cast<size_t>(_Width) * _Height * _Channels);
            for (int y = 0; y < _Height; ++y)
                for (int x = 0; x < _Width; ++x)
                    for (int c = 0; c < _Channels; ++c)
                        packed[(static_cast<size_t>(y) * _Width + x) * _Channels + c] =
                            top[y * info.strides[0] + x * info.strides[1] + c * info.strides[2]];
            top = packed.data();
            stride = static_cast<ptrdiff_t>(_Width) * _Channels;
        }
        const bool timed = !durationMicroseconds.is_none();
        const int64_t duration = timed ? durationMicroseconds.cast<int64_t>() : 0;
        kestrove_status status;
        {
            py::gil_scoped_release released;
            status = timed ? kestrove_writer_add_frame_duration(_Gif, top, stride, duration)
                           : kestrove_writer_add_frame(_Gif, top, stride);
        }
        Raise(status);
    }

    void Close() {
        if (_Gif == nullptr) return;
        kestrove_writer* gif = _Gif;
        _Frames = kestrove_writer_frame_count(gif);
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

    void CheckShape(const py::buffer_info& info) const {
        if (info.itemsize != 1 || info.format != "B") {
            throw py::type_error("frames must be of unsigned bytes (uint8), not of format '" + info.format + "'");
        }
        if (info.ndim != 3 || info.shape[0] != _Height || info.shape[1] != _Width || info.shape[2] != _Channels) {
            std::string shape;
            for (py::ssize_t d : info.shape) shape += (shape.empty() ? "" : "x") + std::to_string(d);
            throw py::value_error("frames of this writer are " + std::to_string(_Height) + "x" + std::to_string(_Width) +
                                  "x" + std::to_string(_Channels) + " (height x width x channels), not " + shape);
        }
    }

    // Called by the library, on this thread, with the GIL released by the call that led here.
    static int Trampoline(void* user, const uint8_t* bytes, size_t length) {
        Writer& self = *static_cast<Writer*>(user);
        py::gil_scoped_acquire held;
        try {
            // A copy: the target may keep what it is given.
            size_t done = 0;
            while (done < length) {
                py::bytes rest(reinterpret_cast<const char*>(bytes + done), length - done);
                py::object taken = self._Write(rest);
                // Raw files may take part of what they are given; buffered ones return None or all.
                if (taken.is_none()) break;
                const py::ssize_t n = taken.cast<py::ssize_t>();
                if (n <= 0) throw py::value_error("the target's write() took no bytes");
                done += static_cast<size_t>(n);
            }
            return 0;
        } catch (py::error_already_set& e) {
            self._Pending.set = true;
            self._Pending.type = e.type();
            self._Pending.value = e.value();
            self._Pending.traceback = e.trace();
            return 1;
        } catch (const std::exception& e) {
            self._Pending.set = true;
            self._Pending.type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
            self._Pending.value = py::str(e.what());
            return 1;
        }
    }

    // The Python exception for a status: the target's own for a failed write().
    void Raise(kestrove_status status) {
        if (status == KESTROVE_OK) return;
        if (_Gif != nullptr) _Frames = kestrove_writer_frame_count(_Gif);
        const std::string text = kestrove_last_error();
        if (_Pending.set) {
            PendingError pending = _Pending;
            _Pending = PendingError();
            PyErr_Restore(pending.type.release().ptr(), pending.value.release().ptr(),
                          pending.traceback.release().ptr());
            throw py::error_already_set();
        }
        switch (status) {
            case KESTROVE_INVALID_ARGUMENT: throw py::value_error(text);
            case KESTROVE_OUT_OF_MEMORY: PyErr_NoMemory(); throw py::error_already_set();
            case KESTROVE_IO_ERROR: {
                const int error = kestrove_last_errno();
                PyErr_SetObject(PyExc_OSError, py::make_tuple(error, text).ptr());
                throw py::error_already_set();
            }
            default: throw std::runtime_error(text.empty() ? kestrove_status_text(status) : text);
        }
    }

    py::object _Write;
    int _Width, _Height, _Channels;
    kestrove_writer* _Gif = nullptr;
    int64_t _Frames = 0;
    PendingError _Pending;
};

}  // namespace

PYBIND11_MODULE(_kestrove, m) {
    m.doc() = "The Kestrove library's writer, for the kestrove package.";
    py::class_<Writer>(m, "Writer")
        .def(py::init<const std::string&, py::object, int, int, int, bool, double, int, bool, bool, bool, double,
                      bool, bool, bool, py::object, bool>())
        .def("add", &Writer::Add, py::arg("frame"), py::arg("duration_us") = py::none())
        .def("close", &Writer::Close)
        .def("abandon", &Writer::Abandon)
        .def_property_readonly("closed", &Writer::Closed)
        .def_property_readonly("frame_count", &Writer::FrameCount)
        .def_property_readonly("bytes_written", &Writer::BytesWritten);
    m.attr("library_version") = kestrove_version_text();
}

// The writer's output: a large buffer in front of the file descriptor, with a sticky failure.

#include "OutputSink.h"

#include <gif_lib.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Kestrove {

namespace {
// Large enough that a frame of a big animation takes a few system calls, not thousands.
constexpr size_t kBufferSize = size_t{1} << 20;
}  // namespace

// With a negative fd no buffer is allocated: the sink starts failed, and Put and Flush return
// before they would touch it.
OutputSink::OutputSink(int fd, int openError)
    : _Fd(fd),
      _InMemory(false),
      _Buffer(fd >= 0 ? new uint8_t[kBufferSize] : nullptr),
      _Used(0),
      _Failed(fd < 0),
      _ErrorNumber(fd < 0 ? openError : 0),
      _Written(0) {}

// Put appends only within the capacity Reserve has set aside, so Reserve comes before the first
// bytes.
OutputSink::OutputSink() : _Fd(-1), _InMemory(true), _Used(0), _Failed(false), _ErrorNumber(0), _Written(0) {}

OutputSink::OutputSink(WriteFunction write, void* user)
    : _Fd(-1),
      _InMemory(false),
      _Buffer(new uint8_t[kBufferSize]),
      _Used(0),
      _Failed(write == nullptr),
      _ErrorNumber(0),
      _Written(0),
      _WriteFunction(write),
      _User(user) {}

// The first error number stays. After Poison or Abandon a later error is still not recorded, since
// _Failed is already set.
void OutputSink::Fail(int errorNumber) {
    if (!_Failed && _ErrorNumber == 0) _ErrorNumber = errorNumber;
    _Failed = true;
}

void OutputSink::Abandon() {
    if (_Fd >= 0) close(_Fd);
    // Keeps the destructor from closing the same descriptor again.
    _Fd = -1;
    _Used = 0;
    _Failed = true;
}

void OutputSink::Reserve(size_t bytes) { _Memory.reserve(bytes); }

void OutputSink::TakeBytes(std::vector<uint8_t>& bytes) {
    // Handed over, not copied: the next frame's room is reserved afresh, and only what giflib
    // writes into it takes memory.
    bytes.swap(_Memory);
    // After the swap _Memory holds whatever the caller's vector held, which must not end up in the
    // next frame.
    _Memory.clear();
}

OutputSink::~OutputSink() {
    if (_Fd >= 0) close(_Fd);
}

int OutputSink::OpenPath(const char* path) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    int fd;
    do {
        // An open interrupted by a signal is tried again, not reported as a failure.
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int OutputSink::Write(GifFileType* gif, const uint8_t* bytes, int length) {
    OutputSink* sink = static_cast<OutputSink*>(gif->UserData);
    // giflib takes a count other than length as a write error, so 0 stops its encoding.
    if (length < 0 || !sink->Put(bytes, static_cast<size_t>(length))) return 0;
    return length;
}

bool OutputSink::Put(const uint8_t* bytes, size_t length) {
    if (_Failed) return false;
    if (_InMemory) {
        // giflib, which calls this, cannot pass an exception on: memory is reserved first.
        if (length > _Memory.capacity() - _Memory.size()) {
            Fail(ENOMEM);
            return false;
        }
        _Memory.insert(_Memory.end(), bytes, bytes + length);
        return true;
    }
    // With 1,000,000 bytes buffered, 48,576 are free: a block of 100,000 first flushes, then is
    // copied to the buffer's start. One of 1,048,576 or more goes straight out, after the flush so
    // that the bytes stay in order.
    if (length > kBufferSize - _Used) {
        if (!Flush()) return false;
        if (length >= kBufferSize) return WriteOut(bytes, length);
    }
    std::memcpy(_Buffer.get() + _Used, bytes, length);
    _Used += length;
    return true;
}

bool OutputSink::Flush() {
    if (_Failed) return false;
    if (_InMemory) return true;
    const size_t used = _Used;
    // Emptied before the write, so that bytes of a failed write are not sent a second time.
    _Used = 0;
    return WriteOut(_Buffer.get(), used);
}

bool OutputSink::WriteOut(const uint8_t* bytes, size_t length) {
    if (_WriteFunction != nullptr) return CallWriteFunction(bytes, length);
    while (length > 0 && !_Failed) {
        const ssize_t written = write(_Fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        // A write may take only part of the bytes, and the loop sends the rest. One that takes
        // none counts as EIO, as retrying it might never end.
        if (written <= 0) {
            Fail(written < 0 ? errno : EIO);
            break;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
        _Written += static_cast<uint64_t>(written);
    }
    return !_Failed;
}

bool OutputSink::CallWriteFunction(const uint8_t* bytes, size_t length) {
    if (_Failed) return false;
    if (length == 0) return true;
    if (_WriteFunction(_User, bytes, length) != 0) {
        // _Failed was false on entry, so if it is set here the sink was failed during the call,
        // and that failure came first.
        if (!_Failed) _WriteFunctionFailed = true;
        _Failed = true;
        return false;
    }
    _Written += length;
    return true;
}

bool OutputSink::Close() {
    if (_InMemory) return !_Failed;
    if (_WriteFunction != nullptr) {
        const bool flushed = Flush();
        _WriteFunction = nullptr;  // the host's function is not called after the close
        return flushed;
    }
    const bool flushed = Flush();
    const int fd = _Fd;
    // Cleared whether or not close succeeds, so the destructor leaves the descriptor alone. A
    // second Close finds -1 and fails with EBADF.
    _Fd = -1;
    const bool closed = fd >= 0 && close(fd) == 0;
    if (flushed && !closed) Fail(fd >= 0 ? errno : EBADF);
    _Failed = _Failed || !flushed || !closed;
    return !_Failed;
}

}  // namespace Kestrove

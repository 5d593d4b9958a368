#ifndef KESTROVE_OUTPUTSINK_H
#define KESTROVE_OUTPUTSINK_H

// Where giflib's bytes go: a buffer in front of a file descriptor that the writer owns or of
// the host's write function, or memory that collects a prepared frame's blocks. The first failed write poisons the sink for
// good, so that a file cut in the middle of a frame can never be reported as written, even if
// later writes would succeed again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct GifFileType;

namespace Kestrove {

class OutputSink {
public:
    // Takes ownership of fd; a negative fd is a failed sink, whose error number is openError.
    explicit OutputSink(int fd, int openError = 0);
    OutputSink();                 // in memory: bytes collect until taken
    // The host's function takes the bytes, on the writer's thread, whenever the buffer is
    // written out (at the end of each frame and at the close); it returns 0 when it took all.
    using WriteFunction = int (*)(void* user, const uint8_t* bytes, size_t length);
    OutputSink(WriteFunction write, void* user);
    ~OutputSink();                // closes the descriptor unless Close did
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // giflib's output function; the stream's user data is the sink.
    static int Write(GifFileType* gif, const uint8_t* bytes, int length);

    bool Put(const uint8_t* bytes, size_t length);
    // Writes out what is buffered; false when this or any earlier write failed.
    bool Flush();
    // Flushes and closes the descriptor; false when anything failed.
    bool Close();
    bool Failed() const { return _Failed; }
    bool InMemory() const { return _InMemory; }
    // Takes no more bytes, as after a failed write.
    void Poison() { _Failed = true; }
    // Closes the descriptor without writing what is buffered: the stream is damaged or done.
    void Abandon();
    // The system's error number of the first write or close that failed; 0 when none has.
    int ErrorNumber() const { return _ErrorNumber; }
    // Whether the first failure was the host's write function saying so.
    bool WriteFunctionFailed() const { return _WriteFunctionFailed; }
    // The bytes that reached the descriptor so far.
    uint64_t BytesWritten() const { return _Written; }

    // In memory: room for this many bytes without allocating while giflib writes (a write
    // beyond it fails the sink), and the bytes so far, handed over in the sink's own buffer.
    void Reserve(size_t bytes);
    void TakeBytes(std::vector<uint8_t>& bytes);

    // Opens path for writing as an ordinary new file (created or emptied, permissions 0666
    // less the umask, not inherited by child processes); -1 when it cannot be opened.
    static int OpenPath(const char* path);

private:
    bool WriteOut(const uint8_t* bytes, size_t length);
    bool CallWriteFunction(const uint8_t* bytes, size_t length);
    void Fail(int errorNumber);

    int _Fd;
    bool _InMemory;
    std::vector<uint8_t> _Memory;
    std::unique_ptr<uint8_t[]> _Buffer;
    size_t _Used;
    bool _Failed;
    int _ErrorNumber;
    uint64_t _Written;
    WriteFunction _WriteFunction = nullptr;
    void* _User = nullptr;
    bool _WriteFunctionFailed = false;
};

}  // namespace Kestrove

#endif

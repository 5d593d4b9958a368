#ifndef KESTROVE_FUZZ_INPUT_H
#define KESTROVE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Takes values off the front of a fuzz input; once it runs dry every value is zero.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    int Int(int lo, int hi) {  // lo to hi inclusive
        const uint32_t span = static_cast<uint32_t>(hi - lo) + 1;
        const uint32_t raw = Byte() | (Byte() << 8) | (Byte() << 16);
        return lo + static_cast<int>(raw % span);
    }
    double Double() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(Byte()) << (8 * i);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // Up to count bytes of the input itself (fewer when it runs dry).
    size_t Take(uint8_t* out, size_t count) {
        const size_t n = count < size_ ? count : size_;
        if (n > 0) std::memcpy(out, data_, n);
        data_ += n;
        size_ -= n;
        return n;
    }
    bool Empty() const { return size_ == 0; }

private:
    const uint8_t* data_;
    size_t size_;
};

#endif

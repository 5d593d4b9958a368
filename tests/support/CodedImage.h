#ifndef KESTROVE_TESTS_CODEDIMAGE_H
#define KESTROVE_TESTS_CODEDIMAGE_H

// One image's indices coded by giflib itself, apart from the library: what its coder makes of
// them, to judge choices made for it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KestroveTest {

struct CodedImage {
    std::size_t fileBytes = 0;  // the whole file giflib writes for the image alone
    std::size_t dataBytes = 0;  // its LZW data: the contents of the image's sub-blocks
};

// The indices (width x height, row after row) coded with a colour table of `entries` entries.
CodedImage CodeWithGiflib(const std::vector<uint8_t>& indices, int width, int height, int entries);

}  // namespace KestroveTest

#endif

/*
 * Writes one image through giflib's encoder into memory and measures the result: the output
 * callback collects the bytes, and a walk over the finished file adds up the image's coded data.
 */
#include "support/CodedImage.h"

#include <gif_lib.h>

namespace KestroveTest {

CodedImage CodeWithGiflib(const std::vector<uint8_t>& indices, int width, int height, int entries) {
    std::vector<uint8_t> file;
    int error = 0;
    GifFileType* gif = EGifOpen(&file, [](GifFileType* g, const GifByteType* data, int n) {
        auto* out = static_cast<std::vector<uint8_t>*>(g->UserData);
        out->insert(out->end(), data, data + n);
        return n;
    }, &error);
    if (gif == nullptr) return {};
    std::vector<GifColorType> colors(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) colors[i] = GifColorType{uint8_t(i), uint8_t(i), uint8_t(i)};
    // entries must be a power of two, since GifMakeMapObject returns null for other counts.
    ColorMapObject* table = GifMakeMapObject(entries, colors.data());
    EGifPutScreenDesc(gif, width, height, 8, 0, nullptr);
    // Taken after the screen descriptor is written, so it marks the image descriptor's first byte;
    // with 4 entries the walk below starts 10 + 12 + 1 = 23 bytes on.
    const size_t imageAt = file.size();
    EGifPutImageDesc(gif, 0, 0, width, height, false, table);
    for (int y = 0; y < height; ++y) {
        EGifPutLine(gif, const_cast<uint8_t*>(&indices[static_cast<size_t>(y) * width]), width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(table);
    CodedImage coded;
    coded.fileBytes = file.size();
    // The descriptor, its table and the minimum code size, then length-prefixed sub-blocks.
    for (size_t at = imageAt + 10 + 3 * static_cast<size_t>(entries) + 1; at < file.size() && file[at] != 0;
         at += 1 + file[at]) {
        coded.dataBytes += file[at];
    }
    return coded;
}

}  // namespace KestroveTest

/*
 * Turns a GIF file into a list of frames, each with its own fields and the full picture on show
 * while it is displayed. giflib parses the whole file first; the frames are then painted in file
 * order on one running canvas, with a matching mask of painted pixels, and each takes its copy
 * before its disposal prepares the canvas for the next. Comments and the loop count are gathered
 * from the extension blocks along the way.
 */
#include "GifDecoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace KestroveTest {

namespace {

// Adds to what gif already holds, so it can run for each image's blocks and again for the file's;
// a later loop block replaces an earlier count.
void ReadExtensions(const ExtensionBlock* blocks, int count, DecodedGif& gif) {
    for (int i = 0; i < count; ++i) {
        const ExtensionBlock& b = blocks[i];
        if (b.Function == COMMENT_EXT_FUNC_CODE) {
            std::string text(reinterpret_cast<const char*>(b.Bytes), b.ByteCount);
            // Sub-blocks that continue a comment come as CONTINUE_EXT_FUNC_CODE blocks.
            while (i + 1 < count && blocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE) {
                ++i;
                text.append(reinterpret_cast<const char*>(blocks[i].Bytes), blocks[i].ByteCount);
            }
            gif.comments.push_back(text);
        } else if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
                   std::string(reinterpret_cast<const char*>(b.Bytes), 11) == "NETSCAPE2.0" &&
                   i + 1 < count && blocks[i + 1].ByteCount == 3) {
            const GifByteType* data = blocks[i + 1].Bytes;
            // The count follows the sub-block's leading byte, low byte first: bytes 1, 44, 1 give
            // 44 + 256 = 300.
            gif.loopCount = data[1] | (data[2] << 8);
            ++i;
        }
    }
}

}  // namespace

DecodedGif DecodeGif(const std::string& path) {
    DecodedGif result;
    int error = 0;
    GifFileType* file = DGifOpenFileName(path.c_str(), &error);
    if (file == nullptr) {
        result.error = GifErrorString(error);
        return result;
    }
    if (DGifSlurp(file) != GIF_OK) {
        // The error is read before closing, which frees file; ok stays false.
        result.error = GifErrorString(file->Error);
        DGifCloseFile(file, &error);
        return result;
    }
    result.width = file->SWidth;
    result.height = file->SHeight;
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    result.version.assign(bytes.begin(), bytes.begin() + std::min<size_t>(6, bytes.size()));
    std::vector<RGB> canvas(static_cast<size_t>(file->SWidth) * file->SHeight, RGB{0, 0, 0});
    // A viewer starts from a transparent canvas, and restoring to the background clears to it.
    std::vector<uint8_t> opaque(canvas.size(), 0);
    for (int i = 0; i < file->ImageCount; ++i) {
        const SavedImage& image = file->SavedImages[i];
        ReadExtensions(image.ExtensionBlocks, image.ExtensionBlockCount, result);
        DecodedFrame frame;
        frame.left = image.ImageDesc.Left;
        frame.top = image.ImageDesc.Top;
        frame.width = image.ImageDesc.Width;
        frame.height = image.ImageDesc.Height;
        GraphicsControlBlock gcb;
        // Without a control block the defaults stand, and a transparentIndex of -1 matches no
        // index, so no pixel is skipped as transparent.
        if (DGifSavedExtensionToGCB(file, i, &gcb) == GIF_OK) {
            frame.delay = gcb.DelayTime;
            frame.disposal = gcb.DisposalMode;
            frame.transparentIndex = gcb.TransparentColor;
        }
        // A local table wins over the global one; with neither, colors stays empty and painted
        // pixels come out black.
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
        if (map != nullptr) {
            frame.colorCount = map->ColorCount;
            for (int c = 0; c < map->ColorCount; ++c) {
                frame.colors.push_back(RGB{map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue});
            }
        }
        frame.indices.assign(image.RasterBits,
                             image.RasterBits + static_cast<size_t>(frame.width) * frame.height);

        // Kept from before this frame paints, for DISPOSE_PREVIOUS to put back.
        const std::vector<RGB> before = canvas;
        const std::vector<uint8_t> opaqueBefore = opaque;
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int index = frame.indices[static_cast<size_t>(y) * frame.width + x];
                const int cx = frame.left + x, cy = frame.top + y;
                // A transparent pixel leaves the canvas and the mask as earlier frames left them.
                // The bounds test also keeps rows apart: on a canvas 10 wide, column 10 of row 0
                // would land on column 0 of row 1.
                if (index == frame.transparentIndex || cx >= result.width || cy >= result.height) continue;
                canvas[static_cast<size_t>(cy) * result.width + cx] =
                    index < static_cast<int>(frame.colors.size()) ? frame.colors[index] : RGB{0, 0, 0};
                opaque[static_cast<size_t>(cy) * result.width + cx] = 1;
            }
        }
        frame.canvas = canvas;
        frame.opaque = opaque;
        // Clears the frame's whole rectangle, clipped to the canvas, including pixels this frame
        // left transparent.
        if (frame.disposal == DISPOSE_BACKGROUND) {
            for (int y = frame.top; y < std::min(frame.top + frame.height, result.height); ++y) {
                for (int x = frame.left; x < std::min(frame.left + frame.width, result.width); ++x) {
                    canvas[static_cast<size_t>(y) * result.width + x] = RGB{0, 0, 0};
                    opaque[static_cast<size_t>(y) * result.width + x] = 0;
                }
            }
        } else if (frame.disposal == DISPOSE_PREVIOUS) {
            canvas = before;
            opaque = opaqueBefore;
        }
        result.frames.push_back(std::move(frame));
    }
    // giflib attaches extensions to the image they precede; the rest, after the last image,
    // are the file's.
    ReadExtensions(file->ExtensionBlocks, file->ExtensionBlockCount, result);
    result.ok = true;
    DGifCloseFile(file, &error);
    return result;
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace KestroveTest

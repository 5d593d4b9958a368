#ifndef KESTROVE_TESTS_GIFDECODER_H
#define KESTROVE_TESTS_GIFDECODER_H

// Reads a GIF file with giflib's decoder and composites its frames as a viewer does, so that
// tests judge the output by what is shown, not by how our encoder made it.

#include <cstdint>
#include <string>
#include <vector>

namespace KestroveTest {

struct RGB {
    uint8_t r, g, b;
    bool operator==(const RGB& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct DecodedFrame {
    int left = 0, top = 0, width = 0, height = 0;
    int delay = 0;  // hundredths of a second
    int disposal = 0;
    int transparentIndex = -1;  // -1: none
    int colorCount = 0;
    std::vector<RGB> colors;  // the frame's local table
    std::vector<uint8_t> indices;
    std::vector<RGB> canvas;  // the whole picture shown while this frame is displayed
    std::vector<uint8_t> opaque;  // per pixel of the canvas: 1 where something is painted
};

struct DecodedGif {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    std::string version;  // "GIF89a"
    int loopCount = -1;   // -1: no looping block
    std::vector<std::string> comments;
    std::vector<DecodedFrame> frames;
};

DecodedGif DecodeGif(const std::string& path);

std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace KestroveTest

#endif

// Writes a deterministic screen-recording-like clip as raw frames on standard output: static
// windows, a terminal whose text scrolls, a line being typed, and a moving pointer.
//   kestrove_clip WIDTH HEIGHT FRAMES bgr24|bgra

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Canvas {
    int width, height, bpp;
    std::vector<unsigned char> pixels;

    void Put(int x, int y, int r, int g, int b) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * bpp];
        p[0] = static_cast<unsigned char>(b);
        p[1] = static_cast<unsigned char>(g);
        p[2] = static_cast<unsigned char>(r);
        if (bpp == 4) p[3] = 255;
    }
    void Fill(int x0, int y0, int x1, int y1, int r, int g, int b) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) Put(x, y, r, g, b);
    }
};

// A pseudo-random "glyph" of 5 x 7 cells from a character code.
void Glyph(Canvas& c, int x, int y, unsigned code, int scale, int r, int g, int b) {
    unsigned bits = code * 2654435761u;
    for (int gy = 0; gy < 7; ++gy)
        for (int gx = 0; gx < 5; ++gx) {
            if (((bits >> ((gy * 5 + gx) % 31)) & 1) == 0) continue;
            c.Fill(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, r, g, b);
        }
}

void Draw(Canvas& c, int frame) {
    const int w = c.width, h = c.height;
    const int scale = std::max(1, h / 540);
    const int lineHeight = 10 * scale, charWidth = 6 * scale;
    // Desktop and two static windows with title bars.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) c.Put(x, y, 40 + 30 * y / h, 70 + 20 * x / w, 110 + 40 * y / h);
    c.Fill(w / 20, h / 12, w / 2, h * 11 / 12, 248, 248, 246);
    c.Fill(w / 20, h / 12, w / 2, h / 12 + 3 * lineHeight / 2, 60, 64, 80);
    c.Fill(w * 11 / 20, h / 8, w * 19 / 20, h * 7 / 8, 24, 26, 32);
    c.Fill(w * 11 / 20, h / 8, w * 19 / 20, h / 8 + 3 * lineHeight / 2, 80, 84, 96);
    // Static document text in the left window.
    const int docLeft = w / 20 + 2 * charWidth, docTop = h / 12 + 2 * lineHeight;
    const int docColumns = (w / 2 - docLeft) / charWidth - 2;
    const int docRows = (h * 11 / 12 - docTop) / lineHeight - 3;
    for (int row = 0; row < docRows; ++row)
        for (int col = 0; col < docColumns - (row * 7) % 11; ++col)
            if ((row * 31 + col * 7) % 9) Glyph(c, docLeft + col * charWidth, docTop + row * lineHeight, row * 131 + col, scale, 30, 30, 36);
    // The line being typed, two characters a frame.
    const int typed = std::min(docColumns, 2 * frame);
    for (int col = 0; col < typed; ++col)
        Glyph(c, docLeft + col * charWidth, docTop + docRows * lineHeight, 9000 + col, scale, 20, 60, 160);
    c.Fill(docLeft + typed * charWidth, docTop + docRows * lineHeight, docLeft + typed * charWidth + scale,
           docTop + (docRows + 1) * lineHeight, 200, 30, 40);
    // The terminal scrolls a line every other frame.
    const int termLeft = w * 11 / 20 + charWidth, termTop = h / 8 + 2 * lineHeight;
    const int termRows = (h * 7 / 8 - termTop) / lineHeight - 1;
    const int termColumns = (w * 19 / 20 - termLeft) / charWidth - 1;
    for (int row = 0; row < termRows; ++row) {
        const int line = row + frame / 2;
        for (int col = 0; col < termColumns - (line * 13) % 23; ++col)
            if ((line * 17 + col * 5) % 7) Glyph(c, termLeft + col * charWidth, termTop + row * lineHeight, line * 977 + col, scale, 120, 220, 120);
    }
    // The pointer moves along a curve.
    const int px = w / 4 + (frame * 37 * scale) % (w / 2), py = h / 3 + (frame * frame * scale) % (h / 3);
    for (int i = 0; i < 12 * scale; ++i) c.Fill(px, py + i, px + i / 2 + 1, py + i + 1, 255, 255, 255);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kestrove_clip WIDTH HEIGHT FRAMES bgr24|bgra\n");
        return 2;
    }
    Canvas c{std::atoi(argv[1]), std::atoi(argv[2]), std::strcmp(argv[4], "bgra") == 0 ? 4 : 3, {}};
    const int frames = std::atoi(argv[3]);
    c.pixels.resize(static_cast<size_t>(c.width) * c.height * c.bpp);
    for (int f = 0; f < frames; ++f) {
        Draw(c, f);
        if (std::fwrite(c.pixels.data(), 1, c.pixels.size(), stdout) != c.pixels.size()) return 1;
    }
    return 0;
}

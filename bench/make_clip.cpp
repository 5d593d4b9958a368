// Writes a deterministic clip as raw frames on standard output.
//   kestrove_clip WIDTH HEIGHT FRAMES bgr24|bgra [KIND]
// KIND: screen (default: static windows, a terminal whose text scrolls, a line being typed,
// a moving pointer), ui (a settings window with anti-aliased text, a scrolling list, sliding
// toggles and a progress bar), slides (flat slides with anti-aliased text and a chart, wipes
// between them and a laser dot), gradient (a smooth diagonal gradient under a drifting glow) or
// photos (a browser page of text and photographs that scrolls now and then, and a pointer) or
// pan (a camera panning over a photograph, with grain that changes every frame).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Rows lie packed without padding, so pixels must hold width * height * bpp bytes before the first
// Put. Copying a Canvas copies its pixels too, which DrawSlide relies on.
struct Canvas {
    int width, height, bpp;
    std::vector<unsigned char> pixels;

    // Points outside the canvas are dropped, so shapes may run over its edges. Colours are
    // narrowed to bytes without clamping, so callers must pass 0 to 255.
    void Put(int x, int y, int r, int g, int b) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * bpp];
        p[0] = static_cast<unsigned char>(b);
        p[1] = static_cast<unsigned char>(g);
        p[2] = static_cast<unsigned char>(r);
        if (bpp == 4) p[3] = 255;
    }
    // Mixes the colour into the pixel with coverage a of 16.
    void Blend(int x, int y, int r, int g, int b, int a) {
        // The bounds are tested here as well as in Put because the old pixel is read first. With a
        // = 4, a channel of 236 mixed with 40 becomes (236 * 12 + 40 * 4) / 16 = 187; a = 16
        // replaces it.
        if (x < 0 || y < 0 || x >= width || y >= height || a <= 0) return;
        unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * bpp];
        Put(x, y, (p[2] * (16 - a) + r * a) / 16, (p[1] * (16 - a) + g * a) / 16,
            (p[0] * (16 - a) + b * a) / 16);
    }
    // x1 and y1 are exclusive, so neighbouring rectangles can share an edge value, and an empty or
    // reversed range draws nothing.
    void Fill(int x0, int y0, int x1, int y1, int r, int g, int b) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) Put(x, y, r, g, b);
    }
};

// A pseudo-random "glyph" of 5 x 7 cells from a character code.
void Glyph(Canvas& c, int x, int y, unsigned code, int scale, int r, int g, int b) {
    // The unsigned product wraps, so a code gives the same shape in every frame; text that keeps
    // its codes moves without changing.
    unsigned bits = code * 2654435761u;
    for (int gy = 0; gy < 7; ++gy)
        for (int gx = 0; gx < 5; ++gx) {
            // The 35 cells draw on 31 bits: cells 31 to 34 reuse bits 0 to 3, and the modulus
            // keeps the shift below the width of the integer.
            if (((bits >> ((gy * 5 + gx) % 31)) & 1) == 0) continue;
            c.Fill(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, r, g, b);
        }
}

// The same glyph anti-aliased: its cells shifted by a quarter pixel and each pixel covered
// by the share of its 4 x 4 subsamples that fall inside, as font rasterisers do.
void SmoothGlyph(Canvas& c, int x, int y, unsigned code, int scale, int r, int g, int b) {
    const unsigned bits = code * 2654435761u;
    const auto inside = [&](int sx, int sy) {  // subsample coordinates, 4 per pixel
        // Subtracting 1 shifts the glyph by one subsample. Division truncates towards zero, so
        // subsample 0 would land in cell 0; the sx < 1 and sy < 1 tests keep it outside.
        const int gx = (sx - 1) / (4 * scale), gy = (sy - 1) / (4 * scale);
        if (sx < 1 || sy < 1 || gx >= 5 || gy >= 7) return false;
        return ((bits >> ((gy * 5 + gx) % 31)) & 1) != 0;
    };
    // The bounds are inclusive because the shift pushes the glyph into one more column and row. At
    // scale 1 the last column of cells covers subsamples 17 to 20, and 20 belongs to pixel 5.
    for (int py = 0; py <= 7 * scale; ++py)
        for (int px = 0; px <= 5 * scale; ++px) {
            // Counts 0 to 16, the range Blend expects. At scale 1 a lone set cell covers 3 x 3
            // subsamples of its first pixel, so 9 of 16.
            int covered = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) covered += inside(px * 4 + sx, py * 4 + sy);
            c.Blend(x + px, y + py, r, g, b, covered);
        }
}

// Paints back to front from the frame number alone: later shapes cover earlier ones, and the text
// must come after its background because it blends with what is there.
void DrawUi(Canvas& c, int frame) {
    const int w = c.width, h = c.height;
    const int scale = std::max(1, h / 480);
    c.Fill(0, 0, w, h, 236, 236, 238);
    c.Fill(0, 0, w, 28 * scale, 250, 250, 251);
    for (int i = 0; i < 30; ++i)
        SmoothGlyph(c, 12 * scale + i * 7 * scale, 8 * scale, 77 + i, scale, 40, 40, 48);
    // A list scrolling a pixel a frame, rows alternating in shade, each with a line of text.
    const int listTop = 40 * scale, listBottom = h - 60 * scale, rowHeight = 22 * scale;
    for (int y = listTop; y < listBottom; ++y) {
        // The row number belongs to the list, not the screen, so the shade travels with its row.
        // At scale 1 rows are 22 pixels high, and at frame 22 row 1 has reached the top.
        const int row = (y - listTop + frame) / rowHeight;
        const int shade = row % 2 ? 255 : 246;
        c.Fill(16 * scale, y, w / 2, y + 1, shade, shade, shade);
    }
    for (int row = 0; row < (listBottom - listTop) / rowHeight + 2; ++row) {
        const int top = listTop + row * rowHeight - frame % rowHeight + 6 * scale;
        // Glyphs are clipped only at the canvas edge, so a line that does not fit wholly in the
        // list is skipped; otherwise it would spill over the areas above or below.
        if (top < listTop || top + 8 * scale > listBottom) continue;
        // This matches the row number used for the shading, so text and line length stay with
        // their row while it scrolls.
        const int first = row + frame / rowHeight;
        for (int i = 0; i < 24 - first % 7; ++i)
            SmoothGlyph(c, 24 * scale + i * 7 * scale, top, first * 53 + i, scale, 30, 30, 36);
    }
    // Toggles whose knobs slide, and a progress bar that fills.
    for (int t = 0; t < 4; ++t) {
        const int top = listTop + t * 40 * scale, left = w / 2 + 40 * scale;
        // The remainder runs from 0 to 2 * travel and is folded back into a triangle wave. At
        // scale 1, toggle 1 in frame 7 has at = 28, past the travel of 20, so its knob is at 12 on
        // the way back.
        const int travel = 20 * scale, at = (frame * (t + 1) * 2) % (2 * travel);
        const int knob = at < travel ? at : 2 * travel - at;
        c.Fill(left, top, left + 40 * scale, top + 16 * scale, knob > travel / 2 ? 52 : 180,
               knob > travel / 2 ? 120 : 180, knob > travel / 2 ? 246 : 186);
        c.Fill(left + knob, top + 2 * scale, left + knob + 16 * scale, top + 14 * scale, 255, 255, 255);
        for (int i = 0; i < 12; ++i)
            SmoothGlyph(c, left + 50 * scale + i * 7 * scale, top + 4 * scale, t * 31 + i, scale, 60, 60, 70);
    }
    const int barLeft = w / 2 + 40 * scale, barRight = w - 30 * scale, barTop = h - 40 * scale;
    c.Fill(barLeft, barTop, barRight, barTop + 8 * scale, 210, 210, 214);
    // Multiplying before dividing keeps the integer steps fine. The bar is empty at frame 0, 99
    // hundredths full at frame 99 and empty again at frame 100.
    c.Fill(barLeft, barTop, barLeft + (barRight - barLeft) * (frame % 100) / 100, barTop + 8 * scale, 52, 120,
           246);
    // Typing in a field, and the pointer.
    c.Fill(w / 2 + 40 * scale, listTop + 170 * scale, w - 30 * scale, listTop + 190 * scale, 255, 255, 255);
    // A character is added every second frame until 40 stand there, from frame 80 on.
    for (int i = 0; i < std::min(frame / 2, 40); ++i)
        SmoothGlyph(c, w / 2 + 44 * scale + i * 7 * scale, listTop + 176 * scale, 500 + i, scale, 20, 20, 24);
    // The remainders wrap the pointer back to its start, and need a width of at least 2 and a
    // height of at least 3 to have a nonzero divisor.
    const int px = w / 3 + (frame * 5 * scale) % (w / 2), py = h / 3 + (frame * 3 * scale) % (h / 3);
    for (int i = 0; i < 12 * scale; ++i) c.Fill(px, py + i, px + i / 2 + 1, py + i + 1, 0, 0, 0);
}

// Changes only the columns from x0 up to but not including x1, so that DrawSlides can show parts
// of two slides in one frame.
void DrawSlide(Canvas& c, int slide, int x0, int x1) {
    const int w = c.width, h = c.height;
    const int scale = std::max(1, h / 240);
    const int backgrounds[4][3] = {{255, 255, 255}, {18, 40, 72}, {250, 246, 232}, {255, 255, 255}};
    const int* bg = backgrounds[slide % 4];
    const bool dark = slide % 4 == 1;
    c.Fill(x0, 0, x1, h, bg[0], bg[1], bg[2]);
    // The copy must follow the background fill, since the smooth text blends with the pixels
    // beneath it. Outside x0..x1 the copy still holds the other content, which is not copied back.
    Canvas clipped = c;  // draw the slide whole, then keep the columns x0..x1
    for (int i = 0; i < 14; ++i)
        SmoothGlyph(clipped, w / 10 + i * 7 * scale, h / 10, slide * 97 + i, scale, dark ? 250 : 20,
                    dark ? 250 : 40, dark ? 250 : 90);
    for (int line = 0; line < 4; ++line) {
        const int top = h / 4 + line * 14 * scale;
        clipped.Fill(w / 10, top + 2 * scale, w / 10 + 3 * scale, top + 5 * scale, 200, 40, 40);
        for (int i = 0; i < 20 - line * 3; ++i)
            SmoothGlyph(clipped, w / 10 + 8 * scale + i * 6 * scale, top, slide * 13 + line * 41 + i,
                        scale / 2 + 1, dark ? 220 : 50, dark ? 220 : 50, dark ? 230 : 60);
    }
    const int bars[3][3] = {{66, 133, 244}, {219, 68, 55}, {244, 180, 0}};
    for (int b = 0; b < 5; ++b) {
        const int* colour = bars[(b + slide) % 3];
        // The remainder picks one of five heights, shuffled by slide. On slide 0 at height 480,
        // bar 1 gives 37 % 5 = 2, so 60 + 2 * 480 / 20 = 108 pixels above the common base line.
        const int barHeight = h / 8 + ((b * 37 + slide * 11) % 5) * h / 20;
        clipped.Fill(w * 6 / 10 + b * w / 14, h * 7 / 8 - barHeight, w * 6 / 10 + b * w / 14 + w / 20,
                     h * 7 / 8, colour[0], colour[1], colour[2]);
    }
    for (int y = 0; y < h; ++y)
        std::memcpy(&c.pixels[(static_cast<size_t>(y) * w + x0) * c.bpp],
                    &clipped.pixels[(static_cast<size_t>(y) * w + x0) * c.bpp],
                    static_cast<size_t>(x1 - x0) * c.bpp);
}

void DrawSlides(Canvas& c, int frame) {
    const int shown = 37, wipe = 5;  // frames a slide stays, frames a wipe takes
    const int slide = frame / shown, within = frame % shown;
    DrawSlide(c, slide, 0, c.width);
    // The new slide is already drawn whole; the old one is put back right of the wipe's edge. At
    // width 1000 the edge stands at 200 in the first frame of a wipe and at 400 in the second.
    // Slide 0 has no predecessor, and -1 would index before the backgrounds.
    if (within < wipe && slide > 0) {
        DrawSlide(c, slide - 1, c.width * (within + 1) / wipe, c.width);
    }
    // The two periods differ, so the dot follows a winding path rather than an ellipse. It is
    // drawn last, over both slides.
    const int x = c.width / 3 + static_cast<int>(c.width / 4 * std::sin(frame / 7.0));
    const int y = c.height / 2 + static_cast<int>(c.height / 5 * std::cos(frame / 5.0));
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            if (dx * dx + dy * dy <= 9) c.Put(x + dx, y + dy, 255, 20, 20);
}

void DrawGradient(Canvas& c, int frame) {
    const int w = c.width, h = c.height;
    const double gx = w * (0.3 + 0.4 * std::sin(frame / 20.0)), gy = h * (0.5 + 0.3 * std::cos(frame / 15.0));
    const double radius = 0.35 * std::min(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The 300 leaves room for the drift of two units a frame: through frame 150, t stays
            // below 1 and the colours below fit in a byte, which Put needs.
            const double t = (x + y + frame * 2.0) / (w + h + 300.0);
            const double d = std::hypot(x - gx, y - gy) / radius;
            // Squaring makes the glow fade out without a visible rim: it is 1 at the centre, 0.25
            // at half the radius and reaches 0 with no slope at the radius.
            const double glow = d < 1 ? (1 - d) * (1 - d) : 0;
            c.Put(x, y, static_cast<int>(30 + 200 * t + 25 * glow), static_cast<int>(60 + 90 * t + 80 * glow),
                  static_cast<int>(160 - 110 * t + 60 * glow));
        }
}

// A photograph, procedurally: four octaves of smooth value noise over a sky-to-ground
// colouring, with a fine grain, at (u, v) in the photo's own pixels.
double Lattice(int x, int y, unsigned seed) {
    // Hashes a lattice point to a repeatable value from 0 to 1. Unsigned arithmetic wraps by
    // definition, so negative coordinates work too; the xor shifts bring high bits down into the
    // 16 that are kept.
    unsigned h =
        static_cast<unsigned>(x) * 374761393u + static_cast<unsigned>(y) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return ((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}

double ValueNoise(double u, double v, unsigned seed) {
    // floor rather than a plain cast keeps fx and fy in 0..1 for negative coordinates as well.
    const int x = static_cast<int>(std::floor(u)), y = static_cast<int>(std::floor(v));
    const double fx = u - x, fy = v - y;
    // The smoothed weights have no slope at the lattice points, so no creases show between cells;
    // fx = 0.25 gives 0.15625. The result stays between the four corner values.
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double top = Lattice(x, y, seed) + sx * (Lattice(x + 1, y, seed) - Lattice(x, y, seed));
    const double bottom =
        Lattice(x, y + 1, seed) + sx * (Lattice(x + 1, y + 1, seed) - Lattice(x, y + 1, seed));
    return top + sy * (bottom - top);
}

void PhotoPixel(int u, int v, int height, unsigned seed, int& r, int& g, int& b) {
    // The octaves have cells of 48, 24, 12 and 6 pixels with weights 0.5, 0.25, 0.125 and 0.0625,
    // so n is at most 0.9375.
    double n = 0, amplitude = 0.5, scale = 1.0 / 48;
    for (int octave = 0; octave < 4; ++octave, amplitude /= 2, scale *= 2)
        n += amplitude * ValueNoise(u * scale, v * scale, seed + octave);
    const double grain = (Lattice(u, v, seed + 99) - 0.5) * 10;
    const double horizon = static_cast<double>(v) / height;
    // The share of sky falls with v, and the noise makes the horizon uneven. With n = 0.5 it is
    // full down to a quarter of the height, 0.4 halfway down and gone from two thirds; at 0.4, red
    // is 0.4 * 160 + 0.6 * 130 = 142 before grain.
    const double sky = std::clamp(1.6 - 2.4 * horizon + 0.6 * (n - 0.5), 0.0, 1.0);
    r = std::clamp(static_cast<int>(sky * (120 + 80 * n) + (1 - sky) * (70 + 120 * n) + grain), 0, 255);
    g = std::clamp(static_cast<int>(sky * (160 + 60 * n) + (1 - sky) * (90 + 110 * n) + grain), 0, 255);
    b = std::clamp(static_cast<int>(sky * (210 + 40 * n) + (1 - sky) * (40 + 60 * n) + grain), 0, 255);
}

void DrawPhotos(Canvas& c, int frame) {
    const int w = c.width, h = c.height;
    const int scale = std::max(1, h / 540);
    const int lineHeight = 10 * scale, charWidth = 6 * scale;
    c.Fill(0, 0, w, h, 52, 58, 70);
    const int left = w / 16, right = w * 15 / 16, top = h / 16, bottom = h * 15 / 16;
    c.Fill(left, top, right, top + 3 * lineHeight, 222, 224, 228);  // browser bar
    c.Fill(left + 8 * charWidth, top + lineHeight / 2, right - 4 * charWidth, top + 5 * lineHeight / 2, 255,
           255, 255);  // address field
    const int pageTop = top + 3 * lineHeight;
    // Dividing first holds the page still for four frames, then jumps it by 6 * scale; in between
    // only the pointer moves.
    const int scrolled = (frame / 4) * 6 * scale;  // the page moves every fourth frame
    const int photoWidth = (right - left) / 2, photoHeight = (bottom - pageTop) * 2 / 3;
    for (int y = pageTop; y < bottom; ++y) {
        const int pageY = y - pageTop + scrolled;
        // The page repeats in blocks of one photograph and six line heights below it. Working in
        // page coordinates keeps a block's content the same wherever it has scrolled to.
        const int block = pageY / (photoHeight + 6 * lineHeight),
                  within = pageY % (photoHeight + 6 * lineHeight);
        for (int x = left; x < right; ++x) {
            const int photoLeft = left + (block % 2 ? (right - left) / 3 : 2 * charWidth);
            if (within < photoHeight && x >= photoLeft && x < photoLeft + photoWidth) {
                int r, g, b;
                // Coordinates are relative to the photograph, so its grain scrolls with it, and
                // the seed gives each block its own picture.
                PhotoPixel(x - photoLeft, within, photoHeight, 17u + static_cast<unsigned>(block), r, g, b);
                c.Put(x, y, r, g, b);
            } else {
                c.Put(x, y, 250, 250, 250);
            }
        }
    }
    // Lines of text between the photographs, over the page once it is drawn.
    const int blockHeight = photoHeight + 6 * lineHeight;
    // Starts at the block that covers the top of the window and stops at the first that begins
    // below it. The four text rows leave a free line above and below them in the gap.
    for (int block = scrolled / blockHeight; block * blockHeight - scrolled < bottom - pageTop; ++block) {
        for (int row = 0; row < 4; ++row) {
            const int y = pageTop + block * blockHeight - scrolled + photoHeight + (row + 1) * lineHeight;
            if (y < pageTop || y + lineHeight > bottom) continue;
            for (int col = 0; col < (right - left) / charWidth - 4 - (row * 7) % 9; ++col)
                if ((row * 31 + col * 7 + block) % 8)
                    Glyph(c, left + 2 * charWidth + col * charWidth, y, block * 977 + row * 131 + col, scale,
                          40, 40, 48);
        }
    }
    const int px = w / 3 + (frame * 23 * scale) % (w / 3), py = h / 2 + (frame * 11 * scale) % (h / 4);
    for (int i = 0; i < 12 * scale; ++i) c.Fill(px, py + i, px + i / 2 + 1, py + i + 1, 255, 255, 255);
}

void DrawPan(Canvas& c, int frame) {
    const int scale = std::max(1, c.height / 270);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            int r, g, b;
            // The picture's own grain moves with the camera, three steps across for each step
            // down; the grain added next is tied to the screen and reseeded every frame.
            PhotoPixel(x + frame * 3 * scale, y + frame * scale, 2 * c.height, 5u, r, g, b);
            const int grain =
                static_cast<int>((Lattice(x, y, 1000u + static_cast<unsigned>(frame)) - 0.5) * 12);
            // The clamp is needed because Put narrows: blue can reach 252 in the photograph, and 6
            // more would wrap to a dark value.
            c.Put(x, y, std::clamp(r + grain, 0, 255), std::clamp(g + grain, 0, 255),
                  std::clamp(b + grain, 0, 255));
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
    // The spare columns and rows keep the text inside the window and leave room under the static
    // rows for the typed line, which sits at row docRows.
    const int docColumns = (w / 2 - docLeft) / charWidth - 2;
    const int docRows = (h * 11 / 12 - docTop) / lineHeight - 3;
    for (int row = 0; row < docRows; ++row)
        for (int col = 0; col < docColumns - (row * 7) % 11; ++col)
            if ((row * 31 + col * 7) % 9)
                Glyph(c, docLeft + col * charWidth, docTop + row * lineHeight, row * 131 + col, scale, 30, 30,
                      36);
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
            if ((line * 17 + col * 5) % 7)
                Glyph(c, termLeft + col * charWidth, termTop + row * lineHeight, line * 977 + col, scale, 120,
                      220, 120);
    }
    // The pointer moves along a curve.
    const int px = w / 4 + (frame * 37 * scale) % (w / 2), py = h / 3 + (frame * frame * scale) % (h / 3);
    for (int i = 0; i < 12 * scale; ++i) c.Fill(px, py + i, px + i / 2 + 1, py + i + 1, 255, 255, 255);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 6 ? argv[5] : "screen";
    // An unknown KIND ends as nullptr and so reaches the usage message, together with a wrong
    // number of arguments, before the other arguments are read.
    void (*draw)(Canvas&, int) = kind == "screen"     ? Draw
                                 : kind == "ui"       ? DrawUi
                                 : kind == "slides"   ? DrawSlides
                                 : kind == "gradient" ? DrawGradient
                                 : kind == "photos"   ? DrawPhotos
                                 : kind == "pan"      ? DrawPan
                                                      : nullptr;
    if ((argc != 5 && argc != 6) || draw == nullptr) {
        std::fprintf(
            stderr,
            "usage: kestrove_clip WIDTH HEIGHT FRAMES bgr24|bgra [screen|ui|slides|gradient|photos|pan]\n");
        return 2;
    }
    Canvas c{std::atoi(argv[1]), std::atoi(argv[2]), std::strcmp(argv[4], "bgra") == 0 ? 4 : 3, {}};
    const int frames = std::atoi(argv[3]);
    c.pixels.resize(static_cast<size_t>(c.width) * c.height * c.bpp);
    for (int f = 0; f < frames; ++f) {
        // The canvas is reused, but each drawing function first paints every pixel, so nothing is
        // left over from the frame before.
        draw(c, f);
        // Frames follow one another without headers. A short write, as when the reader has gone,
        // ends the run with status 1.
        if (std::fwrite(c.pixels.data(), 1, c.pixels.size(), stdout) != c.pixels.size()) return 1;
    }
    return 0;
}

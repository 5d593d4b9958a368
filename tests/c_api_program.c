/* A C99 host of the C interface: writes a small animation to memory through a write function,
 * with durations, and checks what it got back. Exits 0 when every check holds. */

#include <Kestrove/kestrove.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Sends three 16 by 8 RGBA frames through a GIF writer into a growing heap buffer and then
   inspects the bytes. The function take appends each chunk to the buffer that main hands over as
   the user pointer, check counts broken expectations in failures, and main turns that count into
   the exit status. The finish has to come before the inspection, which expects the trailer as the
   last byte. */
struct memory {
    unsigned char *bytes;
    size_t used, size;
};

static int take(void *user, const uint8_t *bytes, size_t length) {
    struct memory *m = (struct memory *)user;
    /* Twice the needed total is allocated, so later chunks often fit without another call: a first
       chunk of 10 bytes gives a size of 20. */
    if (m->used + length > m->size) {
        size_t size = (m->used + length) * 2;
        unsigned char *grown = (unsigned char *)realloc(m->bytes, size);
        /* Nonzero tells the writer of the failure; m still owns its old block, which a failed
           realloc leaves alone. */
        if (grown == NULL) return 1;
        m->bytes = grown;
        m->size = size;
    }
    memcpy(m->bytes + m->used, bytes, length);
    m->used += length;
    return 0;
}

static int failures = 0;

static void check(int holds, const char *what) {
    if (holds) return;
    fprintf(stderr, "failed: %s (%s)\n", what, kestrove_last_error());
    ++failures;
}

int main(void) {
    enum { width = 16, height = 8 };
    static uint8_t rgba[height][width][4];
    struct memory out = {NULL, 0, 0};
    kestrove_settings settings;
    kestrove_writer *gif = NULL;
    int frame, x, y;

    check(kestrove_settings_init(&settings) == KESTROVE_OK, "init");
    settings.width = width;
    settings.height = height;
    settings.pixel_format = KESTROVE_RGBA;
    settings.comment = "from C";
    check(kestrove_writer_open_callback(&settings, take, &out, &gif) == KESTROVE_OK, "open");
    if (gif == NULL) return 1;
    for (frame = 0; frame < 3; ++frame) {
        for (y = 0; y < height; ++y)
            for (x = 0; x < width; ++x) {
                rgba[y][x][0] = (uint8_t)(x * 16);
                /* At y = 7 in frame 2 the sum is 304, which the cast wraps to 48. */
                rgba[y][x][1] = (uint8_t)(y * 32 + frame * 40);
                rgba[y][x][2] = 200;
                rgba[y][x][3] = 255;
            }
        check(kestrove_writer_add_frame_duration(gif, &rgba[0][0][0], width * 4, 250) == KESTROVE_OK, "frame");
    }
    check(kestrove_writer_add_frame(gif, &rgba[0][0][0], width * 4) == KESTROVE_INVALID_ARGUMENT,
          "the fixed clock refused after durations");
    check(kestrove_writer_frame_count(gif) == 3, "frame count");
    check(kestrove_writer_finish(gif) == KESTROVE_OK, "finish");
    check(out.used > 13 && memcmp(out.bytes, "GIF89a", 6) == 0, "a GIF's header");
    check(out.used > 0 && out.bytes[out.used - 1] == 0x3B, "the trailer last");
    /* The three delays of 25 hundredths, in each graphic control extension. */
    {
        size_t i;
        int delays = 0;
        /* Adding 5 to i, not subtracting it from used, keeps a short buffer from wrapping the
           unsigned bound. */
        for (i = 0; i + 5 < out.used; ++i) {
            if (out.bytes[i] == 0x21 && out.bytes[i + 1] == 0xF9 && out.bytes[i + 2] == 4) {
                check(out.bytes[i + 4] == 25 && out.bytes[i + 5] == 0, "a delay of 25");
                ++delays;
            }
        }
        check(delays == 3, "three frames");
    }
    check(strcmp(kestrove_status_text(KESTROVE_OK), "ok") == 0, "status text");
    free(out.bytes);
    return failures == 0 ? 0 : 1;
}

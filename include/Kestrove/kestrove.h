/* Kestrove's C interface: animated GIF files written frame by frame, as the frames arrive,
 * for C hosts and for other languages' foreign-function interfaces.
 *
 *   kestrove_settings settings;
 *   kestrove_writer *gif;
 *   kestrove_settings_init(&settings);
 *   settings.width = 640;
 *   settings.height = 480;
 *   settings.pixel_format = KESTROVE_RGBA;
 *   if (kestrove_writer_open_path(&settings, "out.gif", &gif) != KESTROVE_OK) {
 *       fprintf(stderr, "%s\n", kestrove_last_error());
 *       return 1;
 *   }
 *   kestrove_writer_add_frame_duration(gif, pixels, 640 * 4, 40);   (40 ms)
 *   return kestrove_writer_finish(gif) == KESTROVE_OK ? 0 : 1;
 *
 * Threads: a writer is used from one thread at a time (a call that overlaps another on the same
 * writer is refused with KESTROVE_INVALID_STATE); writers share nothing. The library starts no
 * threads, and a write function is called only on the thread that called the writer.
 *
 * Timing: a writer's frames either all take a tick of the settings' frame rate
 * (kestrove_writer_add_frame) or all have durations of their own
 * (kestrove_writer_add_frame_duration); the first frame decides, and the other kind is then
 * refused. GIF delays are in hundredths of a second. On the fixed clock, frame n starts at
 * floor(100 n / frame_rate) hundredths. With durations, a frame starts at its running total
 * of durations rounded to the nearest hundredth, halves up:
 *   start(n) = floor((100 * (d_0 + ... + d_{n-1}) + timescale / 2) / timescale)   (integer division)
 * and its delay is start(n + 1) - start(n), so rounding never adds up over the animation
 * (at 1000/30 ms a frame the delays run 3, 4, 3, 3, 4, 3, ...). Browsers play delays under 2
 * hundredths as 10. A delay past 65535 hundredths is held on in tiny placeholders.
 *
 * Errors: each call returns a status; a writer's failure is sticky (kestrove_writer_status),
 * and kestrove_last_error() holds a text about the last failure on the calling thread. No
 * C++ exception crosses this interface. */

#ifndef KESTROVE_KESTROVE_H
#define KESTROVE_KESTROVE_H

#include <Kestrove/Export.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's version: the major in the high byte, the minor in the low one. A library of
 * another major refuses settings made for this one; a newer minor accepts them. */
#define KESTROVE_ABI_VERSION 0x0102

typedef struct kestrove_writer kestrove_writer;

typedef enum kestrove_status {
    KESTROVE_OK = 0,
    /* Refused before anything was written: the writer, if any, goes on as before. */
    KESTROVE_INVALID_ARGUMENT = 1,
    /* Opening, writing or closing the output failed (kestrove_writer_errno tells why); the
     * writer has failed for good. */
    KESTROVE_IO_ERROR = 2,
    /* The host's write function returned non-zero; the writer has failed for good. */
    KESTROVE_WRITE_CALLBACK = 3,
    /* Memory ran out: nothing of the frame is in the file, and the writer goes on. */
    KESTROVE_OUT_OF_MEMORY = 4,
    /* A call on a writer that has failed, or one that overlaps another call on it. */
    KESTROVE_INVALID_STATE = 5,
    /* Settings made for another major version of this interface. */
    KESTROVE_ABI_MISMATCH = 6,
    KESTROVE_INTERNAL_ERROR = 7
} kestrove_status;

/* The order of a pixel's bytes. BGR and BGRA are the library's own; RGB and RGBA cost a copy
 * of the frame. A fourth byte is never read as a colour. */
typedef enum kestrove_pixel_format {
    KESTROVE_BGR = 0,
    KESTROVE_BGRA = 1,
    KESTROVE_RGB = 2,
    KESTROVE_RGBA = 3
} kestrove_pixel_format;

/* Made by kestrove_settings_init, then changed by the host before a writer is opened. */
typedef struct kestrove_settings {
    uint32_t struct_size; /* set by kestrove_settings_init */
    uint32_t abi_version; /* set by kestrove_settings_init */
    int32_t width;        /* 1 to 65535; no default */
    int32_t height;       /* 1 to 65535; no default */
    int32_t pixel_format; /* a kestrove_pixel_format; KESTROVE_BGRA by default */
    double frame_rate;    /* frames a second of the fixed clock; 10 by default */
    int32_t plays;        /* 0 for ever (default), 1 once, N times, up to 65536 */
    /* Switches, 0 off and anything else on. */
    int32_t skip_similar_frames; /* a frame equal to the one before becomes a tiny placeholder; on */
    int32_t delta_frames;        /* frames cropped to what changed, the rest transparent; on */
    int32_t dithering;           /* Floyd-Steinberg error diffusion; on */
    double dithering_factor;     /* its strength, 1.0 by default */
    int32_t dynamic_palette;     /* a palette per frame (off: the first frame's for all); on */
    int32_t high_fidelity;       /* exact colours where a frame's changes hold 255 or fewer; off */
    int32_t shown_transparency;  /* pixels already shown in their colour left transparent; off */
    const char *comment;         /* closing comment, copied; NULL or "" for none (default) */
    uint32_t timescale;          /* units a second of frame durations; 1000 (milliseconds) */
    /* Version 1.0 ends here: fields of later versions are appended below this line. */
    /* 1.1: transparency kept (BGRA and RGBA only): a pixel whose fourth byte is below the
     * threshold (1 to 255; 128 is usual) is shown transparent, any other opaque; 0, the default,
     * is off. Writers only: frame encoders refuse it. */
    int32_t alpha_threshold;
    /* 1.2: 1 to 100, 100 (the default; 0 is taken as 100) writing every frame as it is; below
     * it, pixels that barely change are held, colours a few levels apart may be written for one
     * another and, from 77 down, high fidelity diffuses nothing: a smaller file (see
     * Kestrove::Writer::SetQuality). Writers only: frame encoders refuse a quality below 100. */
    int32_t quality;
} kestrove_settings;

/* The library's version as 0xMMmmpp (major, minor, patch), and as text ("1.0.0"). */
KESTROVE_EXPORT uint32_t kestrove_version(void);
KESTROVE_EXPORT const char *kestrove_version_text(void);

/* Fills the settings with the defaults. struct_size is the size of the host's struct and
 * abi_version the version it was made for: use kestrove_settings_init. */
KESTROVE_EXPORT kestrove_status kestrove_settings_init_abi(kestrove_settings *settings, uint32_t struct_size,
                                                             uint32_t abi_version);

static inline kestrove_status kestrove_settings_init(kestrove_settings *settings) {
    return kestrove_settings_init_abi(settings, (uint32_t)sizeof *settings, KESTROVE_ABI_VERSION);
}

/* The host's output: takes length bytes and returns 0 when it took them all. */
typedef int (*kestrove_write_fn)(void *user, const uint8_t *bytes, size_t length);

/* Opens a writer and writes the file's opening blocks. On success *writer is the new writer;
 * on any failure it is NULL and nothing is left open. */
/* A file created or emptied at path, with permissions 0666 less the umask. */
KESTROVE_EXPORT kestrove_status kestrove_writer_open_path(const kestrove_settings *settings, const char *path,
                                                            kestrove_writer **writer);
/* An open descriptor (a file, a pipe, a socket), which the writer owns from then on: it is
 * closed by finish and abandon, and at once when the open fails. */
KESTROVE_EXPORT kestrove_status kestrove_writer_open_fd(const kestrove_settings *settings, int fd,
                                                          kestrove_writer **writer);
/* The host's write function, called with user at the end of each frame and by finish. */
KESTROVE_EXPORT kestrove_status kestrove_writer_open_callback(const kestrove_settings *settings,
                                                                kestrove_write_fn write, void *user,
                                                                kestrove_writer **writer);

/* A frame of the settings' size and pixel format: pixels is its top row, stride the bytes from
 * one row to the next (negative for rows stored bottom up). It takes a tick of the clock. */
KESTROVE_EXPORT kestrove_status kestrove_writer_add_frame(kestrove_writer *writer, const uint8_t *pixels,
                                                            ptrdiff_t stride);
/* The same shown for duration units of the settings' timescale (0 or more). */
KESTROVE_EXPORT kestrove_status kestrove_writer_add_frame_duration(kestrove_writer *writer,
                                                                     const uint8_t *pixels, ptrdiff_t stride,
                                                                     int64_t duration);

/* The settings' switches, changed between frames; each applies from the next frame. */
KESTROVE_EXPORT kestrove_status kestrove_writer_set_delta_frames(kestrove_writer *writer, int on);
KESTROVE_EXPORT kestrove_status kestrove_writer_set_dithering(kestrove_writer *writer, int on);
KESTROVE_EXPORT kestrove_status kestrove_writer_set_dithering_factor(kestrove_writer *writer, double factor);
KESTROVE_EXPORT kestrove_status kestrove_writer_set_dynamic_palette(kestrove_writer *writer, int on);
KESTROVE_EXPORT kestrove_status kestrove_writer_set_high_fidelity(kestrove_writer *writer, int on);
KESTROVE_EXPORT kestrove_status kestrove_writer_set_shown_transparency(kestrove_writer *writer, int on);
/* 1 to 100, as the settings' quality. */
KESTROVE_EXPORT kestrove_status kestrove_writer_set_quality(kestrove_writer *writer, int quality);
/* Copied; NULL or "" for none. Written by finish. */
KESTROVE_EXPORT kestrove_status kestrove_writer_set_comment(kestrove_writer *writer, const char *comment);

/* KESTROVE_OK, or the failure that ended the writer, which stays. */
KESTROVE_EXPORT kestrove_status kestrove_writer_status(const kestrove_writer *writer);
/* The system's error number of the first open, write or close of the output that failed; 0
 * when none has. */
KESTROVE_EXPORT int kestrove_writer_errno(const kestrove_writer *writer);
/* The frames added so far, and the bytes that reached the output. */
KESTROVE_EXPORT int64_t kestrove_writer_frame_count(const kestrove_writer *writer);
KESTROVE_EXPORT uint64_t kestrove_writer_bytes_written(const kestrove_writer *writer);

/* Writes the closing comment and the trailer, closes the output and frees the writer, which is
 * then gone whatever the status (NULL: nothing to do). */
KESTROVE_EXPORT kestrove_status kestrove_writer_finish(kestrove_writer *writer);
/* Frees the writer without finishing the file, and removes the file when the writer created it
 * by path; a descriptor or write function gets no more bytes. */
KESTROVE_EXPORT void kestrove_writer_abandon(kestrove_writer *writer);

/* ---- Frames encoded on several threads
 * An encoder prepares frames apart from the writer, so that a host can encode on several
 * threads and still get the bytes the writer alone writes:
 *
 *   kestrove_encoder *e;                     (one a thread, made with the writer's settings)
 *   kestrove_encoder_new(&settings, &e);
 *   kestrove_prepared *p;                    (frame n, given with the frame before it)
 *   kestrove_encoder_prepare(e, pixels, stride, previous, previous_stride, n, &p);
 *   kestrove_writer_add_prepared(gif, p);    (on the writer's thread, in order of n)
 *   kestrove_prepared_free(p);
 *
 * previous is NULL for the first frame. Frames with durations are numbered 0, 1, 2, ... in
 * the order written. With the dynamic palette off, each encoder first prepares the first frame
 * (the result may be freed unwritten). With shown transparency, the coding may leave the
 * writer's thread too: kestrove_writer_decide each frame in order, kestrove_encoder_code it on
 * any thread, then add it; a frame added undecided is coded by the writer. An encoder is used
 * by one call at a time; encoders share nothing, and the library starts no threads. */
typedef struct kestrove_encoder kestrove_encoder;
typedef struct kestrove_prepared kestrove_prepared;

KESTROVE_EXPORT kestrove_status kestrove_encoder_new(const kestrove_settings *settings, kestrove_encoder **encoder);
/* Prepares frame number `number` (0 to 2^31 - 2); *frame is the caller's to free. */
KESTROVE_EXPORT kestrove_status kestrove_encoder_prepare(kestrove_encoder *encoder, const uint8_t *pixels,
                                                         ptrdiff_t stride, const uint8_t *previous,
                                                         ptrdiff_t previous_stride, int64_t number,
                                                         kestrove_prepared **frame);
/* Codes a frame the writer has decided; any other prepared frame is left as it is. */
KESTROVE_EXPORT kestrove_status kestrove_encoder_code(kestrove_encoder *encoder, kestrove_prepared *frame);
KESTROVE_EXPORT void kestrove_encoder_free(kestrove_encoder *encoder);
/* The writer's part of a frame with shown transparency: in order, before it is added. */
KESTROVE_EXPORT kestrove_status kestrove_writer_decide(kestrove_writer *writer, kestrove_prepared *frame);
/* Appends a prepared frame, the next in order, on the fixed clock or for a duration. */
KESTROVE_EXPORT kestrove_status kestrove_writer_add_prepared(kestrove_writer *writer, const kestrove_prepared *frame);
KESTROVE_EXPORT kestrove_status kestrove_writer_add_prepared_duration(kestrove_writer *writer,
                                                                      const kestrove_prepared *frame,
                                                                      int64_t duration);
KESTROVE_EXPORT void kestrove_prepared_free(kestrove_prepared *frame);

/* What the last failure on the calling thread was, as text; "" when none. Never NULL; valid
 * until the thread's next call. */
KESTROVE_EXPORT const char *kestrove_last_error(void);
/* The system's error number (errno) of that failure, 0 when it had none: also for an open
 * that failed, which leaves no writer to ask. */
KESTROVE_EXPORT int kestrove_last_errno(void);
/* A status as text ("invalid argument"); never NULL. */
KESTROVE_EXPORT const char *kestrove_status_text(kestrove_status status);

#ifdef __cplusplus
}
#endif

#endif

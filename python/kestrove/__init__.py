"""Animated GIF files written frame by frame, as the frames arrive, with Kestrove.

    import kestrove
    with kestrove.Writer("out.gif", fps=25) as gif:
        for frame in frames:          # height x width x 3 (or 4) uint8, in RGB order
            gif.write(frame)

    data = kestrove.imwrite(None, frames, duration=40)   # the file's bytes, 40 ms a frame

Frames are anything with the buffer protocol: NumPy arrays of any strides, memoryview, bytes
(of a writer whose size is known). A fourth channel is never read as a colour.

``loop`` says how often the animation repeats after it first plays: 0 (the default) repeats
for ever, None plays it once, and n repeats it n times, so that it plays n + 1 times. This is
Pillow's meaning, except for the default (Pillow plays once unless told otherwise).
"""

import collections
import concurrent.futures
import os
import queue
import threading

from kestrove._kestrove import Writer as _Writer
from kestrove._kestrove import library_version

__all__ = ["Writer", "imwrite", "library_version"]

_PIXEL_ORDERS = ("RGB", "BGR")


def _whole_in(value, low, high):
    """Whether value is a whole number (not a bool) from low to high."""
    return not isinstance(value, bool) and isinstance(value, int) and low <= value <= high


def _plays(loop):
    if loop is None:
        return 1
    if not _whole_in(loop, 0, 65535):
        raise ValueError("loop is None (play once), 0 (repeat for ever) or a count of repeats up to 65535, "
                         "not %r" % (loop,))
    return 0 if loop == 0 else loop + 1


class Writer:
    """Writes one animated GIF to a path, an os.PathLike, a file descriptor (duplicated: the
    caller keeps its own) or any object with a write() method.

    fps: the frame rate of frames written without a duration (10 when not given). A writer's
    frames either all take ticks of it or all have durations (write(frame, duration=ms)).
    pixel_order: "RGB" (imageio, Pillow, matplotlib) or "BGR" (OpenCV; no copy).
    high_fidelity: exact colours where a frame's changes hold 255 or fewer, true colours and a
    gentler diffusion elsewhere; shown_transparency: pixels already on screen in their colour
    left transparent (a smaller file, the same pictures). Both are on by default, as in the
    kestrove tool.
    alpha_threshold: for 4-channel frames, a pixel whose fourth channel is below it (1 to 255;
    128 is usual) is left transparent in the GIF; 0, the default, makes every pixel opaque.
    Such a writer encodes on the calling thread whatever threads says (the same file).
    quality: 1 to 100, 100 (the default) writing every frame as it is; below it, pixels that
    barely change are held, colours a few levels apart may be written for one another and, from
    77 down, high fidelity diffuses nothing: a smaller file for a little picture. Such a writer,
    too, encodes on the calling thread.
    size: (width, height), needed only for frames without a shape (bytes); otherwise the first
    frame fixes it.
    threads: how many threads encode frames (1, the default: the calling thread alone). The
    file is byte for byte the one a single thread writes; frames are copied as they are given
    and written a few frames later, at the latest when the writer closes.
    """

    def __init__(self, target, *, fps=None, loop=0, pixel_order="RGB", skip_similar=True, delta_frames=True,
                 dithering=True, dithering_factor=1.0, dynamic_palette=True, high_fidelity=True,
                 shown_transparency=True, alpha_threshold=0, quality=100, comment=None, size=None,
                 threads=1):
        if pixel_order not in _PIXEL_ORDERS:
            raise ValueError("pixel_order is 'RGB' or 'BGR', not %r" % (pixel_order,))
        if not _whole_in(threads, 1, 256):
            raise ValueError("threads is a count from 1 to 256, not %r" % (threads,))
        if not _whole_in(alpha_threshold, 0, 255):
            raise ValueError("alpha_threshold is 0 (off) to 255, not %r" % (alpha_threshold,))
        if not _whole_in(quality, 1, 100):
            raise ValueError("quality is 1 to 100, not %r" % (quality,))
        self._threads = threads
        self._pipeline = None
        if fps is not None and not (isinstance(fps, (int, float)) and fps > 0):
            raise ValueError("fps must be a positive number, not %r" % (fps,))
        self._target = target
        self._options = dict(fps=float(fps) if fps is not None else 10.0, plays=_plays(loop),
                             rgb=pixel_order == "RGB", skip=bool(skip_similar), delta=bool(delta_frames),
                             dithering=bool(dithering), factor=float(dithering_factor),
                             dynamic=bool(dynamic_palette), fidelity=bool(high_fidelity),
                             shown=bool(shown_transparency), alpha=alpha_threshold, quality=quality,
                             comment=comment)
        self._size = tuple(size) if size is not None else None
        self._writer = None
        self._durations = None  # decided by the first frame
        self._lock = threading.Lock()

    # ---- frames

    def write(self, frame, duration=None):
        """Adds a frame: height x width x 3 or 4 uint8. duration: how long it shows, in
        milliseconds (a float is kept to the microsecond), instead of a tick of fps."""
        if not self._lock.acquire(blocking=False):
            raise RuntimeError("the writer is in use by another thread")
        try:
            view = self._frame_view(frame)
            if self._writer is None:
                self._open(view, duration is not None)
            elif (duration is not None) != self._durations:
                raise ValueError("this writer's frames have durations of their own" if self._durations
                                 else "this writer's frames take ticks of fps")
            microseconds = None if duration is None else _microseconds(duration)
            if self._pipeline is not None:
                self._pipeline.add(view, microseconds)
            else:
                self._writer.add(view, microseconds)
        finally:
            self._lock.release()

    def _frame_view(self, frame):
        try:
            view = memoryview(frame)
        except TypeError:
            raise TypeError("a frame must support the buffer protocol (a NumPy array, memoryview or bytes), "
                            "not %s" % type(frame).__name__) from None
        if view.format != "B" or view.itemsize != 1:
            raise TypeError("frames must be of unsigned bytes (uint8), not of format %r" % view.format)
        if view.ndim == 3:
            return frame
        if view.ndim == 1 and self._size is not None:
            width, height = self._size
            for channels in (3, 4):
                if view.nbytes == width * height * channels:
                    return view.cast("B", (height, width, channels))
        raise ValueError("a frame is height x width x 3 or 4 (or the bytes of one, for a writer given size=), "
                         "not of shape %s" % (tuple(view.shape),))

    def _open(self, frame, durations):
        shape = memoryview(frame).shape
        height, width, channels = shape
        if channels not in (3, 4):
            raise ValueError("a frame has 3 or 4 channels, not %d" % channels)
        if self._size is not None and self._size != (width, height):
            raise ValueError("frames of this writer are %dx%d, not %dx%d" % (self._size + (width, height)))
        kind, target = self._resolve_target()
        o = self._options
        self._writer = _Writer(kind, target, width, height, channels, o["rgb"], o["fps"], o["plays"], o["skip"],
                               o["delta"], o["dithering"], o["factor"], o["dynamic"], o["fidelity"], o["shown"],
                               o["alpha"], o["quality"], o["comment"], durations)
        self._size = (width, height)
        self._durations = durations
        # Frame encoders know nothing of the fourth channel nor of the frames before: the writer
        # keeps transparency, and holds pixels, alone.
        if self._threads > 1 and not o["alpha"] and o["quality"] == 100:
            self._pipeline = _Pipeline(self._writer, self._threads, o["shown"] and o["delta"], not o["dynamic"])

    def _resolve_target(self):
        target = self._target
        if isinstance(target, (str, bytes, os.PathLike)):
            return "path", os.fsdecode(target)
        if isinstance(target, int) and not isinstance(target, bool):
            return "fd", os.dup(target)
        write = getattr(target, "write", None)
        if callable(write):
            return "write", write
        raise TypeError("the target is a path, a file descriptor or an object with write(), not %s"
                        % type(target).__name__)

    # ---- the end

    def close(self):
        """Finishes the file. A writer that got no frame writes nothing."""
        if self._writer is not None:
            if self._pipeline is not None:
                try:
                    self._pipeline.finish()
                except BaseException:
                    self._writer.abandon()
                    raise
            self._writer.close()

    def abandon(self):
        """Stops without finishing the file; a file the writer made by path is removed."""
        if self._writer is not None:
            if self._pipeline is not None:
                self._pipeline.stop()
            self._writer.abandon()

    @property
    def frame_count(self):
        return self._writer.frame_count if self._writer is not None else 0

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            self.abandon()
        return False


class _Pipeline:
    """Frames prepared by one frame encoder a thread, each with the frame before it, then (with
    shown transparency) decided by the writer in order and coded on the threads again, and
    added in order: the bytes one thread writes. At most threads frames wait at each step."""

    def __init__(self, writer, threads, decides, learns_first_frame):
        self._writer = writer
        self._decides = decides
        self._learns = learns_first_frame  # a fixed palette is the first frame's: each encoder learns it
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix="kestrove")
        self._encoders = queue.SimpleQueue()
        for _ in range(threads):
            self._encoders.put([writer.encoder(), False])
        self._limit = threads
        self._preparing = collections.deque()
        self._coding = collections.deque()
        self._first = None
        self._previous = None
        self._number = 0

    def add(self, frame, microseconds):
        frame = memoryview(frame)
        shape = frame.shape
        # The caller may change its frame once write() returns, so the threads get a copy.
        copy = memoryview(frame.tobytes()).cast("B", shape)
        if self._learns and self._first is None:
            self._first = copy
        future = self._pool.submit(self._prepare, copy, self._previous, self._number)
        self._preparing.append((future, microseconds))
        self._previous = copy
        self._number += 1
        while len(self._preparing) > self._limit:
            self._settle_oldest()
        while len(self._coding) > self._limit:
            self._add_oldest()

    def _prepare(self, frame, previous, number):
        encoder = self._encoders.get()
        try:
            if self._learns and not encoder[1]:
                encoder[0].prepare(self._first, None, 0)
                encoder[1] = True
            return encoder[0].prepare(frame, previous, number)
        finally:
            self._encoders.put(encoder)

    def _code(self, prepared):
        encoder = self._encoders.get()
        try:
            encoder[0].code(prepared)
            return prepared
        finally:
            self._encoders.put(encoder)

    def _settle_oldest(self):
        future, microseconds = self._preparing.popleft()
        prepared = future.result()
        if self._decides:
            self._writer.decide(prepared)
            future = self._pool.submit(self._code, prepared)
        self._coding.append((future, microseconds))

    def _add_oldest(self):
        future, microseconds = self._coding.popleft()
        self._writer.add_prepared(future.result(), microseconds)

    def finish(self):
        try:
            while self._preparing:
                self._settle_oldest()
            while self._coding:
                self._add_oldest()
        finally:
            self.stop()

    def stop(self):
        for future, _ in list(self._preparing) + list(self._coding):
            future.cancel()
        self._preparing.clear()
        self._coding.clear()
        self._pool.shutdown(wait=True)


def _microseconds(duration):
    if isinstance(duration, bool) or not isinstance(duration, (int, float)):
        raise TypeError("a duration is a number of milliseconds, not %s" % type(duration).__name__)
    if not duration >= 0:
        raise ValueError("a duration is 0 or more milliseconds, not %r" % (duration,))
    return round(duration * 1000)


class _Memory:
    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(data)


def imwrite(target, frames, *, fps=None, duration=None, **options):
    """Writes frames (an iterable of height x width x 3 or 4 uint8, or a batch N x H x W x C)
    to target, as Writer does; with target None, returns the file's bytes. duration: one
    number of milliseconds for every frame, or one per frame; fps: a tick per frame instead."""
    if fps is not None and duration is not None:
        raise ValueError("give fps or duration, not both")
    memory = _Memory() if target is None else None
    durations = None
    if duration is not None:
        durations = duration if isinstance(duration, (list, tuple)) else None
    with Writer(memory if memory is not None else target, fps=fps, **options) as gif:
        for index, frame in enumerate(frames):
            if durations is not None:
                if index >= len(durations):
                    raise ValueError("%d durations for more frames" % len(durations))
                gif.write(frame, durations[index])
            else:
                gif.write(frame, duration)
    return b"".join(memory.parts) if memory is not None else None

#!/usr/bin/python3
"""The Python module's time per 1080p frame against the C interface called straight from the
same process (through ctypes, whose own cost per call is microseconds), on the same eight RGBA
frames (made by kestrove_c_api_overhead --frames-to), in alternating rounds.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_overhead.py build/bench [ROUNDS]
"""

import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import kestrove

KESTROVE_RGBA = 3


class Settings(ctypes.Structure):
    """kestrove_settings, version 1.0."""
    _fields_ = [("struct_size", ctypes.c_uint32), ("abi_version", ctypes.c_uint32),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32), ("pixel_format", ctypes.c_int32),
                ("frame_rate", ctypes.c_double), ("plays", ctypes.c_int32),
                ("skip_similar_frames", ctypes.c_int32), ("delta_frames", ctypes.c_int32),
                ("dithering", ctypes.c_int32), ("dithering_factor", ctypes.c_double),
                ("dynamic_palette", ctypes.c_int32), ("high_fidelity", ctypes.c_int32),
                ("shown_transparency", ctypes.c_int32), ("comment", ctypes.c_char_p),
                ("timescale", ctypes.c_uint32)]


def through_c(library, frames):
    settings = Settings()
    library.kestrove_settings_init_abi(ctypes.byref(settings), ctypes.sizeof(Settings), 0x0100)
    settings.width, settings.height = frames.shape[2], frames.shape[1]
    settings.pixel_format, settings.frame_rate = KESTROVE_RGBA, 30.0
    writer = ctypes.c_void_p()
    assert library.kestrove_writer_open_path(ctypes.byref(settings), b"/dev/null", ctypes.byref(writer)) == 0
    for frame in frames:
        library.kestrove_writer_add_frame(writer, frame.ctypes.data_as(ctypes.c_void_p),
                                          ctypes.c_ssize_t(frame.strides[0]))
    assert library.kestrove_writer_finish(writer) == 0


def through_python(frames):
    with kestrove.Writer("/dev/null", fps=30, high_fidelity=False) as gif:
        for frame in frames:
            gif.write(frame)


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    library = ctypes.CDLL(os.path.join(build, "src", "libkestrove.so"))
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "frames.rgba")
        subprocess.run([os.path.join(build, "bench", "kestrove_c_api_overhead"), "1", "--frames-to", raw], check=True)
        frames = np.fromfile(raw, np.uint8).reshape(-1, 1080, 1920, 4)
    ratios = []
    for _ in range(rounds):
        start = time.perf_counter()
        through_c(library, frames)
        middle = time.perf_counter()
        through_python(frames)
        end = time.perf_counter()
        ratios.append((end - middle) / (middle - start))
        print("C %.1f ms/frame, Python %.1f ms/frame" % (1000 * (middle - start) / len(frames),
                                                         1000 * (end - middle) / len(frames)))
    print("median ratio Python / C: x%.3f" % statistics.median(ratios))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Converts every video in a folder to an animated GIF on a Dask cluster, one task per file.

    python3 examples/dask_videos_to_gifs.py VIDEOS OUTPUT [--scheduler tcp://host:8786] [--fps 15]
        [--width 480]

Each task decodes its video with ffmpeg (scaled to --width, at --fps) and streams the frames
into kestrove.Writer, so a worker holds one frame at a time however long the video is. Without
--scheduler a local cluster of two worker processes runs the tasks. The workers need the
kestrove module and ffmpeg, and must see VIDEOS and OUTPUT at the same paths (a shared file
system), since tasks pass paths, not the videos' bytes.
"""

import argparse
import json
import os
import subprocess
import sys

VIDEO_SUFFIXES = (".mp4", ".mkv", ".mov", ".webm", ".avi", ".m4v", ".ts")


def video_size(video):
    """The video's width and height, as ffprobe reads them."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "json", video],
                           check=True, capture_output=True, text=True)
    stream = json.loads(probe.stdout)["streams"][0]
    return int(stream["width"]), int(stream["height"])


def convert(video, output, fps=15, width=480):
    """One task: the video as a GIF at output; returns (output, frames written)."""
    import kestrove  # on the worker

    source_width, source_height = video_size(video)
    width = min(width, source_width)
    height = max(2, round(source_height * width / source_width / 2) * 2)
    decode = subprocess.Popen(["ffmpeg", "-v", "error", "-i", video, "-vf",
                               "fps=%s,scale=%d:%d" % (fps, width, height), "-f", "rawvideo", "-pix_fmt", "rgb24",
                               "-"], stdout=subprocess.PIPE)
    frame_bytes = width * height * 3
    frames = 0
    try:
        with kestrove.Writer(output, fps=fps, size=(width, height)) as gif:
            while True:
                frame = decode.stdout.read(frame_bytes)
                if len(frame) < frame_bytes:
                    break
                gif.write(frame)
                frames += 1
    finally:
        decode.stdout.close()
        if decode.wait() != 0:
            raise RuntimeError("ffmpeg could not decode %s" % video)
    return output, frames


def videos_in(folder):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.lower().endswith(VIDEO_SUFFIXES))


def convert_folder(client, folder, output, fps=15, width=480):
    """Every video of folder as a GIF in output, one task each; returns [(gif, frames)]."""
    os.makedirs(output, exist_ok=True)
    videos = videos_in(folder)
    gifs = [os.path.join(output, os.path.splitext(os.path.basename(v))[0] + ".gif") for v in videos]
    futures = client.map(convert, videos, gifs, fps=fps, width=width, pure=False)
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("videos")
    parser.add_argument("output")
    parser.add_argument("--scheduler", help="a running scheduler's address; a local cluster without it")
    parser.add_argument("--fps", type=float, default=15)
    parser.add_argument("--width", type=int, default=480)
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
    with client:
        for gif, frames in convert_folder(client, args.videos, args.output, args.fps, args.width):
            print("%s: %d frames" % (gif, frames))
    return 0


if __name__ == "__main__":
    sys.exit(main())

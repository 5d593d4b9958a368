"""The Dask example converts three small videos on a local cluster of two workers; each GIF is
decoded by Pillow and shows every frame of its video."""

import os
import shutil
import subprocess
import sys

import pytest

distributed = pytest.importorskip("distributed")
from PIL import Image

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
sys.path.insert(0, EXAMPLES)
import dask_videos_to_gifs  # noqa: E402


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
def test_three_videos_on_two_workers(tmp_path, monkeypatch):
    videos = tmp_path / "videos"
    videos.mkdir()
    for name, source, seconds in [("bars", "smptebars", 1), ("test", "testsrc", 2), ("noise", "mandelbrot", 1)]:
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "%s=size=160x120:rate=10" % source, "-t",
                        str(seconds), "-pix_fmt", "yuv420p", str(videos / (name + ".mkv"))], check=True)
    # Worker processes import the example and the module as the test does.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([EXAMPLES] + sys.path))
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None)
    with distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        results = dask_videos_to_gifs.convert_folder(client, str(videos), str(tmp_path / "gifs"), fps=10, width=160)
    cluster.close()
    frames_of = {os.path.basename(gif): frames for gif, frames in results}
    assert frames_of == {"bars.gif": 10, "noise.gif": 10, "test.gif": 20}
    for gif, frames in results:
        image = Image.open(gif)
        assert image.size == (160, 120)
        assert image.n_frames == frames

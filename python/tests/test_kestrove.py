"""The Python module as its users meet it: every kind of target, pixel order and memory layout
gives the same file; durations become the delays the C header promises; errors come out as the
Python exceptions they are; the GIL is released while a frame is encoded. Pictures are judged
by Pillow's decoder."""

import base64
import errno
import io
import json
import os
import pathlib
import select
import shutil
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest
from PIL import Image

import kestrove


def frames(count=4, height=24, width=32, channels=3):
    """A few flat-coloured blocks moving over a two-colour background: few colours, so high
    fidelity writes them exactly."""
    out = []
    for k in range(count):
        f = np.zeros((height, width, channels), np.uint8)
        f[:, :, 0] = 30
        f[:, : width // 2, 1] = 200
        f[2 + k: 8 + k, 3 + 2 * k: 10 + 2 * k] = (250, 40, 90) + (255,) * (channels - 3)
        if channels == 4:
            f[:, :, 3] = 17 * k  # never read as a colour
        out.append(f)
    return out


def decoded(data):
    """The frames Pillow shows, as RGB arrays, with their durations in milliseconds."""
    image = Image.open(io.BytesIO(data))
    shown, durations = [], []
    for index in range(image.n_frames):
        image.seek(index)
        shown.append(np.asarray(image.convert("RGB")))
        durations.append(image.info.get("duration"))
    return shown, durations, image.info.get("loop")


def test_every_target_gets_the_same_file(tmp_path):
    expected = kestrove.imwrite(None, frames(), fps=20)
    shown, _, _ = decoded(expected)
    assert all((s == f).all() for s, f in zip(shown, frames()))

    def written_to(target):
        kestrove.imwrite(target, frames(), fps=20)

    for name, target in [("str", str(tmp_path / "a.gif")), ("pathlib", tmp_path / "b.gif"),
                         ("bytes", os.fsencode(tmp_path / "c.gif"))]:
        written_to(target)
        assert pathlib.Path(os.fsdecode(target)).read_bytes() == expected, name

    fd = os.open(tmp_path / "d.gif", os.O_WRONLY | os.O_CREAT, 0o644)
    written_to(fd)
    os.write(fd, b"")  # the caller's descriptor is still its own
    os.close(fd)
    assert (tmp_path / "d.gif").read_bytes() == expected

    memory = io.BytesIO()
    written_to(memory)
    assert memory.getvalue() == expected

    with open(tmp_path / "e.gif", "wb", buffering=0) as raw:
        written_to(raw)
    assert (tmp_path / "e.gif").read_bytes() == expected

    class Partial:
        """Takes at most 7 bytes a call, as a raw file may."""
        def __init__(self):
            self.data = bytearray()

        def write(self, chunk):
            self.data += chunk[:7]
            return min(7, len(chunk))

    partial = Partial()
    written_to(partial)
    assert bytes(partial.data) == expected


def test_pixel_orders_and_a_fourth_channel_give_the_same_file():
    rgb = frames()
    expected = kestrove.imwrite(None, rgb, fps=20)
    bgr = [np.ascontiguousarray(f[:, :, ::-1]) for f in rgb]
    assert kestrove.imwrite(None, bgr, fps=20, pixel_order="BGR") == expected
    assert kestrove.imwrite(None, frames(channels=4), fps=20) == expected
    bgra = [np.ascontiguousarray(f[:, :, [2, 1, 0, 3]]) for f in frames(channels=4)]
    assert kestrove.imwrite(None, bgra, fps=20, pixel_order="BGR") == expected


@pytest.mark.parametrize("layout", ["padded rows", "bottom up", "every other column", "Fortran order",
                                    "bytes", "memoryview"])
def test_memory_layouts_give_the_same_file(layout):
    rgb = frames()
    expected = kestrove.imwrite(None, rgb, fps=20)
    height, width, _ = rgb[0].shape
    if layout == "padded rows":
        laid = []
        for f in rgb:
            wide = np.zeros((height, width + 5, 3), np.uint8)
            wide[:, :width] = f
            laid.append(wide[:, :width])
    elif layout == "bottom up":
        laid = [np.ascontiguousarray(f[::-1])[::-1] for f in rgb]
    elif layout == "every other column":
        laid = []
        for f in rgb:
            double = np.zeros((height, 2 * width, 3), np.uint8)
            double[:, ::2] = f
            laid.append(double[:, ::2])
    elif layout == "Fortran order":
        laid = [np.asfortranarray(f) for f in rgb]
    elif layout == "bytes":
        laid = [f.tobytes() for f in rgb]
    else:
        laid = [memoryview(f) for f in rgb]
    assert kestrove.imwrite(None, laid, fps=20, size=(width, height)) == expected


@pytest.mark.parametrize("durations, delays_ms", [
    # start(n) = round(total / 10 ms) in hundredths, halves up; delay = start(n + 1) - start(n).
    ([1000 / 30] * 3, [30, 40, 30]),
    ([1001 / 30] * 4, [30, 40, 30, 30]),               # 29.97 frames a second
    ([1000, 2555, 33, 299, 5], [1000, 2560, 30, 300, 0]),
])
def test_durations_become_delays_of_rounded_running_totals(durations, delays_ms):
    data = kestrove.imwrite(None, frames(len(durations)), duration=durations, skip_similar=False)
    _, shown, _ = decoded(data)
    assert shown == delays_ms


def test_one_duration_for_every_frame_and_the_loop_as_pillow_counts_it():
    data = kestrove.imwrite(None, frames(3), duration=50)
    _, durations, loop = decoded(data)
    assert durations == [50, 50, 50]
    assert loop == 0
    _, _, loop = decoded(kestrove.imwrite(None, frames(2), fps=10, loop=2))
    assert loop == 2
    _, _, loop = decoded(kestrove.imwrite(None, frames(2), fps=10, loop=None))
    assert loop is None  # no looping block: it plays once


def test_bad_frames_and_arguments_raise_the_matching_exceptions(tmp_path):
    bad = [
        (np.zeros((8, 8, 3), np.float32), TypeError),
        (np.zeros((8, 8, 3), np.int16), TypeError),
        ("not a buffer", TypeError),
        (np.zeros((8, 8), np.uint8), ValueError),
        (np.zeros((8, 8, 5), np.uint8), ValueError),
        (b"\0" * 100, ValueError),
    ]
    for frame, error in bad:
        with pytest.raises(error):
            kestrove.imwrite(None, [frame])
    with pytest.raises(ValueError):
        kestrove.imwrite(None, [np.zeros((8, 8, 3), np.uint8), np.zeros((8, 9, 3), np.uint8)])
    with pytest.raises(ValueError):
        kestrove.imwrite(None, frames(1), duration=-1)
    with pytest.raises(ValueError):
        kestrove.imwrite(None, frames(1), fps=0)
    with pytest.raises(ValueError):
        kestrove.imwrite(None, frames(1), loop=-1)
    with pytest.raises(ValueError):
        kestrove.imwrite(None, frames(1), pixel_order="GRB")
    with pytest.raises(TypeError):
        kestrove.imwrite(3.5, frames(1))
    with pytest.raises(ValueError):  # one clock a writer
        with kestrove.Writer(io.BytesIO()) as gif:
            gif.write(frames(1)[0], duration=40)
            gif.write(frames(1)[0])


def test_a_failing_target_raises_its_own_exception_and_a_failed_file_its_errno(tmp_path):
    class Refused(Exception):
        pass

    class Failing:
        def write(self, data):
            raise Refused("no room")

    with pytest.raises(Refused):
        kestrove.imwrite(Failing(), frames(2), fps=10)
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError) as failure:
            kestrove.imwrite("/dev/full", frames(2), fps=10)
        assert failure.value.errno == errno.ENOSPC
    with pytest.raises(OSError) as failure:
        kestrove.imwrite(tmp_path / "no" / "such.gif", frames(1), fps=10)
    assert failure.value.errno == errno.ENOENT


def test_an_exception_in_the_with_block_removes_the_unfinished_file(tmp_path):
    path = tmp_path / "unfinished.gif"
    with pytest.raises(KeyError):
        with kestrove.Writer(path, fps=10) as gif:
            gif.write(frames(1)[0])
            raise KeyError("stop")
    assert not path.exists()


def big_frame():
    rng = np.random.default_rng(5)
    return rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)


def counted_during_encode_and_sleep(frame):
    """How far a counting thread gets while the main thread encodes a frame, and while it
    sleeps for as long."""
    stop = threading.Event()
    count = [0]

    def counter():
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.05)
        gif = kestrove.Writer(io.BytesIO(), fps=10)
        start, before = time.perf_counter(), count[0]
        gif.write(frame)
        encoding, during_encode = time.perf_counter() - start, count[0] - before
        before = count[0]
        time.sleep(encoding)
        during_sleep = count[0] - before
        gif.close()
    finally:
        stop.set()
        thread.join()
    assert encoding > 0.01, "the frame must take long enough to tell"
    return during_encode, during_sleep


def test_the_gil_is_released_while_a_frame_is_encoded():
    """With the GIL held for the encode, the counting thread could not count in between at
    all; released, it counts about as it does while the main thread sleeps. A busy machine may
    starve the counter once, so three tries are allowed."""
    frame = big_frame()
    tries = []
    for _ in range(3):
        encode, sleep = counted_during_encode_and_sleep(frame)
        tries.append((encode, sleep))
        if encode > 0.2 * sleep:
            break
    assert tries[-1][0] > 0.2 * tries[-1][1], tries


def test_one_writer_used_from_two_threads_is_refused_not_raced():
    """The first thread's write is held inside the target's write(); a second thread's write
    on the same writer meanwhile is refused."""
    entered, release = threading.Event(), threading.Event()
    seen = []

    class Held:
        def __init__(self):
            self.parts = []

        def write(self, data):
            entered.set()
            release.wait(10)
            self.parts.append(bytes(data))

    target = Held()
    gif = kestrove.Writer(target, fps=10)
    first = threading.Thread(target=gif.write, args=(frames(1)[0],))
    first.start()
    assert entered.wait(10)
    try:
        gif.write(frames(2)[1])
    except RuntimeError as error:
        seen.append(error)
    finally:
        release.set()
        first.join()
    assert len(seen) == 1
    gif.close()
    assert gif.frame_count == 1
    assert len(decoded(b"".join(target.parts))[0]) == 1


def grainy_frames(count=9, height=40, width=56):
    """A pan with fresh grain in one corner: many colours, so palettes differ frame to frame."""
    rng = np.random.default_rng(7)
    out = []
    for k in range(count):
        f = np.zeros((height, width, 3), np.uint8)
        f[:, :, 0] = (np.arange(width) * 4 + 9 * k) % 256
        f[:, :, 1] = (np.arange(height)[:, None] * 6) % 256
        f[:, :, 2] = 90
        f[height // 2:, width // 2:] = rng.integers(0, 256, (height - height // 2, width - width // 2, 3))
        out.append(f)
    return out


@pytest.mark.parametrize("options", [
    {},
    {"shown_transparency": False},
    {"high_fidelity": False, "dithering": False},
    {"dynamic_palette": False},
    {"dynamic_palette": False, "high_fidelity": False, "shown_transparency": False},
    {"delta_frames": False, "skip_similar": False},
], ids=lambda o: ",".join("%s=%s" % kv for kv in o.items()) or "defaults")
@pytest.mark.parametrize("duration", [None, [40, 1000, 33, 5, 299, 40, 40, 2555, 16]])
def test_threads_give_the_bytes_of_one_thread(options, duration):
    clip = grainy_frames()
    clip[3] = clip[2].copy()  # a frame that changes nothing
    expected = kestrove.imwrite(None, clip, duration=duration, **options)
    assert len(decoded(expected)[0]) == len(clip)
    for threads in (2, 5):
        assert kestrove.imwrite(None, clip, duration=duration, threads=threads, **options) == expected, threads


def test_threads_copy_each_frame_as_it_is_given(tmp_path):
    """A caller that reuses one buffer for every frame, as video readers do, in Fortran order."""
    clip = grainy_frames(6)
    expected = kestrove.imwrite(None, clip)
    buffer = np.asfortranarray(np.zeros_like(clip[0]))
    with kestrove.Writer(tmp_path / "t.gif", threads=3) as gif:
        for f in clip:
            buffer[...] = f
            gif.write(buffer)
    assert (tmp_path / "t.gif").read_bytes() == expected
    assert gif.frame_count == len(clip)


def test_threads_must_be_a_count():
    for bad in (0, -1, 1.5, True, "2", 257):
        with pytest.raises(ValueError):
            kestrove.Writer(None, threads=bad)


def test_a_failing_target_with_threads_raises_its_own_exception(tmp_path):
    class Refusing:
        def write(self, data):
            raise BlockingIOError(errno.EAGAIN, "full")

    with pytest.raises(BlockingIOError):
        kestrove.imwrite(Refusing(), grainy_frames(), threads=3)
    with pytest.raises(RuntimeError):
        with kestrove.Writer(tmp_path / "x.gif", threads=2) as gif:
            gif.write(grainy_frames(1)[0])
            raise RuntimeError("stop")
    assert not (tmp_path / "x.gif").exists()


def sticker_frames(count=6, height=20, width=28):
    """A two-colour sticker that moves and changes over nothing, with a fourth channel that
    ramps, so that thresholding decides; its pixels come and go."""
    out = []
    for k in range(count):
        f = np.zeros((height, width, 4), np.uint8)
        f[:, :, :3] = (10, 20, 30)
        top, left = 2 + k, 3 + 3 * k
        f[top:top + 8, left:left + 9, :3] = (250, 40, 90)
        f[top + 2:top + 5, left:left + 9, :3] = (20, 200, 60)
        f[top:top + 8, left:left + 9, 3] = np.arange(9, dtype=np.uint8) * 31  # 0 ... 248
        if k % 2:
            f[height - 3:, : width // 3, :3] = (0, 0, 0)  # a black bar that comes and goes
            f[height - 3:, : width // 3, 3] = 255
        out.append(f)
    return out


# Decodes every frame of a GIF with the browser's own decoder (WebCodecs' ImageDecoder gives
# each frame composited as the page would show it), as RGBA; the page's promise is awaited over
# the DevTools protocol, so a slow machine only takes longer.
_DECODE_PAGE = """<!doctype html><script>
window.decoded = (async () => {
  const bytes = Uint8Array.from(atob('%s'), c => c.charCodeAt(0));
  const decoder = new ImageDecoder({data: bytes, type: 'image/gif'});
  await decoder.tracks.ready;
  const frames = [];
  for (let i = 0; i < decoder.tracks.selectedTrack.frameCount; ++i) {
    const {image} = await decoder.decode({frameIndex: i});
    const canvas = new OffscreenCanvas(image.displayWidth, image.displayHeight);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (const byte of pixels) text += String.fromCharCode(byte);
    frames.push([canvas.width, canvas.height, btoa(text)]);
    image.close();
  }
  return JSON.stringify(frames);
})();
</script>"""

# Waits for the page's script to have started, then for its promise.
_AWAIT_DECODED = ("new Promise(done => { const poll = () => window.decoded ? done(window.decoded) : "
                  "setTimeout(poll, 20); poll(); })")


def _chromium():
    """Chromium from the KESTROVE_CHROMIUM setting or PATH; the CI installs Debian's."""
    found = os.environ.get("KESTROVE_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is not installed")
        pytest.skip("chromium is not installed")
    return found


class _DevTools:
    """The DevTools protocol over the pipe Chromium opens on descriptors 3 and 4."""

    def __init__(self, work):
        to_browser, self._to_browser = os.pipe()
        self._from_browser, from_browser = os.pipe()
        command = [_chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--disable-dev-shm-usage",
                   "--user-data-dir=" + os.path.join(work, "profile"), "--remote-debugging-pipe", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium will not start as root without it

        def descriptors():  # after the closing of inherited descriptors, which would take 3 and 4
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        self._process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=descriptors, close_fds=False)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next = 0
        self._events = []

    def _read(self):
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._from_browser], [], [], 120)
            assert ready, "chromium said nothing for two minutes"
            chunk = os.read(self._from_browser, 1 << 20)
            assert chunk, "chromium closed the pipe"
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._read()
            if "method" in answer:
                self._events.append(answer)
            elif answer.get("id") == self._next:
                assert "error" not in answer, answer
                return answer["result"]

    def wait_for(self, method, session):
        while True:
            for event in self._events:
                if event["method"] == method and event.get("sessionId") == session:
                    self._events.remove(event)
                    return event
            self._events.append(self._read())

    def close(self):
        try:
            self.call("Browser.close")
        finally:
            self._process.wait(timeout=60)
            os.close(self._to_browser)
            os.close(self._from_browser)


def chromium_frames(files):
    """The frames of each GIF as Chromium shows them, one browser for them all."""
    with tempfile.TemporaryDirectory() as work:
        browser = _DevTools(work)
        try:
            decoded = []
            for number, data in enumerate(files):
                page = os.path.join(work, "decode%d.html" % number)
                with open(page, "w") as out:
                    out.write(_DECODE_PAGE % base64.b64encode(data).decode())
                target = browser.call("Target.createTarget", url="about:blank")["targetId"]
                session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
                browser.call("Page.enable", session)
                browser.call("Page.navigate", session, url=pathlib.Path(page).as_uri())
                browser.wait_for("Page.loadEventFired", session)
                result = browser.call("Runtime.evaluate", session, expression=_AWAIT_DECODED, awaitPromise=True,
                                      returnByValue=True)
                assert "exceptionDetails" not in result, result["exceptionDetails"]
                frames = []
                for width, height, pixels in json.loads(result["result"]["value"]):
                    frames.append(np.frombuffer(base64.b64decode(pixels), np.uint8).reshape(height, width, 4))
                decoded.append(frames)
                browser.call("Target.closeTarget", targetId=target)
            return decoded
        finally:
            browser.close()


def pillow_frames(data):
    image = Image.open(io.BytesIO(data))
    frames = []
    for index in range(image.n_frames):
        image.seek(index)
        frames.append(np.asarray(image.convert("RGBA")))
    return frames


def expect_thresholded(source, shown_frames, decoder):
    """Each frame shown is the source thresholded: transparent below 128, else its colour."""
    assert len(shown_frames) == len(source), decoder
    for index, (frame, shown) in enumerate(zip(source, shown_frames)):
        shown = shown.astype(int)
        opaque = frame[:, :, 3] >= 128
        where = "%s, frame %d" % (decoder, index)
        assert np.array_equal(shown[:, :, 3] == 255, opaque), where
        assert np.all(shown[:, :, 3][~opaque] == 0), where
        assert np.abs(shown[:, :, :3] - frame[:, :, :3].astype(int))[opaque].max() <= 8, where


ALPHA_OPTIONS = [{}, {"delta_frames": False}, {"high_fidelity": False, "dithering": False}, {"threads": 3}]


@pytest.mark.parametrize("options", ALPHA_OPTIONS)
def test_an_alpha_threshold_keeps_transparency_as_pillow_shows_it(options):
    source = sticker_frames()
    data = kestrove.imwrite(None, source, fps=20, alpha_threshold=128, **options)
    expect_thresholded(source, pillow_frames(data), "Pillow")


def test_an_alpha_threshold_keeps_transparency_as_chromium_shows_it():
    """One browser start for the whole table: the same files as Pillow's."""
    source = sticker_frames()
    files = [kestrove.imwrite(None, source, fps=20, alpha_threshold=128, **options) for options in ALPHA_OPTIONS]
    for options, shown in zip(ALPHA_OPTIONS, chromium_frames(files)):
        expect_thresholded(source, shown, "Chromium %r" % (options,))


def test_the_alpha_threshold_is_checked():
    for bad in (-1, 256, 1.5, True, "128"):
        with pytest.raises(ValueError):
            kestrove.Writer(io.BytesIO(), alpha_threshold=bad)
    with pytest.raises(ValueError, match="BGRA or RGBA"):
        kestrove.imwrite(None, frames(channels=3), alpha_threshold=128)


def sky_frames(count=8, height=40, width=64):
    """A smooth sky with light grain panning a fraction of a pixel a frame."""
    rng = np.random.default_rng(11)
    out = []
    for k in range(count):
        x = np.arange(width)[None, :] + 0.4 * k
        y = np.arange(height)[:, None]
        grain = rng.integers(-1, 2, (height, width))
        f = np.zeros((height, width, 3), np.uint8)
        f[:, :, 0] = np.clip(60 + 0.9 * x + 0.3 * y + grain, 0, 255)
        f[:, :, 1] = np.clip(110 + 0.6 * x + 0.8 * y, 0, 255)
        f[:, :, 2] = np.clip(190 + 0.2 * x + 0.4 * y - grain, 0, 255)
        out.append(f)
    return out


def test_a_lower_quality_is_a_smaller_file_near_the_source_and_on_one_thread_the_same():
    """At 50 (10 levels) pixels are held within 11 levels of the source, kept as shown within 5
    more and coded within 10 more: 26 in all, where high fidelity otherwise writes the source
    exactly; threads change nothing."""
    clip = sky_frames()
    exact = kestrove.imwrite(None, clip)
    smaller = kestrove.imwrite(None, clip, quality=50)
    assert len(smaller) < len(exact) * 0.8, (len(exact), len(smaller))
    shown, _, _ = decoded(smaller)
    assert len(shown) == len(clip)
    for index, (frame, seen) in enumerate(zip(clip, shown)):
        assert np.abs(seen.astype(int) - frame.astype(int)).max() <= 26, index
    assert kestrove.imwrite(None, clip, quality=50, threads=3) == smaller


def test_the_quality_is_checked():
    for bad in (0, 101, -1, 50.5, True, "90"):
        with pytest.raises(ValueError):
            kestrove.Writer(io.BytesIO(), quality=bad)

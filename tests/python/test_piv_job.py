"""The 2D PIV batch job through PIV_Cfg: a job that produces no field over
its range is a failed job, counted in PIV_Cfg's result and named in the
general log with the numbers it tried and the first cause; one field is
enough for success. An output over a file of the batch (the main file, the
next job's file) is refused, and the batch goes on. A camera sequence runs
in the pair mode of its frame height; a two-file pair mode, which would
measure frame n against itself, is refused naming that height."""
import os
import struct

import numpy as np
import pytest

import VeLIX_PIV as v
from conftest import load_demo, particle_pair


@pytest.fixture(scope="module")
def demo():
    return load_demo()


@pytest.fixture(scope="module")
def images(demo, tmp_path_factory):
    """Pair 1 of the demo (256 x 256) as img0001a/b.tif; pairs 2 and 3 missing."""
    work = tmp_path_factory.mktemp("pivjob")
    a, b = demo.make_pair(1)
    fi = demo.FreeImage()
    fi.save_grey(f"{work}/img0001a.tif", a)
    fi.save_grey(f"{work}/img0001b.tif", b)
    (work / "process.cfg").write_text(demo.PROCESS_CFG)
    # A pair of a format the image reader refuses.
    for frame in "ab":
        (work / f"img0001{frame}.xbm").write_text("#define a_width 8\n#define a_height 1\n")
    return work


def job_text(demo, work, out, **change):
    """The demo's job file over [1 3] with items replaced by their comment."""
    lines = demo.job_cfg(str(work)).splitlines()
    lines = [ln.replace(str(work) + "/, output folder", str(out) + "/, output folder") for ln in lines]
    for what, val in change.items():
        what = what.replace("_", " ")
        k = next(i for i, ln in enumerate(lines) if ln.split(", ", 1)[-1] == what)
        lines[k] = f"{val}, {what}"
    return "\n".join(lines) + "\n"


CASES = [
    # (name, changed items, jobs failed, count tried, pieces of the cause)
    ("wrong root", {"image_root": "imx"}, 1, 1, ["imx0001a.tif - File not found or reading error"]),
    ("wrong extension", {"image_extension": ".png"}, 1, 1,
     ["img0001a.png - File not found or reading error"]),
    ("refused format", {"image_extension": ".xbm"}, 1, 2,
     ["img0001a.xbm - File not found or reading error (XBM: files of this format are not read)"]),
    ("region taller than the images", {"ImgH": 300}, 1, 2,
     ["img0001a.tif - Image dimensions incompatibles with data in cfg file",
      "the region of 256 x 300 pixels (width x height) from row 0, column 0 needs an image of "
      "256 x 300; the image is 256 x 256"]),
    # the cause names both files of the pair, as they are on disk
    ("zero resolution", {"RisX_(px_per_unit)": 0}, 1, 2,
     ["The resolution (RisX, RisY)", "/img0001a.tif and ", "/img0001b.tif"]),
    ("one pair present, one missing", {}, 0, 0, []),
]


@pytest.mark.parametrize("name,change,failed,tried,cause", CASES, ids=[c[0] for c in CASES])
def test_job_without_a_field_fails(demo, images, tmp_path, name, change, failed, tried, cause):
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "job.cfg").write_text(job_text(demo, images, out, **change))
    (tmp_path / "main.cfg").write_text(f"%SP00001\n1, jobs\n{tmp_path}/job.cfg, 2D PIV\n")
    cwd = os.getcwd()
    os.chdir(tmp_path)  # Piv.log and VEzoProve.log go here
    try:
        assert v.PIV().PIV_Cfg(str(tmp_path / "main.cfg")) == failed
    finally:
        os.chdir(cwd)
    log = (tmp_path / "Piv.log").read_text(errors="replace")
    fields = sorted(p.name for p in out.iterdir())
    if failed == 0:
        assert fields == ["fld.plt", "fld0001.plt"]  # the field and the statistics
        assert "No result written" not in log
        return
    assert fields == []
    line = next((ln for ln in log.splitlines() if "No result written" in ln), None)
    assert line is not None, log
    # Pair 1 is tried, and the first number of the missing stretch after it.
    assert f"No result written: {tried} image numbers tried; first cause (number 1): " in line
    for piece in cause:
        assert piece in line, (piece, line)


def test_a_negative_job_count_is_refused_at_its_line(tmp_path):
    # It used to run nothing and report no failed job.
    (tmp_path / "main.cfg").write_text("%SP00001\n-5, jobs\njob.cfg, 2D PIV\n")
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        with pytest.raises(RuntimeError, match=r"main\.cfg is -5 at line 2: it cannot be negative"):
            v.PIV().PIV_Cfg(str(tmp_path / "main.cfg"))
    finally:
        os.chdir(cwd)
    assert "line 2: the number of job files is -5" in (tmp_path / "Piv.log").read_text()


BATCH_FILES = [
    # (name, output root, output extension, the file of the batch it names)
    ("statistics named like the main file", "main", ".cfg", "main.cfg"),
    ("statistics named like the next job's file", "job2", ".cfg", "job2.cfg"),
]


@pytest.mark.parametrize("name,root,ext,target", BATCH_FILES, ids=[c[0] for c in BATCH_FILES])
def test_an_output_over_a_file_of_the_batch_is_refused(demo, images, tmp_path, name, root, ext,
                                                       target):
    # Both used to be replaced by the statistics, and the next job then
    # failed on "TITLE=" where its tag should be.
    out2 = tmp_path / "out2"
    out2.mkdir()
    (tmp_path / "job.cfg").write_text(job_text(demo, images, tmp_path, output_root=root,
                                               output_extension=ext, one_field_file_per_pair=0))
    (tmp_path / "job2.cfg").write_text(job_text(demo, images, out2))
    (tmp_path / "main.cfg").write_text(
        f"%SP00001\n2, jobs\n{tmp_path}/job.cfg, 2D PIV\n{tmp_path}/job2.cfg, 2D PIV\n")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        assert v.PIV().PIV_Cfg(str(tmp_path / "main.cfg")) == 1
    finally:
        os.chdir(cwd)
    log = (tmp_path / "Piv.log").read_text(errors="replace")
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    for f, data in before.items():
        assert after[f] == data, f
    assert (f"Error cfg {tmp_path}/job.cfg par#7-8-9:unexpected output file name or extension "
            f"(the output {tmp_path}/{target} is the input {tmp_path}/{target})") in log
    # The next job ran on its intact file.
    assert sorted(p.name for p in out2.iterdir()) == ["fld.plt", "fld0001.plt"]


def write_seq(path, frames):
    """A camera sequence file of the frames (2-D uint16 arrays of one shape),
    written here from the layout alone: big-endian header and directory with
    their XOR checksum, one image-data entry, a little-endian frame block
    whose acquisition record linearises a raw pixel p to p (gain 2, no
    offset, no black level, no non-linearity)."""
    rows, cols = frames[0].shape
    dir_at, block, stride = 96, 160, 2 * rows * cols
    f = bytearray(block + 568 + stride * len(frames))
    struct.pack_into(">QQQ", f, 24, 100, dir_at, 1)  # version, directory, entries
    struct.pack_into(">H", f, dir_at, 1)  # image data
    struct.pack_into(">QQ", f, dir_at + 24, block, stride)
    struct.pack_into(">Q", f, dir_at + 48, len(frames))
    checksum = 0
    for off in list(range(0, 88, 8)) + list(range(dir_at, dir_at + 64, 8)):
        checksum ^= struct.unpack_from(">Q", f, off)[0]
    struct.pack_into(">Q", f, 88, checksum)
    struct.pack_into("<HH", f, block, 2, cols)  # byte-order mark, width
    struct.pack_into("<H", f, block + 16, rows - 1)  # last row
    struct.pack_into("<f", f, block + 268 + 8, 2.0)  # gain
    for j, frame in enumerate(frames):
        at = block + 568 + j * stride
        f[at:at + stride] = frame.astype("<u2").tobytes()
    with open(path, "wb") as out:
        out.write(f)


SEQ_SHIFT = (2.5, 1.0)  # pixels from frame 1 to frame 2 (along a row, down)
SEQ_ROWS = 128


@pytest.mark.parametrize("mode", [1, -3, SEQ_ROWS], ids=["mode 1", "mode -3", "frame height"])
def test_a_camera_sequence_needs_its_frame_height_as_pair_mode(demo, tmp_path, mode):
    a, b = particle_pair(shape=(SEQ_ROWS, SEQ_ROWS), shift=SEQ_SHIFT, seed=4)
    write_seq(tmp_path / "rec.seq", [np.rint(20 * a).astype(np.uint16),
                                     np.rint(20 * b).astype(np.uint16)])
    (tmp_path / "process.cfg").write_text(demo.PROCESS_CFG)
    out = tmp_path / "out"
    out.mkdir()
    change = {"image root": "rec", "image extension": ".seq", "last image number": 1,
              "pair mode: img0001a, img0001b": mode, "ImgH": SEQ_ROWS, "ImgW": SEQ_ROWS,
              "Tecplot files: 0 binary (#!TDV71), 1 text": 1}
    (tmp_path / "job.cfg").write_text(job_text(demo, tmp_path, out, **change))
    (tmp_path / "main.cfg").write_text(f"%SP00001\n1, jobs\n{tmp_path}/job.cfg, 2D PIV\n")
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        failed = v.PIV().PIV_Cfg(str(tmp_path / "main.cfg"))
    finally:
        os.chdir(cwd)
    log = (tmp_path / "Piv.log").read_text(errors="replace")
    if mode != SEQ_ROWS:
        # Refused at set-up: frame 1 would be measured against itself.
        assert failed == 1
        assert list(out.iterdir()) == []
        assert (f"par#11:pair mode {mode} reads each pair from two files, but "
                f"{tmp_path}/rec.seq is a camera sequence") in log, log
        assert f"set the pair mode to the frame height, {SEQ_ROWS}" in log, log
        return
    assert failed == 0, log
    f = demo.read_tecplot_text(str(out / "fld0001.plt"))
    ok = f["Info"] == 1
    # Velocities of the demo's job: pixels x 10^4 / (RisX dt).
    to_px = demo.DT / 1e4
    assert abs(float(np.median(f["u"][ok])) * to_px - SEQ_SHIFT[0]) < 0.05
    assert abs(float(np.median(f["v"][ok])) * to_px - SEQ_SHIFT[1]) < 0.05

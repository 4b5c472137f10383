# test_files.py — qarn.open and QarnFile: binary and text modes, paths and file objects, appending, seeking, and the
# file-object protocols that shutil and tarfile use; files restored by qz and the other way round.
import io
import shutil
import subprocess
import tarfile

import pytest

import qarn


@pytest.mark.parametrize("target", ["path", "str", "fileobj"])
def test_write_then_read(samples, tmp_path, target):
    data = samples["text"][0][:500_000]
    path = tmp_path / "notes.qz"
    where = {"path": path, "str": str(path), "fileobj": io.BytesIO()}[target]
    with qarn.open(where, "wb", block_size=100_000) as f:
        assert f.writable() and not f.readable()
        for at in range(0, len(data), 7777):
            assert f.write(memoryview(data)[at:at + 7777]) == len(data[at:at + 7777])
        assert f.tell() == len(data)
    assert f.closed
    if target == "fileobj":
        assert not where.closed  # a file object given stays open
        where.seek(0)
    with qarn.open(where, "rb") as f:
        assert f.readable() and not f.writable()
        assert f.read(10) == data[:10]
        assert f.peek(1)[:1] == data[10:11]
        assert f.readline() == data[10:data.index(b"\n") + 1]
        assert f.read() == data[data.index(b"\n") + 1:]
        assert f.read() == b""


def test_seek_and_tell(samples, tmp_path):
    data = samples["program"][0][:300_000]
    (tmp_path / "p.qz").write_bytes(qarn.compress(data, block_size=50_000))
    with qarn.open(tmp_path / "p.qz") as f:
        assert f.seekable()
        # (each read moves on by 20)
        for offset, whence, at in [(123_456, io.SEEK_SET, 123_456), (-100_000, io.SEEK_CUR, 23_476),
                                   (-10, io.SEEK_END, len(data) - 10), (5, io.SEEK_SET, 5)]:
            assert f.seek(offset, whence) == at
            assert f.tell() == at
            assert f.read(20) == data[at:at + 20]


def test_text_modes(tmp_path):
    text = "naïve café\nsecond line\r\nthird\n" * 1000
    path = tmp_path / "t.qz"
    with qarn.open(path, "wt", encoding="utf-8", newline="") as f:
        f.write(text)
    with qarn.open(path, "at", encoding="utf-8", newline="") as f:  # a second frame
        f.write("appended\n")
    with qarn.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.read() == text + "appended\n"
    with qarn.open(path, "rt", encoding="utf-8") as f:  # universal newlines
        assert f.readlines()[1] == "second line\n"
    with pytest.raises(FileExistsError):
        qarn.open(path, "xt", encoding="utf-8")
    with qarn.open(tmp_path / "new.qz", "xb") as f:
        f.write(b"x")
    assert qarn.decompress((tmp_path / "new.qz").read_bytes()) == b"x"


def test_append_joins_streams(samples, tmp_path):
    path = tmp_path / "ab.qz"
    parts = [samples[k][0][:100_000] for k in ("text", "program", "random")]
    for i, part in enumerate(parts):
        with qarn.open(path, "ab" if i else "wb", level=i + 1) as f:
            f.write(part)
    with qarn.open(path) as f:
        assert f.read() == b"".join(parts)


def test_copyfileobj_and_programs(samples, tmp_path, qz_exe):
    data = samples["image"][0]
    (tmp_path / "photo.ppm").write_bytes(data)
    with open(tmp_path / "photo.ppm", "rb") as src, qarn.open(tmp_path / "photo.ppm.qz", "wb") as dst:
        shutil.copyfileobj(src, dst)
    # qz restores the module's file ...
    subprocess.run([qz_exe, "-d", "-c", str(tmp_path / "photo.ppm.qz")], check=True,
                   stdout=open(tmp_path / "by-qz", "wb"))
    assert (tmp_path / "by-qz").read_bytes() == data
    # ... and the module reads qz's, stream or plain file, through shutil as well.
    for options in ([], ["--format=qarn"]):
        packed = subprocess.run([qz_exe, "-c", *options, str(tmp_path / "photo.ppm")], check=True,
                                capture_output=True).stdout
        out = io.BytesIO()
        with qarn.open(io.BytesIO(packed)) as src:
            shutil.copyfileobj(src, out)
        assert out.getvalue() == data


def test_tarfile_wrapping(samples, tmp_path):
    members = {"notes.txt": samples["text"][0][:200_000], "prog": samples["program"][0][:200_000],
               "empty": b""}
    for source in ("src", "dst"):
        (tmp_path / source).mkdir()
    for name, data in members.items():
        (tmp_path / "src" / name).write_bytes(data)
    with qarn.open(tmp_path / "src.tar.qz", "wb") as f, tarfile.open(fileobj=f, mode="w") as tar:
        tar.add(tmp_path / "src", arcname="src")
    with qarn.open(tmp_path / "src.tar.qz") as f, tarfile.open(fileobj=f, mode="r") as tar:
        # (the extraction filter where this Python has it)
        tar.extractall(tmp_path / "dst", **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    for name, data in members.items():
        assert (tmp_path / "dst" / "src" / name).read_bytes() == data
    with qarn.open(tmp_path / "src.tar.qz") as f, tarfile.open(fileobj=f, mode="r|") as tar:  # as a pipe
        assert sorted(m.name for m in tar) == ["src", "src/empty", "src/notes.txt", "src/prog"]


@pytest.mark.parametrize("mode, kwargs, error", [
    ("rw", {}, ValueError), ("wbt", {}, ValueError), ("z", {}, ValueError), ("rb", {"level": 3}, ValueError),
    ("rb", {"encoding": "utf-8"}, ValueError), ("wb", {"level": 10}, ValueError),
    ("wb", {"data_mode": "zip"}, ValueError), ("wb", {"threads": -1}, ValueError),
])
def test_bad_arguments(tmp_path, mode, kwargs, error):
    with pytest.raises(error):
        qarn.open(tmp_path / "f.qz", mode, **kwargs)
    assert not (tmp_path / "f.qz").exists()  # refused before the file is made
    with pytest.raises(TypeError):
        qarn.open(42, "rb")


def test_closed_and_wrong_direction(tmp_path):
    f = qarn.open(tmp_path / "f.qz", "wb")
    with pytest.raises(io.UnsupportedOperation):
        f.read()
    f.close()
    f.close()
    with pytest.raises(ValueError):
        f.write(b"x")
    with qarn.open(tmp_path / "f.qz") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
        assert f.read() == b""

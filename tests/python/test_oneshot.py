# test_oneshot.py — qarn.compress and qarn.decompress: round trips over sizes, modes, levels and formats; the
# bytes against those of the qarn and qz programs, and files passed between the module and the programs.
import array
import subprocess

import numpy
import pytest
from hypothesis import given, settings, strategies as st

import qarn


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, capture_output=True, check=True).stdout


@pytest.mark.parametrize("kind", ["text", "image", "program", "random", "empty"])
@pytest.mark.parametrize("format", ["qz", "qarn"])
@pytest.mark.parametrize("level", [None, 0, 1, 9])
def test_round_trip(samples, kind, format, level):
    data, _, _ = samples[kind]
    packed = qarn.compress(data, level=level, format=format)
    assert qarn.decompress(packed, format=format) == data
    if format == "qz":
        assert packed[:4] == b"\xb7QZ\n"
    else:
        assert qarn.decompress(packed) == data  # the stream reader takes plain files too


@pytest.mark.parametrize("kind", ["text", "image", "program", "random", "empty"])
def test_content_rule(samples, kind):
    data, mode, _ = samples[kind]
    assert qarn.mode_for_content(data) == mode
    assert qarn.compress(data, format="qarn")[:1] == bytes([qarn.MODES.index(mode)]) or kind in ("random", "empty")


# Arbitrary bytes, and runs of repeated pieces up to a few megabytes, in blocks of any size.
pieces = st.lists(st.tuples(st.binary(min_size=1, max_size=300), st.integers(1, 20_000)), max_size=6)


@given(st.binary(max_size=5000) | pieces.map(lambda p: b"".join(c * n for c, n in p)[:3_000_000]),
       st.sampled_from([None, "stored", "text", "image", "mixed"]),
       st.sampled_from([None, 100, 4096, 1 << 20]))
@settings(max_examples=60)
def test_round_trip_any_bytes(data, mode, block_size):
    packed = qarn.compress(data, mode=mode, level=1, block_size=block_size)
    assert qarn.decompress(packed) == data
    plain = qarn.compress(data, mode=mode, format="qarn")
    assert qarn.decompress(plain, format="qarn") == data


@pytest.mark.parametrize("wrap", [
    bytes, bytearray, memoryview,
    lambda b: array.array("B", b),
    lambda b: numpy.frombuffer(b, numpy.uint8),
    lambda b: numpy.frombuffer(b, numpy.int8).reshape(-1, 1),
    lambda b: numpy.frombuffer(b, numpy.uint8).repeat(2)[::2],  # strided: copied once
    lambda b: memoryview(numpy.frombuffer(b, numpy.uint8).repeat(2))[::2],
], ids=["bytes", "bytearray", "memoryview", "array", "numpy", "numpy-2d", "numpy-strided", "memoryview-strided"])
def test_buffer_objects(samples, wrap):
    data = samples["text"][0][:400_000]
    expected = qarn.compress(data)
    assert qarn.compress(wrap(data)) == expected
    assert qarn.decompress(wrap(expected)) == data
    assert qarn.mode_for_content(wrap(data)) == qarn.mode_for_content(data)


@pytest.mark.parametrize("mode", [0, 1, 2, 3, "stored", "text", "image", "mixed"])
def test_modes_by_name_and_number(samples, mode):
    data = samples["text"][0][:200_000]
    number = mode if isinstance(mode, int) else qarn.MODES.index(mode)
    assert qarn.compress(data, mode=mode, format="qarn") == qarn.compress(data, mode=qarn.MODES[number],
                                                                         format="qarn")
    assert qarn.decompress(qarn.compress(data, mode=mode)) == data


@pytest.mark.parametrize("kind", ["text", "image", "program", "random", "empty"])
def test_plain_files_are_the_qarn_programs(samples, tmp_path, qarn_exe, kind):
    data, mode, suffix = samples[kind]
    source = tmp_path / ("input" + suffix)
    source.write_bytes(data)
    run(qarn_exe, "-c", str(source), str(tmp_path / "out.qarn"))
    # qarn picks the mode by name; the module is told it, at the exact level.
    assert qarn.compress(data, mode=mode, format="qarn") == (tmp_path / "out.qarn").read_bytes()
    # And the other way: qarn -d restores the module's plain file.
    (tmp_path / "module.qarn").write_bytes(qarn.compress(data, format="qarn", level=3))
    run(qarn_exe, "-d", str(tmp_path / "module.qarn"), str(tmp_path / "restored"))
    assert (tmp_path / "restored").read_bytes() == data


@pytest.mark.parametrize("kind", ["text", "image", "program", "random", "empty"])
def test_streams_are_qz_streams(samples, tmp_path, qz_exe, kind):
    data, _, _ = samples[kind]
    source = tmp_path / "input"
    source.write_bytes(data)
    # qz records a file's size as the one-shot call does (an empty file's it leaves out): the same stream, byte for
    # byte, at qz's defaults.
    if data:
        assert run(qz_exe, "-c", str(source)) == qarn.compress(data)
    assert qarn.decompress(run(qz_exe, "-c", str(source))) == data
    assert run(qz_exe, "-c", "--format=qarn", str(source)) == qarn.compress(data, format="qarn", level=5)
    # A pipe's stream (no recorded size, small blocks, another level) restores through the module.
    piped = run(qz_exe, "-c", "-1", "--block-size=64K", stdin=data)
    assert qarn.decompress(piped) == data
    # The module's streams, joined, restore through qz.
    joined = qarn.compress(data, level=9, block_size=100_000) + qarn.compress(b"and more\n", mode="text")
    assert run(qz_exe, "-d", "-c", stdin=joined) == data + b"and more\n"


def test_every_frame_is_read(samples):
    parts = [samples[k][0][:50_000] for k in ("text", "program", "empty", "random")]
    skippable = b"\xb6QZ\n" + (5).to_bytes(4, "little") + b"notes"
    stream = skippable + b"".join(qarn.compress(p, block_size=10_000) + skippable for p in parts)
    assert qarn.decompress(stream) == b"".join(parts)

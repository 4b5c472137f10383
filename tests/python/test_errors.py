# test_errors.py — damaged data raises CorruptError (a QarnError and a ValueError, with the library's status), bad
# arguments TypeError or ValueError, a lack of memory MemoryError; never a crash.
import io
import subprocess
import sys

import pytest
from hypothesis import given, strategies as st

import qarn

TEXT = b"".join(b"line %d of a few words that repeat, and repeat\n" % (i % 500) for i in range(20_000))
STREAM = qarn.compress(TEXT, block_size=200_000)


def test_error_classes():
    assert issubclass(qarn.CorruptError, qarn.QarnError) and issubclass(qarn.CorruptError, ValueError)
    assert issubclass(qarn.QarnError, Exception) and not issubclass(qarn.QarnError, ValueError)
    with pytest.raises(qarn.CorruptError) as caught:
        qarn.decompress(STREAM + b"junk")
    assert caught.value.status == qarn.Status.TRAILING_DATA
    assert "trailing" in str(caught.value)


@given(st.integers(0, len(STREAM) - 1), st.integers(1, 255))
def test_any_changed_byte_is_found(at, xor):
    damaged = bytearray(STREAM)
    damaged[at] ^= xor
    with pytest.raises(qarn.CorruptError) as caught:
        qarn.decompress(damaged)
    # (a changed magic may make a skippable frame, and the rest bytes that start no frame)
    assert caught.value.status in (qarn.Status.CORRUPT, qarn.Status.CHECKSUM, qarn.Status.TRAILING_DATA)
    with pytest.raises(qarn.CorruptError), qarn.open(io.BytesIO(damaged)) as f:
        f.read()
    # The streaming object gives nothing unverified: it finds the damage, or waits for the bytes that the damaged
    # header says are still to come.
    d = qarn.Decompressor()
    try:
        restored = d.decompress(damaged)
    except qarn.CorruptError:
        pass
    else:
        assert not d.eof and TEXT.startswith(restored)


@pytest.mark.parametrize("format", ["qz", "qarn"])
@given(cut=st.integers(0, 100_000))
def test_cut_short(format, cut):
    packed = STREAM if format == "qz" else qarn.compress(TEXT, format="qarn", mode="text")
    if cut >= len(packed):
        cut = len(packed) - 1
    with pytest.raises(qarn.CorruptError):
        qarn.decompress(packed[:cut], format=format)


@pytest.mark.parametrize("data, format", [
    (b"", "qz"), (b"\xb7QZ", "qz"), (b"not compressed at all", "qz"), (b"\x07\x00\x00\x00abc", "qz"),
    (b"", "qarn"), (b"\x02\x00\x00\x00", "qarn"), (STREAM, "qarn"),
])
def test_not_compressed(data, format):
    with pytest.raises(qarn.CorruptError):
        qarn.decompress(data, format=format)


@pytest.mark.parametrize("call, error", [
    (lambda: qarn.compress("text"), TypeError),
    (lambda: qarn.compress(12), TypeError),
    (lambda: qarn.compress(b"", mode="zip"), ValueError),
    (lambda: qarn.compress(b"", mode=4), ValueError),
    (lambda: qarn.compress(b"", mode=1.0), TypeError),
    (lambda: qarn.compress(b"", level=10), ValueError),
    (lambda: qarn.compress(b"", level=-1), ValueError),
    (lambda: qarn.compress(b"", level="5"), TypeError),
    (lambda: qarn.compress(b"", threads=-1), ValueError),
    (lambda: qarn.compress(b"", threads=2**40), ValueError),
    (lambda: qarn.compress(b"", format="zip"), ValueError),
    (lambda: qarn.compress(b"", block_size=0), ValueError),
    (lambda: qarn.compress(b"", block_size=2**28 + 1), ValueError),
    (lambda: qarn.compress(b"", block_size=1000, format="qarn"), ValueError),
    (lambda: qarn.decompress(None), TypeError),
    (lambda: qarn.decompress(b"", format=None), TypeError),
    (lambda: qarn.mode_for_content([1, 2]), TypeError),
    (lambda: qarn.Compressor(level=11), ValueError),
    (lambda: qarn.Compressor().compress("text"), TypeError),
    (lambda: qarn.Decompressor(threads=-2), ValueError),
    (lambda: qarn.Decompressor().decompress(b"", "ten"), TypeError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_a_used_up_decompressor_keeps_failing():
    d = qarn.Decompressor()
    with pytest.raises(qarn.CorruptError):
        d.decompress(b"definitely not a stream")
    with pytest.raises(qarn.QarnError):
        d.decompress(STREAM)


def test_out_of_memory_is_memory_error():
    # In a process of its own, with 1 GiB of address space: a plain file of 400 MB, or a stream of 256 MiB blocks,
    # needs more. (A stream of the default blocks fits: its memory is bounded by the block size.)
    script = (
        "import resource, qarn\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "data = bytes(400_000_000)\n"
        "for call in (lambda: qarn.compress(data, format='qarn'), lambda: qarn.compress(data, block_size=2**28)):\n"
        "    try:\n"
        "        call()\n"
        "    except MemoryError:\n"
        "        print('MemoryError')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "MemoryError"]

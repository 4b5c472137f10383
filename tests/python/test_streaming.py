# test_streaming.py — qarn.Compressor and qarn.Decompressor against the one-shot calls, in pieces of every size.
import pytest
from hypothesis import given, strategies as st

import qarn


def cut(data, sizes):
    """data in pieces of the given sizes, in turn (the last piece takes the rest)."""
    pieces, at, i = [], 0, 0
    while at < len(data) and sizes:
        pieces.append(data[at:at + sizes[i % len(sizes)]])
        at += sizes[i % len(sizes)]
        i += 1
    return pieces + [data[at:]]


def compress_in_pieces(pieces, **settings):
    c = qarn.Compressor(**settings)
    return b"".join(c.compress(p) for p in pieces) + c.flush()


def decompress_in_pieces(pieces, max_length=-1):
    """Restores one frame given in pieces, asking for at most max_length bytes a call; returns what it restores
    and what follows the frame (its unused_data and the pieces not given)."""
    d = qarn.Decompressor()
    out = []
    for i, p in enumerate(pieces):
        out.append(d.decompress(p, max_length))
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", max_length))
        if d.eof:
            return b"".join(out), d.unused_data + b"".join(pieces[i + 1:])
    raise AssertionError("the frame did not end")


@pytest.mark.parametrize("kind", ["text", "image", "program", "random", "empty"])
@pytest.mark.parametrize("block_size", [None, 65_536])
def test_compressor_against_one_shot(samples, kind, block_size):
    data = samples[kind][0]
    whole = compress_in_pieces([data], block_size=block_size)
    # Where the blocks are cut does not depend on how the input comes: any pieces, the same stream.
    assert compress_in_pieces(cut(data, [1, 4095, 65_537, 1 << 20]), block_size=block_size) == whole
    assert qarn.decompress(whole) == data
    # The one-shot call writes the same blocks, and records the size in the frame's header.
    assert len(qarn.compress(data, block_size=block_size)) == len(whole) + 8
    restored, unused = decompress_in_pieces(cut(whole, [7, 1000, 1 << 16]))
    assert (restored, unused) == (data, b"")


@given(st.binary(max_size=200_000), st.lists(st.integers(1, 70_000), min_size=1, max_size=8),
       st.sampled_from([-1, 1, 333, 1 << 16]), st.sampled_from([None, "text", "mixed", "stored"]))
def test_any_pieces_any_limit(data, sizes, max_length, mode):
    packed = compress_in_pieces(cut(data, sizes), mode=mode, level=1, block_size=10_000)
    assert packed == compress_in_pieces([data], mode=mode, level=1, block_size=10_000)
    restored, unused = decompress_in_pieces(cut(packed + b"after", sizes), max_length)
    assert (restored, unused) == (data, b"after")


def test_decompressor_stops_at_the_frame_end(samples):
    first, second = samples["text"][0][:100_000], samples["program"][0][:100_000]
    skippable = b"\xb6QZ\n" + (3).to_bytes(4, "little") + b"abc"
    stream = skippable + qarn.compress(first, block_size=30_000) + qarn.compress(second)
    d = qarn.Decompressor()
    assert d.decompress(stream) == first
    assert d.eof and not d.needs_input
    rest = d.unused_data
    assert rest == qarn.compress(second)
    with pytest.raises(EOFError):
        d.decompress(b"more")
    d = qarn.Decompressor()  # the next frame, from what the first one left
    assert d.decompress(rest) == second and d.eof and d.unused_data == b""


def test_needs_input_and_max_length(samples):
    data = samples["text"][0][:300_000]
    packed = qarn.compress(data, block_size=50_000)
    d = qarn.Decompressor()
    assert d.needs_input and not d.eof
    head = d.decompress(packed[:100], 10)
    assert head == b"" and d.needs_input  # only headers so far
    out = [d.decompress(packed[100:], 1000)]
    assert len(out[0]) == 1000 and not d.needs_input
    while not d.eof:
        out.append(d.decompress(b"", 100_000))
        assert len(out[-1]) <= 100_000
    assert head + b"".join(out) == data


def test_flush_ends_the_frame():
    c = qarn.Compressor(mode="stored")
    frame = c.compress(b"abc") + c.flush()
    assert qarn.decompress(frame) == b"abc"
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()


def test_plain_files_are_for_the_one_shot_calls():
    plain = qarn.compress(b"abc", format="qarn")
    with pytest.raises(ValueError, match="plain qarn file"):
        qarn.Decompressor().decompress(plain)
    assert qarn.decompress(plain) == b"abc"

# test_threads.py — the module from several threads at once: one-shot calls in parallel (every result checked
# against the same call on one thread), objects shared between threads, and the GIL let go while the library works.
import threading
from concurrent.futures import ThreadPoolExecutor

import qarn


def test_threads_compress_at_once(samples):
    inputs = [samples[k][0][i * 100_000:(i + 3) * 100_000] for k in ("text", "image", "program", "random")
              for i in range(3)]
    settings = [dict(level=level, format=format, threads=threads)
                for level, format, threads in [(1, "qz", 1), (5, "qz", 2), (9, "qz", 0), (None, "qarn", 1),
                                               (3, "qarn", 2)]]
    jobs = [(data, s) for data in inputs for s in settings]
    expected = [qarn.compress(data, **s) for data, s in jobs]

    def both_ways(job):
        data, s = job
        packed = qarn.compress(data, **s)
        return packed, qarn.decompress(packed, format=s["format"])

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(both_ways, jobs * 2))
    for (packed, restored), (data, _), want in zip(results, jobs * 2, expected * 2):
        assert packed == want
        assert restored == data


def test_one_compressor_many_threads(samples):
    # Calls on one object take turns: each piece goes in whole. (The blocks are larger than all the pieces, so
    # that only the first call gives bytes, the frame's header, and flush() the rest.)
    pieces = [bytes([i]) * 1000 + samples["text"][0][i * 5000:(i + 1) * 5000] for i in range(64)]
    c = qarn.Compressor()
    returned = []

    def feed(i):
        returned.extend(c.compress(piece) for piece in pieces[i::8])

    threads = [threading.Thread(target=feed, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(returned) == len(pieces) and sum(1 for r in returned if r) == 1  # the frame's header
    restored = qarn.decompress(b"".join(returned) + c.flush())
    assert sorted(restored[at:at + 6000] for at in range(0, len(restored), 6000)) == sorted(pieces)


def test_one_decompressor_many_threads(samples):
    data = samples["text"][0][:600_000]
    packed = qarn.compress(data, block_size=50_000)
    d = qarn.Decompressor()
    d.decompress(packed, 0)  # the input in; the threads take the output in pieces of 10,000 bytes
    got = []

    def take():
        while True:
            try:
                piece = d.decompress(b"", 10_000)
            except EOFError:  # another thread took the last piece
                return
            got.append(piece)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert d.eof
    # Each piece is one whole stretch of the data (a text without repeated stretches that long).
    assert sorted(data.index(piece) for piece in got if piece) == list(range(0, len(data), 10_000))


def test_the_gil_is_let_go(samples):
    # While one thread compresses, this one runs: it sees the call still going when it gets the GIL.
    data = samples["program"][0] * 8
    started, seen = threading.Event(), []
    result = []

    def work():
        started.set()
        result.append(qarn.compress(data, level=9, threads=1))

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    seen.append(not result)
    worker.join()
    assert seen == [True] and qarn.decompress(result[0]) == data

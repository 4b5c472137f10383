# conftest.py — what the module's tests share: the programs of the build tree, generated inputs of every mode, and
# Hypothesis's settings (repeatable: no deadline, derandomized, no example database, a fixed number of examples).
import os
import random
from pathlib import Path

import hypothesis
import numpy
import pytest

import qarn

hypothesis.settings.register_profile(
    "qarn",
    deadline=None,
    derandomize=True,
    database=None,
    max_examples=30,
    suppress_health_check=[hypothesis.HealthCheck.too_slow, hypothesis.HealthCheck.data_too_large],
)
hypothesis.settings.load_profile("qarn")


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name the built program (ctest sets it), not {path!r}")
    return path


@pytest.fixture(scope="session")
def qarn_exe():
    return program("QARN_EXE")


@pytest.fixture(scope="session")
def qz_exe():
    return program("QZ_EXE")


def words_text(size, seed=1):
    """Lines of words from a vocabulary of 3,000, more frequent the earlier: text that text mode codes well."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("etaoinshrdlucmfwypvbgkjqxz") for _ in range(rng.randint(2, 9)))
                  for _ in range(3000)]
    weights = [1 / (i + 1) for i in range(len(vocabulary))]
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choices(vocabulary, weights, k=rng.randint(4, 14))) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def photo(height, width, seed=2):
    """A smooth RGB picture with some noise, as an H x W x 3 uint8 array."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    base = numpy.stack([x * 0.7 + y * 0.2, 128 + 60 * numpy.sin(x / 23.0) * numpy.cos(y / 17.0), y * 0.5 + 40], -1)
    return numpy.clip(base + rng.normal(0, 3, base.shape), 0, 255).astype(numpy.uint8)


def pnm(array):
    height, width = array.shape[:2]
    return b"P6\n%d %d\n255\n" % (width, height) + array.tobytes()


@pytest.fixture(scope="session")
def samples(qz_exe):
    """One input of each kind, with the mode qz's content rule gives it and the name that makes `qarn -c` pick
    that mode: a text, a photo, a program (the static qz itself), random bytes and nothing."""
    return {
        "text": (words_text(1_500_000), "text", ".txt"),
        "image": (pnm(photo(480, 640)), "image", ".pnm"),
        "program": (Path(qz_exe).read_bytes(), "mixed", ".dat"),
        "random": (random.Random(3).randbytes(300_000), "mixed", ".dat"),
        "empty": (b"", "mixed", ".dat"),
    }

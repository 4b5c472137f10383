# test_api.py — the module's face: names, versions, docstrings, help(), the type stubs, numpy left unimported
# until an image call, and the image calls.
import ast
import inspect
import pydoc
import re
import subprocess
import sys
from pathlib import Path

import numpy
import pytest
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

import qarn
from conftest import photo

PACKAGE = Path(qarn.__file__).parent


def test_versions():
    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    assert qarn.__version__ == qarn.library_version() == re.search(r"project\(qarn VERSION (\S+)", cmake).group(1)
    assert qarn.MODES == ("stored", "text", "image", "mixed")
    assert (qarn.LEVEL_EXACT, qarn.LEVEL_MIN, qarn.LEVEL_DEFAULT, qarn.LEVEL_MAX) == (0, 1, 5, 9)
    assert qarn.DEFAULT_BLOCK_SIZE == 35 << 20


def public_callables():
    for name in qarn.__all__:
        obj = getattr(qarn, name)
        if callable(obj) and not isinstance(obj, (str, int, tuple)):
            yield name, obj
            if inspect.isclass(obj) and not issubclass(obj, BaseException) and obj is not qarn.Status:
                for attr, member in vars(obj).items():
                    if not attr.startswith("_") and (callable(member) or isinstance(member, property) or
                                                     inspect.isgetsetdescriptor(member)):
                        yield f"{name}.{attr}", member


def test_docstrings_and_help():
    missing = [name for name, obj in public_callables() if not (obj.__doc__ or "").strip()]
    assert missing == []
    page = pydoc.render_doc(qarn, renderer=pydoc.plaintext)
    for name in ("compress(data, mode=None, level=None, threads=0", "decompress(data, *, format='qz'",
                 "class Compressor", "class Decompressor", "class QarnFile", "open(filename", "compress_image",
                 "CorruptError", "max_length=-1"):
        assert name in page


def test_stubs_name_everything():
    assert (PACKAGE / "py.typed").exists()
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    stubbed |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert set(qarn.__all__) <= stubbed
    # Each stubbed function takes the parameters the module's takes.
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name in qarn.__all__ and node.name != "open":
            stub = [a.arg for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs]
            real = list(inspect.signature(getattr(qarn, node.name)).parameters)
            assert stub == real, node.name


def test_numpy_is_imported_only_for_images():
    script = "import sys, qarn; qarn.decompress(qarn.compress(b'x')); print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("format", ["qz", "qarn"])
@pytest.mark.parametrize("view", ["contiguous", "transposed", "sliced", "reversed"])
def test_image_round_trip(format, view):
    base = photo(600, 800)
    image = {"contiguous": base, "transposed": base.transpose(1, 0, 2), "sliced": base[10:500:3, 20:700:2],
             "reversed": base[::-1, ::-1, ::-1]}[view]
    packed = qarn.compress_image(image, format=format)
    restored = qarn.decompress_image(packed, format=format)
    assert restored.dtype == numpy.uint8 and restored.shape == image.shape
    assert numpy.array_equal(restored, image)
    restored[0, 0] = 1  # writable
    # The bytes are those of the PNM file in image mode.
    header = b"P6\n%d %d\n255\n" % (image.shape[1], image.shape[0])
    assert qarn.decompress(packed, format=format) == header + numpy.ascontiguousarray(image).tobytes()
    if format == "qarn":
        assert packed[:4] == b"\x02\x00\x00\x00"  # image mode took it


@given(hnp.arrays(numpy.uint8, hnp.array_shapes(min_dims=3, max_dims=3, min_side=1, max_side=40).map(
    lambda s: (s[0], s[1], 3))))
def test_any_image(image):
    assert numpy.array_equal(qarn.decompress_image(qarn.compress_image(image)), image)


@pytest.mark.parametrize("value, error", [
    (numpy.zeros((4, 4, 3), numpy.float32), TypeError), (numpy.zeros((4, 4), numpy.uint8), ValueError),
    (numpy.zeros((4, 4, 4), numpy.uint8), ValueError), (numpy.zeros((0, 4, 3), numpy.uint8), ValueError),
])
def test_image_arguments(value, error):
    with pytest.raises(error):
        qarn.compress_image(value)


def test_decompress_image_wants_an_image():
    with pytest.raises(ValueError, match="no binary PNM"):
        qarn.decompress_image(qarn.compress(b"plain text\n"))
    with pytest.raises(ValueError, match="8-bit"):
        qarn.decompress_image(qarn.compress(b"P6\n1 1\n65535\n\x00\x00\x00\x00\x00\x00"))
    # Comments and other white space in the header are read as PNM allows them.
    assert qarn.decompress_image(qarn.compress(b"P6 # made by hand\n2\t1 255\nabcdef")).tobytes() == b"abcdef"

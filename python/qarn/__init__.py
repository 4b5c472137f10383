"""qarn: the qarn compressor, with the conventions of the standard library's codecs (zlib, lzma, gzip).

Two formats, as the command-line programs write them:

- the .qz stream (format="qz", the default), what `qz` writes: frames of blocks, each block one qarn file with
  the checksum (XXH3-64) of what it restores; any size; streams join (a stream followed by another restores
  both);
- the plain qarn file (format="qarn"), what `qarn -c` writes: one input under 1,001,000,001 bytes, no checksum.

One-shot calls take any bytes-like object (bytes, bytearray, memoryview, numpy arrays) and read it in place:

    >>> import qarn
    >>> packed = qarn.compress(b"to be or not to be\\n" * 1000)
    >>> qarn.decompress(packed) == b"to be or not to be\\n" * 1000
    True

Streaming objects in the shape of zlib's and lzma's: Compressor (compress(), flush()) and Decompressor
(decompress(data, max_length), eof, unused_data, needs_input), which stops at the end of one frame. Files:
qarn.open(path_or_file, "rb" | "wb" | "ab" | "xb" | "rt" | "wt" | "at" | "xt"). Photos: compress_image() and
decompress_image() for H x W x 3 uint8 numpy arrays.

The modes are qarn's models: MODES = ("stored", "text", "image", "mixed"); mode=None takes each block's mode from
its content, as qz does (mode_for_content). Levels 1 (fastest) to 9 (smallest) pick mixed mode's encoder and
image mode's effort; 0 is the exact level, the qarn program's files byte for byte; every level reads back the same
way. The library works without the GIL, so threads compress at once; every object takes one call at a time.

Errors: CorruptError (a QarnError and a ValueError) for damaged data, MemoryError when memory runs out, TypeError
or ValueError for bad arguments, QarnError (with the library's `status`) for anything else.
"""

import builtins
import enum
import io
import os
import re

from . import _qarn
from ._qarn import (
    DEFAULT_BLOCK_SIZE,
    FORMAT_VERSION,
    LEVEL_DEFAULT,
    LEVEL_EXACT,
    LEVEL_MAX,
    LEVEL_MIN,
    MODES,
    Compressor,
    CorruptError,
    Decompressor,
    QarnError,
    compress,
    decompress,
    library_version,
    mode_for_content,
)

__version__ = _qarn.__version__

__all__ = [
    "DEFAULT_BLOCK_SIZE",
    "FORMAT_VERSION",
    "LEVEL_DEFAULT",
    "LEVEL_EXACT",
    "LEVEL_MAX",
    "LEVEL_MIN",
    "MODES",
    "Compressor",
    "CorruptError",
    "Decompressor",
    "QarnError",
    "QarnFile",
    "Status",
    "compress",
    "compress_image",
    "decompress",
    "decompress_image",
    "library_version",
    "mode_for_content",
    "open",
]


class Status(enum.IntEnum):
    """The library's statuses (qarn_status), as QarnError.status carries them."""

    OK = 0
    CORRUPT = 1
    OUTPUT_TOO_SMALL = 2
    INPUT_TOO_LARGE = 3
    OUT_OF_MEMORY = 4
    INVALID_ARGUMENT = 5
    INTERNAL = 6
    CHECKSUM = 7
    TRAILING_DATA = 8


# ---- Files. ----

_READ_CHUNK = 1 << 20  # compressed bytes read from the file at a time
_BUFFER_SIZE = 1 << 17  # restored bytes kept by the file's buffer


class _Reader(io.RawIOBase):
    """The restored bytes of a file object holding a stream (every frame) or a plain qarn file."""

    def __init__(self, fp, threads):
        self._fp = fp
        self._threads = threads
        try:
            self._origin = fp.tell() if fp.seekable() else None
        except (AttributeError, OSError):
            self._origin = None
        self._size = -1  # known once the end has been read
        self._start()

    def _start(self):
        self._decoder = _qarn._StreamDecoder(threads=self._threads)
        self._input_ended = False
        self._pos = 0

    def readable(self):
        return True

    def seekable(self):
        return self._origin is not None

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if size == 0 or self._decoder.eof:
            return b""
        while True:
            raw = b""
            if self._decoder.needs_input and not self._input_ended:
                raw = self._fp.read(_READ_CHUNK)
                self._input_ended = not raw
            elif self._input_ended and self._decoder.needs_input:
                # The library fails a stream cut short; a decoder that asks for more after the end never should.
                raise CorruptError("damaged compressed data: the stream ends early")
            data = self._decoder.decompress(raw, size, last=self._input_ended)
            if data or self._decoder.eof:
                break
        self._pos += len(data)
        if self._decoder.eof and not data:
            self._size = self._pos
        return data

    def readall(self):
        chunks = []
        while data := self.read(1 << 24):
            chunks.append(data)
        return b"".join(chunks)

    def seek(self, offset, whence=io.SEEK_SET):
        if self._origin is None:
            raise io.UnsupportedOperation("the underlying file is not seekable")
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(1 << 20):
                    pass
            offset += self._size
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        # Backwards is forwards from the start: the stream is read again.
        if offset < self._pos:
            self._fp.seek(self._origin)
            self._start()
        offset -= self._pos
        while offset > 0:
            data = self.read(min(offset, 1 << 20))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def tell(self):
        return self._pos


class QarnFile(io.BufferedIOBase):
    """A file object that reads or writes a .qz stream, as gzip.GzipFile and lzma.LZMAFile do.

    QarnFile(filename, mode="r", *, data_mode=None, level=None, threads=0, block_size=None)

    filename is a path (str, bytes, os.PathLike) or a file object to read from or write into. mode is "r"/"rb"
    (read: every frame of a stream, or one plain qarn file, as `qz -d` reads them), "w"/"wb" (write a new
    stream), "a"/"ab" (add a frame after what the file holds: streams join) or "x"/"xb" (create, failing if the
    file exists). Writing, data_mode, level, threads and block_size are those of qarn.compress (data_mode is its
    `mode`); reading, threads alone applies. Reading seeks by reading again from the start when it must go back.
    """

    def __init__(self, filename, mode="r", *, data_mode=None, level=None, threads=0, block_size=None):
        self._fp = None
        self._closefp = False
        self._mode = None
        if mode in ("r", "rb"):
            if data_mode is not None or level is not None or block_size is not None:
                raise ValueError("data_mode, level and block_size apply to writing only")
            reading = True
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            reading = False
            self._compressor = Compressor(data_mode, level, threads, block_size=block_size)
            self._pos = 0
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode if "b" in mode else mode + "b")
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike object, or a file object")
        self._mode = "rb" if reading else "wb"
        if reading:
            self._buffer = io.BufferedReader(_Reader(self._fp, threads), buffer_size=_BUFFER_SIZE)

    @property
    def mode(self):
        """"rb" or "wb" (appending and creating write too)."""
        return self._mode

    @property
    def name(self):
        """The name of the file beneath."""
        self._check_open()
        return self._fp.name

    @property
    def closed(self):
        """True once close() has run."""
        return self._mode is None

    def close(self):
        """Closes the file: writing, ends the frame and writes the rest of the stream first. The file object
        given, if any, is left open."""
        if self._mode is None:
            return
        try:
            if self._mode == "rb":
                self._buffer.close()
                self._buffer = None
            else:
                self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = None

    def _check_open(self):
        if self._mode is None:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self):
        self._check_open()
        if self._mode != "rb":
            raise io.UnsupportedOperation("file not open for reading")

    def _check_writing(self):
        self._check_open()
        if self._mode != "wb":
            raise io.UnsupportedOperation("file not open for writing")

    def fileno(self):
        """The descriptor of the file beneath (of its compressed bytes)."""
        self._check_open()
        return self._fp.fileno()

    def seekable(self):
        """True when reading a file that can seek (seek() then reads again from the start to go back)."""
        return self.readable() and self._buffer.seekable()

    def readable(self):
        """True when open for reading."""
        self._check_open()
        return self._mode == "rb"

    def writable(self):
        """True when open for writing (or appending)."""
        self._check_open()
        return self._mode == "wb"

    def peek(self, size=-1):
        """Restored bytes ahead, without moving the position: at least one unless at the end."""
        self._check_reading()
        return self._buffer.peek(size)

    def read(self, size=-1):
        """Up to size restored bytes (all that is left when size is negative); b"" at the end."""
        self._check_reading()
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Restored bytes with at most one read of the file beneath; b"" at the end."""
        self._check_reading()
        if size < 0:
            size = _BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        """Reads restored bytes into b (a writable bytes-like object); returns how many, 0 at the end."""
        self._check_reading()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        """One line of restored bytes, its b"\\n" included (at most size bytes when size is not negative)."""
        self._check_reading()
        return self._buffer.readline(size)

    def write(self, data):
        """Compresses data (any bytes-like object) into the stream; returns its length in bytes."""
        self._check_writing()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        out = self._compressor.compress(data)
        if out:
            self._fp.write(out)
        self._pos += length
        return length

    def flush(self):
        """Flushes the file beneath; the frame's blocks are written as they fill, and the frame ends at close()."""
        self._check_open()
        if self._mode == "wb" and hasattr(self._fp, "flush"):
            self._fp.flush()

    def seek(self, offset, whence=io.SEEK_SET):
        """Reading only: moves to a restored offset (forwards by reading, backwards by reading again)."""
        self._check_reading()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("the underlying file is not seekable")
        return self._buffer.seek(offset, whence)

    def tell(self):
        """The position in the restored bytes."""
        self._check_open()
        return self._buffer.tell() if self._mode == "rb" else self._pos


def open(filename, mode="rb", *, data_mode=None, level=None, threads=0, block_size=None, encoding=None,
         errors=None, newline=None):
    """Opens a .qz stream (or, to read, a plain qarn file) in binary or text mode; returns a file object.

    mode: "rb", "wb", "ab", "xb" (binary; "r", "w", "a", "x" too) or "rt", "wt", "at", "xt" (text, through
    io.TextIOWrapper with encoding, errors and newline). The other arguments are QarnFile's:

        with qarn.open("notes.txt.qz", "wt", encoding="utf-8") as f:
            f.write("to be or not to be\\n")
        with qarn.open("notes.txt.qz", "rt", encoding="utf-8") as f:
            print(f.read())
    """
    if not isinstance(mode, str) or len(mode) > 2 or mode.strip("rwaxbt") or mode[0] not in "rwax" or \
            ("t" in mode and "b" in mode):
        raise ValueError(f"invalid mode: {mode!r}")
    if "t" not in mode and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("encoding, errors and newline apply to text modes only")
    binary = QarnFile(filename, mode.replace("t", ""), data_mode=data_mode, level=level, threads=threads,
                      block_size=block_size)
    if "t" in mode:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    return binary


# ---- Images. ----

_PNM_HEADER = re.compile(rb"P6(?:\s|#[^\n]*\n)+(\d+)(?:\s|#[^\n]*\n)+(\d+)(?:\s|#[^\n]*\n)+(\d+)\s")


def compress_image(array, level=None, threads=0, *, format="qz"):
    """Compresses an H x W x 3 numpy array of uint8 (RGB, any strides) in image mode; returns bytes.

    The bytes are those of compress() for the binary PNM (P6) file of the image: decompress() gives that file,
    and decompress_image() the array again. level, threads and format are compress()'s. Needs numpy.
    """
    import numpy

    a = numpy.asarray(array)
    if a.dtype != numpy.uint8:
        raise TypeError(f"an image is an array of uint8, not of {a.dtype}")
    if a.ndim != 3 or a.shape[2] != 3:
        raise ValueError(f"an image is an H x W x 3 array, not of shape {a.shape}")
    height, width = a.shape[:2]
    if height == 0 or width == 0:
        raise ValueError("an image has at least one pixel")
    header = b"P6\n%d %d\n255\n" % (width, height)
    # The file in one piece, the pixels copied once whatever their strides.
    pnm = numpy.empty(len(header) + a.size, numpy.uint8)
    pnm[: len(header)] = numpy.frombuffer(header, numpy.uint8)
    pnm[len(header):].reshape(a.shape)[...] = a
    return compress(pnm, "image", level, threads, format=format)


def decompress_image(data, *, format="qz", threads=0):
    """Restores data that holds a binary PNM (P6) image of 8-bit samples; returns an H x W x 3 uint8 numpy array
    (writable, over the restored bytes). Raises ValueError when what data restores is no such image."""
    import numpy

    pnm = _qarn._decompress_writable(data, format=format, threads=threads)
    match = _PNM_HEADER.match(pnm)
    if not match:
        raise ValueError("the data restores no binary PNM (P6) image")
    width, height, maxval = (int(v) for v in match.groups())
    if maxval != 255:
        raise ValueError(f"the image has samples of up to {maxval}; only 8-bit (255) images are read")
    count = width * height * 3
    if len(pnm) - match.end() != count:
        raise ValueError(f"the image's samples are {len(pnm) - match.end()} bytes, not {count}")
    return numpy.frombuffer(pnm, numpy.uint8, count, match.end()).reshape(height, width, 3)

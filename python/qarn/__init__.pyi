# Types of the package qarn (the module's docstrings say what each call does).
import enum
import io
import os
from typing import Any, Final, Literal, Protocol, overload

from _typeshed import ReadableBuffer as _Buffer
from typing_extensions import TypeAlias

_Mode: TypeAlias = Literal["stored", "text", "image", "mixed", 0, 1, 2, 3] | None
_Format: TypeAlias = Literal["qz", "qarn"]
_BinaryMode: TypeAlias = Literal["r", "rb", "w", "wb", "a", "ab", "x", "xb"]
_TextMode: TypeAlias = Literal["rt", "wt", "at", "xt"]
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class _ReadableFile(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...

class _WritableFile(Protocol):
    def write(self, data: bytes, /) -> object: ...

__version__: Final[str]
FORMAT_VERSION: Final[str]
MODES: Final[tuple[str, str, str, str]]
LEVEL_EXACT: Final[int]
LEVEL_MIN: Final[int]
LEVEL_MAX: Final[int]
LEVEL_DEFAULT: Final[int]
DEFAULT_BLOCK_SIZE: Final[int]

class Status(enum.IntEnum):
    OK = 0
    CORRUPT = 1
    OUTPUT_TOO_SMALL = 2
    INPUT_TOO_LARGE = 3
    OUT_OF_MEMORY = 4
    INVALID_ARGUMENT = 5
    INTERNAL = 6
    CHECKSUM = 7
    TRAILING_DATA = 8

class QarnError(Exception):
    status: int

class CorruptError(QarnError, ValueError): ...

def compress(
    data: _Buffer,
    mode: _Mode = None,
    level: int | None = None,
    threads: int = 0,
    *,
    format: _Format = "qz",
    block_size: int | None = None,
) -> bytes: ...
def decompress(data: _Buffer, *, format: _Format = "qz", threads: int = 0) -> bytes: ...
def mode_for_content(data: _Buffer, /) -> str: ...
def library_version() -> str: ...

class Compressor:
    def __init__(
        self, mode: _Mode = None, level: int | None = None, threads: int = 0, *, block_size: int | None = None
    ) -> None: ...
    def compress(self, data: _Buffer, /) -> bytes: ...
    def flush(self) -> bytes: ...

class Decompressor:
    def __init__(self, threads: int = 0) -> None: ...
    def decompress(self, data: _Buffer, max_length: int = -1) -> bytes: ...
    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...

class QarnFile(io.BufferedIOBase):
    def __init__(
        self,
        filename: _Path | _ReadableFile | _WritableFile,
        mode: _BinaryMode = "r",
        *,
        data_mode: _Mode = None,
        level: int | None = None,
        threads: int = 0,
        block_size: int | None = None,
    ) -> None: ...
    @property
    def mode(self) -> Literal["rb", "wb"]: ...
    @property
    def name(self) -> Any: ...
    def peek(self, size: int = -1) -> bytes: ...
    def read(self, size: int | None = -1) -> bytes: ...
    def read1(self, size: int = -1) -> bytes: ...
    def readline(self, size: int | None = -1) -> bytes: ...
    def write(self, data: _Buffer) -> int: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...

@overload
def open(
    filename: _Path | _ReadableFile | _WritableFile,
    mode: _BinaryMode = "rb",
    *,
    data_mode: _Mode = None,
    level: int | None = None,
    threads: int = 0,
    block_size: int | None = None,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
) -> QarnFile: ...
@overload
def open(
    filename: _Path | _ReadableFile | _WritableFile,
    mode: _TextMode,
    *,
    data_mode: _Mode = None,
    level: int | None = None,
    threads: int = 0,
    block_size: int | None = None,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> io.TextIOWrapper: ...
def compress_image(array: Any, level: int | None = None, threads: int = 0, *, format: _Format = "qz") -> bytes: ...
def decompress_image(data: _Buffer, *, format: _Format = "qz", threads: int = 0) -> Any: ...

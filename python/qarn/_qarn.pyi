# The compiled half of qarn; the package qarn re-exports what is public.
from qarn import (
    DEFAULT_BLOCK_SIZE as DEFAULT_BLOCK_SIZE,
    FORMAT_VERSION as FORMAT_VERSION,
    LEVEL_DEFAULT as LEVEL_DEFAULT,
    LEVEL_EXACT as LEVEL_EXACT,
    LEVEL_MAX as LEVEL_MAX,
    LEVEL_MIN as LEVEL_MIN,
    MODES as MODES,
    Compressor as Compressor,
    CorruptError as CorruptError,
    Decompressor as Decompressor,
    QarnError as QarnError,
    compress as compress,
    decompress as decompress,
    library_version as library_version,
    mode_for_content as mode_for_content,
)
from _typeshed import ReadableBuffer as _Buffer

__version__: str

class _StreamDecoder(Decompressor):
    def decompress(self, data: _Buffer, max_length: int = -1, last: bool = False) -> bytes: ...  # type: ignore[override]

def _decompress_writable(data: _Buffer, *, format: str = "qz", threads: int = 0) -> bytearray: ...

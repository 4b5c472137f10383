// _qarn.cpp — the compiled half of the Python module qarn: the C interface of libqarn (linked statically) in the
// shape of the standard library's codecs. Every byte is coded by the library; this file only moves buffers, turns
// statuses into exceptions and lets go of the GIL while the library works.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <libqarn.h>

// The frame and block headers of the .qz stream, read by the library's own functions: a Decompressor stops at the
// end of one frame, which the C interface's stream context (that reads every frame) does not mark.
#include "stream.h"

namespace {

const char* const mode_names[] = {"stored", "text", "image", "mixed"};
constexpr int mode_count = 4;

PyObject* qarn_error_type = nullptr;     // qarn.QarnError(Exception)
PyObject* corrupt_error_type = nullptr;  // qarn.CorruptError(QarnError, ValueError)

// ---- Errors. ----

// Raises the exception of a status that is not QARN_OK (`what` prefixes the library's words); returns null.
PyObject* raise_status(qarn_status status, const char* what = nullptr) {
  if (status == QARN_ERROR_OUT_OF_MEMORY) return PyErr_NoMemory();
  PyObject* type = status == QARN_ERROR_CORRUPT || status == QARN_ERROR_CHECKSUM || status == QARN_ERROR_TRAILING_DATA
                       ? corrupt_error_type
                       : qarn_error_type;
  PyObject* message = what ? PyUnicode_FromFormat("%s: %s", what, qarn_status_string(status))
                           : PyUnicode_FromString(qarn_status_string(status));
  if (!message) return nullptr;
  PyObject* error = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (!error) return nullptr;
  PyObject* number = PyLong_FromLong(status);
  if (!number || PyObject_SetAttrString(error, "status", number) < 0) {
    Py_XDECREF(number);
    Py_DECREF(error);
    return nullptr;
  }
  Py_DECREF(number);
  PyErr_SetObject(type, error);
  Py_DECREF(error);
  return nullptr;
}

// ---- Arguments. ----

// The bytes of any object with the buffer protocol, without a copy when they are contiguous (bytes, bytearray,
// memoryview, a numpy array in C order); a strided view is copied into one piece.
class input_bytes {
 public:
  input_bytes() = default;
  input_bytes(const input_bytes&) = delete;
  input_bytes& operator=(const input_bytes&) = delete;
  ~input_bytes() {
    if (held_) PyBuffer_Release(&view_);
    Py_XDECREF(copy_);
  }
  // False with an exception set when obj has no bytes to give.
  bool take(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
      PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s' (encode text first)",
                   Py_TYPE(obj)->tp_name);
      return false;
    }
    if (!PyObject_CheckBuffer(obj)) {
      PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'", Py_TYPE(obj)->tp_name);
      return false;
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0) {
      held_ = true;
      data_ = static_cast<const uint8_t*>(view_.buf);
      size_ = static_cast<size_t>(view_.len);
      return true;
    }
    // Not contiguous (numpy says so with ValueError, memoryview with BufferError): a strided view, or the error.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Py_buffer strided;
    if (PyObject_GetBuffer(obj, &strided, PyBUF_FULL_RO) < 0) {
      PyErr_Clear();
      PyErr_Restore(type, value, traceback);
      return false;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    copy_ = PyBytes_FromStringAndSize(nullptr, strided.len);
    const bool copied = copy_ && PyBuffer_ToContiguous(PyBytes_AS_STRING(copy_), &strided, strided.len, 'C') == 0;
    PyBuffer_Release(&strided);
    if (!copied) return false;
    data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(copy_));
    size_ = static_cast<size_t>(PyBytes_GET_SIZE(copy_));
    return true;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  PyObject* copy_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// An int argument within [low, high]; None gives `absent`. False with an exception set otherwise.
bool int_argument(PyObject* obj, const char* name, long low, long high, long absent, long* value) {
  if (!obj || obj == Py_None) {
    *value = absent;
    return true;
  }
  if (PyBool_Check(obj) || !PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not '%.100s'", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow || v < low || v > high) {
    PyErr_Format(PyExc_ValueError, "%s must be from %ld to %ld, not %R", name, low, high, obj);
    return false;
  }
  *value = v;
  return true;
}

// A mode: None (-1: from the content), a name of qarn.MODES or its number.
bool mode_argument(PyObject* obj, const char* name, int* mode) {
  if (!obj || obj == Py_None) {
    *mode = -1;
    return true;
  }
  if (PyUnicode_Check(obj)) {
    for (int m = 0; m < mode_count; m++)
      if (PyUnicode_CompareWithASCIIString(obj, mode_names[m]) == 0) {
        *mode = m;
        return true;
      }
    PyErr_Format(PyExc_ValueError, "unknown %s %R (stored, text, image or mixed)", name, obj);
    return false;
  }
  long m;
  if (!int_argument(obj, name, 0, mode_count - 1, -1, &m)) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be a mode's name or number, not '%.100s'", name, Py_TYPE(obj)->tp_name);
    }
    return false;
  }
  *mode = static_cast<int>(m);
  return true;
}

// The format: "qz" (the stream, false) or "qarn" (plain files, true).
bool format_argument(PyObject* obj, bool* plain) {
  if (!obj || (PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, "qz") == 0)) {
    *plain = false;
    return true;
  }
  if (PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, "qarn") == 0) {
    *plain = true;
    return true;
  }
  if (!PyUnicode_Check(obj))
    PyErr_Format(PyExc_TypeError, "format must be a str, not '%.100s'", Py_TYPE(obj)->tp_name);
  else
    PyErr_Format(PyExc_ValueError, "unknown format %R (qz or qarn)", obj);
  return false;
}

// The settings of one call or context, given back at the end of the scope.
class settings {
 public:
  settings() : p_(qarn_params_create()) {}
  ~settings() { qarn_params_free(p_); }
  settings(const settings&) = delete;
  settings& operator=(const settings&) = delete;
  // False with MemoryError (or the library's refusal) set.
  bool ok() {
    if (!p_) PyErr_NoMemory();
    return p_ != nullptr;
  }
  bool set(qarn_param param, int64_t value) {
    const qarn_status s = qarn_params_set(p_, param, value);
    if (s != QARN_OK) raise_status(s, "setting refused");
    return s == QARN_OK;
  }
  qarn_params* get() const { return p_; }

 private:
  qarn_params* p_;
};

// What the compressing calls take besides the data: mode, level, threads, block size. Levels default to qz's
// for streams and to the exact level (the qarn program's files) for plain files.
struct compress_options {
  int mode = -1;
  long level = QARN_LEVEL_DEFAULT;
  long threads = 0;
  long block_size = 0;  // 0: the library's default
};

bool read_compress_options(PyObject* mode, PyObject* level, PyObject* threads, PyObject* block_size, bool plain,
                           compress_options* o) {
  if (!mode_argument(mode, "mode", &o->mode)) return false;
  if (!int_argument(level, "level", QARN_LEVEL_EXACT, QARN_LEVEL_MAX, plain ? QARN_LEVEL_EXACT : QARN_LEVEL_DEFAULT,
                    &o->level))
    return false;
  if (!int_argument(threads, "threads", 0, std::numeric_limits<int>::max(), 0, &o->threads)) return false;
  if (plain && block_size && block_size != Py_None) {
    PyErr_SetString(PyExc_ValueError, "block_size applies to streams only: a plain qarn file is one block");
    return false;
  }
  return int_argument(block_size, "block_size", 1, 1L << 28, 0, &o->block_size);
}

// Settings of a stream context (or the one-shot stream call).
bool stream_settings(const compress_options& o, settings& p) {
  if (!p.ok() || !p.set(QARN_PARAM_THREADS, o.threads) || !p.set(QARN_PARAM_MODE, o.mode) ||
      !p.set(QARN_PARAM_LEVEL, o.level) || !p.set(QARN_PARAM_CHECKSUM, 1))
    return false;
  return o.block_size == 0 || p.set(QARN_PARAM_BLOCK_SIZE, o.block_size);
}

// ---- Output. ----

// Large outputs on huge pages where the system gives them on request: on virtual machines like these, a fresh small
// page costs microseconds to fault in, which for a restored block of 35 MiB is more than its copy would. Only the
// whole 2 MiB pages inside [p, p + n) are advised, so the call never touches memory that is not the object's.
void advise_huge_pages(void* p, size_t n) {
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  if (n < 2 * huge) return;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
  if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

// A bytes (or bytearray) object filled in place and cut to its length at the end; it grows by reallocation, which
// for large sizes moves pages rather than bytes. Only touched with the GIL held, but written into without it.
class output {
 public:
  explicit output(bool writable = false) : writable_(writable) {}
  ~output() { Py_XDECREF(obj_); }
  output(const output&) = delete;
  output& operator=(const output&) = delete;
  // Makes the capacity at least n; false with MemoryError set.
  bool reserve(size_t n) {
    if (obj_ && n <= capacity_) return true;
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) {
      PyErr_NoMemory();
      return false;
    }
    const auto size = static_cast<Py_ssize_t>(n);
    if (!obj_) {
      obj_ = writable_ ? PyByteArray_FromStringAndSize(nullptr, size) : PyBytes_FromStringAndSize(nullptr, size);
      if (!obj_) return false;
    } else if (writable_ ? PyByteArray_Resize(obj_, size) < 0 : _PyBytes_Resize(&obj_, size) < 0) {
      return false;
    }
    capacity_ = n;
    advise_huge_pages(data(), n);
    return true;
  }
  // Room for n more bytes past `used`, grown by at least half of what it holds.
  bool room(size_t n) {
    if (capacity_ - used >= n && obj_) return true;
    return reserve(std::max(used + n, capacity_ + capacity_ / 2));
  }
  uint8_t* data() const {
    return reinterpret_cast<uint8_t*>(writable_ ? PyByteArray_AS_STRING(obj_) : PyBytes_AS_STRING(obj_));
  }
  size_t capacity() const { return capacity_; }
  // The object, cut to `used` bytes (a new reference), or null with an exception set.
  PyObject* finish() {
    if (!obj_ && !reserve(0)) return nullptr;
    if (used != capacity_ && (writable_ ? PyByteArray_Resize(obj_, static_cast<Py_ssize_t>(used)) < 0
                                        : _PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(used)) < 0))
      return nullptr;
    PyObject* result = obj_;
    obj_ = nullptr;
    return result;
  }
  size_t used = 0;

 private:
  bool writable_;
  PyObject* obj_ = nullptr;
  size_t capacity_ = 0;
};

// ---- One-shot calls. ----

PyObject* do_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "mode", "level", "threads", "format", "block_size", nullptr};
  PyObject *data, *mode = nullptr, *level = nullptr, *threads = nullptr, *format = nullptr, *block_size = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO$OO:compress", const_cast<char**>(keywords), &data, &mode,
                                   &level, &threads, &format, &block_size))
    return nullptr;
  bool plain;
  compress_options o;
  input_bytes in;
  if (!format_argument(format, &plain) || !read_compress_options(mode, level, threads, block_size, plain, &o) ||
      !in.take(data))
    return nullptr;
  settings p;
  output out;
  qarn_status s;
  if (plain) {
    if (!p.ok() || !p.set(QARN_PARAM_THREADS, o.threads) || !p.set(QARN_PARAM_LEVEL, o.level)) return nullptr;
    const size_t bound = qarn_compress_bound(in.size());
    if (bound == 0) {
      PyErr_Format(PyExc_ValueError, "%zu bytes is past a plain qarn file's limit (less than %llu bytes); the .qz "
                   "stream (format='qz') takes any size", in.size(), QARN_INPUT_LIMIT);
      return nullptr;
    }
    if (!out.reserve(bound)) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    const qarn_mode m = o.mode >= 0 ? static_cast<qarn_mode>(o.mode) : qarn_mode_for_content(in.data(), in.size());
    s = qarn_compress_with(p.get(), m, in.data(), in.size(), out.data(), bound, &out.used);
    Py_END_ALLOW_THREADS
  } else {
    if (!stream_settings(o, p)) return nullptr;
    const size_t bound = qarn_stream_compress_bound(in.size(), p.get());
    if (!out.reserve(bound)) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    s = qarn_stream_compress(p.get(), in.data(), in.size(), out.data(), bound, &out.used);
    Py_END_ALLOW_THREADS
  }
  if (s != QARN_OK) return raise_status(s);
  return out.finish();
}

// A plain qarn file, restored whole into out.
bool decompress_plain(const input_bytes& in, long threads, output& out) {
  uint64_t size = 0;
  qarn_status s = qarn_decompressed_size(in.data(), in.size(), &size);
  if (s != QARN_OK) return raise_status(s), false;
  // A damaged header may claim any size within the limit; the library checks it against what the file restores.
  if (!out.reserve(static_cast<size_t>(size))) return false;
  settings p;
  if (!p.ok() || !p.set(QARN_PARAM_THREADS, threads)) return false;
  Py_BEGIN_ALLOW_THREADS
  s = qarn_decompress_with(p.get(), in.data(), in.size(), out.data(), out.capacity(), &out.used);
  Py_END_ALLOW_THREADS
  if (s == QARN_ERROR_OUTPUT_TOO_SMALL) s = QARN_ERROR_CORRUPT;  // a header that lied about its size
  if (s != QARN_OK) return raise_status(s), false;
  return true;
}

// The size a stream's first frame records, when it does and the header is sound: the output's first capacity.
size_t recorded_size(const input_bytes& in) {
  try {
    qarn::frame_header h;
    if (in.size() >= qarn::frame_header_max && qarn::get_u32(in.data()) == qarn::frame_magic &&
        qarn::read_frame_header(in.data(), in.size(), &h) && (h.flags & qarn::frame_has_content_size))
      return static_cast<size_t>(std::min<uint64_t>(h.content_size, uint64_t{1} << 40));
  } catch (const qarn::qarn_error&) {
  }
  return 0;
}

// Every frame of a stream (or one plain qarn file), through a stream context, into out.
bool decompress_stream(const input_bytes& in, long threads, output& out) {
  settings p;
  if (!p.ok() || !p.set(QARN_PARAM_THREADS, threads)) return false;
  qarn_dstream* d = qarn_dstream_create(p.get());
  if (!d) return PyErr_NoMemory(), false;
  // Room for what the first frame says it holds restores its blocks straight into the bytes object; a stream
  // that does not say (a pipe's) starts at four times its length and grows.
  size_t want = recorded_size(in);
  if (want == 0) want = std::max<size_t>(size_t{1} << 16, 4 * std::min(in.size(), size_t{1} << 28));
  // Capacity for a hostile size is only address space, but a failure there is not the caller's lack of memory.
  if (!out.reserve(want)) {
    PyErr_Clear();
    if (!out.reserve(size_t{1} << 16)) return qarn_dstream_free(d), false;
  }
  qarn_in_buffer src{in.data(), in.size(), 0};
  qarn_status s = QARN_OK;
  for (;;) {
    int finished = 0;
    const size_t before_in = src.pos, before_out = out.used;
    qarn_out_buffer dst{out.data(), out.capacity(), out.used};
    Py_BEGIN_ALLOW_THREADS
    s = qarn_decompress_stream(d, &dst, &src, 1, &finished);
    Py_END_ALLOW_THREADS
    out.used = dst.pos;
    if (s != QARN_OK || finished) break;
    // With all the input given, a call that stops has filled the room, or met a block that the room left cannot
    // take whole: more room, at least double. (A context that stopped for nothing would be the library's fault.)
    if (out.used == before_out && src.pos == before_in && out.used < out.capacity()) {
      s = QARN_ERROR_INTERNAL;
      break;
    }
    if (!out.reserve(std::max(2 * out.capacity(), out.used + (size_t{1} << 20)))) {
      qarn_dstream_free(d);
      return false;
    }
  }
  qarn_dstream_free(d);
  if (s != QARN_OK) return raise_status(s), false;
  return true;
}

PyObject* decompress_into(PyObject* args, PyObject* kwargs, bool writable) {
  static const char* keywords[] = {"data", "format", "threads", nullptr};
  PyObject *data, *format = nullptr, *threads = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:decompress", const_cast<char**>(keywords), &data, &format,
                                   &threads))
    return nullptr;
  bool plain;
  long t;
  input_bytes in;
  if (!format_argument(format, &plain) || !int_argument(threads, "threads", 0, std::numeric_limits<int>::max(), 0, &t) ||
      !in.take(data))
    return nullptr;
  output out(writable);
  if (!(plain ? decompress_plain(in, t, out) : decompress_stream(in, t, out))) return nullptr;
  return out.finish();
}

PyObject* do_decompress(PyObject*, PyObject* args, PyObject* kwargs) { return decompress_into(args, kwargs, false); }
PyObject* do_decompress_writable(PyObject*, PyObject* args, PyObject* kwargs) {
  return decompress_into(args, kwargs, true);
}

PyObject* do_mode_for_content(PyObject*, PyObject* data) {
  input_bytes in;
  if (!in.take(data)) return nullptr;
  qarn_mode m;
  Py_BEGIN_ALLOW_THREADS
  m = qarn_mode_for_content(in.data(), in.size());
  Py_END_ALLOW_THREADS
  return PyUnicode_FromString(mode_names[m]);
}

PyObject* do_library_version(PyObject*, PyObject*) { return PyUnicode_FromString(qarn_version_string()); }

// ---- Objects used from several threads: one call at a time. ----

// Takes the object's lock, letting go of the GIL while another thread holds it.
void acquire(PyThread_type_lock lock) {
  if (!PyThread_acquire_lock(lock, 0)) {
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(lock, 1);
    Py_END_ALLOW_THREADS
  }
}

class held_lock {
 public:
  explicit held_lock(PyThread_type_lock lock) : lock_(lock) { acquire(lock_); }
  ~held_lock() { PyThread_release_lock(lock_); }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;

 private:
  PyThread_type_lock lock_;
};

// ---- Compressor. ----

struct compressor_object {
  PyObject_HEAD
  qarn_cstream* stream;
  PyThread_type_lock lock;
  size_t block_out;  // an output window that takes a whole block
  bool flushed;
};

PyObject* compressor_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<compressor_object*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->lock = PyThread_allocate_lock();
  if (!self->lock) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

int compressor_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<compressor_object*>(obj);
  static const char* keywords[] = {"mode", "level", "threads", "block_size", nullptr};
  PyObject *mode = nullptr, *level = nullptr, *threads = nullptr, *block_size = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO$O:Compressor", const_cast<char**>(keywords), &mode, &level,
                                   &threads, &block_size))
    return -1;
  compress_options o;
  settings p;
  if (!read_compress_options(mode, level, threads, block_size, false, &o) || !stream_settings(o, p)) return -1;
  qarn_cstream* stream = qarn_cstream_create(p.get());
  if (!stream) return PyErr_NoMemory(), -1;
  held_lock hold(self->lock);
  qarn_cstream_free(self->stream);
  self->stream = stream;
  self->block_out = qarn_cstream_out_size(p.get());
  self->flushed = false;
  return 0;
}

void compressor_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<compressor_object*>(obj);
  qarn_cstream_free(self->stream);
  if (self->lock) PyThread_free_lock(self->lock);
  Py_TYPE(obj)->tp_free(obj);
}

// Feeds in to the context under `end` until it has taken all of it (and, unless `end` is QARN_CONTINUE, until
// everything is out); returns what came out.
PyObject* compressor_run(compressor_object* self, const uint8_t* data, size_t size, qarn_end_directive end) {
  if (!self->stream) {
    PyErr_SetString(PyExc_ValueError, "Compressor is not initialized");
    return nullptr;
  }
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed: its frame is complete");
    return nullptr;
  }
  output out;
  // Room for the input and a little: a block that completes is then coded straight into it when the input holds
  // the block; otherwise the context codes it into its own memory and hands it over in pieces.
  if (!out.reserve(std::min(self->block_out, size + (size_t{1} << 12)))) return nullptr;
  qarn_in_buffer src{data, size, 0};
  for (;;) {
    size_t pending = 0;
    qarn_out_buffer dst{out.data(), out.capacity(), out.used};
    qarn_status s;
    Py_BEGIN_ALLOW_THREADS
    s = qarn_compress_stream(self->stream, &dst, &src, end, &pending);
    Py_END_ALLOW_THREADS
    out.used = dst.pos;
    if (s != QARN_OK) return raise_status(s);
    if (src.pos == src.size && (end == QARN_CONTINUE || pending == 0)) break;
    if (!out.room(std::max<size_t>(std::min(pending, self->block_out), size_t{1} << 16))) return nullptr;
  }
  if (end == QARN_END) self->flushed = true;
  return out.finish();
}

PyObject* compressor_compress(PyObject* obj, PyObject* data) {
  auto* self = reinterpret_cast<compressor_object*>(obj);
  input_bytes in;
  if (!in.take(data)) return nullptr;
  held_lock hold(self->lock);
  return compressor_run(self, in.data(), in.size(), QARN_CONTINUE);
}

PyObject* compressor_flush(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<compressor_object*>(obj);
  held_lock hold(self->lock);
  return compressor_run(self, nullptr, 0, QARN_END);
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O,
     "compress($self, data, /)\n--\n\n"
     "Takes data (any bytes-like object) into the frame and returns the compressed bytes that are ready, often\n"
     "none: blocks are coded as they fill. Join every result, then that of flush()."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Codes what is left, ends the frame and returns the rest of the stream. The compressor cannot be used\n"
     "afterwards (ValueError); make a new one for another frame (streams join)."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject compressor_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- Decompressor. ----

// Where the frame being read ends, from its headers: the bytes that belong to it (and to the skippable frames
// before it) go to the stream context, which is told that no input follows them once they are all there. The
// headers are read by the library's own functions, which refuse damaged ones; the context checks everything again.
class frame_scanner {
 public:
  // Takes n bytes of input (those after the bytes taken before); returns how many belong to the frame, all of them
  // until done(). Throws qarn::qarn_error on a damaged header.
  size_t take(const uint8_t* p, size_t n) {
    size_t used = 0;
    while (used < n && at_ != step::done) {
      if (at_ == step::unknown) return n;
      if (at_ == step::skipping) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, n - used));
        skip_ -= k;
        used += k;
        if (skip_ == 0) at_ = after_;
        continue;
      }
      const size_t k = std::min(wanted() - held_, n - used);
      std::memcpy(head_ + held_, p + used, k);
      held_ += k;
      used += k;
      if (held_ == wanted()) next();  // (a frame header wants 8 more bytes once its flags say so)
    }
    return used;
  }
  bool done() const { return at_ == step::done; }
  // Input that starts no frame: it all goes to the context, which says what is wrong with it.
  bool unknown() const { return at_ == step::unknown; }
  // A plain qarn file, which ends only where its input ends.
  bool plain() const { return plain_; }

 private:
  enum class step { magic, skippable, frame_header, block_header, skipping, done, unknown };
  size_t wanted() const {
    switch (at_) {
      case step::magic: return 4;
      case step::skippable: return 8;
      case step::frame_header:
        return held_ > 5 && (head_[5] & qarn::frame_has_content_size) ? qarn::frame_header_max
                                                                       : qarn::frame_header_min;
      default: return qarn::block_header_size;
    }
  }
  void skip(uint64_t n, step then) {
    skip_ = n;
    after_ = then;
    at_ = n ? step::skipping : then;
  }
  // A header is whole: what it says comes next.
  void next() {
    switch (at_) {
      case step::magic: {
        const uint32_t magic = qarn::get_u32(head_);
        plain_ = !started_ && qarn::starts_plain_file(head_);
        started_ = true;
        // The magic stays: it is the start of the header that follows.
        at_ = magic == qarn::skippable_magic ? step::skippable
              : magic == qarn::frame_magic   ? step::frame_header
                                             : step::unknown;
        return;
      }
      case step::skippable:
        skip(qarn::get_u32(head_ + 4), step::magic);
        break;
      case step::frame_header:
        if (held_ < wanted()) return;
        qarn::read_frame_header(head_, held_, &frame_);
        at_ = step::block_header;
        break;
      case step::block_header: {
        const qarn::block_header b = qarn::read_block_header(head_, frame_);
        if (b.end())
          skip(frame_.flags & qarn::frame_has_frame_checksum ? qarn::checksum_size : 0, step::done);
        else
          skip(uint64_t{b.stored} + (frame_.flags & qarn::frame_has_block_checksums ? qarn::checksum_size : 0),
               step::block_header);
        break;
      }
      default: break;
    }
    held_ = 0;
  }

  step at_ = step::magic, after_ = step::magic;
  uint8_t head_[qarn::frame_header_max] = {};
  size_t held_ = 0;
  uint64_t skip_ = 0;
  bool started_ = false, plain_ = false;
  qarn::frame_header frame_;
};

struct decompressor_object {
  PyObject_HEAD
  qarn_dstream* stream;
  PyThread_type_lock lock;
  std::vector<uint8_t>* input;  // what the context has not taken yet, from `input_pos` on
  size_t input_pos;
  size_t framed;        // of input past input_pos, the bytes known to belong to the frame
  frame_scanner* scan;  // null for the whole stream (_StreamDecoder)
  PyObject* unused;     // bytes after the frame's end, once eof
  qarn_status failed;   // the failure that ended the context, final
  bool eof, needs_input, input_ended;
};

PyObject* decompressor_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<decompressor_object*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->lock = PyThread_allocate_lock();
  self->input = new (std::nothrow) std::vector<uint8_t>();
  self->unused = PyBytes_FromStringAndSize(nullptr, 0);
  if (!self->lock || !self->input || !self->unused) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  self->needs_input = true;
  return reinterpret_cast<PyObject*>(self);
}

PyTypeObject decompressor_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject stream_decoder_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

int decompressor_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  static const char* keywords[] = {"threads", nullptr};
  PyObject* threads = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Decompressor", const_cast<char**>(keywords), &threads))
    return -1;
  long t;
  if (!int_argument(threads, "threads", 0, std::numeric_limits<int>::max(), 0, &t)) return -1;
  settings p;
  if (!p.ok() || !p.set(QARN_PARAM_THREADS, t)) return -1;
  qarn_dstream* stream = qarn_dstream_create(p.get());
  if (!stream) return PyErr_NoMemory(), -1;
  const bool one_frame = !PyObject_TypeCheck(obj, &stream_decoder_type);
  frame_scanner* scan = one_frame ? new (std::nothrow) frame_scanner() : nullptr;
  if (one_frame && !scan) {
    qarn_dstream_free(stream);
    return PyErr_NoMemory(), -1;
  }
  held_lock hold(self->lock);
  qarn_dstream_free(self->stream);
  delete self->scan;
  self->stream = stream;
  self->scan = scan;
  self->input->clear();
  self->input_pos = self->framed = 0;
  self->eof = self->input_ended = false;
  self->needs_input = true;
  self->failed = QARN_OK;
  return 0;
}

void decompressor_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  qarn_dstream_free(self->stream);
  delete self->scan;
  delete self->input;
  Py_XDECREF(self->unused);
  if (self->lock) PyThread_free_lock(self->lock);
  Py_TYPE(obj)->tp_free(obj);
}

// Restores what it can of the input held, up to max_length bytes (-1: no limit); `last` says no input follows.
PyObject* decompressor_run(decompressor_object* self, const input_bytes& in, Py_ssize_t max_length, bool last) {
  if (!self->stream) {
    PyErr_SetString(PyExc_ValueError, "Decompressor is not initialized");
    return nullptr;
  }
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "end of the frame already reached");
    return nullptr;
  }
  if (self->failed != QARN_OK) return raise_status(self->failed);
  std::vector<uint8_t>& input = *self->input;
  if (self->input_pos > 0 && self->input_pos == input.size()) {
    input.clear();
    self->input_pos = 0;
  }
  if (in.size()) {
    if (self->input_pos > (input.size() >> 1)) {  // what was taken goes, now and then
      input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(self->input_pos));
      self->input_pos = 0;
    }
    try {
      input.insert(input.end(), in.data(), in.data() + in.size());
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  }
  if (last) self->input_ended = true;
  output out;
  const size_t limit = max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
  const size_t first = std::clamp<size_t>(4 * (input.size() - self->input_pos), size_t{1} << 16, size_t{1} << 26);
  if (!out.reserve(std::min(limit, first))) return nullptr;
  qarn_status s = QARN_OK;
  bool finished = false;
  while (out.used < limit) {
    size_t offered = input.size() - self->input_pos;
    bool ends = self->input_ended;
    if (self->scan) {
      // The frame's bytes among those held; the context learns that none follow once the frame's end is in.
      const size_t fresh = self->input_pos + self->framed;
      try {
        self->framed += self->scan->take(input.data() + fresh, input.size() - fresh);
      } catch (const qarn::qarn_error&) {
        s = QARN_ERROR_CORRUPT;
        break;
      }
      if (self->scan->plain()) {
        PyErr_SetString(PyExc_ValueError, "a plain qarn file, not a .qz stream: a Decompressor reads frames; "
                        "qarn.decompress() and qarn.open() read plain files too");
        return nullptr;
      }
      offered = self->framed;
      ends = self->scan->done() || (self->scan->unknown() && self->input_ended);
    }
    qarn_in_buffer src{input.data() + self->input_pos, offered, 0};
    qarn_out_buffer dst{out.data(), std::min(out.capacity(), limit), out.used};
    const size_t before_out = out.used;
    int done = 0;
    Py_BEGIN_ALLOW_THREADS
    s = qarn_decompress_stream(self->stream, &dst, &src, ends, &done);
    Py_END_ALLOW_THREADS
    out.used = dst.pos;
    self->input_pos += src.pos;
    if (self->scan) self->framed -= src.pos;
    if (s != QARN_OK || done) {
      finished = done;
      break;
    }
    // Nothing taken and nothing given, with room: it waits for input.
    if (out.used == before_out && src.pos == 0 && out.used < out.capacity()) break;
    // Room, within the limit: at least half again, and a megabyte for a block that waits for room.
    if (out.used < limit && out.capacity() - out.used < (size_t{1} << 20) &&
        !out.room(std::min<size_t>(limit - out.used, std::max<size_t>(out.used / 2, size_t{1} << 20))))
      return nullptr;
  }
  if (s != QARN_OK) {
    // Final for the context: later calls say the same.
    self->failed = s;
    self->needs_input = false;
    return raise_status(s);
  }
  const size_t left = input.size() - self->input_pos;
  if (finished) {
    self->eof = true;
    self->needs_input = false;
    PyObject* unused =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(input.data() + self->input_pos), left);
    if (!unused) return nullptr;
    Py_SETREF(self->unused, unused);
    input.clear();
    self->input_pos = self->framed = 0;
  } else {
    // More may come without input when the limit stopped it; else the context waits for input.
    self->needs_input = out.used < limit;
  }
  return out.finish();
}

PyObject* decompressor_decompress(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  static const char* keywords[] = {"data", "max_length", nullptr};
  PyObject* data;
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n:decompress", const_cast<char**>(keywords), &data, &max_length))
    return nullptr;
  input_bytes in;
  if (!in.take(data)) return nullptr;
  held_lock hold(self->lock);
  return decompressor_run(self, in, max_length, false);
}

PyObject* stream_decoder_decompress(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  static const char* keywords[] = {"data", "max_length", "last", nullptr};
  PyObject* data;
  Py_ssize_t max_length = -1;
  int last = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|np:decompress", const_cast<char**>(keywords), &data, &max_length,
                                   &last))
    return nullptr;
  input_bytes in;
  if (!in.take(data)) return nullptr;
  held_lock hold(self->lock);
  return decompressor_run(self, in, max_length, last);
}

PyObject* decompressor_eof(PyObject* obj, void*) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  held_lock hold(self->lock);
  return PyBool_FromLong(self->eof);
}
PyObject* decompressor_needs_input(PyObject* obj, void*) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  held_lock hold(self->lock);
  return PyBool_FromLong(self->needs_input);
}
PyObject* decompressor_unused_data(PyObject* obj, void*) {
  auto* self = reinterpret_cast<decompressor_object*>(obj);
  held_lock hold(self->lock);
  return Py_NewRef(self->unused);
}

PyGetSetDef decompressor_getset[] = {
    {"eof", decompressor_eof, nullptr, "True once the end of the frame has been read.", nullptr},
    {"needs_input", decompressor_needs_input, nullptr,
     "False when decompress() can give more restored bytes before it needs more input (a max_length stopped it).",
     nullptr},
    {"unused_data", decompressor_unused_data, nullptr,
     "The bytes after the end of the frame (another frame, or anything else), once eof is true.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Takes data (more of the stream) and returns the restored bytes that are ready and verified: at most\n"
     "max_length of them when it is not negative, the rest kept for later calls (then needs_input is false;\n"
     "call again with b''). Stops at the end of the frame: eof becomes true and the bytes after it go to\n"
     "unused_data. Raises CorruptError on damage, EOFError after the end."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef stream_decoder_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_decoder_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1, last=False)\n--\n\n"
     "As Decompressor.decompress, over every frame of a stream or one plain qarn file; last says that no\n"
     "input follows (eof is then true once everything is out)."},
    {nullptr, nullptr, 0, nullptr}};

// ---- The module. ----

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(do_compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress($module, /, data, mode=None, level=None, threads=0, *, format='qz', block_size=None)\n--\n\n"
     "Compresses data (any bytes-like object, read in place); returns bytes.\n\n"
     "format='qz' (the default) writes the .qz stream, as `qz` does: one frame of checksummed blocks, any size.\n"
     "mode=None gives each block the mode its content suggests (mode_for_content); level=None is qz's default\n"
     "level (5). format='qarn' writes the plain file of the qarn program: mode=None is the content's mode, and\n"
     "level=None the exact level (0), the bytes `qarn -c` writes for an input of that mode.\n\n"
     "mode: None, a name of MODES or its number. level: 0 (exact) to 9. threads: 0, one per processor, or a\n"
     "number (1: the calling thread only); the bytes are the same whatever it is. block_size: the stream's block\n"
     "size in bytes (1 to 2**28; default 35 MiB)."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(do_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($module, /, data, *, format='qz', threads=0)\n--\n\n"
     "Restores data; returns bytes.\n\n"
     "format='qz' reads a .qz stream, every frame of it, or one plain qarn file, as `qz -d` does; format='qarn'\n"
     "reads a plain qarn file only, as `qarn -d` does. Raises CorruptError on damage (checksums, structure,\n"
     "bytes after the last frame). threads: as for compress()."},
    {"_decompress_writable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(do_decompress_writable)),
     METH_VARARGS | METH_KEYWORDS, "decompress(), into a bytearray."},
    {"mode_for_content", do_mode_for_content, METH_O,
     "mode_for_content($module, data, /)\n--\n\n"
     "The mode that suits data, as qz chooses it: 'image' for a PNM photo that image mode restores byte for\n"
     "byte, 'mixed' for executables, libraries and object files, 'text' for text that text mode codes well,\n"
     "and 'mixed' for anything else. Reads at most about 256 KB of it."},
    {"library_version", do_library_version, METH_NOARGS,
     "library_version($module, /)\n--\n\nThe version of the qarn library linked into the module, 'MAJOR.MINOR.PATCH'."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_qarn", "The compiled half of qarn: see the package qarn.", -1,
                          module_methods};

bool add_type(PyObject* module, PyTypeObject* type, const char* name) {
  if (PyType_Ready(type) < 0) return false;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__qarn(void) {
  compressor_type.tp_name = "qarn.Compressor";
  compressor_type.tp_basicsize = sizeof(compressor_object);
  compressor_type.tp_flags = Py_TPFLAGS_DEFAULT;
  compressor_type.tp_doc =
      "Compressor(mode=None, level=None, threads=0, *, block_size=None)\n--\n\n"
      "Compresses in pieces into one frame of the .qz stream, as zlib's and lzma's compressors do: join the\n"
      "results of compress() and that of flush(). Its settings are those of qarn.compress(format='qz'); the\n"
      "bytes depend on where the blocks are cut, not on how the input is split into calls. One call at a time\n"
      "runs on an object; other threads wait.";
  compressor_type.tp_new = compressor_new;
  compressor_type.tp_init = compressor_init;
  compressor_type.tp_dealloc = compressor_dealloc;
  compressor_type.tp_methods = compressor_methods;

  decompressor_type.tp_name = "qarn.Decompressor";
  decompressor_type.tp_basicsize = sizeof(decompressor_object);
  decompressor_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  decompressor_type.tp_doc =
      "Decompressor(threads=0)\n--\n\n"
      "Restores one frame of a .qz stream given in pieces, as lzma's decompressor does: it stops at the end of\n"
      "the frame (eof) and keeps the bytes after it in unused_data; a new Decompressor reads the next frame.\n"
      "No byte of a block is given out before its checksum is verified. A plain qarn file, which has no end\n"
      "mark, is refused: read it with qarn.decompress or qarn.open.";
  decompressor_type.tp_new = decompressor_new;
  decompressor_type.tp_init = decompressor_init;
  decompressor_type.tp_dealloc = decompressor_dealloc;
  decompressor_type.tp_methods = decompressor_methods;
  decompressor_type.tp_getset = decompressor_getset;

  stream_decoder_type.tp_name = "qarn._qarn._StreamDecoder";
  stream_decoder_type.tp_basicsize = sizeof(decompressor_object);
  stream_decoder_type.tp_flags = Py_TPFLAGS_DEFAULT;
  stream_decoder_type.tp_doc = "_StreamDecoder(threads=0)\n--\n\nA Decompressor over every frame, for qarn.open().";
  stream_decoder_type.tp_base = &decompressor_type;
  stream_decoder_type.tp_methods = stream_decoder_methods;

  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  qarn_error_type = PyErr_NewExceptionWithDoc(
      "qarn.QarnError",
      "A failure of the qarn library; `status` is its qarn_status number (a member of qarn.Status).", PyExc_Exception,
      nullptr);
  PyObject* bases = qarn_error_type ? PyTuple_Pack(2, qarn_error_type, PyExc_ValueError) : nullptr;
  corrupt_error_type = bases ? PyErr_NewExceptionWithDoc(
                                   "qarn.CorruptError",
                                   "Damaged compressed data: a failed checksum, a broken structure, or bytes after "
                                   "the last frame. A QarnError and a ValueError.",
                                   bases, nullptr)
                             : nullptr;
  Py_XDECREF(bases);
  PyObject* names = PyTuple_New(mode_count);
  for (int m = 0; names && m < mode_count; m++) PyTuple_SET_ITEM(names, m, PyUnicode_FromString(mode_names[m]));
  if (!corrupt_error_type || !names || PyModule_AddObjectRef(module, "QarnError", qarn_error_type) < 0 ||
      PyModule_AddObjectRef(module, "CorruptError", corrupt_error_type) < 0 ||
      PyModule_AddObject(module, "MODES", names) < 0 ||
      PyModule_AddStringConstant(module, "__version__", QARN_VERSION_STRING) < 0 ||
      PyModule_AddStringConstant(module, "FORMAT_VERSION", QARN_FORMAT_VERSION) < 0 ||
      PyModule_AddIntConstant(module, "LEVEL_EXACT", QARN_LEVEL_EXACT) < 0 ||
      PyModule_AddIntConstant(module, "LEVEL_MIN", QARN_LEVEL_MIN) < 0 ||
      PyModule_AddIntConstant(module, "LEVEL_MAX", QARN_LEVEL_MAX) < 0 ||
      PyModule_AddIntConstant(module, "LEVEL_DEFAULT", QARN_LEVEL_DEFAULT) < 0 ||
      PyModule_AddIntConstant(module, "DEFAULT_BLOCK_SIZE", QARN_DEFAULT_BLOCK_SIZE) < 0 ||
      !add_type(module, &compressor_type, "Compressor") || !add_type(module, &decompressor_type, "Decompressor") ||
      !add_type(module, &stream_decoder_type, "_StreamDecoder")) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

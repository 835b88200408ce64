// numpy arrays (or any buffer) read and written in place through the buffer protocol,
// with checks that name the array and say what was expected.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace tessly::py {

// One acquired buffer, released by the destructor (which needs the GIL).
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Acquires obj as a C-contiguous buffer (writable if asked). False with the exception set.
    bool acquire(PyObject* obj, bool writable, const char* name) {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s must be a %sC-contiguous array, got %.200s", name,
                         writable ? "writable " : "", Py_TYPE(obj)->tp_name);
            return false;
        }
        held_ = true;
        return true;
    }

    char format() const {
        const char* f = view_.format == nullptr ? "B" : view_.format;
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        return f[1] == '\0' ? f[0] : '\0';
    }
    std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
    std::size_t items() const { return held_ ? static_cast<std::size_t>(view_.len / view_.itemsize) : 0; }
    int ndim() const { return view_.ndim; }
    Py_ssize_t dim(int i) const { return view_.shape == nullptr ? view_.len : view_.shape[i]; }
    void* data() const { return view_.buf; }

    template <class T>
    std::span<T> span() const {
        return {static_cast<T*>(view_.buf), items()};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The description of one element type a buffer may have.
struct ElementType {
    const char* name;     // as numpy calls it, for messages
    const char* formats;  // accepted struct format characters
    std::size_t size;
    const char* number;  // numpy's name of the type holding numbers (uint8 for bytes)
};

inline constexpr ElementType UINT8_OR_BOOL = {"uint8 or bool", "B?", 1, "uint8"};
inline constexpr ElementType INT8 = {"int8", "b", 1, "int8"};
inline constexpr ElementType INT16 = {"int16", "h", 2, "int16"};
inline constexpr ElementType INT32 = {"int32", "i", 4, "int32"};
inline constexpr ElementType INT64 = {"int64", "lq", 8, "int64"};
inline constexpr ElementType FLOAT32 = {"float32", "f", 4, "float32"};

// The element type of an array of T.
template <class T>
constexpr const ElementType& element_type_of() {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return UINT8_OR_BOOL;
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
        return INT8;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return INT16;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return INT32;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return INT64;
    } else {
        static_assert(std::is_same_v<T, float>, "an output of an element type without a description");
        return FLOAT32;
    }
}

// Acquires obj as a writable array of type with rows rows of `per_row` elements each,
// its first dimension being rows. False with ValueError set, naming the array.
inline bool acquire_output(Buffer& buffer, PyObject* obj, const char* name, const ElementType& type, std::size_t rows,
                           std::size_t per_row) {
    if (!buffer.acquire(obj, true, name)) return false;
    const char f = buffer.format();
    bool format_ok = false;
    for (const char* c = type.formats; *c != '\0'; ++c) format_ok |= f == *c;
    if (!format_ok || buffer.itemsize() != type.size || buffer.ndim() < 1 ||
        static_cast<std::size_t>(buffer.dim(0)) != rows || buffer.items() != rows * per_row) {
        PyErr_Format(PyExc_ValueError, "%s must be a writable C-contiguous %s array of %zu rows of %zu elements", name,
                     type.name, rows, per_row);
        return false;
    }
    return true;
}

template <class T>
T load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Reads a one-dimensional integer array of exactly `count` entries into out as int64.
// False with ValueError set when it is not one.
inline bool read_int_array(PyObject* obj, const char* name, std::size_t count, std::vector<std::int64_t>& out) {
    Buffer buffer;
    if (!buffer.acquire(obj, false, name)) return false;
    const char f = buffer.format();
    const std::size_t size = buffer.itemsize();
    const bool is_signed = f == 'b' || f == 'h' || f == 'i' || f == 'l' || f == 'q';
    const bool is_unsigned = f == 'B' || f == 'H' || f == 'I' || f == 'L' || f == 'Q';
    if (!(is_signed || is_unsigned) || buffer.ndim() != 1 || buffer.items() != count) {
        PyErr_Format(PyExc_ValueError, "%s must be a one-dimensional integer array of shape (%zu,)", name, count);
        return false;
    }
    out.resize(count);
    const auto* bytes = static_cast<const unsigned char*>(buffer.data());
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = bytes + i * size;
        std::int64_t v = 0;
        switch (size) {
            case 1: v = is_signed ? load<std::int8_t>(p) : load<std::uint8_t>(p); break;
            case 2: v = is_signed ? load<std::int16_t>(p) : load<std::uint16_t>(p); break;
            case 4: v = is_signed ? load<std::int32_t>(p) : load<std::uint32_t>(p); break;
            case 8:
                if (is_signed) {
                    v = load<std::int64_t>(p);
                } else {
                    // Beyond the int64 range is out of every range the callers accept.
                    const auto u = load<std::uint64_t>(p);
                    v = u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
                }
                break;
            default:
                PyErr_Format(PyExc_ValueError, "%s has integers of an unsupported size %zu", name, size);
                return false;
        }
        out[i] = v;
    }
    return true;
}

}  // namespace tessly::py

// What the fuzz targets share: a failed promise aborts, numbers are read from the input
// little-endian, and a part of the input is copied into a heap block of exactly its
// size, so that the address sanitizer reports any read past it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fuzz {

// The promise that failed is named by its place before the abort.
inline void check(bool condition, const char *file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    if (!condition) {
        fprintf(stderr, "promise broken at %s:%d\n", file, line);
        abort();
    }
}

// Takes bytes from the front of the input; past its end they read as zero.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t u8() { return size_ != 0 ? (--size_, *data_++) : 0; }
    uint32_t u32() {
        uint32_t v = u8();
        v |= uint32_t{u8()} << 8;
        v |= uint32_t{u8()} << 16;
        return v | uint32_t{u8()} << 24;
    }
    const uint8_t *rest() const { return data_; }
    size_t left() const { return size_; }
    // The next n bytes (at most what is left), then the reader moves past them.
    const uint8_t *take(size_t n, size_t *taken) {
        *taken = n < size_ ? n : size_;
        const uint8_t *p = data_;
        data_ += *taken;
        size_ -= *taken;
        return p;
    }

  private:
    const uint8_t *data_;
    size_t size_;
};

// A copy of size bytes that ends where its heap block ends, starting misalignment bytes
// (0 to 7) past the block's 8-byte-aligned start. Those first bytes belong to the block,
// so a read of them goes unreported; a read past the end never does.
class Block {
  public:
    Block(const void *bytes, size_t size, size_t misalignment = 0)
        : storage_(
              static_cast<uint8_t *>(malloc(misalignment + size != 0 ? misalignment + size : 1))),
          data_(storage_ + misalignment), size_(size) {
        if (storage_ == nullptr)
            abort();
        if (size != 0)
            memcpy(data_, bytes, size);
    }
    ~Block() { free(storage_); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_)); }

  private:
    uint8_t *storage_;
    uint8_t *data_;
    size_t size_;
};

} // namespace fuzz

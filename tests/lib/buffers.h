// Buffers for the memory and string tests: guarded arenas compared whole against a
// reference run, and page fences that turn any access outside a buffer into a fault.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

namespace orvak_test {

constexpr size_t max_length = 300;
constexpr size_t alignments = 8; // offsets 0-7 from an 8-aligned base: every word phase twice

// Bytes that stress the word tricks: zero-byte detection misfires around 0x80 and 0x01.
constexpr std::array<unsigned char, 8> tricky_bytes = {0x01, 0x7f, 0x80, 0x81,
                                                       0xfe, 0xff, 'a',  ' '};

// A buffer with room for every alignment, max_length bytes and a shift of up to slack bytes
// either way, between guard zones. Tests run the routine and the C library's on two equal
// arenas and compare them whole, so a stray write anywhere shows as a difference.
template <size_t slack = 0> struct arena {
    static constexpr size_t guard = 32;
    static constexpr size_t origin = guard + slack;
    alignas(64) std::array<unsigned char, 2 * guard + 2 * slack + alignments + max_length> bytes;

    explicit arena(uint32_t seed) {
        std::mt19937 random(seed);
        for (auto &b : bytes)
            b = static_cast<unsigned char>(random());
    }
    unsigned char *at(ptrdiff_t offset) { return bytes.data() + origin + offset; }
    char *text(ptrdiff_t offset) { return reinterpret_cast<char *>(at(offset)); }
};

template <size_t slack>
::testing::AssertionResult same_bytes(const arena<slack> &ours, const arena<slack> &reference) {
    for (size_t i = 0; i < ours.bytes.size(); i++)
        if (ours.bytes[i] != reference.bytes[i])
            return ::testing::AssertionFailure()
                   << "first difference at offset " << ptrdiff_t(i - arena<slack>::origin) << ": "
                   << int(ours.bytes[i]) << " instead of " << int(reference.bytes[i]);
    return ::testing::AssertionSuccess();
}

// Three pages, the outer two inaccessible: a buffer placed against either edge of the
// middle page faults on the first byte read or written beyond it.
class page_fence {
  public:
    page_fence() : page_(size_t(sysconf(_SC_PAGESIZE))) {
        void *p = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            ADD_FAILURE() << "mmap failed";
        base_ = static_cast<unsigned char *>(p);
        if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0)
            ADD_FAILURE() << "mprotect failed";
    }
    ~page_fence() { munmap(base_, 3 * page_); }
    page_fence(const page_fence &) = delete;
    page_fence &operator=(const page_fence &) = delete;

    unsigned char *begin() const { return base_ + page_; }
    unsigned char *end() const { return base_ + 2 * page_; }

  private:
    size_t page_;
    unsigned char *base_;
};

} // namespace orvak_test

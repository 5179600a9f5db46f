// The XZ streams made by make_xz_fixtures.py, linked into the test binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A half-open range over bytes linked into the binary; it owns nothing, and both pointers must
// come from the same stream.
struct Fixture {
    const uint8_t *begin;
    const uint8_t *end;
    // Each call makes a fresh copy, so a test can flip or cut bytes without touching the shared
    // constant data.
    std::vector<uint8_t> bytes() const { return {begin, end}; }
    size_t size() const { return static_cast<size_t>(end - begin); }
};

// Each name must match a pair of linked symbols; plain, for example, needs fixture_plain_begin and
// fixture_plain_end, or the link fails once they are used.
#define ORVAK_FIXTURES(X)                                                                          \
    X(plain)                                                                                       \
    X(arm_crc32)                                                                                   \
    X(lzma2_none)                                                                                  \
    X(arm_crc64)                                                                                   \
    X(arm_sha256)                                                                                  \
    X(x86_crc32)

// The symbols are declared as arrays because their addresses mark the bounds; a pointer
// declaration would load stream bytes as an address. C linkage keeps the names unmangled, and
// inline lets several sources include the header.
#define ORVAK_DECLARE_FIXTURE(name)                                                                \
    extern "C" const uint8_t fixture_##name##_begin[];                                             \
    extern "C" const uint8_t fixture_##name##_end[];                                               \
    inline const Fixture fixture_##name{fixture_##name##_begin, fixture_##name##_end};
ORVAK_FIXTURES(ORVAK_DECLARE_FIXTURE)
#undef ORVAK_DECLARE_FIXTURE

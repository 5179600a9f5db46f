// The XZ wrapper and the unpacking driver, decoding real streams made by Python's lzma
// into a guarded buffer, with the heap and the console as the image has them.
#include "boot/unpack.h"

#include "boot/heap.h"
#include "tests/boot/xz_fixtures.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string console;
std::vector<std::string> errors;
std::jmp_buf halted;

void record_error(const char *message) { errors.emplace_back(message); }

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xa5;

class UnpackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        console.clear();
        errors.clear();
        use_heap(heap.size());
    }

    void use_heap(size_t bytes) {
        heap_start = reinterpret_cast<uintptr_t>(heap.data());
        heap_end = heap_start + bytes;
        heap_cursor = 0;
        heap_alloc_count = 0;
    }

    // Decodes input into a buffer of room bytes with guard bytes on both sides.
    int unpack(const std::vector<uint8_t> &input, size_t room) {
        out.assign(room + 2 * kGuard, kGuardByte);
        return unpack_xz_buffer(input.data(), static_cast<uint32_t>(input.size()),
                                out.data() + kGuard, static_cast<uint32_t>(room), record_error);
    }

    std::vector<uint8_t> output(size_t n) const {
        return {out.begin() + kGuard, out.begin() + kGuard + static_cast<long>(n)};
    }

    bool guards_intact(size_t room) const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (out[i] != kGuardByte || out[kGuard + room + i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }

    void expect_heap_rewound() const {
        EXPECT_EQ(heap_alloc_count, 0u);
        EXPECT_EQ(heap_cursor, heap_start);
    }

    std::vector<uint8_t> heap = std::vector<uint8_t>(0x10000);
    std::vector<uint8_t> out;
};

TEST_F(UnpackTest, DecodesAcceptedStreams) {
    const std::vector<uint8_t> plain = fixture_plain.bytes();
    for (const Fixture *f : {&fixture_arm_crc32, &fixture_lzma2_none}) {
        std::vector<uint8_t> input = f->bytes();
        // What follows the stream (the size word, in the image) is never read.
        input.insert(input.end(), {0xde, 0xad, 0xbe, 0xef});
        ASSERT_EQ(unpack(input, plain.size()), 0);
        EXPECT_EQ(output(plain.size()), plain);
        EXPECT_TRUE(guards_intact(plain.size()));
        EXPECT_TRUE(errors.empty());
        expect_heap_rewound();
    }
}

TEST_F(UnpackTest, FailuresReportTheirMessageAfterReleasingTheDecoder) {
    const std::string corrupt = "XZ-compressed data is corrupt";
    const std::string options =
        "Input was encoded with settings that are not supported by this XZ decoder";
    const size_t room = fixture_plain.size();
    std::vector<uint8_t> good = fixture_arm_crc32.bytes();

    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] ^= 0xff;
    std::vector<uint8_t> cut(good.begin(), good.end() - 40);
    std::vector<uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    std::vector<uint8_t> bad_crc = good;
    bad_crc[good.size() - 40] ^= 0x01; // inside the check field after the block

    struct Case {
        const char *name;
        std::vector<uint8_t> input;
        size_t room;
        std::string message;
    } cases[] = {
        {"wrong magic", bad_magic, room, "Input is not in the XZ format (wrong magic bytes)"},
        {"CRC64 check", fixture_arm_crc64.bytes(), room, options},
        {"SHA-256 check", fixture_arm_sha256.bytes(), room, options},
        {"x86 BCJ filter", fixture_x86_crc32.bytes(), room, options},
        {"cut short", cut, room, corrupt},
        {"flipped byte", flipped, room, corrupt},
        {"damaged trailer", bad_crc, room, corrupt},
        // The decoder may not write past the kernel's own size.
        {"output bound", good, room - 1, corrupt},
        {"empty input", {}, room, corrupt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        use_heap(heap.size());
        EXPECT_EQ(unpack(c.input, c.room), -1);
        EXPECT_EQ(errors, std::vector<std::string>{c.message});
        EXPECT_TRUE(guards_intact(c.room));
        expect_heap_rewound();
    }
}

TEST_F(UnpackTest, TooSmallAHeapRunsOutOfMemory) {
    for (size_t bytes : {size_t{0}, size_t{1024}, size_t{29000}}) {
        SCOPED_TRACE(bytes);
        errors.clear();
        use_heap(bytes);
        EXPECT_EQ(unpack(fixture_arm_crc32.bytes(), fixture_plain.size()), -1);
        EXPECT_EQ(errors, std::vector<std::string>{"XZ decompressor ran out of memory"});
        // Whatever the decoder got it gave back; a refused first block leaves nothing
        // to give back, and the cursor stays where the refusal left it.
        EXPECT_EQ(heap_alloc_count, 0u);
    }
}

TEST_F(UnpackTest, DecoderStateFitsWellInsideTheHeap) {
    // Single-call mode keeps only the decoder's fixed state in the heap: the dictionary
    // is the output buffer. Measure the high-water mark by poisoning the heap.
    std::fill(heap.begin(), heap.end(), 0xcc);
    ASSERT_EQ(unpack(fixture_arm_crc32.bytes(), fixture_plain.size()), 0);
    size_t high = heap.size();
    while (high > 0 && heap[high - 1] == 0xcc) {
        --high;
    }
    EXPECT_LE(high, 32u * 1024);
}

} // namespace

// The driver needs the image's console and halt; these doubles record what it forms and
// escape from the halt back into the test.
extern "C" void console_put_string(const char *text) { console += text; }
extern "C" [[noreturn]] void halt_with_message(const char *message) {
    console += std::string("<halt:") + message + ">";
    std::longjmp(halted, 1);
}

namespace {

TEST_F(UnpackTest, PayloadUnpacksWithBannerThenCompletion) {
    const std::vector<uint8_t> plain = fixture_plain.bytes();
    std::vector<uint8_t> kernel(plain.size() + kGuard, kGuardByte);
    ASSERT_EQ(setjmp(halted), 0) << console;
    EXPECT_EQ(unpack_payload(kernel.data(), reinterpret_cast<uintptr_t>(heap.data()),
                             reinterpret_cast<uintptr_t>(heap.data()) + heap.size(), 0xffffffff),
              0);
    EXPECT_EQ(console, "Uncompressing Orvak... done, booting the kernel.\n");
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), kernel.begin()));
    EXPECT_EQ(kernel[plain.size()], kGuardByte);
    EXPECT_EQ(heap_start, reinterpret_cast<uintptr_t>(heap.data()));
    expect_heap_rewound();
}

TEST_F(UnpackTest, PayloadFailureHaltsWithTheDecodersMessage) {
    // A heap of 1 KiB cannot hold the decoder: the halt comes through the wrapper's
    // error callback, so the driver's own message is never formed.
    std::vector<uint8_t> kernel(fixture_plain.size());
    if (setjmp(halted) == 0) {
        unpack_payload(kernel.data(), reinterpret_cast<uintptr_t>(heap.data()),
                       reinterpret_cast<uintptr_t>(heap.data()) + 1024, 0);
        FAIL() << "unpack_payload returned";
    }
    EXPECT_EQ(console, "Uncompressing Orvak...<halt:XZ decompressor ran out of memory>");
}

} // namespace

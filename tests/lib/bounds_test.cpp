// No routine touches a byte outside its buffers: each buffer is placed against an
// inaccessible page, before or behind it, so a word read that strays faults.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>
#include <functional>

using namespace orvak_test;

namespace {

// A buffer of n bytes at the start or at the end of a fenced page; its bytes are not NUL
// except where a row asks for a terminator.
struct fenced {
    page_fence fence;
    unsigned char *at_start(size_t n) {
        std::memset(fence.begin(), 'a', n);
        return fence.begin();
    }
    unsigned char *at_end(size_t n) {
        std::memset(fence.end() - n, 'a', n);
        return fence.end() - n;
    }
};

struct bounds_case {
    const char *routine;
    // Runs the routine on a buffer p of n bytes and another one q of n bytes.
    std::function<void(unsigned char *p, unsigned char *q, size_t n)> run;
};

const bounds_case cases[] = {
    {"memcpy", [](auto p, auto q, size_t n) { orvak_memcpy(p, q, n); }},
    {"memmove", [](auto p, auto q, size_t n) { orvak_memmove(p, q, n); }},
    {"memset", [](auto p, auto, size_t n) { orvak_memset(p, 0, n); }},
    {"memcmp", [](auto p, auto q, size_t n) { EXPECT_EQ(orvak_memcmp(p, q, n), 0); }},
    {"memchr", [](auto p, auto, size_t n) { EXPECT_EQ(orvak_memchr(p, 0, n), nullptr); }},
    {"strnlen",
     [](auto p, auto, size_t n) { EXPECT_EQ(orvak_strnlen(reinterpret_cast<char *>(p), n), n); }},
    {"strncmp",
     [](auto p, auto q, size_t n) {
         EXPECT_EQ(orvak_strncmp(reinterpret_cast<char *>(p), reinterpret_cast<char *>(q), n), 0);
     }},
    // The NUL ends these: it is the last byte of the buffer.
    {"strlen",
     [](auto p, auto, size_t n) {
         if (n > 0) {
             p[n - 1] = 0;
             EXPECT_EQ(orvak_strlen(reinterpret_cast<char *>(p)), n - 1);
         }
     }},
    {"strcmp",
     [](auto p, auto q, size_t n) {
         if (n > 0) {
             p[n - 1] = q[n - 1] = 0;
             EXPECT_EQ(orvak_strcmp(reinterpret_cast<char *>(p), reinterpret_cast<char *>(q)), 0);
         }
     }},
    {"strrchr",
     [](auto p, auto, size_t n) {
         if (n > 0) {
             p[n - 1] = 0;
             EXPECT_EQ(orvak_strrchr(reinterpret_cast<char *>(p), 'b'), nullptr);
         }
     }},
    {"strstr",
     [](auto p, auto q, size_t n) {
         if (n > 0) {
             p[n - 1] = q[n - 1] = 0;
             q[0] = n > 1 ? 'b' : 0;
             EXPECT_EQ(orvak_strstr(reinterpret_cast<char *>(p), reinterpret_cast<char *>(q)),
                       n > 1 ? nullptr : reinterpret_cast<char *>(p));
         }
     }},
};

} // namespace

TEST(Bounds, NoAccessOutsideTheBuffers) {
    fenced first, second;
    for (const bounds_case &c : cases)
        for (size_t n = 0; n <= 40; n++)
            for (bool p_at_end : {false, true})
                for (bool q_at_end : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << c.routine << " n " << n << " p at end "
                                                      << p_at_end << " q at end " << q_at_end);
                    unsigned char *p = p_at_end ? first.at_end(n) : first.at_start(n);
                    unsigned char *q = q_at_end ? second.at_end(n) : second.at_start(n);
                    c.run(p, q, n);
                }
}

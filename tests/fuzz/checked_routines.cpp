// The library's memory routines, as the stub calls them, with the ranges they are given
// checked by the address sanitizer: the routines themselves are built without it (they
// read whole aligned words), so a copy that runs past a block would otherwise go unseen.
// The build wraps each routine's name at link time.
#include <stddef.h>
#include <stdint.h>

extern "C" {
void __asan_loadN(uintptr_t address, size_t size);
void __asan_storeN(uintptr_t address, size_t size);

void *__real_orvak_memcpy(void *dst, const void *src, size_t n);
void *__real_orvak_memmove(void *dst, const void *src, size_t n);
void *__real_orvak_memset(void *dst, int c, size_t n);
int __real_orvak_memcmp(const void *a, const void *b, size_t n);
}

namespace {

void reads(const void *p, size_t n) {
    if (n != 0)
        __asan_loadN(reinterpret_cast<uintptr_t>(p), n);
}

void writes(void *p, size_t n) {
    if (n != 0)
        __asan_storeN(reinterpret_cast<uintptr_t>(p), n);
}

} // namespace

extern "C" void *__wrap_orvak_memcpy(void *dst, const void *src, size_t n) {
    reads(src, n);
    writes(dst, n);
    return __real_orvak_memcpy(dst, src, n);
}

extern "C" void *__wrap_orvak_memmove(void *dst, const void *src, size_t n) {
    reads(src, n);
    writes(dst, n);
    return __real_orvak_memmove(dst, src, n);
}

extern "C" void *__wrap_orvak_memset(void *dst, int c, size_t n) {
    writes(dst, n);
    return __real_orvak_memset(dst, c, n);
}

// The stub may compare less than n bytes only by calling with less: the routine reads
// whole words, so the whole range must be readable.
extern "C" int __wrap_orvak_memcmp(const void *a, const void *b, size_t n) {
    reads(a, n);
    reads(b, n);
    return __real_orvak_memcmp(a, b, n);
}

// TPM event logs as firmware lays them out, for the tests: packed little-endian events
// in the TCG 1.2 format and in the crypto-agile format behind its Spec ID Event, the
// final-events table, and placement at any byte offset from an 8-byte boundary or right
// before a page that cannot be read.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tpm_logs {

constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint16_t TPM_ALG_SHA384 = 0x000c;

constexpr uint32_t EV_POST_CODE = 1;
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_SEPARATOR = 4;

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes &out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put_u32(Bytes &out, uint32_t v) {
    put_u16(out, v);
    put_u16(out, v >> 16);
}
inline void put_u64(Bytes &out, uint64_t v) {
    put_u32(out, uint32_t(v));
    put_u32(out, uint32_t(v >> 32));
}
inline void put_u32_at(Bytes &out, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.at(offset + i) = uint8_t(v >> (8 * i));
}

// Bytes that differ from event to event, so that a copy that starts or ends in the
// wrong place shows up.
inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + 7 * i);
    return b;
}

// An algorithm of the Spec ID Event's digestSizes, or of an event's digest list.
struct Digest {
    uint16_t algorithm;
    uint16_t size;
};

const std::vector<Digest> sha1_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

// TCG_PCR_EVENT: PCRIndex, EventType, a 20-byte digest, EventSize and the data.
inline Bytes pcr_event(uint32_t pcr, uint32_t type, const Bytes &data, uint8_t seed = 0x30) {
    Bytes out;
    put_u32(out, pcr);
    put_u32(out, type);
    Bytes digest = pattern(20, seed);
    out.insert(out.end(), digest.begin(), digest.end());
    put_u32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The first event of a crypto-agile log: a TCG_PCR_EVENT of PCR 0, EV_NO_ACTION and a
// zero digest around a TCG_EfiSpecIDEventStruct. Offsets 32 (signature), 56
// (numberOfAlgorithms) and 60 (digestSizes) are where the readers look.
inline Bytes spec_id_event(const std::vector<Digest> &algorithms = sha1_sha256) {
    Bytes data;
    static const char signature[16] = "Spec ID Event03";
    data.insert(data.end(), signature, signature + 16);
    put_u32(data, 0);  // platformClass
    data.push_back(0); // specVersionMinor
    data.push_back(2); // specVersionMajor
    data.push_back(0); // specErrata
    data.push_back(2); // uintnSize: UINT64
    put_u32(data, uint32_t(algorithms.size()));
    for (const Digest &d : algorithms) {
        put_u16(data, d.algorithm);
        put_u16(data, d.size);
    }
    data.push_back(0); // vendorInfoSize
    Bytes out;
    put_u32(out, 0);
    put_u32(out, EV_NO_ACTION);
    out.insert(out.end(), 20, 0);
    put_u32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// TCG_PCR_EVENT2: PCRIndex, EventType, the digest count, each digest as its algorithm
// and that many bytes, EventSize and the data. The count is digests.size() unless one is
// given, so that a mismatch can be built.
inline Bytes pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Digest> &digests,
                        const Bytes &data, uint8_t seed = 0x50, int64_t count = -1) {
    Bytes out;
    put_u32(out, pcr);
    put_u32(out, type);
    put_u32(out, count < 0 ? uint32_t(digests.size()) : uint32_t(count));
    for (const Digest &d : digests) {
        put_u16(out, d.algorithm);
        Bytes digest = pattern(d.size, seed++);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    put_u32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A log: events back to back, with where each one starts.
struct Log {
    Bytes bytes;
    std::vector<size_t> starts;

    Log &add(const Bytes &event) {
        starts.push_back(bytes.size());
        bytes.insert(bytes.end(), event.begin(), event.end());
        return *this;
    }
    size_t last() const { return starts.back(); }
};

// A crypto-agile log: the Spec ID Event and n events of PCR i, with i + 1 data bytes.
inline Log agile_log(size_t n, const std::vector<Digest> &algorithms = sha1_sha256) {
    Log log;
    log.add(spec_id_event(algorithms));
    for (size_t i = 0; i < n; ++i)
        log.add(pcr_event2(uint32_t(i), EV_POST_CODE, algorithms, pattern(i + 1, uint8_t(i)),
                           uint8_t(0x60 + 0x10 * i)));
    return log;
}

// A TCG 1.2 log of n events.
inline Log tcg12_log(size_t n) {
    Log log;
    for (size_t i = 0; i < n; ++i)
        log.add(pcr_event(uint32_t(i), EV_POST_CODE, pattern(3 * i + 2, uint8_t(i)),
                          uint8_t(0x20 + i)));
    return log;
}

// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, NumberOfEvents, then the events.
inline Bytes final_events_table(uint64_t number_of_events, const std::vector<Bytes> &events) {
    Bytes out;
    put_u64(out, 1);
    put_u64(out, number_of_events);
    for (const Bytes &e : events)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

// A copy of bytes at offset misalignment from an 8-byte boundary, with guard bytes
// around it.
class Placed {
  public:
    Placed(const Bytes &bytes, size_t misalignment) : storage_(bytes.size() + 32, 0xee) {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        offset_ = ((base + 15) & ~uintptr_t{7}) - base + misalignment;
        std::memcpy(storage_.data() + offset_, bytes.data(), bytes.size());
    }
    uint8_t *data() { return storage_.data() + offset_; }
    uint64_t address() { return reinterpret_cast<uintptr_t>(data()); }

  private:
    Bytes storage_;
    size_t offset_;
};

// A copy of bytes that ends where readable memory ends: a read of the byte after it
// faults.
class BeforeGuardPage {
  public:
    explicit BeforeGuardPage(const Bytes &bytes) : length_((bytes.size() / 4096 + 2) * 4096) {
        void *m =
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            std::abort();
        mapping_ = static_cast<uint8_t *>(m);
        uint8_t *guard = mapping_ + length_ - 4096;
        if (mprotect(guard, 4096, PROT_NONE) != 0)
            std::abort();
        data_ = guard - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~BeforeGuardPage() { munmap(mapping_, length_); }
    BeforeGuardPage(const BeforeGuardPage &) = delete;
    BeforeGuardPage &operator=(const BeforeGuardPage &) = delete;

    uint8_t *data() { return data_; }
    uint64_t address() { return reinterpret_cast<uintptr_t>(data_); }

  private:
    size_t length_;
    uint8_t *mapping_;
    uint8_t *data_;
};

} // namespace tpm_logs

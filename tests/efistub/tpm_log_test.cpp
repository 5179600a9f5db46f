// install_tpm_event_log and tpm2_event_size: the format asked for and the one that
// answers, how far the copy runs, the final-events count, packed events at any address,
// headers whose algorithm count the log cannot hold, firmware values that do not describe
// a log, and the failures.
#include "tests/efistub/stub_test.h"

#include <sys/mman.h>

#include <cstring>
#include <optional>

#include "efistub/tpm_log.h"
#include "tests/efistub/tpm_log_builder.h"

namespace {

using test_firmware::Service;
using namespace tpm_logs;

// A TCG2 protocol whose GetEventLog answers each format as a test sets it; a format
// without an answer is refused with EFI_INVALID_PARAMETER, writing nothing.
struct FakeTcg2 {
    // One scripted reply. Left at its defaults it is a refusal that writes nothing, so a format
    // that a test never sets counts as not offered. Status and writes are independent, which lets
    // a test build a failing call that still fills in its out-values.
    struct Answer {
        EFI_STATUS status = EFI_INVALID_PARAMETER;
        bool writes = false;
        uint64_t location = 0;
        uint64_t last_entry = 0;
    };

    // Must stay the first member: get_event_log receives a pointer to this protocol and casts it
    // straight back to the FakeTcg2 around it, which works only while both have the same address.
    EFI_TCG2_PROTOCOL protocol{};
    test_firmware::Firmware *firmware;
    // Indexed by the format number itself, 1 or 2; slot 0 exists only so that no subtraction is
    // needed.
    Answer answers[3];
    // The formats asked for, in call order, refused ones included. Tests compare the whole list,
    // so a repeated or needless question fails as surely as a wrong order.
    std::vector<uint32_t> formats;

    explicit FakeTcg2(test_firmware::Firmware *fw) : firmware(fw) {
        protocol.GetEventLog = get_event_log;
    }

    // Sets a reply that writes its out-values whatever the status says. There is no range check
    // here: format has to be 1 or 2.
    void answer(uint32_t format, EFI_STATUS status, uint64_t location, uint64_t last_entry) {
        answers[format] = {status, true, location, last_entry};
    }

    // Runs in place of the firmware's GetEventLog. The checks come in a fixed order: an injected
    // failure leaves before the call is recorded, then the format is recorded, and the format is
    // range-checked before it indexes answers.
    static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *self,
                                           EFI_TCG2_EVENT_LOG_FORMAT format,
                                           EFI_PHYSICAL_ADDRESS *location,
                                           EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
        FakeTcg2 *tcg2 = reinterpret_cast<FakeTcg2 *>(self);
        if (auto injected = tcg2->firmware->enter(Service::TestProtocol))
            return *injected;
        tcg2->formats.push_back(format);
        // ADD_FAILURE rather than an ASSERT macro, because an ASSERT returns void and this
        // function has to return a status.
        if (location == nullptr || last_entry == nullptr || truncated == nullptr) {
            ADD_FAILURE() << "GetEventLog without all three out-values";
            return EFI_INVALID_PARAMETER;
        }
        if (format != 1 && format != 2)
            return EFI_INVALID_PARAMETER;
        const Answer &a = tcg2->answers[format];
        // The out-values are written before the status is returned and regardless of it, so a
        // caller that looks at the location instead of the status picks up a plausible log from a
        // refused call.
        if (a.writes) {
            *location = a.location;
            *last_entry = a.last_entry;
            *truncated = 0;
        }
        return a.status;
    }
};

// Short names for the two format numbers. They index FakeTcg2::answers, and offer_only relies on
// their sum.
constexpr uint32_t TCG_1_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr uint32_t TCG_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

// The exact console text, compared whole, so the prefix and the CR LF line ending are part of what
// is tested.
const char allocation_error[] = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

// A decoded copy of the installed table, not its memory layout: log is a vector here, while in the
// table the log bytes follow the format byte directly. installed() does the translation.
struct Record {
    uint32_t log_size;
    uint32_t final_events_size;
    uint8_t log_format;
    Bytes log;
};

class TpmLogTest : public StubTest {
  protected:
    FakeTcg2 tcg2{&firmware};

    // The copy belongs to the kernel once installed; it goes back here so that the
    // fixture's leak check sees only what the stub lost.
    void TearDown() override {
        // Has to come before the base TearDown, which takes the leak report and then clears
        // system_table, the pointer that release_installed calls FreePool through.
        release_installed();
        StubTest::TearDown();
    }

    // Takes the kernel's place for one copy, so that a loop can install the next.
    void release_installed() {
        // Freeing the block is not enough: the table entry must go too, or the next lookup would
        // find the freed block and TearDown would free it a second time. With nothing installed
        // this does nothing, so it can be called after a loop that has already released its
        // copies.
        if (void *installed = firmware.find_table(TPM_EVENT_LOG_TABLE_GUID)) {
            system_table->BootServices->FreePool(installed);
            firmware.install_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
        }
    }

    // Publishes the fake under the TCG2 GUID. The firmware gets the address of tcg2 itself, so
    // answers set before or after this call both take effect.
    void install_tcg2() {
        firmware.install_protocol(firmware.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2);
    }

    // A TCG2 protocol that offers a log in format only, from first to last (addresses).
    void offer_only(uint32_t format, uint64_t first, uint64_t last) {
        tcg2.answers[format] = {EFI_SUCCESS, true, first, last};
        // The two formats add up to 3, so 3 minus the one offered is the other one. Resetting it
        // matters in loops: without it the offer of the previous pass would remain, and a TCG 1.2
        // pass would still be answered with the crypto-agile log.
        tcg2.answers[TCG_2 + TCG_1_2 - format] = {};
        install_tcg2();
    }

    // Offers a log held in a Placed, with the last entry given as an offset from its start. Only
    // the address is kept, so the Placed has to outlive the call to install_tpm_event_log.
    void offer_log(uint32_t format, Placed &log, size_t last_offset) {
        tcg2.answer(format, EFI_SUCCESS, log.address(), log.address() + last_offset);
    }

    // The TCG2 protocol put in place, the step run, and the record it installed.
    std::optional<Record> run_with_tcg2() {
        install_tcg2();
        install_tpm_event_log();
        return installed();
    }

    // The installed record, checked for what holds of every record: one EfiLoaderData
    // pool block of 12 + log_size bytes whose last three bytes are zero.
    std::optional<Record> installed() {
        // The table is packed by hand: log_size at 0, final_events_size at 4, the format byte at 8
        // and the log from 9. A log of 100 bytes gives a block of 112, with the log at 9 to 108
        // and zero bytes at 109 to 111.
        const uint8_t *p =
            static_cast<const uint8_t *>(firmware.find_table(TPM_EVENT_LOG_TABLE_GUID));
        if (p == nullptr)
            return std::nullopt;
        Record r;
        // memcpy reads the fields from a byte pointer without assuming anything about its
        // alignment or breaking the aliasing rules.
        std::memcpy(&r.log_size, p, 4);
        std::memcpy(&r.final_events_size, p + 4, 4);
        r.log_format = p[8];
        r.log.assign(p + 9, p + 9 + r.log_size);
        bool found = false;
        // Looks the table's address up among the live allocations. A table that points into a
        // block, or at one already freed, matches no entry and is reported after the loop.
        for (const test_firmware::Allocation &a : firmware.live_allocations()) {
            if (a.address == uintptr_t(p)) {
                found = true;
                EXPECT_EQ(a.kind, test_firmware::Allocation::Kind::Pool);
                EXPECT_EQ(a.type, EfiLoaderData);
                EXPECT_EQ(a.bytes, 12u + r.log_size);
            }
        }
        EXPECT_TRUE(found) << "the table is not a live pool block";
        // The three bytes are what remains of the 12 once the 9 bytes before the log are taken
        // off. They are compared with zero so that stale pool contents in the tail show up.
        EXPECT_EQ(Bytes(p + 9 + r.log_size, p + 12 + r.log_size), Bytes(3, 0));
        return r;
    }

    // Nothing allocated, installed or printed.
    void expect_no_step() {
        // Counts calls rather than live blocks, so even an allocation that was made and given back
        // counts as a step.
        EXPECT_EQ(firmware.calls(Service::AllocatePool), 0u);
        EXPECT_EQ(firmware.find_table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
        EXPECT_EQ(firmware.console_utf8(), "");
    }
};

TEST_F(TpmLogTest, TableGuidBytes) {
    // Compares the GUID as it lies in memory, where its first three fields are little-endian and
    // the last eight bytes stand in written order. A mistyped digit would otherwise go unnoticed
    // here, since the tests look the table up by the same constant.
    const uint8_t expected[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                  0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
    EXPECT_EQ(std::memcmp(&TPM_EVENT_LOG_TABLE_GUID, expected, 16), 0);
}

TEST_F(TpmLogTest, WithoutTcg2NothingHappens) {
    install_tpm_event_log();
    expect_no_step();
}

// --- Which format answers ------------------------------------------------------------

enum class Offer { Log, Refused, LocationZero, RefusedButWrites };

// What the firmware offers in each format, the exact sequence of questions expected, and the
// format of the copy. No value in format_copied means that the whole step must leave no trace.
struct FormatCase {
    const char *label;
    Offer agile;
    Offer tcg12;
    std::vector<uint32_t> formats_asked;
    std::optional<uint32_t> format_copied;
};

// Lets GoogleTest print the label for a failing parameter instead of a dump of the structure's
// bytes.
void PrintTo(const FormatCase &c, std::ostream *out) { *out << c.label; }

class TpmLogFormatTest : public TpmLogTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(TpmLogFormatTest, CryptoAgileFirstThenTcg12) {
    const FormatCase &c = GetParam();
    Log agile = agile_log(2);
    // A TCG 1.2 log may open with a Spec ID Event too; its events must still not be
    // measured against the final-events table.
    Log tcg12;
    // With a valid Spec ID Event at its start, this log would give the final event a real size, 12
    // + 22 + 34 + 4 + 4 = 76 bytes, if it were used as the header. The expected 0 therefore proves
    // that the format decides, not the log's contents.
    tcg12.add(spec_id_event());
    for (size_t i = 0; i < 2; ++i)
        tcg12.add(pcr_event(uint32_t(i), EV_POST_CODE, pattern(i + 3, uint8_t(i))));
    Placed agile_at(agile.bytes, 0), tcg12_at(tcg12.bytes, 0);
    Bytes first_final = pcr_event2(9, EV_POST_CODE, sha1_sha256, pattern(4, 1));
    Placed final_at(final_events_table(1, {first_final}), 0);
    firmware.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_at.data());

    // Turns an Offer into an answer. Refused leaves the default reply in place. LocationZero is a
    // success without a log. RefusedButWrites gives the addresses of a perfectly good log along
    // with an error, so that copying it would show in the record.
    auto set = [&](uint32_t format, Offer offer, Placed &log, size_t last) {
        switch (offer) {
        case Offer::Log:
            offer_log(format, log, last);
            break;
        case Offer::Refused:
            break;
        case Offer::LocationZero:
            tcg2.answer(format, EFI_SUCCESS, 0, 0);
            break;
        case Offer::RefusedButWrites:
            tcg2.answer(format, EFI_DEVICE_ERROR, log.address(), log.address() + last);
            break;
        }
    };
    set(TCG_2, c.agile, agile_at, agile.last());
    set(TCG_1_2, c.tcg12, tcg12_at, tcg12.last());
    install_tcg2();

    install_tpm_event_log();

    EXPECT_EQ(tcg2.formats, c.formats_asked);
    // Without a copy there is no record to decode, so the test ends after checking that nothing
    // was allocated, installed or printed.
    if (!c.format_copied) {
        expect_no_step();
        return;
    }
    auto record = installed();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->log_format, *c.format_copied);
    if (*c.format_copied == TCG_2) {
        EXPECT_EQ(record->log, agile.bytes);
        EXPECT_EQ(record->final_events_size, first_final.size());
    } else {
        // A TCG 1.2 log has no final-events table, whatever the firmware lists.
        EXPECT_EQ(record->log, tcg12.bytes);
        EXPECT_EQ(record->final_events_size, 0u);
    }
    EXPECT_EQ(firmware.console_utf8(), "");
}

// The cases cover both ways to fall back, by status and by a zero location, and both ways to end
// with nothing. In Tcg12RefusedAfterAgileWrote the first question leaves usable addresses behind
// and the second writes none, so leftover values must not pass for the TCG 1.2 answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, TpmLogFormatTest,
    ::testing::Values(
        FormatCase{"Agile", Offer::Log, Offer::Log, {TCG_2}, TCG_2},
        FormatCase{"AgileRefused", Offer::Refused, Offer::Log, {TCG_2, TCG_1_2}, TCG_1_2},
        FormatCase{"AgileAtZero", Offer::LocationZero, Offer::Log, {TCG_2, TCG_1_2}, TCG_1_2},
        FormatCase{"AgileRefusedButWrites",
                   Offer::RefusedButWrites,
                   Offer::Log,
                   {TCG_2, TCG_1_2},
                   TCG_1_2},
        FormatCase{"BothRefused", Offer::Refused, Offer::Refused, {TCG_2, TCG_1_2}, std::nullopt},
        FormatCase{
            "Tcg12AtZero", Offer::Refused, Offer::LocationZero, {TCG_2, TCG_1_2}, std::nullopt},
        FormatCase{"Tcg12RefusedAfterAgileWrote",
                   Offer::RefusedButWrites,
                   Offer::Refused,
                   {TCG_2, TCG_1_2},
                   std::nullopt},
        FormatCase{"Tcg12RefusedButWrites",
                   Offer::Refused,
                   Offer::RefusedButWrites,
                   {TCG_2, TCG_1_2},
                   std::nullopt}),
    [](const auto &info) { return std::string(info.param.label); });

// --- How far the copy runs -----------------------------------------------------------

struct WholeLogCase {
    // The format decides both the builder and the expected final-events size; misalignment is the
    // log's distance from an 8-byte boundary.
    uint32_t format;
    size_t misalignment;
};

void PrintTo(const WholeLogCase &c, std::ostream *out) {
    *out << "format " << c.format << " at " << c.misalignment;
}

class TpmLogWholeTest : public TpmLogTest, public ::testing::WithParamInterface<WholeLogCase> {};

// Packed events put every field after the first digest at any byte address; the log,
// the final-events table and their events are read alike at every misalignment.
TEST_P(TpmLogWholeTest, CopiesThroughTheLastEvent) {
    const WholeLogCase &c = GetParam();
    Log log = c.format == TCG_2 ? agile_log(3) : tcg12_log(3);
    // A byte after the log that must not be copied.
    Bytes bytes = log.bytes;
    bytes.push_back(0x99);
    Placed log_at(bytes, c.misalignment);
    std::vector<Bytes> finals = {pcr_event2(1, EV_POST_CODE, sha1_sha256, pattern(7, 3)),
                                 pcr_event2(2, EV_SEPARATOR, sha1_sha256, pattern(4, 5))};
    Placed final_at(final_events_table(2, finals), (c.misalignment + 3) % 8);
    firmware.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_at.data());
    offer_log(c.format, log_at, log.last());
    auto record = run_with_tcg2();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->log_format, c.format);
    EXPECT_EQ(record->log_size, log.bytes.size());
    EXPECT_EQ(record->log, log.bytes);
    EXPECT_EQ(record->final_events_size,
              c.format == TCG_2 ? finals[0].size() + finals[1].size() : 0u);
    EXPECT_EQ(firmware.console_utf8(), "");
}

INSTANTIATE_TEST_SUITE_P(Placements, TpmLogWholeTest,
                         ::testing::Values(WholeLogCase{TCG_2, 0}, WholeLogCase{TCG_2, 1},
                                           WholeLogCase{TCG_2, 2}, WholeLogCase{TCG_2, 3},
                                           WholeLogCase{TCG_2, 5}, WholeLogCase{TCG_1_2, 0},
                                           WholeLogCase{TCG_1_2, 1}, WholeLogCase{TCG_1_2, 3}),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so the PrintTo text with its spaces cannot be used here.
                             return std::string(info.param.format == TCG_2 ? "Agile" : "Tcg12") +
                                    "At" + std::to_string(info.param.misalignment);
                         });

// A log that ends where readable memory ends: reading one byte past its last event
// faults.
TEST_F(TpmLogTest, ReadsNothingPastTheLastEvent) {
    for (uint32_t format : {TCG_2, TCG_1_2}) {
        SCOPED_TRACE(format);
        Log log = format == TCG_2 ? agile_log(2) : tcg12_log(2);
        // One page for the guard, and enough before it for the log. The crypto-agile log of 69 +
        // 73 + 74 = 216 bytes gets 216 / 4096 + 2 = 2 pages, and starts at offset 4096 - 216 =
        // 3880 of the first.
        size_t pages = log.bytes.size() / 4096 + 2;
        void *m =
            mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        uint8_t *guard = static_cast<uint8_t *>(m) + (pages - 1) * 4096;
        // From here on a read in the last page stops the test program, so an overrun shows as a
        // crash and not as a failed comparison.
        mprotect(guard, 4096, PROT_NONE);
        uint8_t *start = guard - log.bytes.size();
        std::memcpy(start, log.bytes.data(), log.bytes.size());
        uint64_t location = uintptr_t(start);
        offer_only(format, location, location + log.last());

        install_tpm_event_log();

        auto record = installed();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->log, log.bytes);
        // The copy must go before the next pass, which expects a record of its own. The mapping is
        // released last, because the log is read from it until then.
        release_installed();
        munmap(m, pages * 4096);
    }
}

// Each cause that makes the last crypto-agile event malformed ends the copy just before
// it; the neighbours of each cause keep it.
struct LastEventCase {
    // An event appended to two good ones, and whether the copy is expected to include it.
    const char *label;
    Bytes last_event;
    bool kept;
};

void PrintTo(const LastEventCase &c, std::ostream *out) { *out << c.label; }

class TpmLogLastEventTest : public TpmLogTest,
                            public ::testing::WithParamInterface<LastEventCase> {};

TEST_P(TpmLogLastEventTest, MalformedLastEventIsLeftOut) {
    const LastEventCase &c = GetParam();
    Log log = agile_log(2);
    log.add(c.last_event);
    Placed log_at(log.bytes, 1);
    offer_log(TCG_2, log_at, log.last());
    auto record = run_with_tcg2();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->log_format, TCG_2);
    size_t expected = c.kept ? log.bytes.size() : log.last();
    EXPECT_EQ(record->log_size, expected);
    EXPECT_EQ(record->log, Bytes(log.bytes.begin(), log.bytes.begin() + expected));
}

// The two shortest payloads. They differ in EventSize being 0 or 1, which is what decides whether
// an event of type 0 has a size.
const Bytes no_data;
const Bytes one_byte = {0x42};

// The digest count must equal the header's number of algorithms, and each algorithm must be found
// in the header, in whatever order. An event is also refused when type and size are both zero,
// though either one alone is accepted, as the last three cases show.
INSTANTIATE_TEST_SUITE_P(
    Causes, TpmLogLastEventTest,
    ::testing::Values(
        LastEventCase{"Plain", pcr_event2(7, EV_SEPARATOR, sha1_sha256, pattern(4, 9)), true},
        LastEventCase{
            "DigestsInAnotherOrder",
            pcr_event2(7, EV_SEPARATOR, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 20}}, one_byte),
            true},
        LastEventCase{
            "AlgorithmNotInTheHeader",
            pcr_event2(7, EV_SEPARATOR, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}}, one_byte),
            false},
        LastEventCase{"FewerDigestsThanAlgorithms",
                      pcr_event2(7, EV_SEPARATOR, {{TPM_ALG_SHA1, 20}}, one_byte), false},
        LastEventCase{"MoreDigestsThanAlgorithms",
                      pcr_event2(7, EV_SEPARATOR,
                                 {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 20}},
                                 one_byte),
                      false},
        LastEventCase{"CountDiffersFromTheDigestsGiven",
                      pcr_event2(7, EV_SEPARATOR, sha1_sha256, one_byte, 0x50, 3), false},
        LastEventCase{"TypeAndSizeZero", pcr_event2(7, 0, sha1_sha256, no_data), false},
        LastEventCase{"TypeZeroWithData", pcr_event2(7, 0, sha1_sha256, one_byte), true},
        LastEventCase{"SizeZeroWithAType", pcr_event2(7, EV_SEPARATOR, sha1_sha256, no_data),
                      true}),
    [](const auto &info) { return std::string(info.param.label); });

// A header that is not a Spec ID Event gives every crypto-agile event the size 0.
struct HeaderCase {
    // One byte of the otherwise valid Spec ID Event, by its offset in the log, and the value that
    // replaces it.
    const char *label;
    size_t offset;
    uint8_t value;
};

void PrintTo(const HeaderCase &c, std::ostream *out) { *out << c.label; }

class TpmLogHeaderTest : public TpmLogTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(TpmLogHeaderTest, NoSpecIdEventNoEventSizes) {
    const HeaderCase &c = GetParam();
    Log log = agile_log(2);
    log.bytes.at(c.offset) = c.value;
    Placed log_at(log.bytes, 2);
    Bytes final_event = pcr_event2(1, EV_POST_CODE, sha1_sha256, one_byte);
    Placed final_at(final_events_table(1, {final_event}), 0);
    firmware.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_at.data());
    offer_log(TCG_2, log_at, log.last());
    auto record = run_with_tcg2();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->log_size, log.last());
    EXPECT_EQ(record->final_events_size, 0u);
}

// Builds one case per changed byte: both ends of the index, the type and the digest, the algorithm
// count, and then all 16 signature bytes.
std::vector<HeaderCase> header_cases() {
    std::vector<HeaderCase> cases = {
        {"PcrIndex1", 0, 1},         {"PcrIndexHighByte", 3, 0x80}, {"EventType4", 4, 4},
        {"EventTypeHighByte", 7, 1}, {"DigestByte0", 8, 1},         {"DigestByte19", 27, 0xff},
        {"NoAlgorithms", 56, 0},
    };
    static const char *names[16] = {"Sig0",  "Sig1",  "Sig2",  "Sig3",  "Sig4",  "Sig5",
                                    "Sig6",  "Sig7",  "Sig8",  "Sig9",  "Sig10", "Sig11",
                                    "Sig12", "Sig13", "Sig14", "SigNul"};
    // Flipping bit 0x20 changes each of the 15 characters, 'S' to 's' for instance, and the
    // terminating zero becomes '3'. Since the zero counts as part of the signature, a check that
    // stops at the text's end would fail the SigNul case.
    for (size_t i = 0; i < 16; ++i)
        cases.push_back({names[i], 32 + i, uint8_t(i == 15 ? '3' : "Spec ID Event03"[i] ^ 0x20)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, TpmLogHeaderTest, ::testing::ValuesIn(header_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// A first event whose algorithm count its own data, or the log, cannot hold makes the
// log malformed: the copy ends before the last event and no final event counts. The log and the
// final-events table each end right before a page that cannot be read, and the last
// event and the final event each claim as many digests as the header claims algorithms,
// so that a walk the count alone bounds runs into that page.
struct CountCase {
    const char *label;
    uint32_t algorithms;                 // numberOfAlgorithms the header claims
    std::optional<uint32_t> header_data; // the header's EventSize, when not as built
    std::vector<Digest> digests;         // of the last event and the final event
    bool kept;
};

void PrintTo(const CountCase &c, std::ostream *out) { *out << c.label; }

class TpmLogCountTest : public TpmLogTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(TpmLogCountTest, CountBeyondTheHeaderOrTheLogIsMalformed) {
    const CountCase &c = GetParam();
    Log log = agile_log(1);
    put_u32_at(log.bytes, 56, c.algorithms);
    if (c.header_data)
        put_u32_at(log.bytes, 28, *c.header_data);
    Bytes event = pcr_event2(7, EV_SEPARATOR, c.digests, one_byte, 0x50, c.algorithms);
    log.add(event);
    BeforeGuardPage log_at(log.bytes);
    BeforeGuardPage final_at(final_events_table(1, {event}));
    firmware.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_at.data());
    tcg2.answer(TCG_2, EFI_SUCCESS, log_at.address(), log_at.address() + log.last());
    auto record = run_with_tcg2();
    ASSERT_TRUE(record);
    size_t expected = c.kept ? log.bytes.size() : log.last();
    EXPECT_EQ(record->log_size, expected);
    EXPECT_EQ(record->log, Bytes(log.bytes.begin(), log.bytes.begin() + expected));
    EXPECT_EQ(record->final_events_size, c.kept ? event.size() : 0u);
    EXPECT_EQ(firmware.console_utf8(), "");
}

// The header as built holds two pairs in 37 bytes of data: 28 bytes up to the count and
// the pairs, 8 bytes of pairs, the vendorInfoSize byte.
INSTANTIATE_TEST_SUITE_P(
    Counts, TpmLogCountTest,
    ::testing::Values(
        CountCase{"MillionsOfAlgorithms", 0x01000000, std::nullopt, sha1_sha256, false},
        CountCase{
            "MillionsAndADigestNotListed", 0x01000000, std::nullopt, {{TPM_ALG_SHA384, 48}}, false},
        CountCase{"FourBytesAPairWrapsToZero", 0x40000000, std::nullopt, sha1_sha256, false},
        CountCase{"FourBytesAPairWrapsToLittle", 0xffffffff, std::nullopt, sha1_sha256, false},
        CountCase{"HeaderDataHoldsTheCountTheLogDoesNot", 0x00100000, 28 + 4 * 0x00100000 + 1,
                  sha1_sha256, false},
        CountCase{"HeaderDataRunsPastTheLastEvent", 2, 0x1000, sha1_sha256, false},
        CountCase{"OnePairMoreThanTheHeaderData",
                  3,
                  std::nullopt,
                  {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA1, 20}, {TPM_ALG_SHA1, 20}},
                  false},
        CountCase{"LastPairOneByteOutside", 2, 35, sha1_sha256, false},
        CountCase{"PairsFillTheHeaderData", 2, 36, sha1_sha256, true}),
    [](const auto &info) { return std::string(info.param.label); });

// A last entry of 0 is a log without events: nothing is copied, and the final events
// are still measured against the header at the log's start.
TEST_F(TpmLogTest, LastEntryZeroCopiesNothing) {
    for (uint32_t format : {TCG_2, TCG_1_2}) {
        SCOPED_TRACE(format);
        Log log = format == TCG_2 ? agile_log(1) : tcg12_log(1);
        Placed log_at(log.bytes, 1);
        Bytes final_event = pcr_event2(1, EV_POST_CODE, sha1_sha256, one_byte);
        Placed final_at(final_events_table(1, {final_event}), 0);
        firmware.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_at.data());
        // The location is a real address and only the last entry is 0, so this is not the zero
        // location that makes the stub turn to the other format.
        offer_only(format, log_at.address(), 0);

        install_tpm_event_log();

        auto record = installed();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->log_format, format);
        // The record is still installed, as a 12-byte block without log bytes. For the
        // crypto-agile log its final-events size is 12 + 22 + 34 + 4 + 1 = 73.
        EXPECT_EQ(record->log_size, 0u);
        EXPECT_EQ(record->final_events_size, format == TCG_2 ? final_event.size() : 0u);
        release_installed();
    }
}

// A log whose only event is its first: in either format that is a TCG_PCR_EVENT, and it
// is copied whole.
TEST_F(TpmLogTest, OnlyEventIsTheFirst) {
    for (uint32_t format : {TCG_2, TCG_1_2}) {
        SCOPED_TRACE(format);
        Log log = format == TCG_2 ? agile_log(0) : tcg12_log(1);
        Placed log_at(log.bytes, 3);
        // First and last entry are the same address. The crypto-agile log is then just its Spec ID
        // Event, 32 + 37 = 69 bytes. Sized as a TCG_PCR_EVENT2 it would have its digest count read
        // from the zero digest, which does not match the header's two algorithms.
        offer_only(format, log_at.address(), log_at.address());

        install_tpm_event_log();

        auto record = installed();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->log, log.bytes);
        release_installed();
    }
}

// --- The final-events table ------------------------------------------------------------

struct FinalCase {
    // The table's claimed number of events is kept apart from the events built, three in each
    // case, so that the count and the contents can disagree.
    const char *label;
    bool listed;
    uint64_t number_of_events;
    size_t malformed; // index of the malformed event; 3 for none
    size_t counted;   // events whose bytes count
};

void PrintTo(const FinalCase &c, std::ostream *out) { *out << c.label; }

class TpmLogFinalTest : public TpmLogTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(TpmLogFinalTest, CountsEventsUpToTheFirstMalformed) {
    const FinalCase &c = GetParam();
    Log log = agile_log(2);
    Placed log_at(log.bytes, 0);
    std::vector<Bytes> events;
    // The good events take 73, 78 and 83 bytes, so each possible stopping point gives a different
    // sum. The malformed one has a single digest of an algorithm that the header lacks.
    for (size_t i = 0; i < 3; ++i)
        events.push_back(i == c.malformed
                             ? pcr_event2(1, EV_POST_CODE, {{TPM_ALG_SHA384, 48}}, one_byte)
                             : pcr_event2(uint32_t(i), EV_POST_CODE, sha1_sha256,
                                          pattern(5 * i + 1, uint8_t(i))));
    // Zeroes after the events, as firmware leaves them in the table's unused room.
    events.push_back(Bytes(256, 0));
    Placed final_at(final_events_table(c.number_of_events, events), 1);
    // The table is built even when it is not listed; only its entry in the system table makes it
    // visible to the stub.
    if (c.listed)
        firmware.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_at.data());
    offer_log(TCG_2, log_at, log.last());
    install_tcg2();

    install_tpm_event_log();

    size_t expected = 0;
    for (size_t i = 0; i < c.counted; ++i)
        expected += events[i].size();
    auto record = installed();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->final_events_size, expected);
    EXPECT_EQ(record->log, log.bytes);
}

// Only the low 32 bits of the count matter, read as a signed number: 2^32 + 2 counts two events,
// 73 + 78 = 151 bytes, while 0x80000000 and 0xffffffff count none. In CountBeyondTheEvents the
// fourth event is read from the zeroes, has no size and ends the count at 234 bytes.
INSTANTIATE_TEST_SUITE_P(
    Tables, TpmLogFinalTest,
    ::testing::Values(FinalCase{"NotListed", false, 3, 3, 0}, FinalCase{"NoEvents", true, 0, 3, 0},
                      FinalCase{"OneOfThree", true, 1, 3, 1}, FinalCase{"All", true, 3, 3, 3},
                      FinalCase{"SecondMalformed", true, 3, 1, 1},
                      FinalCase{"FirstMalformed", true, 3, 0, 0},
                      FinalCase{"CountBeyondTheEvents", true, 5, 3, 3},
                      FinalCase{"OnlyTheHighWordSet", true, uint64_t{1} << 32, 3, 0},
                      FinalCase{"HighWordIgnored", true, (uint64_t{1} << 32) | 2, 3, 2},
                      FinalCase{"LowWordNegative", true, 0x80000000u, 3, 0},
                      FinalCase{"LowWordMinusOne", true, 0xffffffffu, 3, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// --- Firmware values that describe no log -----------------------------------------------

// What GetEventLog hands back that cannot be the firmware's log layout: the step is
// skipped before anything is allocated, instead of sizing a block from wrapped numbers.
// A TCG 1.2 log's size comes straight from its last EventSize, which these cases set.
enum class LastSize { AsBuilt, Largest, RecordWrapsToZero, LogEndsPastFourGiB, LogEndsAtFourGiB };

// Describes how the firmware's two addresses and the last EventSize are bent. Cases in the
// crypto-agile format keep LastSize::AsBuilt, since offset 28 of the last event is its EventSize
// only in the TCG 1.2 layout.
struct LayoutCase {
    const char *label;
    uint32_t format;
    bool last_entry_below_location;
    uint64_t location_high;
    uint64_t last_entry_high;
    LastSize last_size;
    bool allocation_tried;
};

void PrintTo(const LayoutCase &c, std::ostream *out) { *out << c.label; }

class TpmLogLayoutTest : public TpmLogTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TpmLogLayoutTest, ValuesThatAreNoLogSkipTheStep) {
    const LayoutCase &c = GetParam();
    Log log = c.format == TCG_2 ? agile_log(2) : tcg12_log(2);
    // Placed before the sizes are chosen, because two of them depend on the address the log ends
    // up at. The edited bytes are copied over it further down.
    Placed log_at(log.bytes, 0);
    uint64_t location = log_at.address();
    uint64_t before_last = log.last();
    // EventSize for a log_size of `bytes`: log_size = before_last + 32 + EventSize.
    auto event_size_for = [&](uint64_t bytes) { return uint32_t(bytes - before_last - 32); };
    uint64_t four_gib = uint64_t{1} << 32;
    switch (c.last_size) {
    case LastSize::AsBuilt:
        break;
    case LastSize::Largest:
        // The log size becomes 66 + 0xffffffff = 2^32 + 65. In 32 bits that would look like a
        // harmless 65, and the block like 77 bytes.
        put_u32_at(log.bytes, before_last + 28, 0xffffffffu);
        break;
    case LastSize::RecordWrapsToZero:
        // The log size of 2^32 - 12 still fits in 32 bits; it is the record's 12 further bytes
        // that bring the sum to exactly 2^32, or 0 once wrapped.
        put_u32_at(log.bytes, before_last + 28, event_size_for(four_gib - 12));
        break;
    case LastSize::LogEndsPastFourGiB:
        // One byte more than fits between the log's address and 4 GiB. Both this case and the next
        // need a log placed below 4 GiB for the difference to mean anything.
        put_u32_at(log.bytes, before_last + 28, event_size_for(four_gib - location + 1));
        break;
    case LastSize::LogEndsAtFourGiB:
        // The log's end is exactly 4 GiB, so its last byte would be at 0xffffffff. This is the
        // largest extent that is accepted, and the allocation that follows is tried and fails.
        put_u32_at(log.bytes, before_last + 28, event_size_for(four_gib - location));
        break;
    }
    // Same length as before, since only the EventSize field was changed, so the copy fits the room
    // that Placed reserved.
    std::memcpy(log_at.data(), log.bytes.data(), log.bytes.size());
    uint64_t last_entry = c.last_entry_below_location ? location - 8 : location + before_last;
    // The high bits are added to addresses that are right in their low 32 bits. Dropping those
    // bits would lead to a valid log and an installed table, which the test would notice.
    tcg2.answer(c.format, EFI_SUCCESS, location | c.location_high, last_entry | c.last_entry_high);
    install_tcg2();

    install_tpm_event_log();

    EXPECT_EQ(firmware.find_table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
    if (c.allocation_tried) {
        // The test firmware has far less than 4 GiB to give.
        EXPECT_EQ(firmware.calls(Service::AllocatePool), 1u);
        EXPECT_EQ(firmware.console_utf8(), allocation_error);
    } else {
        expect_no_step();
    }
}

// Bit 32, the lowest one that a 32-bit address cannot hold.
constexpr uint64_t high = uint64_t{1} << 32;

// LocationAboveFourGiB raises both addresses, so their distance stays correct and only their
// height can be the reason to skip. LastEntryAboveFourGiB raises just the second.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TpmLogLayoutTest,
    ::testing::Values(
        LayoutCase{"AgileLastEntryBelowTheLog", TCG_2, true, 0, 0, LastSize::AsBuilt, false},
        LayoutCase{"Tcg12LastEntryBelowTheLog", TCG_1_2, true, 0, 0, LastSize::AsBuilt, false},
        LayoutCase{"LocationAboveFourGiB", TCG_2, false, high, high, LastSize::AsBuilt, false},
        LayoutCase{"LastEntryAboveFourGiB", TCG_1_2, false, 0, high, LastSize::AsBuilt, false},
        LayoutCase{"RecordSizeWraps", TCG_1_2, false, 0, 0, LastSize::Largest, false},
        LayoutCase{"RecordSizeWrapsToZero", TCG_1_2, false, 0, 0, LastSize::RecordWrapsToZero,
                   false},
        LayoutCase{"LogEndsPastFourGiB", TCG_1_2, false, 0, 0, LastSize::LogEndsPastFourGiB, false},
        LayoutCase{"LogEndsAtFourGiB", TCG_1_2, false, 0, 0, LastSize::LogEndsAtFourGiB, true}),
    [](const auto &info) { return std::string(info.param.label); });

// A crypto-agile last event whose EventSize would carry it past the end of the address
// space has no size: the copy ends before it.
TEST_F(TpmLogTest, AgileEventPastFourGiBIsMalformed) {
    Log log = agile_log(2);
    size_t size_field = log.bytes.size() - 2 - 4; // agile_log(2)'s last event has 2 data bytes
    put_u32_at(log.bytes, size_field, 0xffffffffu);
    Placed log_at(log.bytes, 1);
    offer_log(TCG_2, log_at, log.last());
    auto record = run_with_tcg2();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->log_size, log.last());
}

// --- Failures ------------------------------------------------------------------------

TEST_F(TpmLogTest, AllocationFailureIsReported) {
    Log log = agile_log(2);
    Placed log_at(log.bytes, 0);
    offer_log(TCG_2, log_at, log.last());
    install_tcg2();
    // The first AllocatePool call fails, so there is no block to fill. The test expects one
    // message and no table, and the fixture checks that nothing else is left behind.
    firmware.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);

    install_tpm_event_log();

    EXPECT_EQ(firmware.find_table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(firmware.console_utf8(), allocation_error);
}

// The block goes back (the fixture's leak check) and nothing is said.
TEST_F(TpmLogTest, InstallationFailureReleasesTheCopy) {
    Log log = agile_log(2);
    Placed log_at(log.bytes, 0);
    offer_log(TCG_2, log_at, log.last());
    install_tcg2();
    firmware.fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);

    install_tpm_event_log();

    // Checked before TearDown runs, so the one FreePool call counted here is the stub's own;
    // release_installed then finds no table and frees nothing.
    EXPECT_EQ(firmware.calls(Service::FreePool), 1u);
    EXPECT_EQ(firmware.find_table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(firmware.console_utf8(), "");
}

// --- tpm2_event_size on its own ----------------------------------------------------------

TEST(Tpm2EventSize, Sizes) {
    // The same algorithm listed with two sizes. Taking the first gives 12 + 34 + 34 + 4 + 1 = 85
    // bytes; taking the second would give 117.
    const std::vector<Digest> sha256_twice = {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 48}};
    const std::vector<Digest> sha256_only = {{TPM_ALG_SHA256, 32}};
    // The expected sizes are written as sums: 12 bytes up to the digests, then 2 plus the digest
    // size for each, 4 for EventSize, and the data. A size of 0 stands for an event that cannot be
    // measured. The last case has a count of 0 that does match its header, so the empty header
    // alone is the reason.
    struct {
        const char *label;
        std::vector<Digest> header;
        Bytes event;
        uint32_t size;
    } cases[] = {
        {"two digests", sha1_sha256, pcr_event2(0, EV_POST_CODE, sha1_sha256, pattern(5, 0)),
         12 + 22 + 34 + 4 + 5},
        {"one digest", sha256_only, pcr_event2(0, EV_POST_CODE, sha256_only, no_data), 12 + 34 + 4},
        {"the first matching pair gives the size", sha256_twice,
         pcr_event2(0, EV_POST_CODE, {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 32}}, one_byte),
         12 + 34 + 34 + 4 + 1},
        {"a digest size of 0",
         {{TPM_ALG_SHA1, 0}},
         pcr_event2(0, EV_POST_CODE, {{TPM_ALG_SHA1, 0}}, one_byte),
         12 + 2 + 4 + 1},
        {"data of 300 bytes", sha1_sha256,
         pcr_event2(0, EV_POST_CODE, sha1_sha256, pattern(300, 1)), 12 + 22 + 34 + 4 + 300},
        {"type 0 with data", sha1_sha256, pcr_event2(0, 0, sha1_sha256, one_byte),
         12 + 22 + 34 + 4 + 1},
        {"type 0 without data", sha1_sha256, pcr_event2(0, 0, sha1_sha256, no_data), 0},
        {"an algorithm the header lacks", sha256_only,
         pcr_event2(0, EV_POST_CODE, {{TPM_ALG_SHA1, 20}}, one_byte), 0},
        {"a count the header does not have", sha1_sha256,
         pcr_event2(0, EV_POST_CODE, sha1_sha256, one_byte, 0x50, 1), 0},
        {"no algorithms in the header", {}, pcr_event2(0, EV_POST_CODE, {}, one_byte), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Both are placed at odd offsets, and at different ones, so neither pointer is aligned for
        // a 16-bit or 32-bit read.
        Placed header(spec_id_event(c.header), 5);
        Placed event(c.event, 3);
        EXPECT_EQ(tpm2_event_size(event.data(), header.data()), c.size);
        // Checks the sum in the table against the bytes actually built, so a mistake in either
        // shows up. Refused events do have bytes, so their 0 is left out of the comparison.
        if (c.size != 0) {
            EXPECT_EQ(c.size, c.event.size());
        }
    }
}

} // namespace

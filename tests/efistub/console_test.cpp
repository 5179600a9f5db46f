// console_puts: UTF-8 to UTF-16 with the carriage return before each line feed, the
// flush points of the 128-unit buffer, and bytes that are not valid UTF-8.
#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Service;

class ConsoleTest : public StubTest {};

// One character adds at most two units, so a call carries at most 127 and leaves the last of the
// 128 for the terminating NUL. 125 letters plus CR and LF make 127 in one call; after 126 letters
// the buffer goes out first, so the pair is never split. Exactly 126 letters are not followed by
// an empty call.
TEST_F(ConsoleTest, BufferFlushPoints) {
    struct {
        // In one row the "b" is a separate literal because a hex escape takes in every hex digit
        // after it, and b is one.
        std::string text;
        std::vector<size_t> call_units;
    } cases[] = {
        {std::string(126, 'a'), {126}},
        {std::string(127, 'a'), {126, 1}},
        {std::string(125, 'a') + "\n", {127}}, // 125 letters, CR, LF
        {std::string(126, 'a') + "\n", {126, 2}},
        {std::string(125, 'a') + "\xf0\x9f\x98\x80", {127}}, // a surrogate pair fits
        {std::string(124, 'a') + "\xf0\x9f\x98\x80"
                                 "b",
         {126, 1}},
        {std::string(253, 'a'), {126, 126, 1}},
        {std::string(1, 'a'), {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        firmware.clear_console();
        console_puts(c.text.c_str());
        // One entry per firmware call, so the comparison checks where the text was split as well
        // as its length.
        std::vector<size_t> units;
        for (const std::u16string &w : firmware.console_writes())
            units.push_back(w.size());
        EXPECT_EQ(units, c.call_units);
    }
}

// A carriage return already in the text is not merged with the added one, hence the doubled \r
// after the a.
TEST_F(ConsoleTest, EveryLineFeedGetsACarriageReturn) {
    console_puts("a\r\nb\n\n");
    EXPECT_EQ(firmware.console_text(), u"a\r\r\nb\r\n\r\n");
    EXPECT_EQ(firmware.console_writes().size(), 1u);
}

// Counts calls instead of comparing text, since a call with an empty string would leave the same
// text behind.
TEST_F(ConsoleTest, EmptyTextMakesNoCall) {
    console_puts("");
    EXPECT_EQ(firmware.calls(Service::ConOutOutputString), 0u);
}

// A byte that starts no valid sequence becomes one unit of the same value, and decoding resumes at
// the very next byte. In c3 c3 a9 the first c3 comes out as 0x00c3, then c3 a9 decodes to 0x00e9.
TEST_F(ConsoleTest, Utf8AndBytesThatAreNot) {
    struct {
        const char *label;
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"two bytes", "\xc3\xa9", u"\u00e9"},
        {"three bytes", "\xe2\x82\xac", u"\u20ac"},
        {"largest BMP value", "\xef\xbf\xbf", u"\uffff"},
        {"four bytes", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"largest code point", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
        {"lead then a letter", "\xc3\x41", {0x00c3, u'A'}},
        {"overlong two bytes", "\xc0\x80", {0x00c0, 0x0080}},
        {"overlong three bytes", "\xe0\x9f\xbf", {0x00e0, 0x009f, 0x00bf}},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", {0x00f0, 0x008f, 0x00bf, 0x00bf}},
        {"surrogate", "\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0x00f4, 0x0090, 0x0080, 0x0080}},
        {"cut at the end", "\xe2\x82", {0x00e2, 0x0082}},
        {"lone continuation", "\x80z", {0x0080, u'z'}},
        {"five leading ones", "\xf8\x88\x80\x80\x80", {0x00f8, 0x0088, 0x0080, 0x0080, 0x0080}},
        {"all ones", "\xff", {0x00ff}},
        {"control byte", "\x01", {0x0001}},
        {"valid after invalid", "\xc3\xc3\xa9", {0x00c3, 0x00e9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        console_puts(c.bytes.c_str());
        EXPECT_EQ(firmware.console_text(), c.units);
    }
}

TEST_F(ConsoleTest, OutputGoesToConOutWithItsStatus) {
    EXPECT_EQ(console_out_utf16(u"abc"), EFI_SUCCESS);
    // The "abc" line made call 1, so failing from call 2 lets it through and refuses everything
    // after it.
    firmware.fail_calls_from(Service::ConOutOutputString, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(console_out_utf16(u"lost"), EFI_DEVICE_ERROR);
    console_puts("also lost"); // a failing console loses text silently
    EXPECT_EQ(firmware.console_text(), u"abc");
}

} // namespace

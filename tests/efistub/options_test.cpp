// The command line from the load options, and the stub's own options in it.
#include "tests/efistub/stub_test.h"

#include <cstring>

namespace {

using test_firmware::Service;

// Checks three layers of command-line work: turning UTF-16 load options into a UTF-8 line,
// applying the stub's own options from such a line, and the helpers that split, search and skip
// text. The tests run tables of cases. Conversions go through convert, which also inspects the
// pool block and frees it. Option results land in global variables, which are gathered into one
// OptionState for comparison, so the globals have to be reset between two parses that are judged
// separately.
class CommandLineTest : public StubTest {
  protected:
    // Converts the load options and hands back the line; the block is freed.
    std::string convert(uint32_t *size_out) {
        char *line = convert_load_options(firmware.loaded_image(), size_out);
        EXPECT_NE(line, nullptr);
        // EXPECT_NE does not stop the function, and building a std::string from null is undefined,
        // so a failed conversion yields a visible marker instead.
        if (line == nullptr)
            return "<null>";
        // Exactly one live block means the conversion released any working memory it took, leaving
        // only the returned line.
        auto live = firmware.live_allocations();
        EXPECT_EQ(live.size(), 1u);
        EXPECT_EQ(live.at(0).type, EfiLoaderData);
        // The reported size is the size of the allocation, terminating NUL included, and not
        // always the length of the text plus one.
        EXPECT_EQ(live.at(0).bytes, *size_out);
        std::string text = line;
        // The text is copied first because the line is gone after this call. Freeing it here lets
        // the next table row again expect a single live block.
        system_table->BootServices->FreePool(line);
        return text;
    }
};

// Size is the UTF-8 byte count plus the NUL. The surrogate pair row gives 4 bytes for the pair, 1
// for the exclamation mark and 1 for the NUL, so 6. A lone surrogate becomes U+FFFD, three bytes,
// so 'a', 0xdc00, 'b' takes 1 + 3 + 1 + 1 = 6 as well.
TEST_F(CommandLineTest, Conversion) {
    struct {
        const char *label;
        std::u16string options;
        bool with_nul;
        std::string line;
        uint32_t size;
    } cases[] = {
        {"plain", u"console=ttyAMA0 quiet", true, "console=ttyAMA0 quiet", 22},
        {"no terminating unit", u"abc", false, "abc", 4},
        {"ends at 0", std::u16string(u"ab\0cd", 5), false, "ab", 3},
        {"ends at a line feed", u"ab\ncd", false, "ab", 3},
        {"carriage return stays", u"ab\rcd", false, "ab\rcd", 6},
        {"two bytes", u"caf\u00e9", false, "caf\xc3\xa9", 6},
        {"three bytes", u"\u20ac5", false,
         "\xe2\x82\xac"
         "5",
         5},
        {"surrogate pair", u"\U0001f600!", false, "\xf0\x9f\x98\x80!", 6},
        {"lone low surrogate",
         {u'a', 0xdc00, u'b'},
         false,
         "a\xef\xbf\xbd"
         "b",
         6},
        {"high surrogate before a letter",
         {0xd800, u'b'},
         false,
         "\xef\xbf\xbd"
         "b",
         5},
        {"high surrogate as the last unit", {u'a', u'b', 0xd800}, false, "ab", 3},
        // Counted as U+FFFD, but the conversion does not begin a high surrogate with
        // exactly three bytes of the precision left.
        {"high surrogate as the last character", {u'a', 0xd800, u'\n'}, false, "a", 5},
        {"quotes stay", u"a=\"b c\"", false, "a=\"b c\"", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.set_load_options(c.options, c.with_nul);
        uint32_t size = 0;
        EXPECT_EQ(convert(&size), c.line);
        // Checked apart from the text because the two can differ: 'a', 0xd800, line feed reserves
        // 1 + 3 + 1 = 5 bytes, yet the text is only "a".
        EXPECT_EQ(size, c.size);
    }
    // The console is not cleared between rows, so this one check shows that no row, malformed
    // surrogates included, printed a message.
    EXPECT_TRUE(firmware.console_writes().empty());
}

// Options shorter than one 16-bit unit still give a valid empty line in a block of one byte, not
// null, so null stays reserved for failure.
TEST_F(CommandLineTest, NoOptions) {
    struct {
        const char *label;
        std::vector<uint8_t> bytes;
    } cases[] = {{"none", {}}, {"one byte", {'a'}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.set_load_options(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        uint32_t size = 0;
        EXPECT_EQ(convert(&size), "");
        EXPECT_EQ(size, 1u);
    }
    // An odd last byte is ignored.
    const uint8_t odd[] = {'h', 0, 'i', 0, 'x'};
    // Five bytes hold two whole units, 'h' and 'i', and half of a third.
    firmware.set_load_options(odd, sizeof odd);
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), "hi");
}

// A line may hold 1023 bytes plus its NUL. A longer one is cut at the last blank outside quotes,
// or to nothing if there is none, so that no word is passed on in part. The limit counts UTF-8
// bytes, not units: 1022 letters and one two-byte character are 1023 units but 1024 bytes, which
// is too long.
TEST_F(CommandLineTest, LengthLimit) {
    // With this prefix, " abcd" brings the line to exactly 1023 bytes and " abcde" to 1024, one on
    // each side of the limit.
    const std::u16string x1018(1018, u'x');
    struct {
        const char *label;
        std::u16string options;
        std::string line;
        const char16_t *message;
    } cases[] = {
        {"1023 bytes stay whole", std::u16string(1023, u'a'), std::string(1023, 'a'), nullptr},
        {"1023 bytes with blanks", x1018 + u" abcd", std::string(1018, 'x') + " abcd", nullptr},
        {"1024 bytes are cut at the last blank", x1018 + u" abcde", std::string(1018, 'x'),
         u"EFI stub: ERROR: Command line is too long: truncated to 1018 bytes\r\n"},
        {"a tab is a cut point too", u"ab\tcd" + std::u16string(1100, u'y'), "ab",
         u"EFI stub: ERROR: Command line is too long: truncated to 2 bytes\r\n"},
        {"no blank: empty", std::u16string(1100, u'z'), "",
         u"EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {"blanks in quotes are no cut points",
         u"a b=\"" + std::u16string(600, u'q') + u" " + std::u16string(600, u'q') + u"\"", "a",
         u"EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
        {"a two-byte character crossing 1023", std::u16string(1022, u'e') + u"\u00e9", "",
         u"EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {"the line feed ends it first", std::u16string(1000, u'n') + u"\n" + x1018,
         std::string(1000, 'n'), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row compares the whole console text, so a message left by the row before would fail
        // it.
        firmware.clear_console();
        firmware.set_load_options(c.options);
        uint32_t size = 0;
        EXPECT_EQ(convert(&size), c.line);
        // The size follows the shortened text: a cut to 1018 bytes reports 1019.
        EXPECT_EQ(size, c.line.size() + 1);
        EXPECT_EQ(firmware.console_text(), c.message ? c.message : u"");
    }
}

TEST_F(CommandLineTest, AllocationFailureGivesNullAndKeepsTheSize) {
    firmware.set_load_options(u"quiet");
    firmware.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    // An arbitrary nonzero start value, so that a write of zero or of the computed size on the
    // failure path would show.
    uint32_t size = 77;
    EXPECT_EQ(convert_load_options(firmware.loaded_image(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_TRUE(firmware.console_writes().empty());
}

// A snapshot of the options the parser can change. The defaults have to match what
// reset_stub_globals leaves behind, since rows expecting {} compare against them; note that
// nokaslr starts at 1.
struct OptionState {
    int32_t log_level = 7;
    uint8_t nokaslr = 1;
    uint8_t noinitrd = 0;
    uint8_t novamap = 0;
    uint8_t disable_early_pci_dma = 0;
    uint32_t video_kind = VIDEO_REQUEST_NONE;

    bool operator==(const OptionState &) const = default;
};

// GoogleTest prints a failed comparison through this operator. The uint8_t flags are cast to int
// because a stream would otherwise write them as characters.
std::ostream &operator<<(std::ostream &out, const OptionState &s) {
    return out << "{log_level " << s.log_level << ", nokaslr " << int(s.nokaslr) << ", noinitrd "
               << int(s.noinitrd) << ", novamap " << int(s.novamap) << ", disable_early_pci_dma "
               << int(s.disable_early_pci_dma) << ", video " << s.video_kind << "}";
}

// The values are matched to the fields by position, so a new field needs its global at the same
// place in this list.
OptionState current_options() {
    return {log_level,         opt_nokaslr, opt_noinitrd, opt_novamap, opt_disable_early_pci_dma,
            video_request.kind};
}

// Starts from the defaults and applies the change, so a table row names only what its line is
// expected to alter.
OptionState with(std::function<void(OptionState &)> change) {
    OptionState s;
    change(s);
    return s;
}

class OptionsTest : public StubTest {};

// A bare "--" ends the search, so "-- quiet" changes nothing, while "--=1" has a value and is
// passed over. Names are case-sensitive, and a value on "quiet" is ignored. Unknown words and
// unknown items in an efi= list are skipped without an error.
TEST_F(OptionsTest, Words) {
    // For the log level the later word wins: "quiet efi=debug" ends at 10 and "efi=debug quiet" at
    // 4.
    struct {
        const char *line;
        OptionState expected;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"root=/dev/vda console=ttyAMA0", {}},
        {"quiet", with([](auto &s) { s.log_level = 4; })},
        {"quiet=0", with([](auto &s) { s.log_level = 4; })},
        {"Quiet", {}},
        {"\"quiet\"", with([](auto &s) { s.log_level = 4; })},
        {"nokaslr", {}},
        {"noinitrd", with([](auto &s) { s.noinitrd = 1; })},
        {"-- quiet", {}},
        {"noinitrd -- quiet", with([](auto &s) { s.noinitrd = 1; })},
        {"--=1 quiet", with([](auto &s) { s.log_level = 4; })},
        {"=quiet", {}},
        {"efi", {}},
        {"efi=", {}},
        {"efi=novamap", with([](auto &s) { s.novamap = 1; })},
        {"efi=novamap,,debug", with([](auto &s) {
             // The empty item between the two commas is skipped and does not end the list.
             s.novamap = 1;
             s.log_level = 10;
         })},
        {"efi=novamap, debug", with([](auto &s) { s.novamap = 1; })},
        {"efi=\"novamap,debug\"", with([](auto &s) {
             // The quotes are removed before the list is searched, so both items match. With a
             // blank in place of the comma, "novamap debug" would be one unknown item.
             s.novamap = 1;
             s.log_level = 10;
         })},
        {"efi=\"novamap debug\"", {}},
        {"efi=\"novamap, debug\"", with([](auto &s) { s.novamap = 1; })},
        {"efi=nochunk", {}},
        {"efi=disable_early_pci_dma", with([](auto &s) { s.disable_early_pci_dma = 1; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=novamap", with([](auto &s) {
             // This flag survives a later efi= word. The novamap flag does not: in the next row
             // "efi=novamap efi=debug" leaves it at 0.
             s.disable_early_pci_dma = 1;
             s.novamap = 1;
         })},
        {"efi=novamap efi=debug", with([](auto &s) { s.log_level = 10; })},
        {"efi=debug quiet", with([](auto &s) { s.log_level = 4; })},
        {"quiet efi=debug", with([](auto &s) { s.log_level = 10; })},
        {"efi=Debug,novamapx", {}},
        {"video=efifb", {}},
        {"video", {}},
        {"video=efifb:list", with([](auto &s) { s.video_kind = VIDEO_REQUEST_LIST; })},
        {"video=efifb:list video=efifb:auto",
         with([](auto &s) { s.video_kind = VIDEO_REQUEST_AUTO; })},
        {"video=vesafb:list", {}},
        // U+00E0 is C3 A0 in UTF-8, and 0xa0 is white space: the word splits there.
        {"\xc3\xa0quiet", with([](auto &s) { s.log_level = 4; })},
        // The lead byte stays behind: "quiet\xc2" is no option word.
        {"quiet\xc2\xa0noinitrd", with([](auto &s) { s.noinitrd = 1; })},
        {"\r\nquiet\r\n", with([](auto &s) { s.log_level = 4; })},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, an option set by one row would still be set in the next.
        reset_stub_globals();
        EXPECT_EQ(parse_stub_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(current_options(), c.expected);
    }
}

// The 1017 filler bytes, the blank and "quiet" make 1023, so the last word is still complete in
// the copy.
TEST_F(OptionsTest, WorksOnACopyOfAtMost1023Bytes) {
    std::string line = std::string(1017, 'x') + " quiet";
    ASSERT_EQ(line.size(), 1023u);
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_level, 4);

    // The first parse left the level at 4, which would hide whether the second one changed it.
    reset_stub_globals();
    line = std::string(1018, 'x') + " quiet"; // the copy ends at "quie"
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_level, 7);
    EXPECT_EQ(line, std::string(1018, 'x') + " quiet");

    auto pools = firmware.calls(Service::AllocatePool);
    // One allocation for each of the two parses; resetting the globals does not reset the
    // firmware's call counts.
    EXPECT_EQ(pools, 2u);
}

TEST_F(OptionsTest, LeavesTheLineAlone) {
    // Quoted words, values and several separators make the parser cut and unquote in many places,
    // and none of that may reach the caller's text.
    const std::string original = "efi=\"novamap\" \"quiet\" video=efifb:1024x768";
    std::string line = original;
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(line, original);
    EXPECT_EQ(opt_novamap, 1);
    EXPECT_EQ(video_request.kind, VIDEO_REQUEST_RESOLUTION);
}

TEST_F(OptionsTest, NullLineAndFailedCopy) {
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    EXPECT_TRUE(firmware.call_log().empty());

    // The null line made no firmware call, so the first AllocatePool is the one for the copy of
    // "quiet".
    firmware.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_stub_options("quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(log_level, 7);
    EXPECT_TRUE(firmware.console_writes().empty());
}

// The first '=' after the first character separates name and value: "a=b=c" gives "a" and "b=c",
// and "==a" gives "=" and "a". An opening quote is dropped only at the start of the word or of the
// value; quotes elsewhere stay, but still keep blanks from ending the word.
TEST(SplitNextArg, Cutting) {
    struct {
        const char *line;
        const char *name;
        const char *value; // nullptr: no value
        const char *rest;
    } cases[] = {
        {"quiet", "quiet", nullptr, ""},
        {"quiet  next", "quiet", nullptr, "next"},
        {"a=b c", "a", "b", "c"},
        {"a=b=c", "a", "b=c", ""},
        {"a=", "a", "", ""},
        {"=a", "=a", nullptr, ""},
        {"==a", "=", "a", ""},
        {"a=\"b c\" d", "a", "b c", "d"},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"\"a=b c\"", "a", "b c", ""},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"a=\"", "a", "", ""},
        {"\"", "", nullptr, ""},
        {"\"\"", "", nullptr, ""},
        {"\"open to the end", "open to the end", nullptr, ""},
        {"a=\"b\"c\" d", "a", "b\"c\" d", ""}, // the third quote reopens
        {"x\xa0y", "x", nullptr, "y"},
        {"tab\tnext", "tab", nullptr, "next"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The splitter needs writable text, and this copy has to outlive the checks because the
        // results may point into it.
        std::string buffer = c.line;
        buffer.push_back(0);
        char *name = nullptr;
        // A non-null start value, so the null check passes only if the function itself stores
        // null.
        char *value = reinterpret_cast<char *>(1);
        char *rest = split_next_arg(buffer.data(), &name, &value);
        EXPECT_STREQ(name, c.name);
        // No value and an empty value are different results: "quiet" gives null, "a=" gives "".
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr);
        else
            EXPECT_STREQ(value, c.value);
        EXPECT_STREQ(rest, c.rest);
    }
}

// An item matches only when its full text between commas equals the word. Prefixes, longer words
// and items with a blank in front all fail.
TEST(OptionListContains, WholeItemsOnly) {
    struct {
        const char *list;
        const char *word;
        bool found;
    } cases[] = {
        {"", "debug", false},
        {"debug", "debug", true},
        {"novamap,debug", "debug", true},
        {"debug,novamap", "debug", true},
        {"debugx", "debug", false},
        {"xdebug", "debug", false},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
        {",,debug", "debug", true},
        {"debug,", "debug", true},
        {"de bug", "debug", false},
        {" debug", "debug", false},
        {"deb", "debug", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(option_list_contains(c.list, c.word), c.found) << c.list << " / " << c.word;
}

TEST(SkipWhiteSpace, TheSevenBytes) {
    // Where char is signed, 0xa0 is a negative value, so this byte also shows that it is
    // classified as an unsigned one.
    char text[] = "\t\n\v\f\r \xa0x";
    EXPECT_EQ(skip_white_space(text), text + 7);
    char none[] = "x ";
    EXPECT_EQ(skip_white_space(none), none);
    char empty[] = "  ";
    // The skip stops at the NUL and does not run past a text made only of blanks.
    EXPECT_EQ(*skip_white_space(empty), '\0');
    const char *constant = "\x1f x"; // a control byte that is not white space
    EXPECT_EQ(skip_white_space(constant), constant);
}

} // namespace

// The "video=efifb:" value: mode numbers in three bases, resolutions with a layout or
// depth, "auto" and "list", and everything that breaks an item off.
#include "tests/efistub/stub_test.h"

namespace {

// A state no item writes, so that a test sees which fields an item leaves alone.
const video_request_record earlier = {VIDEO_REQUEST_LIST, {111}, 222, 5, 33};

// Mirrors the fields of video_request. A width and a mode number are both read back through the
// mode member, so one field here holds either.
struct Expected {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
};

Expected seen() {
    return {video_request.kind, video_request.mode, video_request.height,
            video_request.pixel_format, video_request.depth};
}

bool operator==(const Expected &a, const Expected &b) {
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.depth == b.depth;
}

std::ostream &operator<<(std::ostream &out, const Expected &e) {
    return out << "{kind " << e.kind << ", mode/width " << e.mode_or_width << ", height "
               << e.height << ", pixel_format " << e.pixel_format << ", depth " << int(e.depth)
               << "}";
}

// Repeats the values of earlier field by field, and the two must be changed together.
constexpr Expected unchanged = {VIDEO_REQUEST_LIST, 111, 222, 5, 33};
// A mode item writes the kind and the number only, so height, format and depth keep 222, 5 and 33.
constexpr Expected mode(uint32_t n) { return {VIDEO_REQUEST_MODE, n, 222, 5, 33}; }
// A resolution item writes all five fields. Without a suffix it resets the format to -1 and the
// depth to 0 instead of keeping 5 and 33.
constexpr Expected resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
    return {VIDEO_REQUEST_RESOLUTION, w, h, format, depth};
}
constexpr Expected kind_only(uint32_t kind) { return {kind, 111, 222, 5, 33}; }

// Numbers wrap instead of being rejected: 4294967297 is 2^32 + 1 and gives mode 1, and depth 280
// is cut to eight bits, 280 - 256 = 24. A leading 0 selects octal, so 017 is 8 + 7 = 15 and 08 is
// dropped.
TEST(VideoOption, Values) {
    struct {
        const char *text;
        Expected expected;
    } cases[] = {
        {"", unchanged},
        {",,,", unchanged},
        // Mode numbers.
        {"mode=3", mode(3)},
        {"mode=017", mode(15)},
        {"mode=0x1F", mode(31)},
        {"mode=0X1f", mode(31)},
        {"mode=0", mode(0)},
        {"mode=", mode(0)},
        {"mode=,", mode(0)},
        {"mode=08", unchanged},
        {"mode=0x", unchanged},
        {"mode=0xg", unchanged},
        {"mode=12a", unchanged},
        {"mode= 1", unchanged},
        {"mode=-1", unchanged},
        {"mode=4294967297", mode(1)},
        {"Mode=3", unchanged},
        // Resolutions.
        {"1024x768", resolution(1024, 768)},
        {"800x600-rgb", resolution(800, 600, 0)},
        {"800x600-bgr", resolution(800, 600, 1)},
        {"800x600-24", resolution(800, 600, -1, 24)},
        {"800x600-256", resolution(800, 600, -1, 0)},
        {"800x600-280", resolution(800, 600, -1, 24)},
        {"0x0", resolution(0, 0)},
        {"1024X768", unchanged},
        {"1024x", unchanged},
        {"x768", unchanged},
        {"1024x768-", unchanged},
        {"1024x768-rgbx", unchanged},
        {"1024x768-RGB", unchanged},
        {"1024x768-24bit", unchanged},
        {"1024x768 ", unchanged},
        {"1024x0x10", unchanged},
        {"1024xa", unchanged},
        // Words.
        {"auto", kind_only(VIDEO_REQUEST_AUTO)},
        {"list", kind_only(VIDEO_REQUEST_LIST)},
        {"autox", unchanged},
        {"lis", unchanged},
        // The last recognised item decides.
        {"list,1024x768", resolution(1024, 768)},
        {"1024x768,bogus", resolution(1024, 768)},
        {"1024x768-bgr,mode=2", {VIDEO_REQUEST_MODE, 2, 768, 1, 0}},
        {"mode=2,auto", {VIDEO_REQUEST_AUTO, 2, 222, 5, 33}},
        {"mode=2,,mode=x,", mode(2)},
    };
    for (const auto &c : cases) {
        // All cases share one assertion, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        // Each case starts from the same state. Otherwise a result left by the case before could
        // pass for an ignored item.
        video_request = earlier;
        parse_video_option(c.text);
        EXPECT_EQ(seen(), c.expected);
    }
}

TEST(VideoOption, HasPrefix) {
    EXPECT_EQ(has_prefix("mode=1", "mode="), 1);
    EXPECT_EQ(has_prefix("mode", "mode="), 0);
    EXPECT_EQ(has_prefix("anything", ""), 1);
    EXPECT_EQ(has_prefix("", ""), 1);
    EXPECT_EQ(has_prefix("", "a"), 0);
}

class VideoOptionWords : public StubTest {};

// Each "video" word reaches the parser once, in command-line order.
TEST_F(VideoOptionWords, EveryWordInOrder) {
    // The first word sets mode 1, the empty one changes nothing, the third sets 800x600 and drops
    // bogus, and the last is malformed, so the third word's result must survive.
    EXPECT_EQ(parse_stub_options("video=efifb:mode=1 video=efifb: video=efifb:800x600,bogus "
                                 "video=efifb:mode=x"),
              EFI_SUCCESS);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(seen(), (Expected{VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}));
}

} // namespace

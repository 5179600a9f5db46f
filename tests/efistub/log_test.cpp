// log_printf: the level filter, the prefix, the marker bytes and the 256-byte limit.
#include "tests/efistub/stub_test.h"

namespace {

// The tests set log_level, call log_printf and compare its result with what reached the firmware's
// console. Those that leave log_level alone run at the level the base fixture provides.
class LogTest : public StubTest {};

TEST_F(LogTest, LevelFilterAt7And4And10) {
    for (int level_setting : {7, 4, 10}) {
        for (int level = 0; level <= 7; ++level) {
            SCOPED_TRACE("log_level " + std::to_string(level_setting) + ", message level " +
                         std::to_string(level));
            log_level = level_setting;
            firmware.clear_console();
            // The format starts with the byte 0x01 and a level digit, which log_printf strips. The
            // digit is printed again through %d, so the output shows which message it was.
            std::string format = std::string("\x01") + static_cast<char>('0' + level) + "m%d\n";
            int result = log_printf(format.c_str(), level);
            // The comparison is strict: a setting of 4 shows levels 0 to 3 and drops 4, and a
            // setting of 7 still hides level 7.
            if (level_setting > level) {
                // Counts the letter, the digit and the newline. The marker, the prefix and the
                // carriage return added for the console are left out.
                EXPECT_EQ(result, 3);
                EXPECT_EQ(firmware.console_writes(),
                          (std::vector<std::u16string>{
                              u"EFI stub: ", u"m" + std::u16string(1, u'0' + level) + u"\r\n"}));
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(firmware.console_writes().empty());
            }
        }
    }
}

TEST_F(LogTest, MessagesOfTheSystemByLevel) {
    struct {
        int log_level;
        std::u16string shown;
    } cases[] = {
        {7, u"EFI stub: ERROR: e\r\nEFI stub: WARNING: w\r\nEFI stub: i\r\n"},
        {4, u"EFI stub: ERROR: e\r\n"},
        {10, u"EFI stub: ERROR: e\r\nEFI stub: WARNING: w\r\nEFI stub: i\r\n"
             u"EFI stub: DEBUG: d\r\n"},
    };
    for (const auto &c : cases) {
        log_level = c.log_level;
        firmware.clear_console();
        // The words ERROR, WARNING and DEBUG belong to the message; log_printf adds just the
        // common prefix.
        log_printf(LOG_ERROR "ERROR: e\n");
        log_printf(LOG_WARNING "WARNING: w\n");
        log_printf(LOG_INFO "i\n");
        log_printf(LOG_DEBUG "DEBUG: d\n");
        EXPECT_EQ(firmware.console_text(), c.shown) << c.log_level;
    }
}

TEST_F(LogTest, MarkersThatAreNotLevels) {
    // The literal is split because a hex escape takes in all hex digits that follow, and 8abc are
    // four of them. As 8 is not a level, the marker byte is printed and counted: six characters
    // with the newline.
    EXPECT_EQ(log_printf("\x01"
                         "8abc\n"),
              6);
    EXPECT_EQ(firmware.console_text(), u"\u0001"
                                       u"8abc\r\n");
    firmware.clear_console();
    // This marker is removed like a level, but the text gets no prefix, so it can carry on a line
    // already begun.
    EXPECT_EQ(log_printf(LOG_CONTINUE "abc\n"), 4);
    EXPECT_EQ(firmware.console_text(), u"abc\r\n");
    firmware.clear_console();
    // The string ends right after the marker byte, so there is no level to read and the byte is
    // ordinary text.
    EXPECT_EQ(log_printf("\x01"), 1);
    EXPECT_EQ(firmware.console_text(), u"\u0001");
    firmware.clear_console();
    EXPECT_EQ(log_printf("plain %s\n", "text"), 11);
    EXPECT_EQ(firmware.console_text(), u"plain text\r\n");
}

// The filter compares signed values: below 0 even unlevelled text is dropped.
TEST_F(LogTest, NegativeLevelDropsEverything) {
    log_level = -1;
    EXPECT_EQ(log_printf("plain\n"), 0);
    EXPECT_EQ(log_printf(LOG_CONTINUE "more\n"), 0);
    EXPECT_EQ(log_printf(LOG_ERROR "ERROR: e\n"), 0);
    EXPECT_TRUE(firmware.console_writes().empty());
}

TEST_F(LogTest, TwoHundredFiftySixBytesAreTooMany) {
    // 255 characters and the terminating zero just fill 256 bytes. Neither the marker nor the
    // prefix counts towards the limit.
    std::string fits(255, 'x');
    EXPECT_EQ(log_printf(LOG_ERROR "%s", fits.c_str()), 255);
    EXPECT_EQ(firmware.console_text(), u"EFI stub: " + std::u16string(255, u'x'));

    firmware.clear_console();
    std::string too_long(256, 'y');
    // One character more gives -1; the first 255 are still shown, followed by the notice, which
    // ends the line.
    EXPECT_EQ(log_printf(LOG_ERROR "%s", too_long.c_str()), -1);
    EXPECT_EQ(firmware.console_text(),
              u"EFI stub: " + std::u16string(255, u'y') + u"[Message truncated]\r\n");

    firmware.clear_console();
    EXPECT_EQ(log_printf("%s%s", too_long.c_str(), too_long.c_str()), -1);
    EXPECT_EQ(firmware.console_text(), std::u16string(255, u'y') + u"[Message truncated]\r\n");
}

} // namespace

// The console walks every message byte by byte into the sink; the halt frames its
// message and then never returns.
#include "boot/console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

namespace {
std::string sunk;
}

extern "C" void console_put_char(char c) { sunk += c; }

namespace {

TEST(ConsoleTest, PutStringHandsEveryByteBeforeTheNul) {
    sunk.clear();
    console_put_string("a\x01\xff z");
    console_put_string("");
    EXPECT_EQ(sunk, "a\x01\xff z");
}

void report_and_exit(int) {
    // Still spinning after a second: print what the halt formed and leave.
    (void)!write(2, sunk.data(), sunk.size());
    _exit(0);
}

void halt_for_a_second(void (*halt)()) {
    sunk.clear();
    signal(SIGALRM, report_and_exit);
    alarm(1);
    halt();
}

TEST(ConsoleDeathTest, HaltFramesTheMessageAndSpins) {
    EXPECT_EXIT(halt_for_a_second([] { halt_with_message("boom"); }), ::testing::ExitedWithCode(0),
                "^\n\nboom\n\n -- System halted$");
    EXPECT_EXIT(halt_for_a_second([] { report_division_by_zero(); }), ::testing::ExitedWithCode(0),
                "Attempting division by 0!");
}

} // namespace

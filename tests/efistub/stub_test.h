// The fixture of the EFI stub's tests: a fresh test firmware as the stub's system
// table, the stub's globals at their load-time values, and after each test a check
// that the stub misused nothing and left nothing allocated.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/efistub/size_word_double.h"
#include "tests/efistub/under_test.h"
#include "tests/firmware/firmware.h"

inline void reset_stub_globals() {
    log_level = 7;
    opt_nokaslr = 1;
    opt_noinitrd = 0;
    opt_nochunk = 0;
    opt_novamap = 0;
    opt_disable_early_pci_dma = 0;
    video_request = {};
    set_unpacked_size(default_unpacked_size);
}

class StubTest : public ::testing::Test {
  protected:
    test_firmware::Firmware firmware;

    void SetUp() override {
        system_table = firmware.system_table();
        reset_stub_globals();
    }

    void TearDown() override {
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        EXPECT_EQ(firmware.leak_report(), "");
        system_table = nullptr;
    }
};

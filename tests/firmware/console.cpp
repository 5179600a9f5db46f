// The test firmware's console: ConOut records every string, ConIn serves queued keys
// on the virtual clock.
#include "tests/firmware/state.h"

namespace test_firmware {

namespace {

// StdErr is the same object as ConOut, so calls through either pointer pass this check.
EFI_STATUS check_out(State &s, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
    if (self != &s.con_out) {
        s.fault("ConOut member called with another This");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

// Expects the enclosing function to name its first parameter self. Counting and injection come
// before the check of This, and EFI_SUCCESS is zero, so only a failed check returns.
#define ENTER_OUT(service)                                                                         \
    State &s = current();                                                                          \
    if (auto injected = s.enter(Service::service))                                                 \
        return *injected;                                                                          \
    if (EFI_STATUS bad = check_out(s, self))                                                       \
    return bad

EFI_STATUS EFIAPI out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
    ENTER_OUT(ConOutReset);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
    ENTER_OUT(ConOutOutputString);
    if (text == nullptr) {
        s.fault("OutputString: no string");
        return EFI_INVALID_PARAMETER;
    }
    // Copies the text up to its terminator, so the caller may reuse its buffer. One entry per call
    // preserves how the output was split.
    s.console_writes.emplace_back(text);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *) {
    ENTER_OUT(ConOutTestString);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                             UINTN *rows) {
    ENTER_OUT(ConOutQueryMode);
    // Mode 0 is the only one, in line with the MaxMode of 1 set in install_console. Other modes
    // leave columns and rows unwritten.
    if (mode != 0)
        return EFI_UNSUPPORTED;
    *columns = 80;
    *rows = 25;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) {
    ENTER_OUT(ConOutSetMode);
    return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
    ENTER_OUT(ConOutSetAttribute);
    // Callers can read the value back through ConOut->Mode, which points at this structure.
    s.con_out_mode.Attribute = static_cast<INT32>(attribute);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
    // The recorded strings are kept, so a test still sees what was printed before the screen was
    // cleared.
    ENTER_OUT(ConOutClearScreen);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN, UINTN) {
    ENTER_OUT(ConOutSetCursorPosition);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
    ENTER_OUT(ConOutEnableCursor);
    s.con_out_mode.CursorVisible = visible;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
    State &s = current();
    if (auto injected = s.enter(Service::ConInReset))
        return *injected;
    // Queued keys survive a reset, so a test can queue them before the code under test starts.
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
    State &s = current();
    if (auto injected = s.enter(Service::ConInReadKeyStroke))
        return *injected;
    if (self != &s.con_in || key == nullptr) {
        s.fault("ReadKeyStroke: another This or no key");
        return EFI_INVALID_PARAMETER;
    }
    // A key is hidden until its time comes. Only the head of the queue is examined, so a later key
    // cannot overtake one that is not due. Polling here does not move the clock itself; a stall or
    // a wait does.
    if (s.keys.empty() || s.keys.front().at > s.now)
        return EFI_NOT_READY;
    *key = s.keys.front().key;
    s.keys.pop_front();
    return EFI_SUCCESS;
}

} // namespace

void install_console(State &s) {
    s.con_out.Reset = out_reset;
    s.con_out.OutputString = output_string;
    s.con_out.TestString = test_string;
    s.con_out.QueryMode = query_mode;
    s.con_out.SetMode = set_mode;
    s.con_out.SetAttribute = set_attribute;
    s.con_out.ClearScreen = clear_screen;
    s.con_out.SetCursorPosition = set_cursor_position;
    s.con_out.EnableCursor = enable_cursor;
    s.con_out_mode.MaxMode = 1;
    s.con_out_mode.CursorVisible = 1;
    s.con_out.Mode = &s.con_out_mode;

    s.events.push_back({EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr});
    s.key_event = &s.events.back();
    // This mark makes wait_for_event judge the event by the key queue and makes close_event refuse
    // it.
    s.key_event->key_event = true;
    s.con_in.Reset = in_reset;
    s.con_in.ReadKeyStroke = read_key_stroke;
    s.con_in.WaitForKey = s.key_event;

    s.system_table.ConOut = &s.con_out;
    // Error output shares the ConOut object, so both streams land in one record in the order
    // written.
    s.system_table.StdErr = &s.con_out;
    s.system_table.ConIn = &s.con_in;
}

// Public interface.

const std::vector<std::u16string> &Firmware::console_writes() const {
    return state_->console_writes;
}

std::u16string Firmware::console_text() const {
    std::u16string text;
    for (const std::u16string &w : state_->console_writes)
        text += w;
    return text;
}

std::string Firmware::console_utf8() const {
    // Converting the joined text lets a surrogate pair split across two writes still be decoded as
    // one character.
    std::u16string text = console_text();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end is treated as unpaired.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] < 0xe000) {
            // Each half carries ten bits: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
            // The extra increment skips the low half.
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c < 0xe000) {
            // An unpaired surrogate has no valid UTF-8 form and becomes the replacement character.
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The lead byte holds the top bits and each following byte six more: 0xe9 becomes 0xc3
            // 0xa9.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            // Reached only through a decoded pair; 0x1f600 becomes 0xf0 0x9f 0x98 0x80.
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

void Firmware::clear_console() { state_->console_writes.clear(); }

// The time is absolute on the virtual clock, not a delay from now. Keys are delivered in the order
// queued, so queue them by rising time.
void Firmware::queue_key(EFI_INPUT_KEY key, uint64_t at_100ns) {
    state_->keys.push_back({key, at_100ns});
}

uint64_t Firmware::now_100ns() const { return state_->now; }

} // namespace test_firmware

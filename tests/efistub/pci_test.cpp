// disable_bridge_bus_mastering against PCI functions faked behind the PCI I/O protocol:
// which functions lose their drivers, which bridges lose bus mastering, failed reads
// and writes, and the handle buffer released on every road that took it.
#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "efistub/pci.h"
#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Service;

// Builds sets of simulated PCI functions, runs disable_bridge_bus_mastering over them and compares
// the disconnects, register writes, messages and memory use with tables. PciFunctions installs one
// protocol instance per function in the simulated firmware. Calls from the stub come back through
// static callbacks, which reach the current set through active_, so only one set can be in use at
// a time. The callbacks answer from each function's settings and record writes, event order and
// misuse. The firmware has to exist before the set, and system_table has to point to it before the
// run.
constexpr UINT16 class_network = 0x0200;
constexpr UINT16 class_vga = 0x0300;
// Shares the base class 0x03 with class_vga and differs only in the subclass. It is treated like
// any non-VGA device, which shows that the exemption compares both bytes.
constexpr UINT16 class_other_display = 0x0380;
constexpr UINT16 class_pci_bridge = 0x0604;
constexpr UINT16 class_host_bridge = 0x0600;

// The one access of a function that answers EFI_DEVICE_ERROR.
enum class failing { nothing, location, class_read, command_read, write };

// Rows fill this by position. Those with three values leave fails at nothing, so all their
// accesses succeed.
struct pci_function_setting {
    UINTN bus;
    UINT16 pci_class;
    UINT16 command;
    failing fails = failing::nothing;

    // Each callback asks about its own kind of access, so one setting breaks exactly one step:
    // with failing::write the location, class and command can still be read.
    EFI_STATUS status_of(failing access) const {
        return fails == access ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    }
};

// One PCI function: its protocol instance, its configuration registers and what was
// done to it. The stub reaches it only through the protocol's members.
struct fake_pci_function {
    // Value-initialised, so the protocol members that add does not fill in stay null.
    EFI_PCI_IO_PROTOCOL protocol{};
    // A private copy: a successful write changes the command in it, while the table row keeps the
    // starting value.
    pci_function_setting setting;
    EFI_HANDLE handle = nullptr;
    std::vector<UINT16> writes; // every value the stub tried to write
};

class PciFunctions {
  public:
    explicit PciFunctions(test_firmware::Firmware &firmware) : firmware_(firmware) {
        // The protocol functions receive only the instance pointer, with no room for a context, so
        // the set registers itself here for the callbacks.
        active_ = this;
    }
    ~PciFunctions() { active_ = nullptr; }

    // The firmware keeps a pointer to the protocol inside the new element, and callers keep the
    // returned reference. Both stay valid while more functions are added, because list elements do
    // not move.
    fake_pci_function &add(const pci_function_setting &setting) {
        fake_pci_function &f = functions_.emplace_back();
        f.setting = setting;
        f.protocol.Pci.Read = config_read;
        f.protocol.Pci.Write = config_write;
        f.protocol.GetLocation = get_location;
        f.handle = firmware_.new_handle();
        firmware_.install_protocol(f.handle, EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
        return f;
    }

    // Wrong widths, counts, offsets or instances.
    const std::vector<std::string> &misuse() const { return misuse_; }
    // "disconnect" and "write" in the order they happened.
    std::vector<std::string> events;

    // Set by the constructor and cleared by the destructor; callbacks dereference it without a
    // check, so they may run only while a set is alive.
    static PciFunctions *active_;

  private:
    test_firmware::Firmware &firmware_;
    std::list<fake_pci_function> functions_; // stable addresses
    std::vector<std::string> misuse_;

    // An instance is recognised by its address alone. A pointer that belongs to no function is
    // recorded as misuse, so the test fails even if the stub ignores the error status.
    fake_pci_function *find(EFI_PCI_IO_PROTOCOL *self) {
        for (fake_pci_function &f : functions_)
            if (&f.protocol == self)
                return &f;
        misuse_.push_back("a call through an unknown PCI I/O instance");
        return nullptr;
    }

    // Shared by both configuration callbacks. A wrong width or count is recorded but the function
    // is still returned; null means only that the instance is unknown.
    static fake_pci_function *check(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                    UINTN count, void *buffer) {
        fake_pci_function *f = active_->find(self);
        if (width != EfiPciIoWidthUint16 || count != 1 || buffer == nullptr)
            active_->misuse_.push_back("a configuration access that is not one 16-bit unit");
        return f;
    }

    static EFI_STATUS EFIAPI config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                         UINT32 offset, UINTN count, void *buffer) {
        // Runs before anything else, so that the call is registered with the firmware and an
        // injected status takes the place of the whole access.
        if (auto injected = active_->firmware_.enter(Service::TestProtocol))
            return *injected;
        fake_pci_function *f = check(self, width, count, buffer);
        if (f == nullptr)
            return EFI_INVALID_PARAMETER;
        UINT16 value;
        EFI_STATUS status;
        // Offset 0x0a holds the subclass and base class bytes, read together as one 16-bit value
        // such as 0x0604. Offset 0x04 is the command register.
        if (offset == 0x0a) {
            value = f->setting.pci_class;
            status = f->setting.status_of(failing::class_read);
        } else if (offset == 0x04) {
            value = f->setting.command;
            status = f->setting.status_of(failing::command_read);
        } else {
            active_->misuse_.push_back("a read of offset " + std::to_string(offset));
            return EFI_UNSUPPORTED;
        }
        // The buffer is filled only on success, so a caller that ignores the status gets no usable
        // value from here.
        if (status == EFI_SUCCESS)
            *static_cast<UINT16 *>(buffer) = value;
        return status;
    }

    static EFI_STATUS EFIAPI config_write(EFI_PCI_IO_PROTOCOL *self,
                                          EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                          UINTN count, void *buffer) {
        if (auto injected = active_->firmware_.enter(Service::TestProtocol))
            return *injected;
        fake_pci_function *f = check(self, width, count, buffer);
        if (f == nullptr)
            return EFI_INVALID_PARAMETER;
        // The command register is the only one the stub may change. Other offsets are refused and
        // recorded.
        if (offset != 0x04) {
            active_->misuse_.push_back("a write of offset " + std::to_string(offset));
            return EFI_UNSUPPORTED;
        }
        UINT16 value = *static_cast<UINT16 *>(buffer);
        // Recorded before the outcome is decided, so a refused write still counts as an attempt.
        // The row "write fails" relies on this to see 0x0002.
        f->writes.push_back(value);
        active_->events.push_back("write");
        EFI_STATUS status = f->setting.status_of(failing::write);
        // As with a real register, a failed write leaves the old value in place.
        if (status == EFI_SUCCESS)
            f->setting.command = value;
        return status;
    }

    static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                          UINTN *device, UINTN *function) {
        if (auto injected = active_->firmware_.enter(Service::TestProtocol))
            return *injected;
        fake_pci_function *f = active_->find(self);
        if (f == nullptr || segment == nullptr || bus == nullptr || device == nullptr ||
            function == nullptr) {
            active_->misuse_.push_back("GetLocation without every out-parameter");
            return EFI_INVALID_PARAMETER;
        }
        // On failure the out-parameters stay untouched, so the stub has no bus number to go by.
        if (EFI_STATUS status = f->setting.status_of(failing::location); status != EFI_SUCCESS)
            return status;
        *segment = 0;
        *bus = f->setting.bus;
        *device = 3;
        *function = 0;
        return EFI_SUCCESS;
    }
};

PciFunctions *PciFunctions::active_ = nullptr;

// The tests compare the full console text with these, so wording, line ending and the number of
// messages all matter.
constexpr char16_t write_failed_line[] = u"EFI stub: ERROR: Failed to disable PCI busmastering\r\n";
constexpr char16_t locate_failed_line[] = u"EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
constexpr char16_t allocation_failed_line[] =
    u"EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";

class PciTest : public StubTest {
  protected:
    // Base class members are constructed first and destroyed last, so the firmware this refers to
    // outlives the set.
    PciFunctions pci{firmware};

    void TearDown() override {
        // Misuse is only collected while the stub runs, since the callbacks answer it with a
        // status at most; here it turns into a test failure.
        EXPECT_THAT(pci.misuse(), ::testing::IsEmpty());
        StubTest::TearDown();
    }

    // Returns the controllers in call order. A null driver and child mean that every driver is to
    // be disconnected from the controller, not a chosen one.
    std::vector<EFI_HANDLE> disconnected() const {
        std::vector<EFI_HANDLE> handles;
        for (const test_firmware::DisconnectCall &call : firmware.disconnect_calls()) {
            EXPECT_EQ(call.driver, nullptr);
            EXPECT_EQ(call.child, nullptr);
            handles.push_back(call.controller);
        }
        return handles;
    }
};

// All rows are visited by one run, so a failure in one function must not stop the next. A driver
// is disconnected when the bus is known and not 0 and the class is readable and not VGA. A bridge
// is written only if bit 0x0004 of its command is set, and only that bit is cleared: 0x0407
// becomes 0x0403. An unknown location rules out the disconnect but not the write, so 0xffff
// becomes 0xfffb.
TEST_F(PciTest, TableOfFunctions) {
    constexpr UINT16 no_write = 0xdead; // no command value below equals it
    struct {
        const char *what;
        pci_function_setting setting;
        bool disconnect;
        UINT16 written;
    } rows[] = {
        {"bus 0 network controller", {0, class_network, 0x0007}, false, no_write},
        {"bus 0 host bridge", {0, class_host_bridge, 0x0007}, false, no_write},
        {"bus 0 bridge with bus mastering", {0, class_pci_bridge, 0x0007}, false, 0x0003},
        {"bus 0 bridge without bus mastering", {0, class_pci_bridge, 0x0003}, false, no_write},
        {"bus 1 VGA controller", {1, class_vga, 0x0007}, false, no_write},
        {"bus 1 network controller", {1, class_network, 0x0007}, true, no_write},
        {"bus 1 other display controller", {1, class_other_display, 0x0007}, true, no_write},
        {"bus 2 bridge", {2, class_pci_bridge, 0x0407}, true, 0x0403},
        {"location fails", {3, class_pci_bridge, 0xffff, failing::location}, false, 0xfffb},
        {"class read fails", {1, class_pci_bridge, 0x0007, failing::class_read}, false, no_write},
        {"command fails", {4, class_pci_bridge, 0x0007, failing::command_read}, true, no_write},
        {"write fails", {5, class_pci_bridge, 0x0006, failing::write}, true, 0x0002},
        {"bridge after the failed write", {0, class_pci_bridge, 0x0004}, false, 0x0000},
        {"bus 6 VGA controller with bus mastering", {6, class_vga, 0x0007}, false, no_write},
    };
    std::vector<fake_pci_function *> functions;
    std::vector<EFI_HANDLE> expected_disconnects;
    for (const auto &row : rows) {
        functions.push_back(&pci.add(row.setting));
        // Collected in row order, so the later comparison also checks the order of the
        // disconnects.
        if (row.disconnect)
            expected_disconnects.push_back(functions.back()->handle);
    }
    // The hook only notes the event. Returning nullopt lets the call go on as usual, so it still
    // appears in disconnect_calls.
    firmware.set_hook(Service::DisconnectController, [&](unsigned) -> std::optional<EFI_STATUS> {
        pci.events.push_back("disconnect");
        return std::nullopt;
    });
    // While the functions are visited the handle buffer is the only block held.
    std::vector<test_firmware::Allocation> held;
    firmware.set_hook(Service::HandleProtocol, [&](unsigned n) -> std::optional<EFI_STATUS> {
        // The first HandleProtocol call comes after the handle list was fetched and before it is
        // freed, which is the moment to look at the live blocks.
        if (n == 1)
            held = firmware.live_allocations();
        return std::nullopt;
    });

    disable_bridge_bus_mastering();

    EXPECT_EQ(disconnected(), expected_disconnects);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        // No entry for rows without a write and exactly one otherwise, so a repeated write to the
        // same bridge fails too.
        std::vector<UINT16> expected;
        if (rows[i].written != no_write)
            expected.push_back(rows[i].written);
        EXPECT_EQ(functions[i]->writes, expected);
    }
    // Every driver is stopped before the first bridge loses bus mastering.
    auto first_write = std::find(pci.events.begin(), pci.events.end(), "write");
    // The search starts at the first write, so reaching the end means that no disconnect followed
    // it.
    EXPECT_EQ(std::find(first_write, pci.events.end(), "disconnect"), pci.events.end());
    // Exactly one message, from the single failed write. The failed location, class and command
    // reads pass silently.
    EXPECT_EQ(firmware.console_text(), write_failed_line);
    // A fatal check, because the next lines index the first element.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, EfiLoaderData);
    // The buffer has room for one handle per function, 14 in this table, and no more.
    EXPECT_EQ(held[0].bytes, std::size(rows) * sizeof(EFI_HANDLE));
    EXPECT_EQ(firmware.calls(Service::FreePool), 1u);
}

// Each pass asks for the interface afresh, and a refusal in one pass leaves the other
// untouched: a bridge on bus 2 is disconnected only when the first pass gets it, and
// loses bus mastering only when the second does.
TEST(PciInterfaceLookup, FailsInOnePass) {
    struct {
        unsigned failing_call; // HandleProtocol call 1 is the first pass, 2 the second
        EFI_STATUS status;
        bool disconnect;
        bool write;
    } rows[] = {
        {1, EFI_UNSUPPORTED, false, true},
        {2, EFI_UNSUPPORTED, true, false},
        // Success without an interface counts as a failure.
        {1, EFI_SUCCESS, false, true},
        {2, EFI_SUCCESS, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "call " << row.failing_call << " answers 0x" << std::hex << row.status);
        // Each row gets its own firmware, so call numbers start at 1 and no log carries over. The
        // set is declared after it and is therefore destroyed first.
        test_firmware::Firmware firmware;
        system_table = firmware.system_table();
        reset_stub_globals();
        PciFunctions pci(firmware);
        // On bus 2, with the bridge class and command 0x0007, this function qualifies for both
        // passes, so whatever is missing afterwards comes from the injected answer.
        fake_pci_function &bridge = pci.add({2, class_pci_bridge, 0x0007});
        // With EFI_SUCCESS the injected answer takes the place of the real lookup, so the call
        // reports success without handing out an interface.
        firmware.fail_call(Service::HandleProtocol, row.failing_call, row.status);

        disable_bridge_bus_mastering();

        // Both passes ask even when the first was refused; the failure is not remembered.
        EXPECT_EQ(firmware.calls(Service::HandleProtocol), 2u);
        EXPECT_EQ(firmware.disconnect_calls().size(), row.disconnect ? 1u : 0u);
        EXPECT_EQ(bridge.writes, row.write ? std::vector<UINT16>{0x0003} : std::vector<UINT16>{});
        EXPECT_EQ(firmware.console_text(), u"");
        EXPECT_THAT(pci.misuse(), ::testing::IsEmpty());
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        EXPECT_EQ(firmware.leak_report(), "");
        // The firmware is destroyed at the end of this iteration, so the global must not keep
        // pointing at its table.
        system_table = nullptr;
    }
}

// The early ends: nothing allocated, or the buffer freed once; messages only for real
// failures.
TEST(PciHandleLookup, EarlyEnds) {
    struct {
        const char *what;
        bool with_functions;
        // Service::Count stands for no injected failure; the call number and status of such a row
        // are unused.
        Service service;
        unsigned nth;
        EFI_STATUS status;
        std::u16string shown;
        // Counts calls to AllocatePool, failed ones included, which is why the row "allocation
        // fails" has 1.
        unsigned allocations;
    } rows[] = {
        {"no PCI I/O handles", false, Service::Count, 0, 0, u"", 0},
        {"probe answers success", true, Service::LocateHandle, 1, EFI_SUCCESS, u"", 0},
        {"probe answers not found", true, Service::LocateHandle, 1, EFI_NOT_FOUND, u"", 0},
        {"probe refuses", true, Service::LocateHandle, 1, EFI_INVALID_PARAMETER, locate_failed_line,
         0},
        {"probe fails", true, Service::LocateHandle, 1, EFI_DEVICE_ERROR, locate_failed_line, 0},
        {"allocation fails", true, Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
         allocation_failed_line, 1},
        {"second lookup fails", true, Service::LocateHandle, 2, EFI_DEVICE_ERROR,
         locate_failed_line, 1},
        {"second lookup finds more handles", true, Service::LocateHandle, 2, EFI_BUFFER_TOO_SMALL,
         locate_failed_line, 1},
    };
    // A first lookup that answers success or not found means there is nothing to do and ends
    // silently. Other refusals print the locate message, and so does a second lookup that fails
    // after the buffer was allocated.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test_firmware::Firmware firmware;
        system_table = firmware.system_table();
        reset_stub_globals();
        PciFunctions pci(firmware);
        fake_pci_function *bridge = nullptr;
        // The bridge would be disconnected and written in a full run, so the checks that nothing
        // was touched have something to catch.
        if (row.with_functions)
            bridge = &pci.add({2, class_pci_bridge, 0x0007});
        if (row.service != Service::Count)
            firmware.fail_call(row.service, row.nth, row.status);

        disable_bridge_bus_mastering();

        EXPECT_EQ(firmware.console_text(), row.shown);
        EXPECT_EQ(firmware.calls(Service::AllocatePool), row.allocations);
        // The buffer is freed exactly when it was obtained.
        unsigned obtained = row.allocations == 1 && row.service != Service::AllocatePool;
        EXPECT_EQ(firmware.calls(Service::FreePool), obtained);
        // No interface was requested, so neither pass started on a list that was missing or
        // incomplete.
        EXPECT_EQ(firmware.calls(Service::HandleProtocol), 0u);
        EXPECT_TRUE(firmware.disconnect_calls().empty());
        if (bridge != nullptr) {
            EXPECT_TRUE(bridge->writes.empty());
        }
        EXPECT_THAT(pci.misuse(), ::testing::IsEmpty());
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        EXPECT_EQ(firmware.leak_report(), "");
        system_table = nullptr;
    }
}

} // namespace

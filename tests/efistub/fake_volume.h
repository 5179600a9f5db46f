// An in-memory volume of named files for the stub's file loaders, installed on the
// image's device as its simple file system.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efistub/efi.h"

// A volume of named files held in memory. Every handle it gives out is tracked, so a
// test can tell that everything opened was closed; each member can be made to fail on
// its nth call.
class FakeVolume {
  public:
    // Count is not a member but the size of the counts array, so it has to stay last.
    enum class Member { OpenVolume, Open, GetInfo, Read, Count };

    struct File {
        std::vector<uint8_t> data;
        // What GetInfo reports instead of the size of data.
        std::optional<uint64_t> declared_size;
    };

    // The protocol functions are static and reach the volume through this pointer without a null
    // check. It has to be set before the first call and stay valid until the last.
    inline static FakeVolume *active = nullptr;

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{0x00010000, open_volume};
    // Open handles point at the File values in here. Adding files leaves those pointers valid;
    // erasing one that is still open does not.
    std::map<std::u16string, File> files;
    // Read hands out at most this many bytes a call, as some file systems do.
    size_t read_chunk = SIZE_MAX;
    // Read reports one byte more than it delivered.
    bool read_overreports = false;
    // Names in the order they were asked for, including those not found or made to fail.
    std::vector<std::u16string> opened;
    std::vector<UINTN> info_buffer_sizes;

    // nth counts from 1 over the life of the volume, not from this call. Setting the same pair
    // again replaces the status.
    void fail(Member member, unsigned nth, EFI_STATUS status) { failures[{member, nth}] = status; }
    unsigned calls(Member member) const { return counts[static_cast<size_t>(member)]; }

    // The root directory counts as well, so 0 means that it too was closed.
    size_t open_handles() const {
        return std::count_if(handles.begin(), handles.end(),
                             [](const Handle &h) { return h.open; });
    }

  private:
    struct Handle {
        EFI_FILE_PROTOCOL protocol; // first, so that This is the handle
        std::u16string name;
        const File *file; // NULL: the root directory
        uint64_t position;
        bool open;
    };

    // A list, because callers hold the address of the protocol inside each handle and later
    // additions must not move it. Closed handles stay in it, so their addresses are not reused and
    // a late call is noticed.
    std::list<Handle> handles;
    std::map<std::pair<Member, unsigned>, EFI_STATUS> failures;
    unsigned counts[static_cast<size_t>(Member::Count)] = {};

    // Counts the call, then returns the status planned for it, or nullopt to carry on. After
    // fail(Member::Read, 2, s) the first Read works, the second returns s and the third works
    // again.
    std::optional<EFI_STATUS> enter(Member member) {
        unsigned n = ++counts[static_cast<size_t>(member)];
        auto it = failures.find({member, n});
        if (it == failures.end())
            return std::nullopt;
        return it->second;
    }

    // The returned address is that of the element in the list, not of the local h. Functions not
    // set here stay null.
    EFI_FILE_PROTOCOL *new_handle(const std::u16string &name, const File *file) {
        Handle h{};
        h.protocol.Revision = 0x00010000;
        h.protocol.Open = open;
        h.protocol.Close = close;
        h.protocol.Read = read;
        h.protocol.GetInfo = get_info;
        h.name = name;
        h.file = file;
        h.open = true;
        handles.push_back(h);
        return &handles.back().protocol;
    }

    // Compares addresses and never looks inside an unknown pointer, so a stale or foreign one
    // becomes a test failure instead of a bad access.
    static Handle *handle_of(EFI_FILE_PROTOCOL *self) {
        for (Handle &h : active->handles)
            if (&h.protocol == self && h.open)
                return &h;
        ADD_FAILURE() << "a call through a handle that is not open";
        return nullptr;
    }

    static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self,
                                         EFI_FILE_PROTOCOL **root) {
        FakeVolume &v = *active;
        EXPECT_EQ(self, &v.protocol);
        if (auto status = v.enter(Member::OpenVolume))
            return *status;
        *root = v.new_handle(u"\\", nullptr);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file,
                                  const CHAR16 *name, UINT64 mode, UINT64 attributes) {
        FakeVolume &v = *active;
        Handle *h = handle_of(self);
        // Files open only from the root: a handle that has a file is refused before the name is
        // logged or the call counted.
        if (h == nullptr || h->file != nullptr)
            return EFI_INVALID_PARAMETER;
        v.opened.emplace_back(name);
        EXPECT_EQ(mode, EFI_FILE_MODE_READ);
        EXPECT_EQ(attributes, 0u);
        if (auto status = v.enter(Member::Open))
            return *status;
        auto it = v.files.find(name);
        if (it == v.files.end())
            return EFI_NOT_FOUND;
        *file = v.new_handle(name, &it->second);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self) {
        // A second close finds no open handle, so handle_of reports it as a failure.
        if (Handle *h = handle_of(self))
            h->open = false;
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        FakeVolume &v = *active;
        Handle *h = handle_of(self);
        if (h == nullptr || h->file == nullptr)
            return EFI_INVALID_PARAMETER;
        // Comes before any change, so an injected failure leaves the size, the buffer and the
        // position as they were.
        if (auto status = v.enter(Member::Read))
            return *status;
        const std::vector<uint8_t> &data = h->file->data;
        // Gives 0 at the end of the data; the read then succeeds with size 0, which is how the end
        // of a file is reported.
        size_t left = h->position < data.size() ? data.size() - h->position : 0;
        // With 10 bytes of data, position 8 and a request for 4, n is 2. A read_chunk of 1 cuts
        // that to 1, and the caller has to read again for the rest.
        size_t n = std::min({size_t{*size}, left, v.read_chunk});
        std::memcpy(buffer, data.data() + h->position, n);
        // Moves by what was really copied, even when read_overreports makes the reported size one
        // larger.
        h->position += n;
        *size = static_cast<UINTN>(n + (v.read_overreports ? 1 : 0));
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                                      void *buffer) {
        FakeVolume &v = *active;
        Handle *h = handle_of(self);
        if (h == nullptr || h->file == nullptr || !efi_guid_equal(*type, EFI_FILE_INFO_ID))
            return EFI_UNSUPPORTED;
        // Logged ahead of any failure, so each size a caller tries is seen, including one that is
        // too small.
        v.info_buffer_sizes.push_back(*size);
        if (auto status = v.enter(Member::GetInfo))
            return *status;
        // The name is stored with its terminator: five characters add 12 bytes to the offset of
        // FileName.
        UINTN needed = static_cast<UINTN>(offsetof(EFI_FILE_INFO, FileName) +
                                          (h->name.size() + 1) * sizeof(CHAR16));
        // The needed size is passed back, so the caller can allocate that much and ask again.
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        EFI_FILE_INFO info{};
        info.Size = needed;
        // declared_size can be larger or smaller than the data; Read ignores it and goes by the
        // data alone.
        info.FileSize = h->file->declared_size.value_or(h->file->data.size());
        // Rounded up to 512-byte blocks: 513 gives 1024, while 512 and 0 stay as they are.
        info.PhysicalSize = (info.FileSize + 511) & ~uint64_t{511};
        info.Attribute = EFI_FILE_ARCHIVE;
        // The fields before FileName and then the name are copied separately, so exactly the
        // needed bytes are written and a buffer of just that size is enough.
        std::memcpy(buffer, &info, offsetof(EFI_FILE_INFO, FileName));
        std::memcpy(static_cast<uint8_t *>(buffer) + offsetof(EFI_FILE_INFO, FileName),
                    h->name.c_str(), (h->name.size() + 1) * sizeof(CHAR16));
        *size = needed;
        return EFI_SUCCESS;
    }
};

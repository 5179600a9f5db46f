// UEFI base types, status codes, memory types and GUIDs as the 32-bit ARM binding
// publishes them: pointers and UINTN are 32 bits, 64-bit fields are 8-byte aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

// On 32-bit ARM the UEFI calling convention is plain AAPCS: arguments in r0-r3, then
// the stack; a 64-bit argument takes an even-odd register pair (r0:r1 or r2:r3) or an
// 8-aligned stack slot, which the compiler does for uint64_t parameters. So the marker
// that firmware-facing pointer types carry is empty here.
#define EFIAPI

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(void *) == 4, "the firmware records assume 32-bit pointers");
static_assert(alignof(UINT64) == 8, "64-bit fields of firmware records are 8-aligned");

#define EFI_ERROR_BIT 0x80000000u
#define EFI_ERROR(status) (((status)&EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS 0u
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1u)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2u)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3u)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4u)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5u)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6u)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7u)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9u)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14u)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15u)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18u)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26u)
#define EFI_END_OF_FILE (EFI_ERROR_BIT | 31u)

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// Firmware enums are 32-bit values whatever the compiler's enum sizing.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType
};

enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    EfiMaxMemoryType
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold,
    EfiResetWarm,
    EfiResetShutdown,
    EfiResetPlatformSpecific
};

#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12

#define TPL_APPLICATION 4u
#define TPL_CALLBACK 8u
#define TPL_NOTIFY 16u
#define TPL_HIGH_LEVEL 31u

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u

// Equality over all 16 bytes; GUIDs are compared field by field so that no library
// routine is needed in headers shared with the test firmware.
inline bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

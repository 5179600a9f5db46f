// The UEFI protocols the stub opens, in their 32-bit ARM layouts, checked against the
// published offsets of the members the stub reads.
#pragma once

#include "efistub/efi_tables.h"

// Device paths are byte streams of nodes; Length is little-endian and may be unaligned.
struct EFI_DEVICE_PATH_PROTOCOL {
    // Type and SubType together tell how to read the bytes behind this header. A walk checks both
    // before it casts the node to a larger struct.
    UINT8 Type;
    UINT8 SubType;
    // Covers the whole node, these four header bytes included, so the next node starts Length
    // bytes after this one. It is assembled as Length[0] | Length[1] << 8: a 20-byte node holds
    // 0x14, 0x00. A value below 4 cannot be valid and would leave a walk stuck or overlapping the
    // header.
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_VENDOR_DP 0x03
// Both values are needed to end a walk: type 0x7f with another subtype ends just one instance of a
// multi-instance path. The final node is the four bytes 7f ff 04 00.
#define END_DEVICE_PATH_TYPE 0x7f
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff

// The header's type and subtype must be matched before Guid is read, since other node kinds put
// different data there. Header.Length is 20 when no vendor data follows the GUID.
struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4 && sizeof(VENDOR_DEVICE_PATH) == 20);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    // Counts bytes, not characters: the UTF-16 text "quiet" with its terminating 0 is 12. The size
    // is the bound for reading LoadOptions, whose void type promises neither text nor a
    // terminator.
    UINT32 LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    // ImageBase ends at offset 36, but a 64-bit member needs 8-byte alignment under the ARM ABI,
    // so four bytes of padding put this one at 40.
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD Unload;
};
// These numbers hold only with 4-byte pointers and handles: Revision, ParentHandle and SystemTable
// fill 0 to 11. A build with wider pointers stops here instead of reading the wrong members at run
// time.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
// Unload ends at 60; the 8-byte alignment that ImageSize gives the struct rounds the size up to
// 64.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

// Console output.
struct SIMPLE_TEXT_OUTPUT_MODE {
    // A count, not an index: valid mode numbers run from 0 to MaxMode - 1.
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           BOOLEAN ExtendedVerification);
// String ends at a 0 unit, as no length is passed. console_out_utf16 is the caller, and it hands
// the protocol pointer back as This because the firmware keeps its state behind it.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                 const CHAR16 *String);
// Columns and Rows are outputs, in characters, for the mode asked about; the current mode does not
// change.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                              UINTN ModeNumber);
// Foreground colour sits in bits 0 to 3 and background in bits 4 to 6, so 0x1f is white (0x0f) on
// blue (0x10).
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                         UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI *EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   BOOLEAN Visible);

// The firmware fills this table by position, so the order of the members is the interface: each
// pointer takes 4 bytes and OutputString, the second, lies at 4. Reordering or dropping a slot
// would make calls land in another service.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);

// Console input.
struct EFI_INPUT_KEY {
    // A key that prints leaves ScanCode 0 and sets UnicodeChar; cursor and function keys do the
    // reverse. Both members have to be looked at to tell the keys apart.
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. A caller that wants to block waits
// on the protocol's WaitForKey event first.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

// Graphics output.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    // The colour names give byte order in memory, lowest address first. Read as a little-endian
    // word, red is therefore 0x000000ff in this format and 0x00ff0000 in the next one.
    PixelRedGreenBlueReserved8BitPerColor,
    PixelBlueGreenRedReserved8BitPerColor,
    PixelBitMask,
    // With this format there is no frame buffer to address directly; drawing goes through Blt
    // alone, so FrameBufferBase must not be used.
    PixelBltOnly,
    PixelFormatMax
};

struct EFI_PIXEL_BITMASK {
    // Each mask marks the bits of one pixel that belong to its colour. Shift and width follow from
    // the mask: 0x0000f800 is a field of 5 bits starting at bit 11.
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    // Has meaning only when PixelFormat is PixelBitMask; for the two fixed 8-bit formats the
    // layout follows from the format itself.
    EFI_PIXEL_BITMASK PixelInformation;
    // The stride in pixels, which can exceed HorizontalResolution. With a width of 1366, 1376
    // pixels per line and 4 bytes per pixel, a row takes 5504 bytes and row 2 starts at byte
    // 11008. Stepping by the width instead would skew the picture.
    UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    // A 64-bit physical address even though pointers here have 32 bits, so it can lie above 4 GiB
    // and a plain cast to a pointer would drop its upper half. SizeOfInfo ends at 16, so no
    // padding comes before it.
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    // Blt takes its buffer pixels in this order whatever PixelFormat the mode has; the firmware
    // converts. As a little-endian word a pixel is 0x00RRGGBB.
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

// The fixed UINT32 base keeps the argument at 4 bytes even where the compiler would choose a
// smaller type for an enum. The value decides whether the Blt source and destination coordinates
// refer to the screen or to the buffer.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill,
    EfiBltVideoToBltBuffer,
    EfiBltBufferToVideo,
    EfiBltVideoToVideo,
    EfiGraphicsOutputBltOperationMax
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
// Info is an output: the firmware allocates the structure and stores its address there, and the
// caller gives it back with FreePool. SizeOfInfo receives its size in bytes.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
// Delta is the length in bytes of one row of BltBuffer, and 0 says that the buffer is exactly
// Width pixels wide. To take a 100-pixel part out of a 640-pixel-wide buffer, Delta is 640 * 4 =
// 2560. Coordinates, Width and Height are in pixels. The first four arguments travel in r0 to r3,
// the other six on the stack.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
    UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);

// Files.
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    // Explicit padding: the fields before it end at offset 7, and this byte brings Nanosecond to
    // its aligned offset 8.
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_FILE_INFO {
    // Size is the length of this record including the name, while FileSize is the length of the
    // file's contents. A buffer for loading the file is sized from FileSize.
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Stands for a NUL-terminated name of variable length that runs past the struct. The record
    // for a name of 8 characters needs 80 + 9 * 2 = 98 bytes, so sizeof is no usable buffer size
    // for GetInfo.
    CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

// Open modes are bits to be combined. Creating a file also requires read and write, which gives
// 0x8000000000000003; the create bit is bit 63, so the mode must stay 64 bits wide all the way to
// the call.
#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

// Attribute bits as found in EFI_FILE_INFO and passed to Open, where they matter only when the
// file is created. They combine, so a directory is recognised by Attribute & 0x10 and not by
// equality.
#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_HIDDEN 0x02ull
#define EFI_FILE_SYSTEM 0x04ull
#define EFI_FILE_DIRECTORY 0x10ull
#define EFI_FILE_ARCHIVE 0x20ull

struct EFI_FILE_PROTOCOL;
struct EFI_FILE_IO_TOKEN;
// OpenMode and Attributes go on the stack, each in an 8-aligned slot; r3 stays unused.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle even when the file could not be deleted, which is reported by a warning
// status. Calling Close afterwards would use a dead handle.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize carries the capacity in and the number of bytes read out, so it has to be set again
// before each call. At the end of a file the call succeeds with 0 bytes; on a directory each read
// yields one EFI_FILE_INFO, and 0 bytes after the last.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// Position travels in r2:r3.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// BufferSize goes in and comes out. If it is too small, the call returns EFI_BUFFER_TOO_SMALL and
// stores the size needed, so a caller can ask once, allocate and ask again.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN *BufferSize,
                                              void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN BufferSize,
                                              void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
// The two 64-bit arguments take stack bytes 0 to 15 as they do for Open, and Token follows at 16.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                             const CHAR16 *FileName, UINT64 OpenMode,
                                             UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_IO_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// Revision is 8 bytes wide, so Open starts at 8 and each later slot adds 4: GetInfo, seven slots
// on, lies at 8 + 7 * 4 = 36. The last four slots exist only from the second protocol revision on,
// so Revision has to be checked before they are called.
struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_OPEN_EX OpenEx;
    EFI_FILE_IO_EX ReadEx;
    EFI_FILE_IO_EX WriteEx;
    EFI_FILE_IO_EX FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// Root receives an open handle for the volume's top directory. Other files are opened relative to
// it, and it needs its own Close.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
// The members end at 12; the alignment of the 64-bit Revision rounds the size up to 16.
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// Load file 2.
struct EFI_LOAD_FILE2_PROTOCOL;
// BootPolicy has to be FALSE for this protocol. With a null Buffer or one that is too small, the
// call returns EFI_BUFFER_TOO_SMALL and puts the needed byte count in BufferSize, so loading takes
// two calls with an allocation between them.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                           UINTN *BufferSize, void *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

// Random numbers.
typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL;
// RNGAlgorithmListSize is in bytes, not entries: a list of three 16-byte GUIDs needs 48.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// A null RNGAlgorithm selects the firmware's default generator. The buffer may be used only after
// a success status, as a failure does not promise that it was filled.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This,
                                            const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// TPM 2.
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// GetEventLog takes one of these values per call, because the two formats lay out their events
// differently. The value asked for also decides how the returned log must be parsed.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

struct EFI_TCG2_PROTOCOL;
// Incomplete here, like EFI_TCG2_EVENT below it: that is enough for the pointer parameters, but
// neither sizeof nor member access works on these declarations.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
struct EFI_TCG2_EVENT;
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(
    EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// EventLogLastEntry is where the last event starts, not where the log ends, so that event has to
// be parsed to find the total size. With a log at 0x1000, its last event at 0x1400 and a length of
// 0x60 for that event, the log takes 0x460 bytes.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This,
                                                   EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// Flags travels in r2:r3; DataToHash and DataToHashLen in 8-aligned stack slots.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This,
                                                    UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          UINT32 *ActivePcrBanks);
// The new selection takes effect only after a restart; the outcome is then read through
// GetResultOfSetActivePcrBanks.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                          UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
                                                                        UINT32 *OperationPresent,
                                                                        UINT32 *Response);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);

// The configuration table in which the firmware keeps the events logged after the
// event log was handed out.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    // Counts the events that follow directly behind this 16-byte header. They vary in length, so
    // reaching one means parsing those before it.
    UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

// PCI I/O.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    // The low two bits of the value give the element size as 1 << (value & 3):
    // EfiPciIoWidthFifoUint32 is 6, 6 & 3 is 2, so 4 bytes. Plain widths advance both device
    // address and buffer, Fifo widths keep the device address fixed, and Fill widths keep the
    // buffer position fixed.
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
    EfiPciIoWidthFifoUint8,
    EfiPciIoWidthFifoUint16,
    EfiPciIoWidthFifoUint32,
    EfiPciIoWidthFifoUint64,
    EfiPciIoWidthFillUint8,
    EfiPciIoWidthFillUint16,
    EfiPciIoWidthFillUint32,
    EfiPciIoWidthFillUint64,
    EfiPciIoWidthMaximum
};

enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    // Directions are seen from the device: here it reads system memory, as when a buffer is sent
    // out, and in the next one it writes to memory.
    EfiPciIoOperationBusMasterRead,
    EfiPciIoOperationBusMasterWrite,
    EfiPciIoOperationBusMasterCommonBuffer,
    EfiPciIoOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet,
    // Set replaces the whole attribute mask, while Enable and Disable change only the bits passed
    // in and leave the others.
    EfiPciIoAttributeOperationSet,
    EfiPciIoAttributeOperationEnable,
    EfiPciIoAttributeOperationDisable,
    EfiPciIoAttributeOperationSupported,
    EfiPciIoAttributeOperationMaximum
};

struct EFI_PCI_IO_PROTOCOL;
// Mask, Value and Delay go in 8-aligned stack slots after Offset in r2:r3.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            UINT8 BarIndex, UINT64 Offset,
                                                            UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                            UINT64 *Result);
// BarIndex occupies r2, and the 64-bit Offset needs an even-odd register pair, so r3 stays unused
// and Offset goes on the stack, followed by Count and Buffer. Count is in elements of Width: 4
// with EfiPciIoWidthUint32 moves 16 bytes.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count,
                                                       void *Buffer);
// Configuration space needs only a 32-bit Offset and no BAR, so the first four arguments fit r0 to
// r3 and Buffer alone is on the stack. This differs from the memory and I/O accessors, hence the
// separate type.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, void *Buffer);
// On the stack DestOffset takes bytes 0 to 7 and SrcBarIndex 8; SrcOffset must be 8-aligned, so it
// starts at 16 and Count at 24.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                         EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         UINT8 DestBarIndex, UINT64 DestOffset,
                                                         UINT8 SrcBarIndex, UINT64 SrcOffset,
                                                         UINTN Count);
// NumberOfBytes may come back smaller than requested, so a long transfer is mapped in pieces. The
// device must be given DeviceAddress, which can differ from HostAddress, and Mapping must be kept
// for Unmap.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    void *HostAddress, UINTN *NumberOfBytes,
                                                    EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                                    void **Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This,
                                                                EFI_ALLOCATE_TYPE Type,
                                                                EFI_MEMORY_TYPE MemoryType,
                                                                UINTN Pages, void **HostAddress,
                                                                UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages,
                                                            void *HostAddress);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This,
                                                             UINTN *SegmentNumber, UINTN *BusNumber,
                                                             UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);
// Attributes fills r2:r3 and Result is on the stack. Result is the output of the Get and Supported
// operations; the ones that change attributes do not need it.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(
    EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
    UINT64 *Result);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                                   UINT8 BarIndex, UINT64 *Supports,
                                                                   void **Resources);
// Attributes needs an even-odd register pair and comes second, so it travels in r2:r3 and r1 is
// skipped. Offset and Length are pointers because the firmware writes back the range it really
// changed.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                                   UINT64 Attributes,
                                                                   UINT8 BarIndex, UINT64 *Offset,
                                                                   UINT64 *Length);

// Two pointers, 8 bytes, embedded by value in the protocol below: Mem covers offsets 8 to 15 and
// Io 16 to 23, which is why Pci is expected at 24.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    // Seventeen...
    UINT64 RomSize;
    void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

// Load options to command line, and the stub's own options.
#include "efistub/options.h"

#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/print.h"
#include "efistub/video_option.h"
#include "lib/ctype.h"
#include "lib/libc.h"

namespace {

// Units at which a line that is too long may be cut; a line feed ends the line before
// it could serve.
bool is_cut_unit(CHAR16 c) { return c == 0x09 || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x20; }

bool is_high_surrogate(CHAR16 c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(CHAR16 c) { return c >= 0xdc00 && c <= 0xdfff; }

// The UTF-8 length of the line the options hold, at most command_line_max bytes.
uint32_t command_line_length(const CHAR16 *options, uint32_t units) {
    uint32_t count = 0;
    // Holds the count from before the latest unquoted blank, so that blank itself is dropped by a
    // cut. 1023 ASCII characters and then a space give cut 1023 and keep all the characters. It
    // stays 0 while no such blank has been met, and an overlong line is then cut to nothing.
    uint32_t cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < units;) {
        CHAR16 c = options[i];
        if (c == 0 || c == 0x0a)
            break;
        if (c <= 0x7f) {
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && is_cut_unit(c))
                cut = count;
            count += 1;
            i += 1;
        } else if (c <= 0x7ff) {
            count += 2;
            i += 1;
        } else if (is_high_surrogate(c)) {
            if (i + 1 == units)
                break; // half a pair at the very end is dropped
            if (is_low_surrogate(options[i + 1])) {
                count += 4;
                i += 2;
            } else {
                count += 3; // U+FFFD
                i += 1;
            }
        } else {
            // A low surrogate without its high half lands here too; its three bytes match the
            // U+FFFD that the formatter writes for it.
            count += 3;
            i += 1;
        }
        if (count > command_line_max) {
            log_printf(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                       static_cast<int>(cut));
            return cut;
        }
    }
    return count;
}

} // namespace

char *convert_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size_out) {
    const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    // LoadOptionsSize is in bytes, so an odd last byte is ignored.
    uint32_t units = loaded_image->LoadOptionsSize / 2;
    // With NULL options the count is 0, and the formatter then writes only the NUL.
    uint32_t count = options == nullptr ? 0 : command_line_length(options, units);

    void *block;
    EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, count + 1, &block);
    if (status != EFI_SUCCESS)
        return nullptr;
    char *line = static_cast<char *>(block);
    // The precision bounds what the conversion reads to the units counted above.
    snprintf(line, count + 1, "%.*ls", static_cast<int>(count), options);
    *size_out = count + 1;
    return line;
}

char *skip_white_space(char *s) {
    while (is_space(static_cast<unsigned char>(*s)))
        ++s;
    return s;
}

// The other overload only reads through the pointer, so nothing const is written.
const char *skip_white_space(const char *s) { return skip_white_space(const_cast<char *>(s)); }

// For video="efifb:a" quiet the scan ends with split 5 and end 15. NULs go over the '=', the
// closing quote and the space, name is video, value is efifb:a, and the return value points at
// quiet.
char *split_next_arg(char *cursor, char **name, char **value) {
    char *word = cursor;
    bool opened_by_quote = false;
    bool in_quotes = false;
    if (*word == '"') {
        ++word;
        opened_by_quote = true;
        in_quotes = true;
    }

    // The first '=' splits the word, inside quotes too; an '=' at index 0 does not, so a
    // split point of 0 means none.
    size_t split = 0;
    size_t end = 0;
    for (; word[end] != 0; ++end) {
        char c = word[end];
        // White space inside quotes belongs to the word.
        if (!in_quotes && is_space(static_cast<unsigned char>(c)))
            break;
        if (split == 0 && c == '=')
            split = end;
        else if (c == '"')
            in_quotes = !in_quotes;
    }
    bool ended_at_space = word[end] != 0;
    // The test of end keeps a word that is only an opening quote from reading before its start.
    bool last_is_quote = end > 0 && word[end - 1] == '"';

    *name = word;
    *value = nullptr;
    if (split != 0) {
        word[split] = 0;
        char *v = word + split + 1;
        if (*v == '"')
            ++v;
        *value = v;
    }
    // A closing quote is removed only if its opening one was skipped, so a word such as a"b"
    // without '=' keeps both.
    if (last_is_quote && (split != 0 || opened_by_quote))
        word[end - 1] = 0;

    char *next = word + end;
    // At the end of the line next stays on the NUL, which ends the caller's loop.
    if (ended_at_space)
        *next++ = 0;
    return skip_white_space(next);
}

bool option_list_contains(const char *list, const char *word) {
    size_t n = strlen(word);
    if (*list == 0)
        return false;
    for (;;) {
        // Comparison starts only at the beginning of an item and must end at a comma or the NUL,
        // so disable_early_pci_dma is not found inside no_disable_early_pci_dma.
        if (strncmp(list, word, n) == 0 && (list[n] == ',' || list[n] == 0))
            return true;
        while (*list != ',') {
            if (*list == 0)
                return false;
            ++list;
        }
        ++list;
    }
}

namespace {

void apply_efi_list(const char *list) {
    // Assigned either way, so a later efi= list without novamap clears the flag; the settings
    // below change only when their word is present.
    opt_novamap = option_list_contains(list, "novamap") ? 1 : 0;
    if (option_list_contains(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    // Tested second, so the no_ form wins if a list has both, in whatever order.
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (option_list_contains(list, "debug"))
        log_level = 10;
}

} // namespace

EFI_STATUS parse_stub_options(const char *line) {
    if (line == nullptr)
        return EFI_SUCCESS;

    // Caps the copy at 1023 bytes; words beyond that are not seen.
    size_t n = strnlen(line, command_line_max);
    void *block;
    EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, n + 1, &block);
    if (status != EFI_SUCCESS)
        return status;
    char *copy = static_cast<char *>(block);
    // The copy is needed because split_next_arg writes NULs into the line.
    memcpy(copy, line, n);
    copy[n] = 0;

    char *cursor = skip_white_space(copy);
    // Both skip_white_space and split_next_arg stop at a word or the NUL, which meets the
    // precondition of the next split.
    while (*cursor != 0) {
        char *name;
        char *value;
        cursor = split_next_arg(cursor, &name, &value);
        // A bare -- ends the stub's options; --=x has a value and is merely passed over.
        if (strcmp(name, "--") == 0) {
            if (value == nullptr)
                break;
        } else if (strcmp(name, "nokaslr") == 0) {
            opt_nokaslr = 1;
        } else if (strcmp(name, "quiet") == 0) {
            // Words apply in order, so of quiet and efi=debug the later one sets the level.
            log_level = 4;
        } else if (strcmp(name, "noinitrd") == 0) {
            opt_noinitrd = 1;
        } else if (strcmp(name, "efi") == 0) {
            if (value != nullptr)
                apply_efi_list(value);
        } else if (strcmp(name, "video") == 0) {
            if (value != nullptr && strncmp(value, "efifb:", 6) == 0)
                parse_video_option(value + 6);
        }
    }

    // Every name and value points into copy and is invalid from here on.
    system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}

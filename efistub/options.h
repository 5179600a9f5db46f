// The command line from the loaded image's load options, and the options in it that
// steer the stub itself.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The longest command line, in UTF-8 bytes without its NUL.
constexpr uint32_t command_line_max = 1023;

// Converts the UTF-16 load options into a new pool block (EfiLoaderData) holding the
// UTF-8 command line, at most command_line_max bytes and a NUL. A line that is too long
// is cut at its last unquoted blank, with an error message. Stores the block's size in
// *size_out and returns the block; returns NULL, leaving *size_out alone, when the pool
// allocation fails. Reads no unit beyond LoadOptionsSize.
char *convert_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size_out);

// Sets the option flags, log_level and video_request from the words of line (NULL: no
// change). Works on a private pool copy, so line is left as it is. Returns EFI_SUCCESS,
// or the status of a failed allocation of the copy.
EFI_STATUS parse_stub_options(const char *line);

// Cuts the word at cursor (neither white space nor NUL) out of a writable line in
// place: *name gets the word, *value what follows its first '=' (NULL without one),
// with quotes around the word or the value taken off. Returns where the next word
// begins.
char *split_next_arg(char *cursor, char **name, char **value);

// True when one of the comma-separated items of list equals word.
bool option_list_contains(const char *list, const char *word);

// The first position at or after s that is not white space (the NUL is not).
char *skip_white_space(char *s);
const char *skip_white_space(const char *s);

/* The row of cpu_cache_op_table: id, mask, then one instruction per operation. The
 * entry points hand the dispatcher the byte offset of their operation's slot. */
#pragma once

#define CACHE_ROW_ID 0
#define CACHE_ROW_MASK 4
#define CACHE_ROW_ENABLE 8
#define CACHE_ROW_DISABLE 12
#define CACHE_ROW_CLEAN 16
#define CACHE_ROW_SIZE 20

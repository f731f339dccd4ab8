/*
 * log.cc - debug output, the log ring and the driver's memory helpers.
 */
#include "driver/log.h"

#include "platform/kernel/kernel.h"

/* Pool tag "OVma", the four characters in memory order. */
static const uint32_t kPoolTag = 'O' | ('V' << 8) | ('m' << 16) | ((uint32_t)'a' << 24);

void *ovdrv_alloc(size_t size) { return kn_alloc(size, kPoolTag); }

void ovdrv_free(void *block, size_t size) { kn_free(block, size); }

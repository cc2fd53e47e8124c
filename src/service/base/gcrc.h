// CRC-32 (IEEE 802.3, reflected 0xEDB88320) over bytes with CR and LF left
// out; the register is passed and returned uncomplemented.
#ifndef KESTOVA_SERVICE_BASE_GCRC_H
#define KESTOVA_SERVICE_BASE_GCRC_H

#include <stddef.h>
#include <stdint.h>

namespace gservice {

uint32_t crc32_skip_crlf(uint32_t reg, const uint8_t* data, size_t len);

} // namespace gservice

#endif

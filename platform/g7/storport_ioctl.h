// What a management tool's IOCTL_SCSI_MINIPORT to a Storport adapter becomes: the port
// checks the SRB_IO_CONTROL buffer and hands it to the miniport as an
// SRB_FUNCTION_IO_CONTROL request, whose data buffer is the tool's buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "g7/storport.h"

namespace g7 {

// CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS).
inline constexpr ULONG kIoctlScsiMiniport = 0x0004D008;

// Sends the tool's buffer (an SRB_IO_CONTROL header and its data); 0 and no request when
// the port refuses it: shorter than the header, a header length that is not the
// header's, or a Length that passes the buffer. The SRB's time-out is the header's.
StorportTicket StorportMiniportIoctl(StorportAdapter* adapter, const std::vector<uint8_t>& buffer);

}  // namespace g7

// IOCTL_SCSI_MINIPORT from a tool: the port's checks of the SRB_IO_CONTROL buffer, then
// an SRB_FUNCTION_IO_CONTROL request to the adapter carrying it.
#include <cstring>

#include "g7/storport_ioctl.h"
#include <srb.h>

namespace g7 {

StorportTicket StorportMiniportIoctl(StorportAdapter* adapter, const std::vector<uint8_t>& buffer)
{
    SRB_IO_CONTROL header;
    if (buffer.size() < sizeof(header)) return 0;
    memcpy(&header, buffer.data(), sizeof(header));
    if (header.HeaderLength != sizeof(SRB_IO_CONTROL)) return 0;
    if (static_cast<uint64_t>(header.HeaderLength) + header.Length > buffer.size()) return 0;
    StorportRequest request;
    request.function = SRB_FUNCTION_IO_CONTROL;
    request.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    request.data = buffer;
    request.timeout_seconds = header.Timeout != 0 ? header.Timeout : 10;
    return StorportSubmit(adapter, request);
}

}  // namespace g7

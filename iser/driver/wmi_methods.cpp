// What the iSCSI library asks of the driver for a SendTargets exchange.
//
// TODO(iSCSI WMI methods and completions): the pending SendTargets reply and its
// completion. Until then no reply is pending, so no Text Response data has a place.
#include "iscsi/driver_services.h"

void ReplySendTargets(iscsi_connection* connection, ULONG length, NTSTATUS result)
{
    UNREFERENCED_PARAMETER(connection);
    UNREFERENCED_PARAMETER(length);
    UNREFERENCED_PARAMETER(result);
}

int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu)
{
    UNREFERENCED_PARAMETER(pdu);
    return -22;
}

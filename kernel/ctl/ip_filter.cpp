// IP filters a management tool installs through the control device (0x94b: set, remove,
// list) and the list of every hardware filter entry (0x942).
//
// TODO(hardware filters: program, wait for and remove IP filters through the filter
// table of the tid tables, list them with their address texts and hit counts): until
// the filter table exists, no IP filter can be set, every slot is empty and both lists
// hold only their header.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl.h"

#include "ctl/row_table.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"

int UpdateMpsFilter(CommonCtx* Common, const UCHAR* MacAddress, ULONG* MacIndex, BOOLEAN Add)
{
    const UCHAR* addresses[1] = {MacAddress};
    if (Add) {
        ULONG index = G7NIC_IP_FILTER_UNUSED;
        // Without a hash to fall back on, an address that gets no exact-match entry fails.
        int rc = G7Nic_VbdAllocMacFilt(Common, Common->LldPort.ViId, 0, 1, 0, addresses, &index, NULL);
        if (rc < 0) return rc;
        if (rc == 0 || index == G7NIC_IP_FILTER_UNUSED) return -28;
        *MacIndex = index & 0xFFFF;
        return rc;
    }
    return G7Nic_VbdFreeMacFilt(Common, Common->LldPort.ViId, 1, 0, addresses, MacIndex);
}

int G7Nic_SetIoctlFilter(CommonCtx* Common, ULONG FilterId, const UCHAR* Request)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(FilterId);
    UNREFERENCED_PARAMETER(Request);
    // TODO(hardware filters: fill the entry from the request, check it against the
    // filter mode and send its work request)
    return -95;
}

NTSTATUS _IoctlSetFilter(NicDeviceExtension* Extension, PVOID Request, ULONG InputLength)
{
    UNREFERENCED_PARAMETER(Extension);
    if (Request == NULL || InputLength < G7NIC_IP_FILTER_REQUEST_SIZE) return STATUS_INVALID_PARAMETER;
    // TODO(hardware filters): no filter table to program yet.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS _IoctlRemoveFilter(NicDeviceExtension* Extension, PVOID Request, ULONG InputLength)
{
    UNREFERENCED_PARAMETER(Extension);
    if (Request == NULL || InputLength < 8) return STATUS_INVALID_PARAMETER;
    ULONG slot;
    memcpy(&slot, (const UCHAR*)Request + 4, sizeof(slot));
    if (slot >= G7NIC_IP_FILTER_ROWS) return STATUS_INVALID_PARAMETER;
    // TODO(hardware filters): no set succeeds yet, so every slot is empty.
    return STATUS_SUCCESS;
}

NTSTATUS _IoctlIpFilterListText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Extension);
    *BytesReturned = 0;
    if (Buffer == NULL || OutputLength < G7NIC_ROW_TABLE_MIN) return STATUS_INVALID_PARAMETER;
    G7Nic_RowPrintf(Buffer, 0, "%-06s % -05s % -07s % -06s % -06s %-43s %-43s % -07s % -07s % -10s\n", "Index",
                    "Type", "ACTION", "IPORT", "EPORT", "FIP", "LIP", "MACIDX", "Locked", "Hits");
    G7Nic_RowMarkHeader(Buffer, 0);
    // TODO(hardware filters: a row per programmed filter of the slots)
    G7Nic_RowTableFinish(Buffer, 1, BytesReturned);
    return STATUS_SUCCESS;
}

NTSTATUS _IoctlFilterTableText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Extension);
    *BytesReturned = 0;
    if (Buffer == NULL || OutputLength < G7NIC_ROW_TABLE_MIN) return STATUS_INVALID_PARAMETER;
    G7Nic_RowPrintf(Buffer, 0, "%-10s % -10s % -10s % -10s % -10s % -10s % -10s % -10s % -10s\n", "Ftid", "Prot",
                    "FPORT", "LPORT", "Type", "Que_Id", "DMAC_Idx", "Locked", "Hits");
    G7Nic_RowMarkHeader(Buffer, 0);
    // TODO(hardware filters: a row per valid or pending entry of the filter table)
    G7Nic_RowTableFinish(Buffer, 1, BytesReturned);
    return STATUS_SUCCESS;
}

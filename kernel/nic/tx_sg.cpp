// The transmit path's scatter-gather list handler.
#include "nic/tx_sg.h"

VOID G7Nic_ProcessSGList(PDEVICE_OBJECT DeviceObject, PVOID Reserved, struct _SCATTER_GATHER_LIST* ScatterGatherList,
                         PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(ScatterGatherList);
    UNREFERENCED_PARAMETER(Context);
    // TODO(transmit path: build and post the work request of the mapped net buffer; no
    // net buffer is mapped until the send path exists, so NDIS never calls this yet)
}

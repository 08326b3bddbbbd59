// Link state and address changes.
//
// TODO(routes, addresses, links and redirection): the link-up and link-down work
// (pairing with the network function, the address tables, recovery) and the address-
// change handling. Until then the link state is recorded and nothing follows from it.
#include "driver/routes.h"

#include "driver/trace.h"

void IpAddressChangeCallback(PVOID callerContext, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type)
{
    UNREFERENCED_PARAMETER(callerContext);
    UNREFERENCED_PARAMETER(row);
    QVISER_TRACE(TRACE_LEVEL_VERBOSE, QVISER_TRACE_DRIVER, "address change %d", static_cast<int>(type));
}

void iscsi_intr_link_change(iSCSIHBAExtension* adapter, UCHAR link, ULONG speed, ULONG value, UCHAR extra)
{
    UNREFERENCED_PARAMETER(value);
    UNREFERENCED_PARAMETER(extra);
    os_lock(__func__, &adapter->linkLock);
    adapter->linkUp = link != 0 ? 1 : 0;
    adapter->linkSpeed = speed;
    os_unlock(__func__, &adapter->linkLock);
    if (link != 0)
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&adapter->linkUpCounter));
    else
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&adapter->linkDownCounter));
}

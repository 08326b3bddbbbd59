// The lower layer's accessors of adapter state used by the RDMA core.
#include "iwarp/adapter_access.h"

#include <netioapi.h>

#include "nic/adapter.h"

namespace {

// STATUS_SUCCESS when `address` is a unicast address of the interface, STATUS_NOT_FOUND
// when it is not, or the IP helper's error.
NTSTATUS _IsInterfaceAddress(ULONG if_index, const SOCKADDR* address)
{
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NTSTATUS status = GetUnicastIpAddressTable(address->sa_family, &table);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NOT_FOUND;
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        if (row.InterfaceIndex != if_index || row.Address.si_family != address->sa_family) continue;
        const bool same =
            address->sa_family == AF_INET
                ? row.Address.Ipv4.sin_addr.s_addr == ((const SOCKADDR_IN*)address)->sin_addr.s_addr
                : memcmp(row.Address.Ipv6.sin6_addr.u.Byte, ((const SOCKADDR_IN6*)address)->sin6_addr.u.Byte, 16) == 0;
        if (same) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    FreeMibTable(table);
    return status;
}

const UCHAR* _PortMac(NicCtx* adapter)
{
    const lld_port* port = adapter->Common.Port != NULL ? adapter->Common.Port : &adapter->Common.LldPort;
    return port->CurrentMacAddress;
}

}  // namespace

NicCtx* tarnet_find_adapter_by_ip(const SOCKADDR* address, ULONG flags)
{
    UNREFERENCED_PARAMETER(flags);
    if (address == NULL || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return NULL;
    for (ULONG i = 0; i < G7NIC_MAX_ADAPTERS; i++) {
        NicCtx* adapter = NicCtxTable[i];
        if (adapter == NULL || InterlockedCompareExchange(&adapter->MiniportState, 0, 0) == G7NIC_MP_STATE_SHUTDOWN)
            continue;
        if (_IsInterfaceAddress(adapter->NetIfIndex, address) == STATUS_SUCCESS) return adapter;
        // TODO(VPorts: ask the same for the interface index of each VPort slot in use)
    }
    return NULL;
}

vbd_dma_adapter_handle* tarnet_get_dma_handle(NicCtx* adapter)
{
    return adapter != NULL ? adapter->DmaAdapterHandle : NULL;
}

ULONG tarnet_get_if_index(NicCtx* adapter, ULONG vport_index)
{
    UNREFERENCED_PARAMETER(vport_index);
    // TODO(virtual functions and VPorts: the VF's own index, a VPort's interface for 0..63)
    return adapter->NetIfIndex;
}

ULONG tarnet_get_dev_type(NicCtx* adapter)
{
    UNREFERENCED_PARAMETER(adapter);
    return TARNET_DEV_TYPE_ETHER;
}

// TODO(NDK area: the emulated network-device fields that the NDK start fills; until
// they exist the blocks are made from the port's MAC address, as that start copies it)
void tarnet_get_dev_addr(NicCtx* adapter, UCHAR* addr)
{
    memset(addr, 0, TARNET_HW_ADDR_LEN);
    memcpy(addr, _PortMac(adapter), 6);
}

void tarnet_get_broadcast_addr(NicCtx* adapter, UCHAR* addr)
{
    UNREFERENCED_PARAMETER(adapter);
    memset(addr, 0, TARNET_HW_ADDR_LEN);
    memset(addr, 0xff, 6);
}

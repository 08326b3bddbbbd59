// The lower layer's accessors of adapter state used by the RDMA core.
#include "iwarp/adapter_access.h"

#include <netioapi.h>

#include "iwarp/device.h"
#include "nic/mode_ops.h"
#include "nic/adapter.h"
#include "rdma/mem.h"
#include "virt/vport_vi.h"
#include "virt/vswitch.h"

namespace {

// STATUS_SUCCESS when `address` is a unicast address of the interface, STATUS_NOT_FOUND
// when it is not, or the IP helper's error.
NTSTATUS _IsInterfaceAddress(ULONG if_index, const SOCKADDR* address)
{
    // The table is allocated by the IP helper and must go back through FreeMibTable, which is why
    // a match below breaks out of the loop instead of returning.
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NTSTATUS status = GetUnicastIpAddressTable(address->sa_family, &table);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NOT_FOUND;
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        if (row.InterfaceIndex != if_index || row.Address.si_family != address->sa_family) continue;
        // IPv4 addresses are compared as stored, in network order. Anything else is taken as IPv6
        // and compared over its 16 address bytes, without the scope id, so callers must pass one
        // of these two families.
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

}  // namespace

namespace {

// The adapter in the table's entry, held against its halt, or NULL.
NicCtx* _HoldEntry(ULONG i)
{
    // Reading the entry and taking the rundown reference happen under one lock, so the entry
    // cannot change between the two. An adapter whose rundown has begun refuses the reference and
    // counts as an empty entry. A non-NULL result must be released with tarnet_put_adapter.
    KIRQL irql;
    KeAcquireSpinLock(&NicCtxTableLock, &irql);
    NicCtx* adapter = NicCtxTable[i];
    if (adapter != NULL && !ExAcquireRundownProtection(&adapter->AddressLookups)) adapter = NULL;
    KeReleaseSpinLock(&NicCtxTableLock, irql);
    return adapter;
}

// Tries the adapter's own interface, then the synthetic one, then each existing vPort. A failed
// look-up counts as no match, so an IP helper error on one interface does not stop the search.
bool _HasAddress(NicCtx* adapter, const SOCKADDR* address)
{
    if (_IsInterfaceAddress(adapter->NetIfIndex, address) == STATUS_SUCCESS) return true;
    // A function in VF mode carries its addresses on the synthetic adapter above it,
    // the interface its routes go out of (tarnet_get_if_index).
    if (adapter->NicModeOps->IsVfMode != 0 && adapter->SyntheticIfIndex != 0 &&
        _IsInterfaceAddress(adapter->SyntheticIfIndex, address) == STATUS_SUCCESS)
        return true;
    for (ULONG v = 0; v < G7NIC_MAX_VPORTS; v++) {
        if (G7Nic_VPortExists(adapter, v) &&
            _IsInterfaceAddress(G7Nic_GetVPortIfIndex(adapter, v), address) == STATUS_SUCCESS)
            return true;
    }
    return false;
}

}  // namespace

// Returns the first match in table order, still held: the caller owes a tarnet_put_adapter.
// Adapters that do not match are released before the next entry is tried.
NicCtx* tarnet_find_adapter_by_ip(const SOCKADDR* address, ULONG flags)
{
    UNREFERENCED_PARAMETER(flags);
    if (address == NULL || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return NULL;
    for (ULONG i = 0; i < G7NIC_MAX_ADAPTERS; i++) {
        // Held across the IP helper's slow look-ups, which an adapter's halt may overtake.
        NicCtx* adapter = _HoldEntry(i);
        if (adapter == NULL) continue;
        // Exchanging 0 for 0 never changes the state; it is an atomic read with a full barrier. It
        // comes first so that an adapter shutting down is spared the slow look-ups.
        if (InterlockedCompareExchange(&adapter->MiniportState, 0, 0) != G7NIC_MP_STATE_SHUTDOWN &&
            _HasAddress(adapter, address))
            return adapter;
        tarnet_put_adapter(adapter);
    }
    return NULL;
}

// Turns a bare pointer into a held one. The argument is only compared with table entries and not
// dereferenced, so a pointer to an adapter that has left the table yields NULL. A non-NULL result
// is owed a tarnet_put_adapter.
NicCtx* tarnet_hold_adapter(NicCtx* adapter)
{
    if (adapter == NULL) return NULL;
    for (ULONG i = 0; i < G7NIC_MAX_ADAPTERS; i++) {
        NicCtx* held = _HoldEntry(i);
        if (held == NULL) continue;
        if (held == adapter && InterlockedCompareExchange(&held->MiniportState, 0, 0) != G7NIC_MP_STATE_SHUTDOWN)
            return held;
        tarnet_put_adapter(held);
    }
    return NULL;
}

void tarnet_put_adapter(NicCtx* adapter)
{
    if (adapter != NULL) ExReleaseRundownProtection(&adapter->AddressLookups);
}

vbd_dma_adapter_handle* tarnet_get_dma_handle(NicCtx* adapter)
{
    return adapter != NULL ? adapter->DmaAdapterHandle : NULL;
}

// VF mode wins over the vPort, even when the synthetic index is still 0. Otherwise an index above
// 63 or a vPort that does not exist falls back to the adapter's own interface.
ULONG tarnet_get_if_index(NicCtx* adapter, ULONG vport_index)
{
    if (adapter->NicModeOps->IsVfMode != 0) return adapter->SyntheticIfIndex;
    if (vport_index <= 63 && G7Nic_VPortExists(adapter, vport_index))
        return G7Nic_GetVPortIfIndex(adapter, vport_index);
    return adapter->NetIfIndex;
}

ULONG tarnet_get_dev_type(NicCtx* adapter) { return adapter->NdkNetDevType; }

// The caller's buffer must hold TARNET_HW_ADDR_LEN bytes; the assertion keeps the copy in step
// with the stored field.
void tarnet_get_dev_addr(NicCtx* adapter, UCHAR* addr)
{
    static_assert(sizeof(adapter->NdkNetDevAddr) == TARNET_HW_ADDR_LEN);
    memcpy(addr, adapter->NdkNetDevAddr, TARNET_HW_ADDR_LEN);
}

void tarnet_get_broadcast_addr(NicCtx* adapter, UCHAR* addr)
{
    UNREFERENCED_PARAMETER(adapter);
    memset(addr, 0, TARNET_HW_ADDR_LEN);
    // Only the first six bytes, an Ethernet address, are set to 0xff; the rest of the longer
    // hardware address stays zero.
    memset(addr, 0xff, 6);
}

NicCtx* tarnet_get_adapter(lld_port* Port) { return Port != NULL && Port->Common != NULL ? Port->Common->Adapter : NULL; }

lld_port* tarnet_get_port(NicCtx* Adapter) { return &Adapter->Common.LldPort; }

xriw_uld_context* tarnet_get_uld_context(NicCtx* Adapter) { return Adapter->UldContext; }

PDEVICE_OBJECT tarnet_get_device_object(NicCtx* Adapter) { return Adapter->FunctionalDeviceObject; }

ib_file_tables* tarnet_get_file_table(NicCtx* Adapter) { return Adapter->IbFileTables; }

VbdChildRecord* tarnet_get_child_record(NicCtx* Adapter) { return &Adapter->ChildRecord; }

xriw_shared_resources* tarnet_get_shared_resources(NicCtx* Adapter)
{
    // The index is the bus's word; one outside the eight slots names none rather than
    // memory beyond them.
    const ULONG slot = Adapter->ChildRecord.SharedResourceSlot;
    return slot < XRIW_SHARED_RESOURCE_SLOTS ? &xriw_shared_resource_slots[slot] : NULL;
}

clipm_table* tarnet_get_clip_table(NicCtx* Adapter) { return Adapter->ClipTable; }

// Passes on the NULL of an out-of-range slot, so callers must be ready for no table.
l2t_table* tarnet_get_l2t_table(NicCtx* Adapter)
{
    xriw_shared_resources* slot = tarnet_get_shared_resources(Adapter);
    return slot != NULL ? slot->l2t : NULL;
}

namespace {
constexpr ULONG kDmaMemTag = RDMA_TAG("dmah");
constexpr ULONG kIbDebugTag = RDMA_TAG("ibdg");
}  // namespace

// The outputs are cleared first and set only once everything has succeeded, so a failed call
// leaves NULL and 0 behind. The descriptor is allocated before the buffer, so a buffer failure has
// just the descriptor to undo.
NTSTATUS tarnet_alloc_dma_mem(NicCtx* Adapter, ULONG Size, PVOID* Address, PHYSICAL_ADDRESS* BusAddress,
                              tarnet_dma_mem** Descriptor)
{
    *Address = NULL;
    BusAddress->QuadPart = 0;
    *Descriptor = NULL;
    auto* d = (tarnet_dma_mem*)NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, sizeof(tarnet_dma_mem),
                                                                  kDmaMemTag, NormalPoolPriority);
    if (d == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(d, sizeof(*d));
    PDMA_ADAPTER dma = (PDMA_ADAPTER)Adapter->Common.DmaAdapter;
    PHYSICAL_ADDRESS bus = {};
    PVOID va = dma != NULL ? dma->DmaOperations->AllocateCommonBuffer(dma, Size, &bus, TRUE) : NULL;
    if (va == NULL) {
        NdisFreeMemory(d, 0, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(va, Size);
    d->Address = va;
    d->BusAddress = bus;
    d->Size = Size;
    // The DMA adapter, length and cache setting are kept because FreeCommonBuffer must be given
    // the same values as the allocation.
    d->DmaAdapter = dma;
    d->CacheEnabled = TRUE;
    d->Uses = 1;
    *Address = va;
    *BusAddress = bus;
    *Descriptor = d;
    return STATUS_SUCCESS;
}

// Valid only while the caller already has a use; once the count has reached 0 the descriptor is
// being freed.
void tarnet_hold_dma_mem(tarnet_dma_mem* Descriptor) { InterlockedIncrement(&Descriptor->Uses); }

// Drops one use, and the last one frees the buffer and then the descriptor. After one allocation
// and one hold Uses is 2: the first call leaves 1 and keeps the memory, the second reaches 0. That
// last call must run at PASSIVE_LEVEL, as FreeCommonBuffer requires.
void tarnet_free_dma_mem(NicCtx* Adapter, tarnet_dma_mem* Descriptor)
{
    UNREFERENCED_PARAMETER(Adapter);
    if (Descriptor == NULL) return;
    if (InterlockedDecrement(&Descriptor->Uses) != 0) return;
    PDMA_ADAPTER dma = (PDMA_ADAPTER)Descriptor->DmaAdapter;
    dma->DmaOperations->FreeCommonBuffer(dma, Descriptor->Size, Descriptor->BusAddress, Descriptor->Address,
                                         Descriptor->CacheEnabled);
    NdisFreeMemory(Descriptor, 0, 0);
}

void tarnet_init_ib_debug_list(NicCtx* Adapter)
{
    NicIbDebugList& list = Adapter->IbDebugList;
    KeInitializeSpinLock(&list.Lock);
    list.Count = 0;
    list.Head.Next = NULL;
    list.Limit = TARNET_IB_DEBUG_LIMIT;
}

void tarnet_free_ib_debug_list(NicCtx* Adapter)
{
    NicIbDebugList& list = Adapter->IbDebugList;
    KIRQL irql;
    KeAcquireSpinLock(&list.Lock, &irql);
    // The whole chain is detached in one step, and Head, Count and Limit change under the same
    // lock, so no other holder of the lock sees a half-emptied list.
    PSINGLE_LIST_ENTRY record = list.Head.Next;
    list.Head.Next = NULL;
    list.Count = 0;
    list.Limit = 0;
    KeReleaseSpinLock(&list.Lock, irql);
    // Freed outside the lock: nothing can reach the records once they are off the list.
    while (record != NULL) {
        // Read before the free, since the link lies inside the record. The link's address is also
        // what is freed, so it must be the first member of its allocation.
        PSINGLE_LIST_ENTRY next = record->Next;
        ExFreePoolWithTag(record, kIbDebugTag);
        record = next;
    }
}

// The virtual-function personality.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "virt/vf_mode.h"

#include <g7bus.h>

#include "nic/adapter.h"
#include "nic/clip.h"
#include "virt/pfvf_vf.h"

namespace {

NDIS_STRING VfKeyword = RTL_CONSTANT_STRING(u"VF");
constexpr ULONG kVfTidTag = 'ditv';

}  // namespace

BOOLEAN Vf_IsVfMode(NDIS_HANDLE MiniportAdapterHandle)
{
    NDIS_CONFIGURATION_OBJECT object;
    RtlZeroMemory(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = MiniportAdapterHandle;
    NDIS_HANDLE config = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx] NdisOpenConfigurationEx failed %#x\n", status);
        return FALSE;
    }
    PNDIS_CONFIGURATION_PARAMETER value = NULL;
    NdisReadConfiguration(&status, &value, config, &VfKeyword, NdisParameterInteger);
    BOOLEAN isVf = status == NDIS_STATUS_SUCCESS && value != NULL && value->ParameterData.IntegerData != 0;
    NdisCloseConfiguration(config);
    return isVf;
}

NTSTATUS Vf_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    *BytesReturned = 0;
    // TODO(virtual function: the virtual function's IOCTL codes)
    return STATUS_NOT_IMPLEMENTED;
}

void Vf_StopChannelThread(NicCtx* Adapter) { PfVf_Vf_StopPollThread(Adapter); }

int Vf_TidTableAlloc(NicCtx* Adapter, ULONG Ntids, ULONG Nstids, ULONG Natids, ULONG StidBase)
{
    // TODO(virtual-function personality: the filter and server-filter ranges of the
    // function's tables; the channel needs the tid, server-tid and atid owners)
    constexpr ULONG kLimit = 1u << 20;
    if (Ntids > kLimit || Nstids > kLimit || Natids > kLimit) return -22;
    tid_tables* t = (tid_tables*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(tid_tables), kVfTidTag);
    if (t == NULL) return -12;
    const SIZE_T owners = (SIZE_T)Ntids + Nstids + Natids + 1;
    PVOID* slots = (PVOID*)ExAllocatePoolZero(NonPagedPoolNx, owners * sizeof(PVOID), kVfTidTag);
    if (slots == NULL) {
        ExFreePoolWithTag(t, kVfTidTag);
        return -12;
    }
    t->tid_tab = slots;
    t->ntids = Ntids;
    t->stid_tab = slots + Ntids;
    t->nstids = Nstids;
    t->stid_base = (LONG)StidBase;
    t->atid_tab = slots + Ntids + Nstids;
    t->natids = Natids;
    KeInitializeSpinLock(&t->atid_lock);
    KeInitializeSpinLock(&t->stid_lock);
    KeInitializeSpinLock(&t->ftid_lock);
    Adapter->Common.TidTables = t;
    return 0;
}

void Vf_TidTableFree(NicCtx* Adapter)
{
    tid_tables* t = Adapter->Common.TidTables;
    if (t == NULL) return;
    Adapter->Common.TidTables = NULL;
    ExFreePoolWithTag(t->tid_tab, kVfTidTag);
    ExFreePoolWithTag(t, kVfTidTag);
}

void Vf_UldDeinit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: remove the iWARP lower layer and close the channel's iWARP side)
}

xriw_uld_context* Vf_UldInit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: open the PF-VF channel and add the iWARP lower layer)
    return NULL;
}

void Vf_clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    UNREFERENCED_PARAMETER(Table);
    PfVf_Vf_FreeResource(Adapter, PFVF_RES_CLIP, (ULONG64)(ULONG_PTR)&Key->Address, sizeof(SOCKADDR_IN6));
}

int Vf_clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    UNREFERENCED_PARAMETER(Table);
    return (int)PfVf_Vf_AllocResource(Adapter, PFVF_RES_CLIP, sizeof(SOCKADDR_IN6), (PVOID)&Key->Address);
}

void Vf_EnableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: report NDK enabled to NDIS)
}

void Vf_DisableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: report NDK disabled to NDIS)
}

NTSTATUS Vf_GetVlanId(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: bus command 113)
    return STATUS_NOT_IMPLEMENTED;
}

void Vf_MapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Ingress);
    // TODO(virtual function: bus command 93 and the queue's doorbell page)
}

NTSTATUS Vf_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2)
{
    UNREFERENCED_PARAMETER(Header);
    UNREFERENCED_PARAMETER(NetBuffer);
    UNREFERENCED_PARAMETER(Word0);
    UNREFERENCED_PARAMETER(Word1);
    UNREFERENCED_PARAMETER(Word2);
    // TODO(virtual function: the 32-byte header with the frame's first 16 bytes)
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS Vf_InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(RssProcessorCount);
    // TODO(virtual function: queue counts)
    return STATUS_NOT_IMPLEMENTED;
}

void Vf_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(PortIndex);
    UNREFERENCED_PARAMETER(LinkUp);
    UNREFERENCED_PARAMETER(PauseBits);
    // TODO(virtual function: link changes)
}

NTSTATUS Vf_RegisterDeviceGenAttributes(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: general attributes)
    return STATUS_NOT_IMPLEMENTED;
}

NDIS_STATUS Vf_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Code);
    *Value = 0;
    // TODO(virtual function: statistics through bus command 95)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Vf_SetupSriov(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: SR-IOV capabilities of a virtual function)
    return NDIS_STATUS_NOT_SUPPORTED;
}

void Vf_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Descriptors);
    // TODO(virtual function: transmit doorbell through the mapped page)
}

void Vf_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(FreeList);
    // TODO(virtual function: free-list doorbell through the mapped page)
}

LONG Vf_ClosestPktCntIdx(CommonCtx* Common, ULONG Count)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Count);
    // TODO(virtual function: bus command 94)
    return -1;
}

LONG Vf_FindTimerIndex(CommonCtx* Common, ULONG Size)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Size);
    // TODO(virtual function: the buffer-size registers as firmware parameters, command 60)
    return -1;
}

void Vf_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Consumed);
    UNREFERENCED_PARAMETER(HoldoffParams);
    // TODO(virtual function: ingress update through the mapped page)
}

NTSTATUS VfNic_SetupVbdAccess(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: attaching to the bus driver)
    return STATUS_NOT_IMPLEMENTED;
}

void Vf_LinkUp(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: link start, "Link always ON" with LinkAlwaysON)
}

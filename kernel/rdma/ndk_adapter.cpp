// The NDK adapter object: the NDIS open and close handlers, the provider's version, the
// adapter information, logical address mappings, the pause extension, the dispatch
// records of every object kind and what the object kinds share (child counts, records,
// counters).
#include <ndkpi.h>

#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/trace_log.h"
#include "rdma/ndk_connector.h"
#include "rdma/ndk_objects.h"
#include "rdma/ndk_provider.h"

// --- Shared by every object kind.

void G7Ndk_InitChildren(G7NDK_CHILDREN* Children)
{
    Children->Count = 0;
    KeInitializeSpinLock(&Children->Lock);
    // The event starts set because a new parent has no children, so a close that never saw one
    // returns from its wait at once. As a notification event it stays set until G7Ndk_AddChild
    // clears it.
    KeInitializeEvent(&Children->NoChildren, NotificationEvent, TRUE);
}

// The count and its event change together: a drop to none stalled before its event
// while an add goes from none to one would leave the event set under a live child, and
// the parent's close would free the record under it.
void G7Ndk_AddChild(G7NDK_CHILDREN* Children)
{
    KIRQL old;
    KeAcquireSpinLock(&Children->Lock, &old);
    if (InterlockedIncrement(&Children->Count) == 1) KeClearEvent(&Children->NoChildren);
    KeReleaseSpinLock(&Children->Lock, old);
}

void G7Ndk_DropChild(G7NDK_CHILDREN* Children)
{
    KIRQL old;
    KeAcquireSpinLock(&Children->Lock, &old);
    if (InterlockedDecrement(&Children->Count) == 0) KeSetEvent(&Children->NoChildren, 0, FALSE);
    // Nothing may touch Children after this release: a parent's close that waits for the last
    // child can take the lock from here on, find the count at 0 and free the record that holds it.
    KeReleaseSpinLock(&Children->Lock, old);
}

// A parent's close waits without a bound for its consumer to close the children (freeing
// the parent first would leave them on freed memory), traced as a hang would be.
void G7Ndk_WaitForChildren(G7NDK_CHILDREN* Children)
{
    LARGE_INTEGER interval = G7Ndk_WaitTraceInterval();
    ULONG waited = 0;
    for (;;) {
        // The wait can block, so a parent's close has to run below DISPATCH_LEVEL. A timeout only
        // adds to the traced total and starts the wait again; it never ends the close.
        if (KeWaitForSingleObject(&Children->NoChildren, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT) {
            waited += G7NDK_WAIT_TRACE_SECONDS;
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, " close of %p still waits for %d child object(s) after %u s",
                     static_cast<void*>(Children), static_cast<int>(ReadAcquire(&Children->Count)), waited);
            continue;
        }
        // Through the lock: the last drop has left it (and the record may go), and a
        // child added since the event was set is seen.
        KIRQL old;
        KeAcquireSpinLock(&Children->Lock, &old);
        const BOOLEAN none = Children->Count == 0;
        KeReleaseSpinLock(&Children->Lock, old);
        // A count above 0 here means a child came in after the event was set. Its add cleared the
        // event under the same lock, so the next pass blocks again instead of spinning.
        if (none) return;
    }
}

// The record comes back zero-filled, and callers rely on it: G7Ndk_OpenNDKAdapter, for one, never
// sets PauseRegistration, which stays NULL until a consumer registers. The memory must go back
// through G7Ndk_Free.
PVOID G7Ndk_Alloc(NicCtx* Nic, ULONG Size, ULONG Tag)
{
    PVOID p = NdisAllocateMemoryWithTagPriority(Nic->AdapterHandle, Size, Tag, NormalPoolPriority);
    if (p != NULL) RtlZeroMemory(p, Size);
    return p;
}

void G7Ndk_Free(PVOID Record) { NdisFreeMemory(Record, 0, 0); }

// Gives both work items or neither. On failure both pointers end up NULL: Create because its
// allocation failed or was not tried, Own because it is freed and reset, so a caller's cleanup
// cannot free it a second time.
NTSTATUS G7Ndk_AllocWorkItems(NicCtx* Nic, NDIS_HANDLE* Own, NDIS_HANDLE* Create)
{
    *Own = NdisAllocateIoWorkItem(Nic->AdapterHandle);
    *Create = *Own != NULL ? NdisAllocateIoWorkItem(Nic->AdapterHandle) : NULL;
    if (*Create != NULL) return STATUS_SUCCESS;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, " - NdisAllocateIoWorkItem() FAILED");
    if (*Own != NULL) NdisFreeIoWorkItem(*Own);
    *Own = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
}

// The completion gets the object pointer on failure too, but the record is freed as soon as the
// callback returns, so a consumer must not keep it then. On success the record is not touched
// after the callback, because the consumer may close it from that moment.
void G7Ndk_CompleteCreate(NDK_OBJECT_HEADER* Object, NDK_FN_CREATE_COMPLETION* Completion, PVOID Context,
                          NTSTATUS Status, void (*Free)(PVOID Record))
{
    Completion(Context, Status, Object);
    if (Status != STATUS_SUCCESS) Free(Object);
}

// Only the address of the dispatch table is stored, so the table has to outlive every object that
// points to it; the tables defined in this module are globals for that reason.
void G7Ndk_FillHeader(NDK_OBJECT_HEADER* Header, ULONG Type, const VOID* Dispatch)
{
    Header->Version = G7Ndk_Version();
    Header->ObjectType = Type;
    Header->Dispatch = Dispatch;
}

// Both counters move under one hold of NdkLock, so a reader that takes the lock never sees the
// octets of a frame without the frame itself. The additions are plain ones and depend on every
// writer holding that lock, as G7Ndk_CountOne does.
void G7Ndk_Count(NicCtx* Nic, ULONG Octets, ULONG OctetCounter, ULONG FrameCounter)
{
    KIRQL old;
    KeAcquireSpinLock(&Nic->NdkLock, &old);
    Nic->NdkCounters[OctetCounter] += Octets;
    Nic->NdkCounters[FrameCounter] += 1;
    KeReleaseSpinLock(&Nic->NdkLock, old);
}

void G7Ndk_CountOne(NicCtx* Nic, ULONG Counter)
{
    KIRQL old;
    KeAcquireSpinLock(&Nic->NdkLock, &old);
    Nic->NdkCounters[Counter] += 1;
    KeReleaseSpinLock(&Nic->NdkLock, old);
}

// Only the low byte of the OS code counts. For example 0x61 gives 1.0, 0x62 gives 1.1, 0x63 gives
// 1.2, and 0x64 or more gives 2.2. The information size, the object headers and the version check
// at open all follow from this result.
NDK_VERSION G7Ndk_Version(void)
{
    const ULONG os = g_DrvCtx.OsCode & 0xFF;
    NDK_VERSION v;
    v.Major = os < 0x64 ? 1 : 2;
    v.Minor = os >= 0x63 ? 2 : os == 0x62 ? 1 : 0;
    return v;
}

// The size check in NdkQueryAdapterInfo and the fill in _SetNdkAdapterInfo both use this value, so
// the fill stays within what was checked. The two must keep agreeing when a new layout is added.
ULONG G7Ndk_AdapterInfoSize(void) { return G7Ndk_Version().Major >= 2 ? NDK_ADAPTER_INFO_SIZE_V2 : NDK_ADAPTER_INFO_SIZE_V1; }

// Info must have room for G7Ndk_AdapterInfoSize() bytes; nothing is checked here. Dev may be NULL:
// the attributes then stay zero and the limits taken from them are reported as 0, while the fixed
// values are still filled in. Nic may be NULL as well and then only loses the interrupt moderation
// flag.
void _SetNdkAdapterInfo(NicCtx* Nic, xriw_dev* Dev, NDK_ADAPTER_INFO* Info)
{
    const ULONG size = G7Ndk_AdapterInfoSize();
    RtlZeroMemory(Info, size);
    ib_device_attr a;
    RtlZeroMemory(&a, sizeof(a));
    if (Dev != NULL) ib_query_device(&Dev->ibdev, &a);
    const NDK_VERSION v = G7Ndk_Version();
    Info->Version = v;
    Info->VendorId = a.vendor_id;
    Info->DeviceId = a.vendor_part_id;
    Info->MaxRegistrationSize = (SIZE_T)a.max_mr_size;
    Info->MaxWindowSize = (SIZE_T)(LONG64)(LONG)a.max_qp_wr;
    Info->FRMRPageCount = a.max_fast_reg_page_list_len;
    Info->MaxInitiatorRequestSge = a.max_send_sge;
    Info->MaxReceiveRequestSge = a.max_sge;
    Info->MaxReadRequestSge = a.max_sge_rd;
    Info->MaxTransferLength = 0xFFFFFFFF;
    Info->MaxInlineDataSize = a.max_inline_data;
    Info->MaxInboundReadLimit = a.max_qp_rd_atom;
    Info->MaxOutboundReadLimit = a.max_qp_init_rd_atom;
    Info->MaxReceiveQueueDepth = a.max_qp_wr;
    Info->MaxInitiatorQueueDepth = a.max_qp_wr;
    Info->MaxSrqDepth = a.max_srq;
    Info->MaxCqDepth = a.max_cqe;
    Info->LargeRequestThreshold = 0xFFF0;
    Info->MaxCallerData = 255;
    Info->MaxCalleeData = 255;
    // True for 1.2 and for every 2.x; 1.0 and 1.1 get the shorter set of flags.
    const bool v12 = v.Major > 1 || v.Minor >= 2;
    Info->AdapterFlags = v12 ? 0x19 : 0x1;
    if (Nic != NULL && Nic->Config.fNdkIntrModeration == 1) Info->AdapterFlags |= NDK_ADAPTER_FLAG_CQ_INTERRUPT_MODERATION_SUPPORTED;
    // Written only for major version 2 and up: the smaller layout used for version 1 is all that a
    // version 1 caller's buffer is checked for.
    if (v.Major >= 2) Info->RdmaReadSinkFlags = 1;
}

void G7Ndk_Limits(G7NDK_ADAPTER* Adapter, NDK_ADAPTER_INFO* Info) { _SetNdkAdapterInfo(Adapter->Nic, Adapter->Dev, Info); }

// --- Adapter operations.

namespace {

NTSTATUS SetNdkPauseCallback(NDK_ADAPTER* Adapter, NDK_ADAPTER_PAUSE_REGISTRATION* Registration)
{
    // The cast from the NDK type needs Header to be the first member of G7NDK_ADAPTER. The other
    // adapter operations rely on the same layout.
    auto* a = (G7NDK_ADAPTER*)Adapter;
    // The registration is kept by address, not copied, so it has to stay valid while it is set. A
    // later call replaces the earlier one, and the exchange lets a reader on another processor see
    // either the old pointer or the new one.
    InterlockedExchangePointer((PVOID volatile*)&a->PauseRegistration, Registration);
    return STATUS_SUCCESS;
}

const NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE kPauseInterface = {SetNdkPauseCallback};

NTSTATUS NdkQueryAdapterInfo(NDK_ADAPTER* Adapter, NDK_ADAPTER_INFO* Info, ULONG* Size)
{
    auto* a = (G7NDK_ADAPTER*)Adapter;
    const ULONG needed = G7Ndk_AdapterInfoSize();
    // A consumer can call with a NULL Info to learn the size and then call again with a buffer.
    // Size is read before it is overwritten, so it must be initialised even for that first call.
    if (*Size < needed || Info == NULL) {
        *Size = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    _SetNdkAdapterInfo(a->Nic, a->Dev, Info);
    *Size = needed;
    return STATUS_SUCCESS;
}

NTSTATUS NdkBuildLam(NDK_ADAPTER* Adapter, MDL* Mdl, SIZE_T Length, NDK_FN_REQUEST_COMPLETION* Completion,
                     PVOID RequestContext, NDK_LOGICAL_ADDRESS_MAPPING* Lam, ULONG* LamSize, ULONG* FirstBytesOffset)
{
    // The mapping is finished before the return, so the result is the return value: STATUS_PENDING
    // is never given and the completion is never called.
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    auto* a = (G7NDK_ADAPTER*)Adapter;
    // Checked before any arithmetic: the page count below uses only the first MDL's address and
    // the length, which is right only for a chain that is contiguous and covers the whole length.
    const NTSTATUS checked = G7Ndk_CheckMdlChain(Mdl, Length);
    if (checked != STATUS_SUCCESS) return checked;
    const ULONG64 va = (ULONG64)MmGetMdlVirtualAddress(Mdl);
    // Counts the pages touched, not just the length in pages. With a page offset of 0xF00 and a
    // length of 0x200, the sum is 3840 + 512 + 4095 = 8447, and shifting by 12 gives 2 pages,
    // although the data would fit in one.
    const ULONG64 pages = ((va & 0xFFF) + Length + 4095) >> 12;
    const ULONG64 needed64 = NDK_LAM_HEAD_SIZE + 8 * pages;
    // The size is worked out in 64 bits and refused when it exceeds a ULONG. Cut to 32 bits it
    // could look small, pass the check against LamSize and let the page addresses run past the
    // consumer's buffer.
    if (needed64 > 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
    const ULONG needed = (ULONG)needed64;
    // Nothing is mapped yet at this point, so a consumer that only asked for the size, or brought
    // too little room, can call again without releasing anything.
    if (Lam == NULL || *LamSize < needed) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " size needed=%d LAMSize=%d", (int)needed, (int)*LamSize);
        *LamSize = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The adapter reaches the pages through bus addresses of the DMA adapter: the mapping
    // lasts until NdkReleaseLam.
    auto* record = (G7NDK_LAM_RECORD*)ExAllocateFromLookasideListEx(&a->LamRecords);
    if (record != NULL) {
        // The list room lies directly behind the record, in the same lookaside entry;
        // G7Ndk_OpenNDKAdapter made the entries larger by LamListRoom for this. With no room the
        // pointer is NULL, so it never points past the end of the entry.
        record->Block.ListRoom = a->LamListRoom != 0 ? (PVOID)(record + 1) : NULL;
        record->Block.ListRoomSize = a->LamListRoom;
    }
    NdkIobuf* iobuf = record != NULL ? G7Ndk_IobufMap(a->Nic->DmaAdapterHandle, va, Length, Mdl, &record->Block) : NULL;
    if (iobuf == NULL) {
        if (record != NULL) ExFreeToLookasideListEx(&a->LamRecords, record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *LamSize = needed;
    *FirstBytesOffset = (ULONG)(va & 0xFFF);
    Lam->Reserved = 0;
    // The page count passed in is the one the buffer size was checked for, so it bounds what may
    // be written to AdapterPageAddress.
    Lam->AdapterPageCount = G7Ndk_IobufPages(iobuf, Lam->AdapterPageAddress, (ULONG)pages);
    // The consumer's buffer address is the key by which _ReleaseLams finds the record, so the
    // mapping is released with the same pointer that was passed here.
    record->Lam = Lam;
    record->Iobuf = iobuf;
    KIRQL old;
    // Linked last, with Lam and Iobuf already set, so that a release on another processor never
    // finds a half-filled record.
    KeAcquireSpinLock(&a->LamLock, &old);
    InsertTailList(&a->Lams, &record->Link);
    KeReleaseSpinLock(&a->LamLock, old);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "[nic%u]  va=0x%p Length=0x%x FBO=0x%x", G7Nic_AdapterNumber(a->Nic),
             (PVOID)va, (ULONG)Length, *FirstBytesOffset);
    return STATUS_SUCCESS;
}

// Ends the mapping behind a LAM (every one left when Lam is NULL).
void _ReleaseLams(G7NDK_ADAPTER* Adapter, const NDK_LOGICAL_ADDRESS_MAPPING* Lam)
{
    // Each pass unlinks one record under the lock and unmaps it after the lock is dropped.
    // Unlinking makes this caller the record's only owner, so two releases of one LAM cannot both
    // unmap it. The search restarts from the head because the list may have changed while the lock
    // was free.
    for (;;) {
        G7NDK_LAM_RECORD* found = NULL;
        KIRQL old;
        KeAcquireSpinLock(&Adapter->LamLock, &old);
        for (PLIST_ENTRY e = Adapter->Lams.Flink; e != &Adapter->Lams; e = e->Flink) {
            auto* r = CONTAINING_RECORD(e, G7NDK_LAM_RECORD, Link);
            if (Lam == NULL || r->Lam == Lam) {
                RemoveEntryList(e);
                found = r;
                break;
            }
        }
        KeReleaseSpinLock(&Adapter->LamLock, old);
        // With a LAM given, this means it is unknown or already released, and the call does
        // nothing; with NULL, it means the list is empty.
        if (found == NULL) return;
        G7Ndk_IobufUnmap(found->Iobuf, &found->Block);
        ExFreeToLookasideListEx(&Adapter->LamRecords, found);
        if (Lam != NULL) return;
    }
}

void NdkReleaseLam(NDK_ADAPTER* Adapter, NDK_LOGICAL_ADDRESS_MAPPING* Lam)
{
    auto* a = (G7NDK_ADAPTER*)Adapter;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "[nic%u]  Lam=0x%p", G7Nic_AdapterNumber(a->Nic), (PVOID)Lam);
    // NULL has to be stopped here, because _ReleaseLams takes it to mean every mapping of the
    // adapter, including those still in use.
    if (Lam != NULL) _ReleaseLams(a, Lam);
}

// The refusals: the shared "not supported" answer in each slot's own type.
NTSTATUS RefuseSharedEndpoint(NDK_ADAPTER*, NDK_FN_CREATE_COMPLETION*, PVOID, NDK_SHARED_ENDPOINT**)
{
    // A refusal is complete on return: the completion is not called and the object pointer is not
    // written. The other refusals behave the same way.
    return ReturnNotSupported();
}
NTSTATUS RefuseSrq(NDK_PD*, ULONG, ULONG, ULONG, PVOID, PVOID, GROUP_AFFINITY*, NDK_FN_CREATE_COMPLETION*, PVOID,
                   NDK_SRQ**)
{
    return ReturnNotSupported();
}
NTSTATUS RefuseQpWithSrq(NDK_PD*, NDK_CQ*, NDK_CQ*, NDK_SRQ*, PVOID, ULONG, ULONG, ULONG, NDK_FN_CREATE_COMPLETION*,
                         PVOID, NDK_QP**)
{
    return ReturnNotSupported();
}

}  // namespace

// Accepts a chain whose MDLs follow each other without a gap in virtual addresses: after one of
// 0x1000 bytes at 0x10000, the next must start at 0x11000. MDLs beyond the length are not looked
// at, and a length of 0 needs only a first MDL.
NTSTATUS G7Ndk_CheckMdlChain(PMDL Mdl, SIZE_T Length)
{
    if (Mdl == NULL) return STATUS_INVALID_PARAMETER;
    ULONG64 covered = Mdl->ByteCount;
    PMDL m = Mdl;
    while (covered < Length) {
        PMDL next = m->Next;
        // A chain that ends before the length would leave pages unnamed.
        if (next == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " MDL chain shorter than the length (0x%llx < 0x%llx)",
                     covered, (ULONG64)Length);
            return STATUS_INVALID_PARAMETER;
        }
        if ((ULONG64)MmGetMdlVirtualAddress(next) != (ULONG64)MmGetMdlVirtualAddress(m) + m->ByteCount) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " Virtual non-contiguous MDL found!");
            return STATUS_INVALID_PARAMETER;
        }
        covered += next->ByteCount;
        m = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NdkQueryExtensionInterface(NDK_OBJECT_HEADER* Object, const GUID* InterfaceId, ULONG InterfaceVersion,
                                    PVOID* Interface)
{
    UNREFERENCED_PARAMETER(InterfaceId);
    UNREFERENCED_PARAMETER(InterfaceVersion);
    // This function sits in the tables of several object kinds, so the type that G7Ndk_FillHeader
    // stored tells the adapter from the others. For those, Interface is left unwritten.
    if (Object->ObjectType != NdkAdapter) return STATUS_NOT_SUPPORTED;
    if (Interface != NULL) *Interface = (PVOID)&kPauseInterface;
    return STATUS_SUCCESS;
}

// The tables are all zero until _SetupNdkDispatchTables has run, and objects point straight at
// them, so that call has to come before the first adapter is opened.
NDK_ADAPTER_DISPATCH G7NdkAdapterDispatch;
NDK_PD_DISPATCH G7NdkPdDispatch;
NDK_CQ_DISPATCH G7NdkCqDispatch;
NDK_MR_DISPATCH G7NdkMrDispatch;
NDK_MW_DISPATCH G7NdkMwDispatch;
NDK_QP_DISPATCH G7NdkQpDispatch;
NDK_CONNECTOR_DISPATCH G7NdkConnectorDispatch;
NDK_LISTENER_DISPATCH G7NdkListenerDispatch;

void _SetupNdkDispatchTables(void)
{
    // The initialisers go by position and must keep the slot order of the NDK structures. Two
    // functions with the same signature could be swapped without a compile error.
    G7NdkAdapterDispatch = NDK_ADAPTER_DISPATCH{NdkQueryExtensionInterface,
                                                NdkQueryAdapterInfo,
                                                NdkCreateCq,
                                                NdkCreatePd,
                                                RefuseSharedEndpoint,
                                                NdkCreateConnector,
                                                NdkCreateListener,
                                                NdkBuildLam,
                                                NdkReleaseLam};
    G7NdkPdDispatch = NDK_PD_DISPATCH{NdkClosePd,  NdkQueryExtensionInterface, NdkCreateMr,      NdkCreateMw,
                                      RefuseSrq,   NdkCreateQp,                RefuseQpWithSrq,  NdkGetPrivilegedMemoryRegionToken};
    G7NdkCqDispatch = NDK_CQ_DISPATCH{NdkCloseCq,      NdkQueryExtensionInterface, NdkResizeCq, NdkArmCq,
                                      NdkGetCqResults, NdkControlCqInterruptModeration, NdkGetCqResultsEx};
    G7NdkMrDispatch = NDK_MR_DISPATCH{NdkCloseMr,        NdkQueryExtensionInterface,  NdkRegisterMr,
                                      NdkDeregisterMr,   NdkInitializeFastRegisterMr, NdkGetRemoteTokenFromMr,
                                      NdkGetLocalTokenFromMr};
    G7NdkMwDispatch = NDK_MW_DISPATCH{NdkCloseMw, NdkQueryExtensionInterface, NdkGetRemoteTokenFromMw};
    G7NdkQpDispatch = NDK_QP_DISPATCH{NdkCloseQp, NdkQueryExtensionInterface, NdkFlush,   NdkSend,
                                      NdkReceive, NdkBind,                    NdkFastRegister, NdkInvalidate,
                                      NdkRead,    NdkWrite,                   NdkSendAndInvalidate};
    G7Ndk_FillConnectorDispatch(&G7NdkConnectorDispatch);
    G7Ndk_FillListenerDispatch(&G7NdkListenerDispatch);
}

// --- NDIS's open and close handlers.

namespace {

// Room for the scatter/gather list of the largest mapping the adapter announces (one
// that spans FRMRPageCount pages), as the DMA adapter sizes it; 0 when there is
// no device to ask or the DMA adapter cannot build a list in a caller's buffer.
ULONG _LamListRoom(NicCtx* Nic)
{
    xriw_dev* dev = xriw_adapter_to_dev(Nic);
    vbd_dma_adapter_handle* handle = Nic->DmaAdapterHandle;
    if (dev == NULL || handle == NULL || handle->DmaAdapter == NULL) return 0;
    PDMA_ADAPTER dma = handle->DmaAdapter;
    const DMA_OPERATIONS* ops = dma->DmaOperations;
    // An older DMA_OPERATIONS ends before these members. The size test shows that the table
    // reaches through BuildScatterGatherList, the member just before the one named, and must come
    // first because the pointers may be read only then.
    if (ops->Size < offsetof(DMA_OPERATIONS, BuildMdlFromScatterGatherList) || ops->CalculateScatterGatherList == NULL ||
        ops->BuildScatterGatherList == NULL)
        return 0;
    ib_device_attr attr;
    RtlZeroMemory(&attr, sizeof(attr));
    if (ib_query_device(&dev->ibdev, &attr) != 0) return 0;
    const ULONG pages = (ULONG)attr.max_fast_reg_page_list_len;
    // Keeps pages * PAGE_SIZE within a ULONG. With 4096-byte pages the limit is 1048575 pages; one
    // more would wrap the product to 0 and yield room for an empty mapping.
    if (pages == 0 || pages > MAXULONG / PAGE_SIZE) return 0;
    ULONG size = 0;
    if (ops->CalculateScatterGatherList(dma, NULL, NULL, pages * PAGE_SIZE, &size, NULL) != STATUS_SUCCESS)
        return 0;
    return size;
}

}  // namespace

NDIS_STATUS G7Ndk_OpenNDKAdapter(NDIS_HANDLE MiniportAdapterContext, PNDIS_OPEN_NDK_ADAPTER_PARAMETERS OpenParameters,
                                 struct _NDK_ADAPTER** pNdkAdapter)
{
    auto* nic = (NicCtx*)MiniportAdapterContext;
    *pNdkAdapter = NULL;
    if (nic->UldContext == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // From the pause on, consumers are told to close what they hold, and the halt or the
    // power-down that follows waits for it: an adapter opened meanwhile would keep them
    // waiting, with requests the device no longer answers. Opens wait for the restart.
    const LONG state = InterlockedCompareExchange(&nic->MiniportState, 0, 0);
    if (state == G7NIC_MP_STATE_PAUSED || state == G7NIC_MP_STATE_POWER_QUERY || state == G7NIC_MP_STATE_D3 ||
        state == G7NIC_MP_STATE_SHUTDOWN) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CM, "[nic%u] NDK adapter open refused: the adapter is not running",
                 G7Nic_AdapterNumber(nic));
        return STATUS_DEVICE_NOT_READY;
    }
    const NDK_VERSION v = G7Ndk_Version();
    // The major version must match exactly, while an older minor is accepted: a driver at 1.2
    // takes 1.0 to 1.2 and refuses 1.3 and 2.0.
    if (OpenParameters->Version.Major != v.Major || OpenParameters->Version.Minor > v.Minor) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] NDK bad version param:%u.%u supported:%u.%u",
                 G7Nic_AdapterNumber(nic), OpenParameters->Version.Major, OpenParameters->Version.Minor, v.Major,
                 v.Minor);
        return NDIS_STATUS_BAD_VERSION;
    }
    auto* a = (G7NDK_ADAPTER*)G7Ndk_Alloc(nic, sizeof(G7NDK_ADAPTER), G7NDK_TAG_ADAPTER);
    if (a == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] NDK_ADAPTER ALLOCATION FAILED", G7Nic_AdapterNumber(nic));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Must be known before the lookaside list is set up, since the entry size is fixed there and
    // NdkBuildLam later trusts LamListRoom to describe it.
    a->LamListRoom = _LamListRoom(nic);
    if (ExInitializeLookasideListEx(&a->LamRecords, NULL, NULL, NonPagedPool, 0,
                                    sizeof(G7NDK_LAM_RECORD) + a->LamListRoom, G7NDK_TAG_LAM, 0) != STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] NDK_ADAPTER mapping list initialisation failed",
                 G7Nic_AdapterNumber(nic));
        G7Ndk_Free(a);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&a->Header, NdkAdapter, &G7NdkAdapterDispatch);
    a->Nic = nic;
    a->IfIndex = OpenParameters->IfIndex;
    G7Ndk_InitChildren(&a->Children);
    InitializeListHead(&a->Lams);
    KeInitializeSpinLock(&a->LamLock);
    a->Dev = xriw_adapter_to_dev(nic);
    *pNdkAdapter = &a->Header;
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkAdapterLock, &old);
    // The adapter joins the list as the last step, with its locks, lists and child count ready, so
    // a walker of the list never meets an unfinished one. No failure can follow, so nothing has to
    // unlink it again.
    InsertTailList(&nic->NdkAdapters, &a->Link);
    KeReleaseSpinLock(&nic->NdkAdapterLock, old);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  NdkAdapter=0x%p", G7Nic_AdapterNumber(nic), (PVOID)a);
    return STATUS_SUCCESS;
}

NDIS_STATUS G7Ndk_CloseNDKAdapter(NDIS_HANDLE MiniportAdapterContext, struct _NDK_ADAPTER* NdkAdapter)
{
    auto* nic = (NicCtx*)MiniportAdapterContext;
    if (nic->UldContext == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    auto* a = CONTAINING_RECORD(NdkAdapter, G7NDK_ADAPTER, Header);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  NdkAdapter=0x%p", G7Nic_AdapterNumber(nic), (PVOID)a);
    // Off the adapter's list only once its children are gone: the halt waits for that
    // list to empty before it takes the device down, which PDs, CQs and QPs still
    // closing use.
    G7Ndk_WaitForChildren(&a->Children);
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkAdapterLock, &old);
    RemoveEntryList(&a->Link);
    KeReleaseSpinLock(&nic->NdkAdapterLock, old);
    // Ends the mappings the consumer never released. This has to come before the lookaside list is
    // deleted, because their records go back to that list, and the list itself lives in the
    // adapter record freed last.
    _ReleaseLams(a, NULL);
    ExDeleteLookasideListEx(&a->LamRecords);
    G7Ndk_Free(a);
    return STATUS_SUCCESS;
}

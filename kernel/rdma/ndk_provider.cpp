// The NDK provider.
#include "rdma/ndk_provider.h"

#include <g7_formats.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/driver_start.h"
#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/clip.h"
#include "nic/driver.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"
#include "rdma/err.h"
#include "rdma/ndk_objects.h"
#include "uverbs/file_tables.h"
#include "uverbs/user_map.h"
#include "virt/packet_direct.h"

#ifdef G7_TEST_SEAMS
#include "rdma/ndk_provider_seams.h"

// Starts and stops the RDMA side, once for the driver and once for each adapter, and tells NDIS
// when NDK becomes available or goes away. G7Ndk_AdapterInit builds the adapter's state in a fixed
// order and hands failures to _UndoStart; G7Ndk_AdapterExit waits for traffic to drain and then
// takes the same state down. The physical function's context comes from _PfUldInit, which collects
// hardware and configuration values through FillUldInfo and passes them to the iWARP layer. The
// shared state is UldContext and DmaAdapterHandle in NicCtx: _DeviceOf reports a device only while
// both are set. In test builds a hook pointer that is not NULL replaces the matching start or
// stop.
NTSTATUS (*G7Ndk_InitTestHook)(void) = NULL;
void (*G7Ndk_ExitTestHook)(void) = NULL;
NTSTATUS (*G7Ndk_AdapterInitTestHook)(NicCtx* Adapter) = NULL;
void (*G7Ndk_AdapterExitTestHook)(NicCtx* Adapter) = NULL;
#endif

NTSTATUS G7Ndk_Init(void)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_InitTestHook != NULL) return G7Ndk_InitTestHook();
#endif
    // Only a negative result counts as failure, and its value is folded into one status; zero and
    // positive results are success.
    return xriw_driver_init() < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void G7Ndk_Exit(void)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_ExitTestHook != NULL) {
        G7Ndk_ExitTestHook();
        return;
    }
#endif
    xriw_driver_exit();
}

namespace {

ULONG _ReadReg(NicCtx* Adapter, ULONG Offset)
{
    // READ_REGISTER_ULONG makes each call a real device access, which a plain pointer read would
    // not guarantee.
    return READ_REGISTER_ULONG((volatile ULONG*)(Adapter->Common.RegisterWindow + Offset));
}

// Queues per user-doorbell page: the function's nibble of the register.
USHORT _Density(NicCtx* Adapter, ULONG Register)
{
    // The nibble is a power of two. For function 2 and a register value of 0x300 the shift is 8
    // bits, the nibble is 3 and the result is 1 << 3 = 8 queues per page.
    return (USHORT)(1u << ((_ReadReg(Adapter, Register) >> (4 * Adapter->Common.PfNumber)) & 0xF));
}

constexpr ULONG kRegUdbDensity = 0x1010;
constexpr ULONG kRegUcqDensity = 0x10F4;
constexpr ULONG kDbFifoThresholdShift = 18;
constexpr ULONG kDbFifoThresholdMask = 0xFFF;

}  // namespace

// The MTU table is read in place as u16 entries.
static_assert((offsetof(CommonCtx, Identity) + VBD_IDENTITY_MTU_TABLE) % alignof(USHORT) == 0);
// FillUldInfo takes the length of its copy from this field, so a change in the field's size would
// also change how much of the identity block is read.
static_assert(sizeof(((tarnet_lower_layer_info*)0)->values) == 2 * VBD_IDENTITY_TABLE_ENTRIES);

// Fills Info partly with values and partly with pointers into the adapter: the connection-id
// tables, port, resource ranges, MTU table and receive queue ids are not copied. The adapter
// therefore has to outlive whoever keeps those pointers. _PfUldInit zeroes the structure first, so
// a field not set here reads as zero there.
void FillUldInfo(NicCtx* Adapter, tarnet_lower_layer_info* Info)
{
    CommonCtx* common = &Adapter->Common;
    // The cast of ResourceRanges below relies on both structures having the same layout. This
    // checks the size only, so the order of the fields must be kept equal by hand.
    static_assert(sizeof(NicResourceRanges) == sizeof(tarnet_resource_ranges));
    Info->tids = common->TidTables;
    Info->port = &common->LldPort;
    Info->vres = (tarnet_resource_ranges*)&common->ResourceRanges;
    Info->udb_length = Adapter->ChildRecord.DoorbellLength;
    Info->udb_base = (ULONG)Adapter->ChildRecord.DoorbellBase;
    Info->bar2 = common->DoorbellWindow;
    // The offload engine's set-up as the bus reported it in the identity block: the MTU
    // table stays where it is (the device keeps the pointer for the adapter's life), the
    // per-channel values are copied.
    Info->mtus = (USHORT*)(common->Identity + VBD_IDENTITY_MTU_TABLE);
    RtlCopyMemory(Info->values, common->Identity + VBD_IDENTITY_TX_MODQ, sizeof(Info->values));
    Info->rxq_ids = Adapter->UldRxQueIds;
    Info->nrxq = Adapter->QueueCounts.RxRdma;
    Info->ntxq = Adapter->QueueCounts.TxRdma;
    // Each port of the adapter is its own channel: both nibbles come from that one count.
    const ULONG ports = common->Identity[VBD_IDENTITY_PORT_COUNT] & 0xF;
    // A port count of 4 gives 0x44. The mask above keeps the count within its nibble, so it cannot
    // spill into the other one.
    Info->nchan_nports = (UCHAR)(ports | ports << 4);
    Info->chip_version = (UCHAR)common->ChipIdentity;
    Info->udb_density = _Density(Adapter, kRegUdbDensity);
    Info->ucq_density = _Density(Adapter, kRegUcqDensity);
    Info->ingress_padding_boundary = *(const ULONG*)(common->QueueParameters + VBD_QPARAM_INGRESS_PAD);
    Info->packet_shift = Adapter->PacketShift;
    Info->eg_status_page_size = *(const ULONG*)(common->QueueParameters + VBD_QPARAM_EGRESS_STATUS_PAGE);
    Info->gts_reg = (volatile ULONG*)(common->RegisterWindow + G7NIC_REG_GTS);
    Info->db_reg = (volatile ULONG*)(common->RegisterWindow + G7NIC_REG_KERNEL_DOORBELL);
    Info->reg_bus_base = Adapter->ChildRecord.RegisterBase;
    Info->reg_length = Adapter->ChildRecord.RegisterLength;
    // The threshold sits in bits 18 to 29 of the status register: a reading of 0x00400000 shifted
    // right by 18 gives 16.
    Info->db_fifo_threshold =
        (_ReadReg(Adapter, G7NIC_REG_DB_FIFO_STATUS) >> kDbFifoThresholdShift) & kDbFifoThresholdMask;
    // The bus shares its connection-id tables only with a function that offloads TCP.
    Info->offload_capable = common->TidTables != NULL ? 1 : 0;
    const NicConfig& config = Adapter->Config;
    Info->max_ord_ird = config.MaxOrdIrd;
    Info->snd_win = config.TcpSendWindow;
    Info->rcv_win = config.TcpRecvWindow;
    Info->ep_timeout = config.EPTimeout;
    Info->mpa_rev = config.MPARevision;
    // Any non-zero setting turns into one flag bit, so a setting with several modes, such as
    // DelayedAckMode, passes on only whether it is on. With just TcpSack and EnableEcn set, the
    // result is XRIW_TCP_SACK | XRIW_TCP_ECN.
    Info->tcp_flags = (config.TcpWinAutoAdjust != 0 ? XRIW_TCP_WIN_AUTO_ADJUST : 0) |
                      (config.TcpSack != 0 ? XRIW_TCP_SACK : 0) | (config.TcpTimestamps != 0 ? XRIW_TCP_TIMESTAMPS : 0) |
                      (config.TcpWindowScaling != 0 ? XRIW_TCP_WINDOW_SCALING : 0) |
                      (config.DelayedAckMode != 0 ? XRIW_TCP_DELAYED_ACK : 0) |
                      (config.NoCongControl != 0 ? XRIW_TCP_NO_CONG_CONTROL : 0) |
                      (config.EnableEcn != 0 ? XRIW_TCP_ECN : 0);
    Info->adapter = Adapter;
    // The firmware version word of the bus's adapter information (a virtual function
    // was given it at its start).
    ULONG fw = Adapter->VfFirmwareVersion;
    // An adapter without mode operations is treated like a physical function and asks the bus. If
    // that query fails the version stays 0, because fw is reset before the call and copied only on
    // success.
    if (Adapter->NicModeOps == NULL || !Adapter->NicModeOps->IsVfMode) {
        UCHAR info[VBD_ADAPTER_INFO_SIZE];
        fw = 0;
        if (G7Nic_VbdDiag38(common, info) == 0) RtlCopyMemory(&fw, info + VBD_ADAPTER_INFO_FW_VERSION, sizeof(fw));
    }
    Info->fw_vers = fw;
    Info->zero_word = 0;
    Info->ones_word = 0xFFFFFFFF;
    Info->pbl_offset = 0;
    Info->pbl_size = common->ResourceRanges.Pbl.Size;
    Info->stag_size = common->ResourceRanges.Stag.Size;
    Info->stag_offset = 0;
    ULONG ofldConnMode;
    // Identity is read as raw bytes here, so the word is copied out instead of being read through
    // a ULONG pointer, which would need an aligned offset.
    RtlCopyMemory(&ofldConnMode, common->Identity + VBD_IDENTITY_OFLD_CONN_MODE, sizeof(ofldConnMode));
    // Only bit 0 of the mode word is passed on: 3 gives 1 and 2 gives 0.
    Info->ofld_conn_filter_mode = (UCHAR)(ofldConnMode & 1);
}

// Creates the upper-layer context from a description built on the stack and stores it in the
// adapter as well as returning it. The queue id array must be filled before FillUldInfo, which
// publishes a pointer to it.
xriw_uld_context* _PfUldInit(NicCtx* Adapter)
{
    tarnet_lower_layer_info info;
    RtlZeroMemory(&info, sizeof(info));
    // The second condition keeps the index inside RespQue even if the configured count of RDMA
    // receive queues is larger than the room after G7NIC_RX_RDMA_FIRST.
    for (ULONG i = 0; i < Adapter->QueueCounts.RxRdma && G7NIC_RX_RDMA_FIRST + i < G7NIC_RESP_QUE_COUNT; i++)
        Adapter->UldRxQueIds[i] = (USHORT)Adapter->RespQue[G7NIC_RX_RDMA_FIRST + i].Header.RelQueueId;
    FillUldInfo(Adapter, &info);
    xriw_uld_context* ctx = xriw_uld_add(&info);
    // The iWARP layer reports failure as an encoded error pointer. It is turned into NULL here
    // because the rest of this code tests UldContext against NULL only, and an error pointer would
    // pass for a live context.
    Adapter->UldContext = IS_ERR(ctx) ? NULL : ctx;
    return Adapter->UldContext;
}

// Frees the context but leaves Adapter->UldContext as it was, so the pointer must not be followed
// afterwards. _UndoStart clears it itself; after G7Ndk_AdapterExit that is left to the caller.
void _PfUldDeinit(NicCtx* Adapter)
{
    xriw_uld_context* ctx = Adapter->UldContext;
    if (ctx == NULL) return;
    // PacketDirect providers hold queue pairs, CQs and a protection domain on the device
    // freed here, and their clients free them later: they go now.
    G7PD_ShutProviders(Adapter);
    // The release still works on the context, so it has to come before the free.
    xriw_release_uld_ucontext(ctx);
    xriw_free_uld_context(ctx);
}

namespace {

constexpr ULONG kClipEntries = 32;

// How far the NDK start got, so a failure undoes exactly the steps it reached.
enum StartStep : ULONG {
    kStepNone,
    kStepFileTables,
    kStepClipTable,
    kStepDmaHandle,
    kStepUld,
    kStepCallbacks,
    kStepIoMap,
    kStepPktCtx,
};

// The adapter's iWARP device: it exists once the NDK start made the DMA record and the
// upper-layer context.
xriw_dev* _DeviceOf(NicCtx* Adapter)
{
    return Adapter->UldContext != NULL && Adapter->DmaAdapterHandle != NULL ? xriw_adapter_to_dev(Adapter) : NULL;
}

// Reached names the last step that succeeded, not the one that failed. With kStepDmaHandle, for
// example, the DMA record, the CLIP table and the file tables go, while the waits, the callbacks
// and the context are skipped because they were never set up.
void _UndoStart(NicCtx* Adapter, ULONG Reached)
{
    // What the device's start sent must come back before the device goes, as in the
    // stop: otherwise its control requests stay outstanding and the halt waits forever.
    if (Reached >= kStepUld) {
        wait_for_all_ep_destroy(Adapter->UldContext);
        wait_for_pending_aborts(Adapter->UldContext);
        wait_for_tx_completions(Adapter->UldContext);
    }
    if (Reached >= kStepPktCtx) G7Iwarp_DeletePktCtxPool(Adapter);
    if (Reached >= kStepIoMap) io_map_hash_table_release(Adapter);
    if (Reached >= kStepCallbacks) G7Nic_DeregisterUldCallbacks(Adapter);
    if (Reached >= kStepUld) {
        // The pointer is cleared only after this call: the physical function's form takes the
        // context from the adapter and returns at once when it is NULL, which would leave the
        // context allocated.
        Adapter->NicModeOps->UldRemove(Adapter);
        Adapter->UldContext = NULL;
    }
    if (Reached >= kStepDmaHandle) {
        ExFreePoolWithTag(Adapter->DmaAdapterHandle, G7NDK_TAG_DMA_HANDLE);
        Adapter->DmaAdapterHandle = NULL;
    }
    if (Reached >= kStepClipTable) {
        Adapter->NicModeOps->ClipTableFree(Adapter->ClipTable);
        Adapter->ClipTable = NULL;
    }
    if (Reached >= kStepFileTables && Adapter->IbFileTables != NULL) {
        ib_file_tables_destroy(Adapter->IbFileTables);
        Adapter->IbFileTables = NULL;
    }
}

}  // namespace

// Builds the adapter's NDK state step by step. Each later failure passes the last completed step
// to _UndoStart, while a failure of the file tables returns directly because nothing has been
// built yet. STATUS_NOT_SUPPORTED comes from two places: no file tables, or no upper-layer
// context.
NTSTATUS G7Ndk_AdapterInit(NicCtx* Adapter)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_AdapterInitTestHook != NULL) return G7Ndk_AdapterInitTestHook(Adapter);
#endif
    const ULONG nic = G7Nic_AdapterNumber(Adapter);
    const NDK_VERSION v = G7Ndk_Version();
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u]  NdkVersion=%u.%u", nic, v.Major, v.Minor);
    // The emulated network device's type and hardware address are what address
    // resolution reads through the lower-layer accessors.
    Adapter->NdkNetDevType = TARNET_DEV_TYPE_ETHER;
    // Without its file table no user process could reach the adapter's verbs.
    Adapter->IbFileTables = ib_file_tables_init();
    if (Adapter->IbFileTables == NULL) return STATUS_NOT_SUPPORTED;
    static_assert(sizeof(Adapter->NdkNetDevAddr) == TARNET_HW_ADDR_LEN);
    RtlZeroMemory(Adapter->NdkNetDevAddr, sizeof(Adapter->NdkNetDevAddr));
    // The copy takes the six bytes of an Ethernet address; the clear above makes sure that any
    // bytes of the field beyond them are zero.
    RtlCopyMemory(Adapter->NdkNetDevAddr, Adapter->Common.LldPort.CurrentMacAddress, 6);
    // A virtual function's form makes no table and answers all ones, which its entry
    // operations (they ask the physical function) take as the table: only NULL fails.
    Adapter->ClipTable = Adapter->NicModeOps->ClipTableAlloc(kClipEntries);
    if (Adapter->ClipTable == NULL) {
        Adapter->ClipTable = NULL;
        _UndoStart(Adapter, kStepFileTables);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Adapter->DmaAdapterHandle = (vbd_dma_adapter_handle*)ExAllocatePoolZero(
        NonPagedPool, sizeof(vbd_dma_adapter_handle), G7NDK_TAG_DMA_HANDLE);
    if (Adapter->DmaAdapterHandle == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  vbd_dma_adapter_handle allocation failed", nic);
        _UndoStart(Adapter, kStepClipTable);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Adapter->DmaAdapterHandle, sizeof(vbd_dma_adapter_handle));
    // The record is filled in before UldAdd runs, so the lower layer never starts with a half-set
    // DMA record.
    Adapter->DmaAdapterHandle->PhysicalDeviceObject = Adapter->ChildRecord.PhysicalDeviceObject;
    Adapter->DmaAdapterHandle->DmaAdapter = (struct _DMA_ADAPTER*)Adapter->Common.DmaAdapter;
    Adapter->DmaAdapterHandle->One = 1;
    if (Adapter->NicModeOps->UldAdd(Adapter) == NULL) {
        _UndoStart(Adapter, kStepDmaHandle);
        return STATUS_NOT_SUPPORTED;
    }
    // The callbacks are registered only once UldAdd has produced a context, and the undo
    // deregisters them before it removes that context.
    Adapter->NicModeOps->RegisterUldCallbacks(Adapter);
    if (io_map_hash_table_init() == NULL) {
        _UndoStart(Adapter, kStepCallbacks);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS pool = G7Iwarp_CreatePktCtxPool(Adapter);
    // The pool's own status goes back to the caller, unlike the fixed codes of the earlier steps.
    if (pool != STATUS_SUCCESS) {
        _UndoStart(Adapter, kStepIoMap);
        return pool;
    }
    KeInitializeSpinLock(&Adapter->ClipLock);
    _SetupNdkDispatchTables();
    // No undo runs after this point, so the debug list has no StartStep of its own;
    // G7Ndk_AdapterExit frees it.
    tarnet_init_ib_debug_list(Adapter);
    return STATUS_SUCCESS;
}

void G7Ndk_AdapterExit(NicCtx* Adapter)
{
    if (Adapter->UldContext == NULL) return;
#ifdef G7_TEST_SEAMS
    if (G7Ndk_AdapterExitTestHook != NULL) {
        G7Ndk_AdapterExitTestHook(Adapter);
        return;
    }
#endif
    // Only what this start built is taken down: no DMA record, no start of ours.
    if (_DeviceOf(Adapter) == NULL) return;
    // The waits come first, while the packet pool, the callbacks and the device still exist, since
    // outstanding endpoints, aborts and sends may need them to finish.
    wait_for_all_ep_destroy(Adapter->UldContext);
    wait_for_pending_aborts(Adapter->UldContext);
    wait_for_tx_completions(Adapter->UldContext);
    G7Iwarp_DeletePktCtxPool(Adapter);
    G7Nic_DeregisterUldCallbacks(Adapter);
    Adapter->NicModeOps->UldRemove(Adapter);
    io_map_hash_table_release(Adapter);
    ExFreePoolWithTag(Adapter->DmaAdapterHandle, G7NDK_TAG_DMA_HANDLE);
    // With this pointer cleared, a second call stops at the _DeviceOf check even though UldContext
    // is still set.
    Adapter->DmaAdapterHandle = NULL;
    Adapter->NicModeOps->ClipTableFree(Adapter->ClipTable);
    Adapter->ClipTable = NULL;
    if (Adapter->IbFileTables != NULL) ib_file_tables_destroy(Adapter->IbFileTables);
    Adapter->IbFileTables = NULL;
    tarnet_free_ib_debug_list(Adapter);
}

// Marks the device stopped, announces the loss of NDK and then waits until the list of open NDK
// adapters is empty before it drains the connections. It must run at PASSIVE_LEVEL, because it
// sleeps between checks. The adapter's structures stay allocated; freeing them is the work of
// G7Ndk_AdapterExit.
void G7Ndk_Shutdown(NicCtx* Adapter)
{
    const ULONG nic = G7Nic_AdapterNumber(Adapter);
    xriw_dev* dev = _DeviceOf(Adapter);
    // The interlocked OR adds the stop bit without losing other flag bits that are changed at the
    // same time.
    if (dev != NULL) InterlockedOr(&dev->rdev.flags, XRIW_RDEV_STOPPED);
    SendPnpEventToDisableNdk(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] - Waiting for NdkAdapter to get close", nic);
    for (;;) {
        KIRQL old;
        KeAcquireSpinLock(&Adapter->NdkAdapterLock, &old);
        const bool empty = IsListEmpty(&Adapter->NdkAdapters) != FALSE;
        // The lock is dropped before the sleep: a spin lock raises the IRQL to DISPATCH_LEVEL,
        // where NdisMSleep must not be called, and closing adapters need the chance to leave the
        // list.
        KeReleaseSpinLock(&Adapter->NdkAdapterLock, old);
        if (empty) break;
        NdisMSleep(100);
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] - Waiting for NdkAdapter to get close completed", nic);
    if (dev != NULL) {
        wait_for_all_ep_destroy(Adapter->UldContext);
        wait_for_pending_aborts(Adapter->UldContext);
        wait_for_tx_completions(Adapter->UldContext);
    }
    // This operation is optional in the mode table, hence the test for NULL.
    if (Adapter->NicModeOps->StopVfChannel != NULL) Adapter->NicModeOps->StopVfChannel(Adapter);
}

void G7Ndk_FillNdkCapabilities(NicCtx* Adapter)
{
    auto* caps = (PNDIS_NDK_CAPABILITIES)Adapter->NdkCapabilities;
    RtlZeroMemory(caps, G7NDK_CAPABILITIES_BLOCK_SIZE);
    caps->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    caps->Header.Revision = NDIS_NDK_CAPABILITIES_REVISION_1;
    caps->Header.Size = NDIS_SIZEOF_NDK_CAPABILITIES_REVISION_1;
    // The adapter information starts 56 bytes into the 160-byte block, so NdkInfo points into the
    // same allocation and stays valid exactly as long as the block does.
    auto* info = (NDK_ADAPTER_INFO*)((PUCHAR)caps + G7NDK_CAPABILITIES_SIZE);
    caps->NdkInfo = info;
    xriw_dev* dev = _DeviceOf(Adapter);
    ib_device_attr a;
    RtlZeroMemory(&a, sizeof(a));
    // Without a device the zeroed attributes remain, and the four counts below are reported as 0.
    if (dev != NULL) ib_query_device(&dev->ibdev, &a);
    caps->MaxQpCount = a.max_qp;
    caps->MaxCqCount = a.max_cq;
    caps->MaxMrCount = a.max_mr;
    caps->MaxPdCount = a.max_pd;
    _SetNdkAdapterInfo(Adapter, dev, info);
}

namespace {

// Builds the event in the revision that the NDIS version in use understands and sends it. A
// failure is only traced, so callers do not learn of it.
void _SendNdkEvent(NicCtx* Adapter, NET_PNP_EVENT_CODE Code)
{
    NET_PNP_EVENT_NOTIFICATION event;
    RtlZeroMemory(&event, sizeof(event));
    event.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    if (Adapter->DriverContext->NdisVersion >= 0x650) {
        event.Header.Revision = NET_PNP_EVENT_NOTIFICATION_REVISION_2;
        event.Header.Size = NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_2;
        // Only an enable event carries the capabilities, and only if the block exists; otherwise
        // the event goes out without a buffer. The length covers the NDIS structure alone, as the
        // adapter information is reached through its NdkInfo pointer.
        if (Code == NetEventNDKEnable && Adapter->NdkCapabilities != NULL) {
            event.NetPnPEvent.Buffer = Adapter->NdkCapabilities;
            event.NetPnPEvent.BufferLength = G7NDK_CAPABILITIES_SIZE;
        }
    } else {
        event.Header.Revision = NET_PNP_EVENT_NOTIFICATION_REVISION_1;
        event.Header.Size = NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1;
    }
    event.NetPnPEvent.NetEvent = Code;
    const NDIS_STATUS s = NdisMNetPnPEvent(Adapter->AdapterHandle, &event);
    if (s != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, " [nic%u]  NdisMNetPnPEvent failed 0x%x", G7Nic_AdapterNumber(Adapter),
                 (ULONG)s);
}

}  // namespace

void SendPnpEventToEnableNdk(NicCtx* Adapter) { _SendNdkEvent(Adapter, NetEventNDKEnable); }

void SendPnpEventToDisableNdk(NicCtx* Adapter) { _SendNdkEvent(Adapter, NetEventNDKDisable); }

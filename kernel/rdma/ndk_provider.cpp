// The NDK provider.
#include "rdma/ndk_provider.h"

#include <g7_formats.h>

#include "iwarp/device.h"
#include "iwarp/driver_start.h"
#include "nic/adapter.h"
#include "rdma/err.h"

#ifdef G7_TEST_SEAMS
#include "rdma/ndk_provider_seams.h"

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

NDIS_STATUS G7Ndk_OpenNDKAdapter(NDIS_HANDLE MiniportAdapterContext, PNDIS_OPEN_NDK_ADAPTER_PARAMETERS OpenParameters,
                                 struct _NDK_ADAPTER** pNdkAdapter)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OpenParameters);
    *pNdkAdapter = NULL;
    // TODO(NDK provider: the NDK adapter object and its dispatch table)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Ndk_CloseNDKAdapter(NDIS_HANDLE MiniportAdapterContext, struct _NDK_ADAPTER* NdkAdapter)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(NdkAdapter);
    // TODO(NDK provider: close the adapter object once its children are closed)
    return NDIS_STATUS_NOT_SUPPORTED;
}

namespace {

ULONG _ReadReg(NicCtx* Adapter, ULONG Offset)
{
    return READ_REGISTER_ULONG((volatile ULONG*)(Adapter->Common.RegisterWindow + Offset));
}

// Queues per user-doorbell page: the function's nibble of the register.
USHORT _Density(NicCtx* Adapter, ULONG Register)
{
    return (USHORT)(1u << ((_ReadReg(Adapter, Register) >> (4 * Adapter->Common.PfNumber)) & 0xF));
}

constexpr ULONG kRegUdbDensity = 0x1010;
constexpr ULONG kRegUcqDensity = 0x10F4;
constexpr ULONG kDbFifoThresholdShift = 18;
constexpr ULONG kDbFifoThresholdMask = 0xFFF;

}  // namespace

void FillUldInfo(NicCtx* Adapter, tarnet_lower_layer_info* Info)
{
    CommonCtx* common = &Adapter->Common;
    static_assert(sizeof(NicResourceRanges) == sizeof(tarnet_resource_ranges));
    Info->tids = common->TidTables;
    Info->port = &common->LldPort;
    Info->vres = (tarnet_resource_ranges*)&common->ResourceRanges;
    Info->udb_length = Adapter->ChildRecord.DoorbellLength;
    Info->udb_base = (ULONG)Adapter->ChildRecord.DoorbellBase;
    Info->bar2 = common->DoorbellWindow;
    // TODO(adapter context: the adapter's MTU table and its 16-entry value table, which
    // nothing reads from the bus yet; the MTU choice of connections needs them)
    Info->mtus = NULL;
    Info->rxq_ids = Adapter->UldRxQueIds;
    Info->nrxq = Adapter->QueueCounts.RxRdma;
    Info->ntxq = Adapter->QueueCounts.TxRdma;
    // A function drives one port over one channel: both nibbles come from that one count.
    const ULONG ports = 1;
    Info->nchan_nports = (UCHAR)(ports | ports << 4);
    Info->chip_version = (UCHAR)common->ChipIdentity;
    Info->udb_density = _Density(Adapter, kRegUdbDensity);
    Info->ucq_density = _Density(Adapter, kRegUcqDensity);
    Info->ingress_padding_boundary = *(const ULONG*)(common->QueueParameters + VBD_QPARAM_INGRESS_PAD);
    Info->packet_shift = Adapter->PacketShift;
    Info->eg_status_page_size = *(const ULONG*)(common->QueueParameters + VBD_QPARAM_EGRESS_STATUS_PAGE);
    Info->gts_reg = (volatile ULONG*)(common->RegisterWindow + G7NIC_REG_GTS);
    Info->db_reg = (volatile ULONG*)(common->RegisterWindow + G7NIC_REG_KERNEL_DOORBELL);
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
    Info->tcp_flags = (config.TcpWinAutoAdjust != 0 ? XRIW_TCP_WIN_AUTO_ADJUST : 0) |
                      (config.TcpSack != 0 ? XRIW_TCP_SACK : 0) | (config.TcpTimestamps != 0 ? XRIW_TCP_TIMESTAMPS : 0) |
                      (config.TcpWindowScaling != 0 ? XRIW_TCP_WINDOW_SCALING : 0) |
                      (config.DelayedAckMode != 0 ? XRIW_TCP_DELAYED_ACK : 0) |
                      (config.NoCongControl != 0 ? XRIW_TCP_NO_CONG_CONTROL : 0) |
                      (config.EnableEcn != 0 ? XRIW_TCP_ECN : 0);
    Info->adapter = Adapter;
    Info->zero_word = 0;
    Info->ones_word = 0xFFFFFFFF;
    Info->pbl_offset = 0;
    Info->pbl_size = common->ResourceRanges.Pbl.Size;
    Info->stag_size = common->ResourceRanges.Stag.Size;
    Info->stag_offset = 0;
}

xriw_uld_context* _PfUldInit(NicCtx* Adapter)
{
    tarnet_lower_layer_info info;
    RtlZeroMemory(&info, sizeof(info));
    for (ULONG i = 0; i < Adapter->QueueCounts.RxRdma && G7NIC_RX_RDMA_FIRST + i < G7NIC_RESP_QUE_COUNT; i++)
        Adapter->UldRxQueIds[i] = (USHORT)Adapter->RespQue[G7NIC_RX_RDMA_FIRST + i].Header.RelQueueId;
    FillUldInfo(Adapter, &info);
    xriw_uld_context* ctx = xriw_uld_add(&info);
    Adapter->UldContext = IS_ERR(ctx) ? NULL : ctx;
    return Adapter->UldContext;
}

void _PfUldDeinit(NicCtx* Adapter)
{
    xriw_uld_context* ctx = Adapter->UldContext;
    if (ctx == NULL) return;
    xriw_release_uld_ucontext(ctx);
    xriw_free_uld_context(ctx);
}

NTSTATUS G7Ndk_AdapterInit(NicCtx* Adapter)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_AdapterInitTestHook != NULL) return G7Ndk_AdapterInitTestHook(Adapter);
#endif
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: ib file tables, CLIP table, DMA record, upper-layer context, bus
    // callbacks, IO-map use, packet-context list and dispatch tables)
    return STATUS_NOT_SUPPORTED;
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
    // TODO(NDK provider: the waits on the upper-layer context and the release of what the
    // start built)
}

void G7Ndk_Shutdown(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: stop the iWARP device, report NDK disabled and wait for the open
    // NDK adapters to close)
}

void G7Ndk_FillNdkCapabilities(NicCtx* Adapter)
{
    auto* caps = (PNDIS_NDK_CAPABILITIES)Adapter->NdkCapabilities;
    RtlZeroMemory(caps, G7NDK_CAPABILITIES_BLOCK_SIZE);
    caps->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    caps->Header.Revision = NDIS_NDK_CAPABILITIES_REVISION_1;
    caps->Header.Size = NDIS_SIZEOF_NDK_CAPABILITIES_REVISION_1;
    caps->NdkInfo = (struct _NDK_ADAPTER_INFO*)((PUCHAR)caps + G7NDK_CAPABILITIES_SIZE);
    // TODO(NDK provider: the counts from the iWARP device's attributes and the adapter
    // information behind the capabilities)
}

void SendPnpEventToEnableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: net PnP event 13 through NdisMNetPnPEvent)
}

void SendPnpEventToDisableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: net PnP event 14 through NdisMNetPnPEvent)
}

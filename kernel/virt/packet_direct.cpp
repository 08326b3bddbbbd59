// PacketDirect provider: the capability indication, the open and close OIDs, the
// dispatch tables, transmit queues on raw Ethernet queue pairs, and counters.
#include "virt/packet_direct.h"

#include <string.h>

#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "nic/rss_internal.h"
#include "nic/trace_log.h"
#include "nic/tx_wr.h"
#include "virt/vport.h"
#include "rdma/err.h"

namespace {

// The 24 bytes up to the capability record plus its 96: 24 + 96 = 120. The offset and length
// written in G7Nic_PDIndicateCapabilities must keep adding up to this size.
constexpr ULONG kCapabilityBufferSize = 120;
// The shortest open buffer accepted. The VPort id can lie beyond it, which is why the open checks
// the length a second time before reading that field.
constexpr ULONG kOpenBytes = NDIS_PD_OPEN_PROVIDER_MIN_SIZE;
constexpr ULONG kCloseBytes = sizeof(NDIS_PD_CLOSE_PROVIDER_PARAMETERS);
constexpr ULONG kQueueRecordSize = 48;
constexpr ULONG kTxWrHeaderValue = 4;
constexpr LONG kReadyToSend = IB_QPS_RTS;

// The providers open on any adapter. Closing takes only a handle this driver handed out
// for the adapter that closes it: NDIS's handle is outside input.
constexpr ULONG kMaxProviders = 64;
// One list for the providers of all adapters, without a lock: places are claimed and cleared by
// interlocked exchanges, and NULL marks a free one. A place and the entry of g_ShutPins with the
// same index belong together.
G7PD_PROVIDER_CTX* volatile g_Providers[kMaxProviders];
// The provider in each place that the removal's teardown is shutting: a close of it
// waits until the teardown is done with the record.
G7PD_PROVIDER_CTX* volatile g_ShutPins[kMaxProviders];

// The compare-exchange claims the first NULL place, so two opens running at once cannot end up in
// the same one. FALSE means all 64 places are taken, by whichever adapters, and the caller has to
// undo its open.
BOOLEAN _Register(G7PD_PROVIDER_CTX* Provider)
{
    for (ULONG i = 0; i < kMaxProviders; i++) {
        if (InterlockedCompareExchangePointer((PVOID volatile*)&g_Providers[i], Provider, NULL) == NULL) return TRUE;
    }
    return FALSE;
}

// Takes the provider off the list when it is the adapter's.
BOOLEAN _Unregister(NicCtx* Adapter, G7PD_PROVIDER_CTX* Provider)
{
    // Free places hold NULL, so a NULL handle would match the first of them and then be
    // dereferenced for its adapter.
    if (Provider == NULL) return FALSE;
    for (ULONG i = 0; i < kMaxProviders; i++) {
        // The handle is compared as a bare pointer value and is not read until it has matched a
        // listed provider, so a stale or invented handle gets no further than this loop.
        if (g_Providers[i] != Provider) continue;
        if (Provider->Adapter != Adapter) return FALSE;
        // Of two closes racing with the same handle, one wins this exchange and goes on to free
        // the record. The other gets FALSE and leaves it alone.
        if (InterlockedCompareExchangePointer((PVOID volatile*)&g_Providers[i], NULL, Provider) != Provider)
            return FALSE;
        // The place is cleared before the pin is looked at, while G7PD_ShutProviders pins before
        // it looks at the place again. Whichever runs first, the other notices: either the
        // teardown finds the provider gone, or this wait holds the record until the pin is
        // dropped. The sleep needs PASSIVE_LEVEL.
        while (InterlockedCompareExchangePointer((PVOID volatile*)&g_ShutPins[i], NULL, NULL) == Provider)
            NdisMSleep(10);
        return TRUE;
    }
    return FALSE;
}

ULONG Number(NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

NTSTATUS ReturnStatusSuccess(NDIS_PD_PROVIDER_HANDLE, PVOID, PVOID) { return STATUS_SUCCESS; }
VOID DoNothingFilter(PVOID) {}
VOID DoNothingQueue(NDIS_PD_QUEUE*) {}
// Fills the last slot of both provider dispatch tables. The caller's output count is left
// untouched, so its status has to be checked first.
NTSTATUS ReturnNotSupported(NDIS_PD_QUEUE*, ULONG, PVOID, ULONG, ULONG*) { return STATUS_NOT_SUPPORTED; }

// A counter record this driver made: one of the sixteen a provider keeps, a 17th it
// handed out unstored, or a receive queue's own. Such a record names the provider that
// made it (its first word) and a counter type; written over as a block of two words it
// would send the counter slots after a packet count as a provider. Only the first 16
// bytes are read: a block holds two 64-bit words.
static_assert(offsetof(G7PD_COUNTER_CTX, Type) + sizeof(ULONG) <= 2 * sizeof(ULONG64));
BOOLEAN _IsCounterRecord(G7PD_PROVIDER_CTX* Provider, PVOID Handle)
{
    // Stored counters are recognised by address alone, without reading the handle's memory.
    for (ULONG i = 0; i < G7PD_MAX_COUNTERS; i++)
        if (Provider->Counters[i] != NULL && Provider->Counters[i] == Handle) return TRUE;
    const auto* counter = (const G7PD_COUNTER_CTX*)Handle;
    // A block of two 64-bit counts can hold anything where a record has its type, so this test
    // alone proves nothing. It merely rules out most blocks before the provider word is tried.
    if (counter->Type != NDIS_PD_COUNTER_RECEIVE_QUEUE && counter->Type != NDIS_PD_COUNTER_TRANSMIT_QUEUE)
        return FALSE;
    // The first word is compared with the list of open providers and never followed, since in a
    // block it is a count and no pointer. The NULL test keeps a block whose first word is 0 from
    // matching a free place. A counter of any open provider qualifies, not just one of Provider's.
    for (ULONG i = 0; i < kMaxProviders; i++)
        if (counter->Provider != NULL && g_Providers[i] == counter->Provider) return TRUE;
    return FALSE;
}

}  // namespace

// Handed out for a provider opened without a VPort. It differs from the VPort table below in the
// two entries that switch the receive queues on and off, so a change to another entry usually
// belongs in both.
const NDIS_PD_PROVIDER_DISPATCH G7PD_RssProviderDispatch = {
    {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PD_DISPATCH_REVISION_1, sizeof(NDIS_PD_PROVIDER_DISPATCH)},
    0,
    G7PD_PDAllocateQueue,
    G7PD_PDFreeQueue,
    G7PD_PDOnRssReceiveQueues,
    G7PD_PDOffRssReceiveQueues,
    G7PD_PDAllocateCounter,
    G7PD_PDFreeCounter,
    G7PD_PDQueryCounter,
    ReturnStatusSuccess,
    DoNothingFilter,
    G7PD_PDRequestDrainNotification,
    G7PD_PDQueueControl,
    ReturnNotSupported,
};

const NDIS_PD_PROVIDER_DISPATCH G7PD_VPortProviderDispatch = {
    {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PD_DISPATCH_REVISION_1, sizeof(NDIS_PD_PROVIDER_DISPATCH)},
    0,
    G7PD_PDAllocateQueue,
    G7PD_PDFreeQueue,
    G7PD_PDOnVportReceiveQueues,
    G7PD_PDOffVportReceiveQueues,
    G7PD_PDAllocateCounter,
    G7PD_PDFreeCounter,
    G7PD_PDQueryCounter,
    ReturnStatusSuccess,
    DoNothingFilter,
    G7PD_PDRequestDrainNotification,
    G7PD_PDQueueControl,
    ReturnNotSupported,
};

// G7PD_PDAllocateQueue puts this table in each transmit queue. The flush slot does nothing here,
// whereas the receive table has a real flush in the same position.
const NDIS_PD_QUEUE_DISPATCH G7PD_TxQueueDispatch = {
    {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PD_DISPATCH_REVISION_1, sizeof(NDIS_PD_QUEUE_DISPATCH)},
    0,
    G7PD_PDPostAndDrainTx,
    G7PD_PDQueryQueueDepth,
    DoNothingQueue,
    G7PD_PDPostAndDrainTxEx,
};

const NDIS_PD_QUEUE_DISPATCH G7PD_RxQueueDispatch = {
    {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PD_DISPATCH_REVISION_1, sizeof(NDIS_PD_QUEUE_DISPATCH)},
    0,
    G7PD_PDPostAndDrainRx,
    G7PD_PDQueryQueueDepth,
    G7PD_PDFlushRxQueue,
    G7PD_PDPostAndDrainRxEx,
};

// ---------------------------------------------------------------------------
// Memory.

PVOID G7PD_Alloc(NicCtx* Adapter, ULONG Size, ULONG Tag)
{
    PVOID p = NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, Size, Tag, (EX_POOL_PRIORITY)16);
    // Callers count on the zeroes: a half-built queue pair can go to G7PD_DestroyQueuePair because
    // whatever was not yet created reads as NULL.
    if (p != NULL) memset(p, 0, Size);
    return p;
}

void G7PD_Free(PVOID Memory)
{
    // NULL is accepted so that failure paths can free all their pointers without knowing which
    // allocations succeeded.
    if (Memory != NULL) NdisFreeMemory(Memory, 0, 0);
}

KIRQL G7PD_LockTables(NicCtx* Adapter)
{
    KIRQL irql = PASSIVE_LEVEL;
    // This lock guards the provider's queue tables and the VPorts' PdProvider links. It raises to
    // DISPATCH_LEVEL, so nothing that sleeps may run under it. Lock and unlock each test VSwitch
    // for themselves, so the pointer must not change between the two.
    if (Adapter->VSwitch != NULL) KeAcquireSpinLock(&Adapter->VSwitch->Lock, &irql);
    return irql;
}

void G7PD_UnlockTables(NicCtx* Adapter, KIRQL Irql)
{
    if (Adapter->VSwitch != NULL) KeReleaseSpinLock(&Adapter->VSwitch->Lock, Irql);
}

// ---------------------------------------------------------------------------
// Capabilities.

NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR buffer[kCapabilityBufferSize];
    memset(buffer, 0, sizeof(buffer));
    auto* config = (NDIS_PD_CONFIG*)buffer;
    // The config record is 20 bytes long, and the capabilities start at 24, the next multiple of
    // 8. In the same way their 92-byte record is announced with a length of 96.
    config->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 20};
    config->Enabled = 1;
    config->CapabilitiesOffset = 24;
    config->CapabilitiesLength = 96;
    auto* caps = (NDIS_PD_CAPABILITIES*)(buffer + 24);
    caps->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 92};
    caps->MaximumTxPartialBufferCount = 1;
    caps->MaximumRxPartialBufferCount = 1;
    caps->RxFilterContextWidth = 32;
    caps->CapabilityFlags = 6;
    const ULONG rss = G7Nic_RssEthRxQueueCount(Adapter);
    // The adapter's count of RSS Ethernet receive queues is advertised, but never less than one: a
    // count of 0 is reported as 1, a count of 8 as 8.
    caps->MaxNumberOfRxQueuesForDefaultVport = rss != 0 ? rss : 1;
    caps->MaxNumberOfRxQueuesForNonDefaultVport = 1;
    caps->MaxNumberOfTxQueues = 1;
    caps->MaxNumberOfTxQueuesForDefaultVport = 1;
    caps->MaxNumberOfTxQueuesForNonDefaultVport = 1;
    caps->MinimumTxQueueDrainNotificationGranularity = 5000;
    caps->MaximumTxQueueDrainNotificationGranularity = 100000;
    caps->MinimumRxQueueDrainNotificationGranularity = 5000;

    NDIS_STATUS_INDICATION indication;
    RtlZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = Adapter->AdapterHandle;
    indication.PortNumber = 0;
    indication.StatusCode = NDIS_STATUS_PD_CURRENT_CONFIG;
    // The buffer lives on this stack frame, so its contents hold no longer than the indication
    // call below.
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = sizeof(buffer);
    NdisMIndicateStatusEx(Adapter->AdapterHandle, &indication);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Open and close.

NDIS_STATUS G7Nic_PDOpenProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& m = Request->DATA.METHOD_INFORMATION;
    // Set ahead of the checks, so a caller refused for a short buffer learns the size to come back
    // with.
    m.BytesNeeded = kOpenBytes;
    if (Request->Header.Revision == 0) return STATUS_NOT_SUPPORTED;
    if (m.InformationBuffer == NULL || m.InputBufferLength < kOpenBytes) return NDIS_STATUS_INVALID_LENGTH;
    // The one buffer carries the request in and the result out: flags and VPort id are read from
    // it, and the handle and dispatch table are written into it at the end. A failed open leaves
    // its contents as they came.
    auto* params = (NDIS_PD_OPEN_PROVIDER_PARAMETERS*)m.InformationBuffer;
    // The VPort id is read only when the buffer holds it.
    const BOOLEAN vportGiven = (params->Flags & NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID) != 0 &&
                               m.InputBufferLength >= offsetof(NDIS_PD_OPEN_PROVIDER_PARAMETERS, VPortId) + sizeof(ULONG);
    const ULONG vport = vportGiven ? params->VPortId : G7PD_NO_VPORT;
    G7NIC_VPORT_CTX* record = NULL;
    if (vport < G7NIC_MAX_VPORTS) {
        // The provider takes over the VPort's queue pairs: a host VPort that exists, has
        // its pairs on this function, and is not already another provider's.
        record = G7Nic_VPortAt(Adapter, vport);
        if (record == NULL || record->pVF != NULL || record->PdProvider != NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] PD provider on VPort %u: %s", Number(Adapter), vport,
                     record == NULL ? "no such VPort" : record->pVF != NULL ? "a VF's VPort" : "already open");
            return NDIS_STATUS_INVALID_PARAMETER;
        }
    }
    // The queue pairs and the protection domain come from the iWARP device, so without one there
    // is nothing to open. Nothing has been allocated at this point, hence no cleanup.
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] PD provider without an iWARP device", Number(Adapter));
        return NDIS_STATUS_RESOURCES;
    }
    auto* provider = (G7PD_PROVIDER_CTX*)G7PD_Alloc(Adapter, sizeof(G7PD_PROVIDER_CTX), G7PD_TAG_PROVIDER);
    if (provider == NULL) return NDIS_STATUS_RESOURCES;
    provider->Adapter = Adapter;
    provider->IwDev = dev;
    provider->VPortId = vport;
    // One protection domain serves all queue pairs of the provider. It must outlive them, which is
    // why both the close and the removal release it after the queues.
    provider->Pd = ib_alloc_pd(&dev->ibdev);
    if (IS_ERR_OR_NULL(provider->Pd)) {
        G7PD_Free(provider);
        return (NDIS_STATUS)0xC0010007L;
    }
    // The last step that can fail. From here on the handle is one a close will accept, and the
    // failure path undoes the domain and the record in reverse order.
    if (!_Register(provider)) {
        ib_dealloc_pd(provider->Pd);
        G7PD_Free(provider);
        return NDIS_STATUS_RESOURCES;
    }
    m.BytesRead = kOpenBytes;
    params->ProviderHandle = provider;
    // The table follows from the VPort record, not from the flag: with a record the client
    // switches the VPort's receive queues, without one the RSS queues.
    params->ProviderDispatch = record != NULL ? &G7PD_VPortProviderDispatch : &G7PD_RssProviderDispatch;
    if (record != NULL) {
        // G7PD_VPortQueueCounters follows this link under the same lock, so the link is set under
        // it too.
        const KIRQL irql = G7PD_LockTables(Adapter);
        record->PdProvider = provider;
        G7PD_UnlockTables(Adapter, irql);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_PDCloseProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& s = Request->DATA.SET_INFORMATION;
    s.BytesNeeded = kCloseBytes;
    if (Request->Header.Revision == 0) return STATUS_NOT_SUPPORTED;
    if (s.InformationBuffer == NULL || s.InformationBufferLength < kCloseBytes) return NDIS_STATUS_INVALID_LENGTH;
    // Still an unchecked value here. It may be dereferenced only after _Unregister has found it in
    // the list for this adapter.
    auto* provider = (G7PD_PROVIDER_CTX*)((NDIS_PD_CLOSE_PROVIDER_PARAMETERS*)s.InformationBuffer)->ProviderHandle;
    if (!_Unregister(Adapter, provider)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] close of %p, no provider of this adapter",
                 Number(Adapter), (PVOID)provider);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const KIRQL irql = G7PD_LockTables(Adapter);
    // The VPort is looked up again by id because no pointer to it was kept since the open. The
    // link is cleared only if it still names this provider, so a VPort that now belongs to another
    // one keeps its link.
    G7NIC_VPORT_CTX* record = G7Nic_VPortAt(Adapter, provider->VPortId);
    if (record != NULL && record->PdProvider == provider) record->PdProvider = NULL;
    G7PD_UnlockTables(Adapter, irql);
    // After the removal's teardown the protection domain went with the device.
    if (provider->Pd != NULL) ib_dealloc_pd(provider->Pd);
    s.BytesRead = kCloseBytes;
    // Queues and counters point back at this record, and freeing either of them reads it, so the
    // client has to have freed them before it closes.
    G7PD_Free(provider);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Queue pairs.

NTSTATUS G7PD_CreateQueuePair(G7PD_PROVIDER_CTX* Provider, G7PD_QP_CTX** Out, const char* Caller)
{
    // Builds the record, two completion queues and a raw packet queue pair, copies the ring
    // addresses out of it and moves it to the ready-to-send state. Out is set at the very end, so
    // a failure leaves it NULL with everything undone.
    NicCtx* adapter = Provider->Adapter;
    *Out = NULL;
    auto* qp = (G7PD_QP_CTX*)G7PD_Alloc(adapter, sizeof(G7PD_QP_CTX), G7PD_TAG_QUEUE);
    auto* scq = (G7PD_CQ_CTX*)G7PD_Alloc(adapter, sizeof(G7PD_CQ_CTX), G7PD_TAG_CQ);
    auto* rcq = (G7PD_CQ_CTX*)G7PD_Alloc(adapter, sizeof(G7PD_CQ_CTX), G7PD_TAG_CQ);
    if (qp == NULL || scq == NULL || rcq == NULL) {
        G7PD_Free(qp);
        G7PD_Free(scq);
        G7PD_Free(rcq);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The links are set before any hardware exists, so that G7PD_DestroyQueuePair can reach both
    // completion queue records whichever step below fails.
    qp->Provider = Provider;
    qp->SendCq = scq;
    qp->RecvCq = rcq;
    G7PD_CQ_CTX* cqs[2] = {scq, rcq};
    for (G7PD_CQ_CTX* c : cqs) {
        c->Provider = Provider;
        c->Depth = G7PD_QP_DEPTH;
        // The completion queue's context is its own record for now. G7PD_PDAllocateQueue replaces
        // it with the queue once there is one.
        c->IbCq = ib_create_cq(&Provider->IwDev->ibdev, G7PD_CqEventHandler, NULL, c, (int)G7PD_CQ_ENTRIES);
        if (IS_ERR_OR_NULL(c->IbCq)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "%s ib_create_cq failed with %d", Caller,
                     (int)PTR_ERR(c->IbCq));
            // An error pointer is not NULL, and the destroy below would hand it to ib_destroy_cq.
            // If the second completion queue fails, that same call takes down the first.
            c->IbCq = NULL;
            G7PD_DestroyQueuePair(qp, Caller);
            return STATUS_UNSUCCESSFUL;
        }
    }
    ib_qp_init_attr* a = &qp->InitAttr;
    a->event_handler = NULL;
    a->qp_context = qp;
    a->send_cq = scq->IbCq;
    a->recv_cq = rcq->IbCq;
    a->srq = NULL;
    a->cap.max_send_wr = G7PD_QP_DEPTH;
    a->cap.max_recv_wr = G7PD_QP_DEPTH;
    a->cap.max_send_sge = 1;
    a->cap.max_recv_sge = 1;
    a->cap.max_inline_data = 0;
    a->sq_sig_type = 1;
    a->qp_type = IB_QPT_RAW_PACKET;
    ib_qp* ibqp = ib_create_qp(Provider->Pd, a);
    if (IS_ERR_OR_NULL(ibqp)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "%s ib_create_qp failed with %d", Caller, (int)PTR_ERR(ibqp));
        G7PD_DestroyQueuePair(qp, Caller);
        return STATUS_UNSUCCESSFUL;
    }
    // Stored only after the error check, for the same reason: the destroy path treats a non-NULL
    // IbQp as a live queue pair.
    qp->IbQp = ibqp;
    xriw_raw_qp* raw = to_xriw_raw_qp(ibqp);
    xriw_dev* dev = Provider->IwDev;
    // The ring addresses, sizes and registers are copied so the queue code can use them without
    // going through the iWARP structures. The memory remains the queue pair's, so these pointers
    // die with it and G7PD_DestroyQueuePairHardware clears them.
    G7PD_TX_RING* tx = &qp->TxRing;
    tx->Ring = raw->txq.queue;
    tx->QueueId = raw->txq.id;
    tx->Size = raw->txq.size;
    tx->MemSize = raw->txq.memsize;
    tx->Doorbell = dev->rdev.lli.db_reg;
    G7PD_RX_FL* fl = &qp->RxFl;
    fl->Ring = raw->fl.queue;
    fl->Id = raw->fl.id;
    fl->Size = raw->fl.size;
    fl->MemSize = raw->fl.memsize;
    fl->Doorbell = dev->rdev.lli.db_reg;
    G7PD_RX_IQ* iq = &qp->RxIq;
    iq->Ring = raw->iq.queue;
    iq->Id = raw->iq.id;
    iq->Size = raw->iq.size;
    iq->MemSize = raw->iq.memsize;
    iq->Gts = dev->rdev.lli.gts_reg;
    iq->Gen = 1;
    qp->IngressId = raw->iq.id;
    qp->TxPktCplValue = G7Nic_GetTxChan(&Provider->Adapter->Common.LldPort) & 0xFF;
    qp->TxWrHeaderValue = kTxWrHeaderValue;

    ib_qp_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = kReadyToSend;
    // The queue pair goes to ready-to-send in a single step with nothing but the state in the
    // mask. The caller gets it only if this succeeds.
    const int rc = ib_modify_qp(ibqp, &attr, IB_QP_STATE);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "%s ib_modify_qp failed with %d", Caller, rc);
        G7PD_DestroyQueuePair(qp, Caller);
        return STATUS_UNSUCCESSFUL;
    }
    *Out = qp;
    return STATUS_SUCCESS;
}

void G7PD_DestroyQueuePairHardware(G7PD_QP_CTX* Qp, const char* Caller)
{
    // Releases what belongs to the device and keeps the driver's records, so a queue can live on
    // as a shell after removal. It may run twice on one queue pair: each handle is set to NULL
    // once released, and the second run finds nothing to do.
    if (Qp == NULL) return;
    if (Qp->IbQp != NULL) {
        const int rc = ib_destroy_qp(Qp->IbQp);
        if (rc != 0) G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PD, "%s ib_destory_qp() failed with %d", Caller, rc);
        // Cleared even when the destroy reported an error, which is logged and not retried.
        Qp->IbQp = NULL;
    }
    // The queue pair refers to both completion queues, so they go after it.
    G7PD_CQ_CTX* cqs[2] = {Qp->RecvCq, Qp->SendCq};
    for (G7PD_CQ_CTX* c : cqs) {
        if (c == NULL || c->IbCq == NULL) continue;
        const int rc = ib_destroy_cq(c->IbCq);
        if (rc != 0) G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PD, "%s ib_destroy_cq() failed with %d", Caller, rc);
        c->IbCq = NULL;
    }
    // The rings and registers went with the queue pair and the device.
    Qp->TxRing.Ring = NULL;
    Qp->TxRing.Doorbell = NULL;
    Qp->RxFl.Ring = NULL;
    Qp->RxFl.Doorbell = NULL;
    Qp->RxIq.Ring = NULL;
    Qp->RxIq.Gts = NULL;
}

void G7PD_DestroyQueuePair(G7PD_QP_CTX* Qp, const char* Caller)
{
    if (Qp == NULL) return;
    // Hardware first: the slot and shadow arrays freed below describe buffers the rings may still
    // be working on until the queue pair is gone. After a shut this call has nothing left to
    // release.
    G7PD_DestroyQueuePairHardware(Qp, Caller);
    G7PD_Free(Qp->RecvCq);
    G7PD_Free(Qp->SendCq);
    G7PD_Free(Qp->TxRing.Slots);
    G7PD_Free(Qp->RxFl.Shadow);
    G7PD_Free(Qp);
}

void G7PD_FreeQueueRecord(G7PD_QUEUE_CTX* Queue, const char* Caller)
{
    if (Queue == NULL) return;
    // Out of the provider's table already: only a teardown that took it before may still
    // be shutting it, and that ends (the client has no call in the queue it frees).
    while (InterlockedCompareExchange(&Queue->ShutHeld, 0, 0) != 0) NdisMSleep(10);
    // The sleep above rules out calling this at raised IRQL or under the table lock. The queue
    // pair goes before the queue record that its completion queues name as their context.
    G7PD_DestroyQueuePair(Queue->Qp, Caller);
    G7PD_Free(Queue->OwnCounter);
    G7PD_Free(Queue);
}

// ---------------------------------------------------------------------------
// The device going under the providers.

LONG G7PD_EnterQueue(G7PD_QUEUE_CTX* Queue)
{
    // The count goes up before the state is read, while _ShutQueue sets the state before it reads
    // the count. So either the shut sees this call and waits for it, or this call sees the new
    // state and backs out. Reading the state first would let a call slip in between the two.
    InterlockedIncrement(&Queue->InDispatch);
    const LONG state = InterlockedCompareExchange(&Queue->DeviceState, 0, 0);
    // For any state but live the entry is already taken back, so the caller must call
    // G7PD_LeaveQueue only after getting G7PD_QUEUE_LIVE.
    if (state != G7PD_QUEUE_LIVE) InterlockedDecrement(&Queue->InDispatch);
    return state;
}

void G7PD_LeaveQueue(G7PD_QUEUE_CTX* Queue) { InterlockedDecrement(&Queue->InDispatch); }

namespace {

// The queue's calls in flight end (none blocks), its hardware goes, and every buffer it
// held is the client's again: the shell's drains hand them back, in posting order.
void _ShutQueue(G7PD_QUEUE_CTX* Queue)
{
    // New calls are turned away from here on, and the wait that follows is for those already
    // inside. Once the count is 0 nobody is using the rings, and they can go.
    InterlockedExchange(&Queue->DeviceState, G7PD_QUEUE_CLOSING);
    while (InterlockedCompareExchange(&Queue->InDispatch, 0, 0) != 0) NdisMSleep(10);
    G7PD_DestroyQueuePairHardware(Queue->Qp, __func__);
    G7PD_ClearUnfilled(Queue);
    // Counting everything in flight as completed lets the drains return all of it. With 10 buffers
    // in flight and 3 completed, Completed becomes 10.
    Queue->Completed = Queue->InFlight;
    Queue->Qp->RxFl.InUse = 0;
    Queue->Qp->TxRing.InUse = 0;
    // Published last: a call that sees the shell state may start draining at once and needs the
    // counts above to be final.
    InterlockedExchange(&Queue->DeviceState, G7PD_QUEUE_SHELL);
}

// Takes the queue in the table's place for the shut, under the table lock: the client's
// free takes it out of the table under the same lock, so either the shut holds the queue
// first (the free waits) or the queue is gone from the table (the shut leaves it).
G7PD_QUEUE_CTX* _HoldForShut(NicCtx* Adapter, G7PD_QUEUE_CTX* const* Place)
{
    const KIRQL irql = G7PD_LockTables(Adapter);
    G7PD_QUEUE_CTX* queue = *Place;
    // Marked while the table still names the queue. G7PD_FreeQueueRecord waits for this mark to
    // drop before it frees the memory.
    if (queue != NULL) InterlockedExchange(&queue->ShutHeld, 1);
    G7PD_UnlockTables(Adapter, irql);
    return queue;
}

void _ShutProvider(G7PD_PROVIDER_CTX* Provider)
{
    NicCtx* adapter = Provider->Adapter;
    ULONG count = 0;
    const KIRQL irql = G7PD_LockTables(adapter);
    // The VPort's RSS names its own queues again: the PD queues stand in for them no more.
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(adapter, Provider->VPortId);
    // Skipped when the VPort has gone, belongs to another provider or never had its PD queues
    // switched on.
    if (vport != NULL && vport->PdProvider == Provider && vport->fPDEnabled != 0) {
        vport->fPDEnabled = 0;
        for (ULONG i = 0; i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++) vport->QPairs[i].PdIngressQueueId = 0;
    }
    G7PD_UnlockTables(adapter, irql);
    // One queue at a time: a shut waiting for a post in one queue must not hold a queue
    // the client frees meanwhile.
    for (ULONG i = 0; i < 2 * G7PD_MAX_QUEUES; i++) {
        // Even steps take receive queues and odd ones transmit queues: step 4 is RxQueues[2], step
        // 5 is TxQueues[2]. The address of the place is passed, not its content, because the place
        // has to be read under the lock.
        G7PD_QUEUE_CTX* const* place = (i & 1) == 0 ? &Provider->RxQueues[i / 2] : &Provider->TxQueues[i / 2];
        G7PD_QUEUE_CTX* queue = _HoldForShut(adapter, place);
        if (queue == NULL) continue;
        _ShutQueue(queue);
        // The client's waiting free may go ahead the moment this is 0, so the queue must not be
        // touched afterwards.
        InterlockedExchange(&queue->ShutHeld, 0);
        count++;
    }
    // Released after the loop because the queue pairs were created in this domain. The NULL that
    // follows tells the later close not to release it again.
    if (Provider->Pd != NULL) ib_dealloc_pd(Provider->Pd);
    Provider->Pd = NULL;
    Provider->IwDev = NULL;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u] PD provider %p: its %u queue(s) outlive the device",
             Number(adapter), (PVOID)Provider, count);
}

}  // namespace

// Runs before the iWARP device goes away. It waits for calls in flight and sleeps, so it belongs
// at PASSIVE_LEVEL with the table lock not held.
void G7PD_ShutProviders(NicCtx* Adapter)
{
    for (ULONG i = 0; i < kMaxProviders; i++) {
        auto* provider =
            (G7PD_PROVIDER_CTX*)InterlockedCompareExchangePointer((PVOID volatile*)&g_Providers[i], NULL, NULL);
        if (provider == NULL) continue;
        // Pinned, then seen still in its place: a close takes it out of the place first
        // and then waits for the pin to go, so the record stays while it is shut.
        InterlockedExchangePointer((PVOID volatile*)&g_ShutPins[i], provider);
        // The order of the tests matters: the record is read only after the place has been seen to
        // still hold it under the pin. A provider whose device is already gone is passed over, so
        // a repeated call does no harm to it.
        if (InterlockedCompareExchangePointer((PVOID volatile*)&g_Providers[i], NULL, NULL) == provider &&
            provider->Adapter == Adapter && !G7PD_DeviceGone(provider))
            _ShutProvider(provider);
        // Dropped for providers of other adapters as well, since they were pinned before their
        // adapter could be read. A close waiting on the pin continues from here.
        InterlockedExchangePointer((PVOID volatile*)&g_ShutPins[i], NULL);
    }
}

// ---------------------------------------------------------------------------
// Transmit queues.

NTSTATUS G7PD_PDAllocateQueue(NDIS_PD_PROVIDER_HANDLE Provider, NDIS_PD_QUEUE_PARAMETERS* Parameters,
                              NDIS_PD_QUEUE** Queue)
{
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    NicCtx* adapter = provider->Adapter;
    const ULONG n = Number(adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u]  >", n);
    *Queue = NULL;
    if (G7PD_DeviceGone(provider)) return STATUS_DEVICE_REMOVED;
    // The table has 16 places: a 17th queue would be written past it.
    ULONG slot = G7PD_MAX_QUEUES;
    // Takes the lowest free place, so one left by a freed queue is used again before the table
    // grows.
    for (ULONG i = 0; i < G7PD_MAX_QUEUES; i++) {
        if (provider->TxQueues[i] == NULL) {
            slot = i;
            break;
        }
    }
    if (slot == G7PD_MAX_QUEUES) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] no room for a 17th transmit queue", n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* queue = (G7PD_QUEUE_CTX*)G7PD_Alloc(adapter, sizeof(G7PD_QUEUE_CTX), G7PD_TAG_QUEUE);
    if (queue == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    G7PD_QP_CTX* qp = NULL;
    NTSTATUS status = G7PD_CreateQueuePair(provider, &qp, __func__);
    if (!NT_SUCCESS(status)) {
        G7PD_Free(queue);
        return STATUS_UNSUCCESSFUL;
    }
    // One slot for each ring entry. The array hangs on the queue pair, so G7PD_DestroyQueuePair
    // frees it along with the rest.
    qp->TxRing.Slots = (G7PD_TX_SLOT*)G7PD_Alloc(adapter, qp->TxRing.Size * sizeof(G7PD_TX_SLOT), G7PD_TAG_QUEUE);
    if (qp->TxRing.Slots == NULL) {
        G7PD_DestroyQueuePair(qp, __func__);
        G7PD_Free(queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    queue->NdisQueue.Header = {NDIS_PD_QUEUE_TYPE_TRANSMIT, NDIS_PD_QUEUE_REVISION_1, (USHORT)kQueueRecordSize};
    queue->NdisQueue.Dispatch = &G7PD_TxQueueDispatch;
    queue->Threshold = 0xFFFFFFFF;
    queue->Qp = qp;
    // The client may pass a counter from G7PD_PDAllocateCounter or a plain block of counts. A
    // counter needs no link here, because its query adds up the queues its mask names. Just the
    // plain block is kept.
    if (Parameters->CounterHandle != NULL && !_IsCounterRecord(provider, Parameters->CounterHandle))
        queue->CounterBlock = (ULONG64*)Parameters->CounterHandle;
    // From now on completion events carry the queue as their context. This is done before the
    // queue enters the table or reaches the client.
    qp->SendCq->IbCq->cq_context = queue;
    qp->RecvCq->IbCq->cq_context = queue;
    const KIRQL irql = G7PD_LockTables(adapter);
    provider->TxQueues[slot] = queue;
    // TxQueueCount is the highest used place plus one, not the number of queues: with places 0 and
    // 2 in use it is 3. Loops that run up to it must expect NULL entries.
    if (slot >= provider->TxQueueCount) provider->TxQueueCount = slot + 1;
    G7PD_UnlockTables(adapter, irql);
    // A new place can raise TxQueueCount, and the masks are dealt out by place, so they are
    // computed afresh.
    G7PD_AssignCounterMasks(provider);
    Parameters->DrainNotificationGranularity = 1;
    *Queue = &queue->NdisQueue;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u]  <", n);
    return STATUS_SUCCESS;
}

VOID G7PD_PDFreeQueue(NDIS_PD_QUEUE* Queue)
{
    // The client holds the address of NdisQueue, and this cast works only while that is the first
    // member of the queue record.
    auto* queue = (G7PD_QUEUE_CTX*)Queue;
    // Read before the queue is freed, since the lock and the table are reached through it.
    G7PD_PROVIDER_CTX* provider = queue->Qp->Provider;
    // The tables hold only live queues: counters and statistics read them.
    const KIRQL irql = G7PD_LockTables(provider->Adapter);
    for (ULONG i = 0; i < G7PD_MAX_QUEUES; i++)
        if (provider->TxQueues[i] == queue) provider->TxQueues[i] = NULL;
    // Trims every empty place at the end, not just this queue's. With places 0, 1 and 3 in use the
    // count is 4, and freeing 3 brings it down to 2 because place 2 was empty already.
    while (provider->TxQueueCount > 0 && provider->TxQueues[provider->TxQueueCount - 1] == NULL)
        provider->TxQueueCount--;
    G7PD_UnlockTables(provider->Adapter, irql);
    // Called once the lock is released, as it may sleep while a shut finishes with the queue. With
    // the queue out of the table, no new shut can pick it up.
    G7PD_FreeQueueRecord(queue, __func__);
}

// ---------------------------------------------------------------------------
// Counters.

void G7PD_AssignCounterMasks(G7PD_PROVIDER_CTX* Provider)
{
    G7PD_COUNTER_CTX* stored[G7PD_MAX_COUNTERS];
    ULONG count = 0;
    for (ULONG i = 0; i < G7PD_MAX_COUNTERS; i++)
        if (Provider->Counters[i] != NULL) stored[count++] = Provider->Counters[i];
    if (count == 0) return;
    if (count == 1) {
        // A lone counter gets all 32 bits, so it also covers places filled later.
        stored[0]->QueueMask = 0xFFFFFFFF;
        return;
    }
    for (ULONG c = 0; c < count; c++) stored[c]->QueueMask = 0;
    // Places are dealt out in turn so that each belongs to one counter and no packet is counted
    // twice. With 2 counters and 5 places the first gets 0, 2 and 4 (mask 0x15) and the second 1
    // and 3 (mask 0x0A).
    for (ULONG i = 0; i < Provider->TxQueueCount; i++) stored[i % count]->QueueMask |= 1u << i;
}

NTSTATUS G7PD_PDAllocateCounter(NDIS_PD_PROVIDER_HANDLE Provider, NDIS_PD_COUNTER_PARAMETERS* Parameters,
                                NDIS_PD_COUNTER_HANDLE* Counter)
{
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    const ULONG n = Number(provider->Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PD, "[nic%u]  >", n);
    // The revision is checked before the size, as in the open and close requests.
    if (Parameters->Header.Revision == 0) return STATUS_NOT_SUPPORTED;
    if (Parameters->Header.Size < NDIS_PD_COUNTER_PARAMETERS_MIN_SIZE) return NDIS_STATUS_INVALID_LENGTH;
    auto* counter = (G7PD_COUNTER_CTX*)G7PD_Alloc(provider->Adapter, sizeof(G7PD_COUNTER_CTX), G7PD_TAG_COUNTER);
    if (counter == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] Counter context memory allocation failed", n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    counter->Provider = provider;
    counter->VPortId = provider->VPortId;
    counter->Type = Parameters->Type;
    // Takes the first free place. With all sixteen in use the record still goes out, unstored and
    // with the zero mask it was allocated with, so a query of it adds up no queue.
    for (ULONG i = 0; i < G7PD_MAX_COUNTERS; i++) {
        if (provider->Counters[i] == NULL) {
            provider->Counters[i] = counter;
            provider->CounterCount++;
            break;
        }
    }
    G7PD_AssignCounterMasks(provider);
    *Counter = counter;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PD, "[nic%u]  <", n);
    return STATUS_SUCCESS;
}

VOID G7PD_PDFreeCounter(NDIS_PD_COUNTER_HANDLE Counter)
{
    auto* counter = (G7PD_COUNTER_CTX*)Counter;
    // The provider is found through the counter, so it has to be open still when the counter is
    // freed.
    G7PD_PROVIDER_CTX* provider = counter->Provider;
    const ULONG n = Number(provider->Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u]>", n);
    // A freed counter leaves the table, so no mask assignment or query reaches it.
    for (ULONG i = 0; i < G7PD_MAX_COUNTERS; i++) {
        if (provider->Counters[i] == counter) {
            provider->Counters[i] = NULL;
            provider->CounterCount--;
            // The remaining counters take over the freed one's queues: when one of two goes, the
            // other gets the full mask.
            G7PD_AssignCounterMasks(provider);
            break;
        }
    }
    G7PD_Free(counter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u] <", n);
}

NTSTATUS G7PD_PDQueryCounter(NDIS_PD_COUNTER_HANDLE Counter, NDIS_PD_COUNTER_VALUE* Value)
{
    auto* counter = (G7PD_COUNTER_CTX*)Counter;
    G7PD_PROVIDER_CTX* provider = counter->Provider;
    Value->Packets = 0;
    Value->Bytes = 0;
    Value->Errors = 0;
    // For any other counter type the table stays NULL and the count 0, so the loop does not run
    // and the query succeeds with zeroes.
    G7PD_QUEUE_CTX* const* table = NULL;
    ULONG count = 0;
    if (counter->Type == NDIS_PD_COUNTER_RECEIVE_QUEUE) {
        table = provider->RxQueues;
        count = provider->RxQueueCount;
    } else if (counter->Type == NDIS_PD_COUNTER_TRANSMIT_QUEUE) {
        table = provider->TxQueues;
        count = provider->TxQueueCount;
    }
    // The bound of 32 keeps the shift within the mask's width, whatever the table size.
    for (ULONG i = 0; i < count && i < G7PD_MAX_QUEUES && i < 32; i++) {
        // A bit can be set for an empty place, since masks cover places and not queues.
        if ((counter->QueueMask & (1u << i)) == 0 || table[i] == NULL) continue;
        Value->Packets += table[i]->Packets;
        Value->Bytes += table[i]->Bytes;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PD, "[nic%u] counter %p: %llu packets", Number(provider->Adapter),
             (PVOID)counter, (unsigned long long)Value->Packets);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Statistics.

ULONG G7PD_VPortQueueCounters(NicCtx* Adapter, ULONG VPortId, BOOLEAN Receive, G7PD_QUEUE_COUNTERS* Out,
                              ULONG Capacity, BOOLEAN Clear)
{
    // The VPort, its provider and the queues are read under the lock their changes take.
    const KIRQL irql = G7PD_LockTables(Adapter);
    // Both the VPort and its provider link are tested under the lock. No VPort, or one without a
    // provider, gives 0 entries.
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, VPortId);
    if (vport == NULL || vport->PdProvider == NULL) {
        G7PD_UnlockTables(Adapter, irql);
        return 0;
    }
    auto* provider = (G7PD_PROVIDER_CTX*)vport->PdProvider;
    G7PD_QUEUE_CTX* const* table = Receive ? provider->RxQueues : provider->TxQueues;
    ULONG count = 0;
    // Walks the whole table and packs the queues found into Out without gaps, so an entry's index
    // says nothing about the queue's place. Queues that no longer fit in Capacity are neither
    // reported nor cleared.
    for (ULONG i = 0; i < G7PD_MAX_QUEUES && count < Capacity; i++) {
        G7PD_QUEUE_CTX* q = table[i];
        if (q == NULL) continue;
        G7PD_QUEUE_COUNTERS& c = Out[count++];
        // The id is the hardware's: the ingress queue's for receive, the transmit ring's
        // otherwise. The counts of the other direction are reported as 0.
        c.QueueId = Receive ? q->Qp->RxIq.Id : q->Qp->TxRing.QueueId;
        c.VPortId = VPortId;
        c.PktsSent = Receive ? 0 : q->Packets;
        c.BytesSent = Receive ? 0 : q->Bytes;
        c.RecvPkts = Receive ? q->Packets : 0;
        c.RecvBytes = Receive ? q->Bytes : 0;
        // G7PD_PDQueryCounter adds up these same two fields, so clearing them here also lowers
        // what the client's counters report.
        if (Clear) {
            q->Packets = 0;
            q->Bytes = 0;
        }
    }
    G7PD_UnlockTables(Adapter, irql);
    return count;
}

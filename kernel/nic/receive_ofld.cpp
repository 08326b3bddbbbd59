// The receive DPCs of the RDMA and offload ingress queues: RDMA messages go to the
// iWARP provider (or first to the PF-VF channel), offload messages to the offload
// client through the CPL dispatch.
#include "nic/trace_log.h"

#include "nic/receive.h"

#include <g7_formats.h>

#include "iwarp/rx_handler.h"
#include "nic/adapter.h"
#include "nic/cpl.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/mode_ops.h"
#include "nic/rx_walk.h"
#include "virt/pfvf_rx.h"

static ULONG _Budget(ULONG Configured)
{
    return Configured < G7NIC_MAX_ENTRIES_PER_PASS ? Configured : G7NIC_MAX_ENTRIES_PER_PASS;
}

static BOOLEAN _IsAbortRequest(const UCHAR* Entry)
{
    if (Entry[G7NIC_RSP_OPCODE] == G7NIC_CPL_ABORT_REQ_RSS) return TRUE;
    const UCHAR* payload = Entry + G7NIC_RSP_PAYLOAD;
    return Entry[G7NIC_RSP_OPCODE] == G7NIC_CPL_FW4_MSG && payload[G7NIC_FW_MSG_TYPE] == G7NIC_FW4_TYPE_WRAPPED_CPL &&
           payload[G7NIC_FW4_INNER_OPCODE] == G7NIC_CPL_ABORT_REQ_RSS;
}

// 0: the recipient took the message; non-zero: it cannot take it now.
static int _DeliverRdmaMessage(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList)
{
    if (Adapter->NicModeOps->IsVfMode == 0 && Adapter->PfVfChannel != NULL) {
        ULONG owner = G7NIC_PFVF_NOT_A_VF;
        int result = PfVf_Pf_uld_rx_handler(Adapter, Entry, BufList, &owner);
        if (result != 0 || owner != G7NIC_PFVF_NOT_A_VF) return result;
    }
    return xriw_uld_rx_handler(Adapter->UldContext, Entry, BufList);
}


// The free-list buffers of one payload. The adapter filled them in ring order, one
// after the other, until the payload length (its own word) was covered.
struct FlPayload {
    NicRxCtx* Taken[G7NIC_RX_BUF_LIST_MAX];
    ULONG Count;            // buffers taken, also those beyond Taken
    LIST_ENTRY Beyond;      // taken beyond the list's room, linked through Link
    BOOLEAN RingShort;      // the ring held fewer buffers than the length needs
};

static void _TakePayload(NicRespQue* Queue, ULONG Length, FlPayload* Payload)
{
    NicFreeList* fl = &Queue->FreeList[0];
    Payload->Count = 0;
    Payload->RingShort = FALSE;
    InitializeListHead(&Payload->Beyond);
    ULONG remaining = Length;
    while (remaining > 0) {
        NicRxCtx* ctx = G7Nic_TakeFlBuffer(fl);
        if (ctx == NULL) {
            // The adapter cannot have filled an empty slot; stay on it.
            G7Nic_PutBackFlBuffer(fl, NULL);
            Payload->RingShort = TRUE;
            return;
        }
        Queue->Counters.FlBuffersConsumed++;
        ULONG part = ctx->BufferSize != 0 && ctx->BufferSize < remaining ? ctx->BufferSize : remaining;
        remaining -= part;
        if (Payload->Count < G7NIC_RX_BUF_LIST_MAX) Payload->Taken[Payload->Count] = ctx;
        else InsertTailList(&Payload->Beyond, &ctx->Link);
        Payload->Count++;
    }
}

static void _RepostPayload(NicRespQue* Queue, FlPayload* Payload)
{
    const ULONG listed = Payload->Count < G7NIC_RX_BUF_LIST_MAX ? Payload->Count : G7NIC_RX_BUF_LIST_MAX;
    for (ULONG i = 0; i < listed; i++) G7Nic_RepostRxBufferNow(Queue, Payload->Taken[i]);
    while (!IsListEmpty(&Payload->Beyond))
        G7Nic_RepostRxBufferNow(Queue, CONTAINING_RECORD(RemoveHeadList(&Payload->Beyond), NicRxCtx, Link));
}

// The 64-byte response entry kept in an offload receive context for the client.
static UCHAR* _EntryCopy(NicOfldRxCtx* Context) { return Context->Reserved; }
static_assert(sizeof(NicOfldRxCtx::Reserved) >= G7NIC_RSP_ENTRY_SIZE);

static void _ReleaseChain(NicCtx* Adapter, NicOfldRxCtx* Chain)
{
    while (Chain != NULL) {
        NicOfldRxCtx* next = Chain->Next;
        if (Chain->RxCtx != NULL) {
            G7Nic_FreeOfldRxCtx(Adapter, Chain);
        } else {
            // Never handed up: no pending count to give back.
            ExFreeToLookasideListEx(&Chain->Queue->OfldRxContexts, Chain);
        }
        Chain = next;
    }
}

void G7Nic_RxRdmaQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    NicCtx* adapter = queue->Header.Adapter;
    if (!G7Nic_HasIwarpDevice(adapter)) {
        adapter->NicModeOps->RearmIngressQueue(queue, 0, G7NIC_HOLDOFF_CONSUMER_ONLY);
        return;
    }
    if (G7Nic_RxPassThrottled(queue)) return;

    const ULONG budget = _Budget(adapter->Config.MaxRxRdmaQueMsgs);
    ULONG holdoff = queue->HoldoffParams;
    ULONG consumed = 0;
    while (consumed < budget) {
        const UCHAR* entry = G7Nic_NextRespEntry(&queue->Header);
        if (entry == NULL) break;
        const UCHAR type = G7Nic_RespEntryType(entry);
        int result;
        if (type == G7NIC_RSP_TYPE_FREE_LIST) {
            NicFreeList* fl = &queue->FreeList[0];
            const ULONG length = G7Nic_RespPayloadLength(entry);
            const NicFlCursor saved = G7Nic_SaveFlCursor(fl);
            FlPayload payload;
            _TakePayload(queue, length, &payload);
            if (payload.Count > G7NIC_RX_BUF_LIST_MAX || payload.RingShort) {
                // The provider's list holds 34 buffers, and a buffer it was given must
                // exist: such a message cannot be handed on.
                G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_RX,
                         "[nic%u] RDMA message %#x of %u bytes in %u free-list buffers dropped\n",
                         G7Nic_AdapterNumber(adapter), (ULONG)entry[G7NIC_RSP_OPCODE], length, payload.Count);
                _RepostPayload(queue, &payload);
                queue->Counters.DroppedFrames++;
                G7Nic_AdvanceRespQue(&queue->Header);
                consumed++;
                continue;
            }
            NicRxBufList list;
            RtlZeroMemory(&list, sizeof(list));
            for (ULONG i = 0; i < payload.Count; i++) list.Buffers[i] = payload.Taken[i]->BufferVa;
            list.FirstBuffer = list.Buffers[0];
            list.BufferCount = payload.Count;
            list.PayloadLength = length;
            result = _DeliverRdmaMessage(adapter, entry, &list);
            if (result != 0) {
                G7Nic_RestoreFlCursor(fl, saved, payload.Taken, payload.Count);
                queue->Counters.FlBuffersConsumed -= payload.Count;
            } else {
                queue->Counters.UnicastBytes += length;
                queue->Counters.UnicastFrames++;
                _RepostPayload(queue, &payload);
            }
        } else if (type == G7NIC_RSP_TYPE_CPL) {
            result = _DeliverRdmaMessage(adapter, entry, NULL);
        } else {
            const UCHAR* controlBlock = entry + queue->Header.HwElementSize - G7NIC_RSP_CONTROL_BLOCK_SIZE;
            result = _DeliverRdmaMessage(adapter, controlBlock, G7NIC_RX_NOTIFICATION);
            if (result == 0) queue->Counters.RdmaNotifications++;
        }
        if (result != 0) {
            // The message stays at the cursor for the next interrupt.
            queue->Counters.RdmaBusy++;
            holdoff = G7NIC_HOLDOFF_RECIPIENT_BUSY;
            break;
        }
        if (type <= G7NIC_RSP_TYPE_CPL && _IsAbortRequest(entry)) queue->Counters.RdmaAborts++;
        G7Nic_AdvanceRespQue(&queue->Header);
        consumed++;
    }
    adapter->NicModeOps->RearmIngressQueue(queue, consumed, holdoff);
}

void G7Nic_RxToeQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    NicCtx* adapter = queue->Header.Adapter;
    if (G7Nic_RxPassThrottled(queue)) return;

    NicFreeList* fl = &queue->FreeList[0];
    // Offload payloads start at the buffer's first byte: the packet shift is room too.
    const ULONG bufferSize = fl->UsableBufferLength + adapter->PacketShift;
    const ULONG budget = _Budget(adapter->Config.MaxRxToeQueMsgs);
    ULONG consumed = 0;
    while (consumed < budget) {
        const UCHAR* entry = G7Nic_NextRespEntry(&queue->Header);
        if (entry == NULL) break;
        NicOfldRxCtx* ctx = (NicOfldRxCtx*)ExAllocateFromLookasideListEx(&queue->OfldRxContexts);
        if (ctx == NULL) {
            queue->Counters.OfldContextMisses++;
            break;
        }
        queue->Counters.OfldContextsIn++;
        RtlZeroMemory(ctx, sizeof(*ctx));
        ctx->Queue = queue;

        const UCHAR type = G7Nic_RespEntryType(entry);
        if (type == G7NIC_RSP_TYPE_CPL) {
            RtlCopyMemory(_EntryCopy(ctx), entry, G7NIC_RSP_ENTRY_SIZE);
            if (_NicProcessCpl(queue, _EntryCopy(ctx), ctx) == STATUS_PENDING) {
                InterlockedIncrement(&adapter->ToeRxPending);
            } else {
                ExFreeToLookasideListEx(&queue->OfldRxContexts, ctx);
                queue->Counters.OfldContextsOut++;
            }
        } else if (type == G7NIC_RSP_TYPE_FREE_LIST) {
            const ULONG length = G7Nic_RespPayloadLength(entry);
            if ((ULONG64)length > (ULONG64)fl->Header.ElementCount * bufferSize) {
                // More buffers than the free list holds: the length cannot be right, and
                // a context per buffer would be asked for without bound.
                FlPayload payload;
                _TakePayload(queue, length, &payload);
                G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TOE,
                         "[nic%u] offload message %#x of %u bytes is longer than the free list; dropped\n",
                         G7Nic_AdapterNumber(adapter), (ULONG)entry[G7NIC_RSP_OPCODE], length);
                _RepostPayload(queue, &payload);
                queue->Counters.DroppedFrames++;
                ExFreeToLookasideListEx(&queue->OfldRxContexts, ctx);
                queue->Counters.OfldContextsOut++;
                G7Nic_AdvanceRespQue(&queue->Header);
                consumed++;
                continue;
            }
            NicOfldRxCtx* chain = G7Nic_ChainRxCtx(ctx, length, bufferSize);
            if (chain == NULL) {
                // The whole chain, the first context included, went back.
                queue->Counters.OfldContextMisses++;
                break;
            }
            ULONG remaining = length;
            BOOLEAN ringShort = FALSE;
            for (NicOfldRxCtx* c = chain; c != NULL; c = c->Next) {
                NicRxCtx* buffer = G7Nic_TakeFlBuffer(fl);
                if (buffer == NULL) {
                    G7Nic_PutBackFlBuffer(fl, NULL);
                    ringShort = TRUE;
                    break;
                }
                queue->Counters.FlBuffersConsumed++;
                ULONG part = buffer->BufferSize < remaining ? buffer->BufferSize : remaining;
                remaining -= part;
                queue->Counters.UnicastBytes += part;
                c->RxCtx = buffer;
                InterlockedIncrement(&adapter->ToeRxDataPending);
            }
            if (ringShort) {
                // A message whose buffers the ring never held cannot reach the client.
                G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TOE,
                         "[nic%u] offload message %#x of %u bytes without its free-list buffers dropped\n",
                         G7Nic_AdapterNumber(adapter), (ULONG)entry[G7NIC_RSP_OPCODE], length);
                queue->Counters.DroppedFrames++;
                _ReleaseChain(adapter, chain);
            } else {
                RtlCopyMemory(_EntryCopy(chain), entry, G7NIC_RSP_ENTRY_SIZE);
                if (_NicProcessCpl(queue, _EntryCopy(chain), chain) != STATUS_PENDING) _ReleaseChain(adapter, chain);
            }
        } else {
            ExFreeToLookasideListEx(&queue->OfldRxContexts, ctx);
            queue->Counters.OfldContextsOut++;
        }
        G7Nic_AdvanceRespQue(&queue->Header);
        consumed++;
    }
    adapter->NicModeOps->RearmIngressQueue(queue, consumed, queue->HoldoffParams);
}

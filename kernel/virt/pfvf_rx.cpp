// The physical function's side of the PF-VF channel for RDMA messages: a message of a
// virtual function's connection, listener or firmware request is noted and copied to
// that function's response ring.
#include "nic/trace_log.h"

#include "virt/pfvf_rx.h"

#include <string.h>

#include <g7_formats.h>
#include <g7_rdma_formats.h>
#include <g7_tcp_offload_formats.h>

#include "iwarp/rx_handler.h"
#include "nic/adapter.h"
#include "nic/cpl.h"
#include "nic/receive.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_wr.h"

int (*PfVf_Pf_uld_rx_handlerTestHook)(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList,
                                      ULONG* Owner) = NULL;

namespace {

constexpr ULONG kAtidMask = 0x3FFF;
constexpr UCHAR kFw4WrappedCpl = 4;

ULONG _Get24(const UCHAR* p) { return (ULONG)p[0] << 16 | (ULONG)p[1] << 8 | p[2]; }

// The owner record of a received CPL and the state it adds, found under the area's lock.
struct Found {
    PFVF_RES_REC* Record;
    ULONG Vf;
    PFVF_RES_REC* Free;  // unlinked here, freed once the lock is dropped
};

PFVF_RES_REC* _ByTid(PfVfChannel* Area, ULONG Tid)
{
    return Area->VfTidOwners != NULL && Tid < Area->TidCount ? Area->VfTidOwners[Tid] : NULL;
}
PFVF_RES_REC* _ByAtid(PfVfChannel* Area, ULONG Atid)
{
    return Area->VfAtidOwners != NULL && Atid < Area->AtidCount ? Area->VfAtidOwners[Atid] : NULL;
}
PFVF_RES_REC* _ByStid(PfVfChannel* Area, ULONG Stid)
{
    const ULONG index = Stid - (ULONG)Area->StidBase;
    return Area->VfStidOwners != NULL && index < Area->StidCount ? Area->VfStidOwners[index] : NULL;
}

PFVF_VF_CHANNEL* _ChannelOf(PfVfChannel* Area, const PFVF_RES_REC* Record)
{
    return Record != NULL && Record->VfNumber < PFVF_MAX_VFS ? PfVf_Pf_ChannelAt(Area, Record->VfNumber) : NULL;
}

// Moves an active connection from its atid to its tid. The area's lock held.
void _MoveToTid(PfVfChannel* Area, PFVF_RES_REC* Record, ULONG Atid, ULONG Tid)
{
    if (Tid >= Area->TidCount || Area->VfTidOwners[Tid] != NULL) return;
    Area->VfTidOwners[Tid] = Record;
    if (Atid < Area->AtidCount && Area->VfAtidOwners[Atid] == Record) Area->VfAtidOwners[Atid] = NULL;
    Record->Id = Tid;
}

void _Free(NicCtx* Adapter, PfVfChannel* Area, Found* F)
{
    PFVF_VF_CHANNEL* channel = _ChannelOf(Area, F->Record);
    if (channel == NULL) return;
    PfVf_Pf_FreeSocketResources_NoLock(Adapter, channel, F->Record);
    F->Free = F->Record;
    F->Record = NULL;  // forwarded with no record
}

// Under the area's lock: the owner of the CPL and its state step.
void _Classify(NicCtx* Adapter, PfVfChannel* Area, const UCHAR* Cpl, ULONG Length, Found* F)
{
    F->Record = NULL;
    F->Vf = G7NIC_PFVF_NOT_A_VF;
    F->Free = NULL;
    if (Length < 8) return;
    const UCHAR opcode = Cpl[0];
    const ULONG tid = _Get24(Cpl + 1);
    PFVF_RES_REC* rec = NULL;
    LONG bit = 0;
    switch (opcode) {
    case G7NIC_CPL_CLOSE_LISTSRV_RPL:
        rec = _ByStid(Area, tid);
        if (rec != NULL && rec->Kind == PFVF_RES_LISTENER) {
            F->Vf = rec->VfNumber;
            F->Record = rec;
            InterlockedOr(&rec->ConnState, PFVF_CONN_CLOSE_LISTSRV_RPL);
            _Free(Adapter, Area, F);
        }
        return;
    case G7NIC_CPL_PASS_OPEN_RPL:
        rec = _ByStid(Area, tid);
        if (rec != NULL && rec->Kind == PFVF_RES_LISTENER) {
            F->Vf = rec->VfNumber;
            F->Record = rec;
            InterlockedOr(&rec->ConnState, PFVF_CONN_PASS_OPEN_RPL);
            if (Cpl[7] != 0) _Free(Adapter, Area, F);
        }
        return;
    case G7NIC_CPL_ACT_OPEN_RPL: {
        const ULONG atid = _Get24(Cpl + 4) & kAtidMask;
        rec = _ByAtid(Area, atid);
        if (rec == NULL || rec->Kind != PFVF_RES_ACT_CONN) return;
        F->Vf = rec->VfNumber;
        F->Record = rec;
        const UCHAR status = Cpl[7];
        if (status == 0) return;
        if ((status >= 1 && status <= 3) || status == 21 || status == 22) {
            InterlockedOr(&rec->ConnState, PFVF_CONN_OPEN_FAILED);
            _Free(Adapter, Area, F);
        } else if (status >= 35 && status <= 37) {
            InterlockedOr(&rec->ConnState, PFVF_CONN_OPEN_FAILED);
        } else {
            _MoveToTid(Area, rec, atid, tid);
            InterlockedOr(&rec->ConnState, PFVF_CONN_MOVED_TO_TID);
        }
        return;
    }
    case G7NIC_CPL_PEER_CLOSE:
        bit = PFVF_CONN_PEER_CLOSE;
        break;
    case G7NIC_CPL_ABORT_REQ_RSS:
        bit = PFVF_CONN_ABORT_REQ_RSS;
        break;
    case G7NIC_CPL_ABORT_RPL_RSS:
        bit = PFVF_CONN_ABORT_RPL_RSS;
        break;
    case G7NIC_CPL_CLOSE_CON_RPL:
        bit = PFVF_CONN_CLOSE_CON_RPL;
        break;
    case G7NIC_CPL_RX_DATA:
    case G7NIC_CPL_SET_TCB_RPL:
    case G7NIC_CPL_RX_PKT:
    case 0xA2:  // RDMA_TERMINATE
    case G7NIC_CPL_FW4_ACK:
        break;
    case 0x40: {  // ACT_ESTABLISH
        if (Length < 12) return;
        const ULONG atid = G7GetBe16(Cpl + 10) & kAtidMask;
        rec = _ByAtid(Area, atid);
        if (rec == NULL || rec->Kind != PFVF_RES_ACT_CONN) return;
        _MoveToTid(Area, rec, atid, tid);
        InterlockedOr(&rec->ConnState, PFVF_CONN_ACT_ESTABLISHED);
        F->Vf = rec->VfNumber;
        F->Record = rec;
        return;
    }
    case 0x41:  // PASS_ESTABLISH
        bit = PFVF_CONN_PASS_ESTABLISHED;
        break;
    case 0x44: {  // PASS_ACCEPT_REQ: the listener's function gets the new connection
        if (Length < 20) return;
        PFVF_RES_REC* listener = _ByStid(Area, _Get24(Cpl + 17));
        if (listener == NULL || listener->Kind != PFVF_RES_LISTENER) return;
        F->Vf = listener->VfNumber;
        return;  // the record is made outside the lock (see below)
    }
    default:
        return;
    }
    rec = _ByTid(Area, tid);
    if (rec == NULL) return;
    if (bit != 0) InterlockedOr(&rec->ConnState, bit);
    F->Vf = rec->VfNumber;
    F->Record = rec;
}

// A free forwarded-response buffer of the channel, taken; NULL when every one is in use.
PUCHAR _TakeForwardBuffer(PFVF_VF_CHANNEL* Channel)
{
    for (;;) {
        const LONG64 free = InterlockedCompareExchange64(&Channel->ForwardFree, 0, 0);
        if (free == 0) return NULL;
        const ULONG n = (ULONG)__builtin_ctzll((unsigned long long)free);
        const LONG64 taken = free & ~(LONG64)(1ULL << n);
        if (InterlockedCompareExchange64(&Channel->ForwardFree, taken, free) == free) return Channel->Forward[n];
    }
}

void _GiveForwardBuffer(PFVF_VF_CHANNEL* Channel, PUCHAR Buffer)
{
    const ULONG n = (ULONG)((Buffer - Channel->Forward[0]) / PFVF_READ_MAX_RESPONSE);
    InterlockedOr64(&Channel->ForwardFree, (LONG64)(1ULL << n));
}

// The bytes the adapter puts in each free-list buffer of the RDMA queues before it goes
// on to the next (their stride, as the receive path counts them); 0 before the queues.
ULONG _RdmaFlBufferBytes(const NicCtx* Adapter)
{
    const ULONG usable = Adapter->RespQue[G7NIC_RX_RDMA_FIRST].FreeList[0].UsableBufferLength;
    return usable != 0 ? usable + Adapter->PacketShift : 0;
}

// Copies a message's Length bytes out of its free-list buffers, each filled to Stride
// bytes but the last. FALSE when they cannot be told apart (no stride, too few buffers).
BOOLEAN _GatherPayload(PUCHAR Destination, const NicRxBufList* BufList, ULONG Length, ULONG Stride)
{
    if (BufList->BufferCount == 1) {
        RtlCopyMemory(Destination, BufList->FirstBuffer, Length);
        return TRUE;
    }
    if (Stride == 0 || BufList->BufferCount > G7NIC_RX_BUF_LIST_MAX ||
        (ULONG64)Stride * BufList->BufferCount < Length)
        return FALSE;
    ULONG copied = 0;
    for (ULONG i = 0; i < BufList->BufferCount && copied < Length; i++) {
        const ULONG part = Length - copied < Stride ? Length - copied : Stride;
        if (BufList->Buffers[i] == NULL) return FALSE;
        RtlCopyMemory(Destination + copied, BufList->Buffers[i], part);
        copied += part;
    }
    return copied == Length;
}

}  // namespace

int PfVf_Pf_uld_rx_handler(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList, ULONG* Owner)
{
    if (PfVf_Pf_uld_rx_handlerTestHook != NULL) return PfVf_Pf_uld_rx_handlerTestHook(Adapter, Entry, BufList, Owner);
    *Owner = G7NIC_PFVF_NOT_A_VF;
    PfVfChannel* area = Adapter->PfVfChannel;
    if (area == NULL || area->VfChannelMask == 0 || BufList == G7NIC_RX_NOTIFICATION) return 0;

    // The CPL: in the free-list buffer when there is one, else behind the descriptor's
    // 8-byte header (a CPL the firmware wrapped follows the FW4 header too).
    UCHAR opcode = Entry[G7NIC_RSP_OPCODE];
    const UCHAR* payload = NULL;
    ULONG payloadLength = 0;
    const UCHAR* cpl;
    ULONG cplLength;
    if (BufList != NULL) {
        const ULONG shift = Adapter->PacketShift;
        payload = (const UCHAR*)BufList->FirstBuffer;
        payloadLength = BufList->PayloadLength;
        if (payload == NULL || payloadLength <= shift || payload[shift] != opcode) {
            // The buffer's first bytes as the adapter left them, where there are eight.
            const ULONG64 contents = payload != NULL && payloadLength >= shift + 8 ? G7GetBe64(payload + shift) : 0;
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "%s: unexpected FL contents at %p, RSS %#llx, FL %#llx, len %u\n",
                     "pfvf", payload, (unsigned long long)G7GetBe64(Entry), (unsigned long long)contents,
                     payloadLength);
            *Owner = 0;
            return 0;
        }
        cpl = payload + shift;
        cplLength = payloadLength - shift;
    } else {
        cpl = Entry + G7NIC_RSP_PAYLOAD;
        cplLength = G7NIC_RSP_ENTRY_SIZE - G7NIC_RSP_PAYLOAD;
        if (opcode == G7NIC_CPL_FW4_MSG && Entry[9] == kFw4WrappedCpl) {
            cpl += 8;
            cplLength -= 8;
            opcode = cpl[0];
        }
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : cpl received: %s (%#x)\n", G7Nic_AdapterNumber(Adapter),
             G7Nic_CplOpcodeName(opcode), (ULONG)opcode);

    // The response: descriptor and payload, so a firmware reply's cookie can be put back.
    const ULONG m = BufList != NULL ? payloadLength : 0;
    // A message longer than one buffer goes on in the next ones; only the CPL's own
    // bytes must lie in the first.
    const ULONG stride = BufList != NULL && BufList->BufferCount > 1 ? _RdmaFlBufferBytes(Adapter) : 0;
    if (BufList != NULL && BufList->BufferCount > 1) {
        if (stride == 0 || payload + stride <= cpl) {
            *Owner = 0;
            return 0;
        }
        if (payload + stride < cpl + cplLength) cplLength = (ULONG)(payload + stride - cpl);
    }
    ULONG vf = G7NIC_PFVF_NOT_A_VF;
    Found found = {NULL, G7NIC_PFVF_NOT_A_VF, NULL};
    PUCHAR response = NULL;
    PFVF_VF_CHANNEL* forwardChannel = NULL;  // whose buffer `response` is, else pool
    const ULONG responseLength = PFVF_CPL_PAYLOAD + m;
    if (opcode == G7NIC_CPL_FW6_MSG) {
        // The cookie is rewritten in a copy; the original descriptor stays the DPC's.
        response = (PUCHAR)ExAllocatePoolZero(NonPagedPool, responseLength, PFVF_FWD_TAG);
        if (response == NULL) return 0;
        RtlCopyMemory(response + PFVF_CPL_DESC, Entry, PFVF_CPL_DESC_SIZE);
        if (m != 0 && !_GatherPayload(response + PFVF_CPL_PAYLOAD, BufList, m, stride)) {
            ExFreePoolWithTag(response, PFVF_FWD_TAG);
            *Owner = 0;
            return 0;
        }
        PUCHAR copy = BufList != NULL ? response + PFVF_CPL_PAYLOAD + (cpl - payload)
                                      : response + PFVF_CPL_DESC + (cpl - Entry);
        vf = PfVf_Pf_HandleFW6Msg(Adapter, copy, cplLength);
        if (vf == G7NIC_PFVF_NOT_A_VF) {
            ExFreePoolWithTag(response, PFVF_FWD_TAG);
            return 0;
        }
        // A passive connection the firmware offloaded for the function: its tid's later
        // messages are the function's as a PASS_ACCEPT_REQ's are.
        PFVF_VF_CHANNEL* channel = vf < PFVF_MAX_VFS ? PfVf_Pf_FindChannel(Adapter, vf) : NULL;
        if (channel != NULL && copy[1] == G7NIC_FW6_TYPE_OFLD_CONN_REPLY &&
            copy[G7NIC_FW6_OFLD_CONN_STATE] == G7NIC_OFLD_CONN_STATE_PASSIVE && copy[G7NIC_FW6_OFLD_CONN_STATUS] == 0) {
            const ULONG tid = G7GetBe32(copy + G7NIC_FW6_OFLD_CONN_TID);
            KIRQL irql;
            KeAcquireSpinLock(&area->Lock, &irql);
            const BOOLEAN free = area->VfTidOwners != NULL && tid < area->TidCount && area->VfTidOwners[tid] == NULL;
            KeReleaseSpinLock(&area->Lock, irql);
            PFVF_RES_REC* rec;
            if (free && PfVf_Pf_AllocSocketResources(Adapter, channel, PFVF_RES_PASS_CONN, tid, 6, 0, &rec) ==
                            STATUS_SUCCESS)
                InterlockedOr(&rec->ConnState, PFVF_CONN_PASS_ACCEPT_REQ);
        }
    } else {
        KIRQL irql;
        KeAcquireSpinLock(&area->Lock, &irql);
        _Classify(Adapter, area, cpl, cplLength, &found);
        vf = found.Vf;
        PFVF_VF_CHANNEL* channel = vf < PFVF_MAX_VFS ? PfVf_Pf_ChannelAt(area, vf) : NULL;
        PfVfTermAction action;
        BOOLEAN terminate = FALSE;
        if (channel != NULL && (channel->State & PFVF_STATE_TEARDOWN) != 0) {
            // The function is going: its connections are ended, nothing is forwarded.
            if (found.Record != NULL) {
                PfVf_Pf_TerminateDecide(Adapter, channel, found.Record, &action);
                terminate = TRUE;
            }
            // Whether the teardown is complete is decided while the channel is certainly
            // there: once the teardown's waiter wakes, it frees the channel.
            if (IsListEmpty(&channel->ResLists[PFVF_RES_ACT_CONN]) &&
                IsListEmpty(&channel->ResLists[PFVF_RES_PASS_CONN]) &&
                IsListEmpty(&channel->ResLists[PFVF_RES_LISTENER]))
                KeSetEvent(&channel->TeardownEvent, IO_NO_INCREMENT, FALSE);
            KeReleaseSpinLock(&area->Lock, irql);
            if (terminate) PfVf_Pf_TerminateAct(Adapter, &action);
            PfVf_Pf_FreeRecord(found.Free);
            *Owner = vf;
            return 0;
        }
        KeReleaseSpinLock(&area->Lock, irql);
        PfVf_Pf_FreeRecord(found.Free);
        if (vf == G7NIC_PFVF_NOT_A_VF || channel == NULL) return 0;
        if (opcode == 0x44) {
            PFVF_RES_REC* rec;
            if (PfVf_Pf_AllocSocketResources(Adapter, channel, PFVF_RES_PASS_CONN, _Get24(cpl + 1), 6, 0, &rec) !=
                STATUS_SUCCESS) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : PfVf_Pf_AllocSocketResources failed\n",
                         G7Nic_AdapterNumber(Adapter));
            } else {
                InterlockedOr(&rec->ConnState, PFVF_CONN_PASS_ACCEPT_REQ);
            }
        }
        *Owner = vf;
        // A response the function could never read would hold back every later one.
        if (responseLength > PFVF_READ_MAX_RESPONSE) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u][VfId%d] : cpl %#x of %u bytes not forwarded\n",
                     G7Nic_AdapterNumber(Adapter), vf, (ULONG)opcode, m);
            return 0;
        }
        response = _TakeForwardBuffer(channel);
        if (response == NULL) return -12;
        forwardChannel = channel;
        RtlZeroMemory(response, PFVF_CPL_PAYLOAD);
        RtlCopyMemory(response + PFVF_CPL_DESC, Entry, PFVF_CPL_DESC_SIZE);
        if (m != 0 && !_GatherPayload(response + PFVF_CPL_PAYLOAD, BufList, m, stride)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u][VfId%d] : cpl %#x in %u buffers not forwarded\n",
                     G7Nic_AdapterNumber(Adapter), vf, (ULONG)opcode, BufList->BufferCount);
            _GiveForwardBuffer(channel, response);
            return 0;
        }
    }
    *Owner = vf;
    if (responseLength <= PFVF_READ_MAX_RESPONSE) {
        PfVfPut16(response + PFVF_RSP_TYPE, PFVF_MSG_CPL);
        PfVfPut32(response + PFVF_RSP_SIZE_HINT, 16);
        PfVfPut32(response + PFVF_CPL_DESC_OFFSET, PFVF_CPL_DESC);
        PfVfPut32(response + PFVF_CPL_DESC_LENGTH, PFVF_CPL_DESC_SIZE);
        PfVfPut32(response + PFVF_CPL_PAYLOAD_OFFSET, PFVF_CPL_PAYLOAD);
        PfVfPut32(response + PFVF_CPL_PAYLOAD_LENGTH, m);
        (void)PfVf_Pf_SaveRespToSwRing(Adapter, vf, response, responseLength);
    }
    if (forwardChannel != NULL)
        _GiveForwardBuffer(forwardChannel, response);
    else
        ExFreePoolWithTag(response, PFVF_FWD_TAG);
    return 0;
}

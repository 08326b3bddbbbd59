// The virtual function's end of the PF-VF channel: chunked writes of its messages, the
// reader of the physical function's answers, the waiting senders, the polling thread,
// and the buffers of forwarded adapter messages.
#include "nic/trace_log.h"

#include "virt/pfvf_vf.h"

#include <string.h>

#include <g7_formats.h>

#include "iwarp/device.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/rx_handler.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/cpl.h"
#include "nic/receive.h"
#include "virt/vf_mode.h"

namespace {

// Names the work request opcodes for the trace in PfVf_Vf_SubmitWr. An opcode not listed gives an
// empty string, so that trace prints the number beside the name.
const char* _WrName(UCHAR Opcode)
{
    switch (Opcode) {
    case 0x0A: return "FLOWC_WR";
    case 0x0B: return "OFLD_TX_DATA_WR";
    case 0x05: return "TP_WR";
    case 0x0C: return "RI_RES_WR";
    case 0x04: return "ULPTX_WR";
    case 0x2F: return "OFLD_CONNECTION_WR";
    case 0x0D: return "RI_WR";
    default: return "";
    }
}

// NULL before PfVf_Vf_Iwarp_Init publishes the channel and again once PfVf_Vf_Iwarp_Deinit or a
// failed init has cleared it. The entry points that test for NULL rely on this.
PfVfVfChannel* _Channel(NicCtx* Adapter) { return Adapter->VfChannel; }

// Issues one bus command for both directions: Data is the source of a G7_VF_WRITE_CFG_BLOCK and
// the destination of a G7_VF_READ_CFG_BLOCK. Callers take any non-zero result as a failure and
// stop their transfer.
int _Bus(NicCtx* Adapter, ULONG Command, ULONG BlockId, ULONG Length, PVOID Data)
{
    VbdCmdBlock cmd;
    RtlZeroMemory(&cmd, sizeof(cmd));
    VbdCmdPut32(&cmd, 8, BlockId);
    VbdCmdPut32(&cmd, 12, Length);
    VbdCmdPutPtr(&cmd, 48, Data);
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, Command, &cmd);
}

// Must run before the request is sent, or an answer that comes back quickly would find no waiter
// and be counted as stray. The record must be in nonpaged memory, because it is linked and later
// written while a spin lock is held.
void _AddWaiter(PfVfVfChannel* Ch, PFVF_WAITER* W, ULONG Kind, ULONG Length)
{
    RtlZeroMemory(W, sizeof(*W));
    W->Kind = Kind;
    W->Length = Length;
    KeInitializeEvent(&W->Event, NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&Ch->WaiterLock, &irql);
    InsertTailList(&Ch->Waiters, &W->Link);
    KeReleaseSpinLock(&Ch->WaiterLock, irql);
}

// Leaves the set of waiting senders: after it, no reader writes into the record.
void _RemoveWaiter(PfVfVfChannel* Ch, PFVF_WAITER* W)
{
    KIRQL irql;
    KeAcquireSpinLock(&Ch->WaiterLock, &irql);
    // _Answer may already have unlinked the record. It leaves the link pointing at itself, so this
    // second removal changes nothing but the record.
    RemoveEntryList(&W->Link);
    InitializeListHead(&W->Link);
    KeReleaseSpinLock(&Ch->WaiterLock, irql);
}

// Copies an answer into the waiter its cookie names, if that sender still waits.
void _Answer(PfVfVfChannel* Ch, ULONG64 Cookie, const UCHAR* Entries, ULONG Count, ULONG Length)
{
    KIRQL irql;
    KeAcquireSpinLock(&Ch->WaiterLock, &irql);
    PFVF_WAITER* found = NULL;
    for (LIST_ENTRY* e = Ch->Waiters.Flink; e != &Ch->Waiters; e = e->Flink) {
        PFVF_WAITER* w = CONTAINING_RECORD(e, PFVF_WAITER, Link);
        // The cookie is only compared with the addresses on the list, never dereferenced. An
        // answer that comes after its sender gave up therefore matches no record and touches no
        // freed memory.
        if ((ULONG64)(ULONG_PTR)w == Cookie) {
            found = w;
            break;
        }
    }
    // The length must equal the one the sender gave to _AddWaiter, so an answer of another size
    // leaves the waiter on the list, still waiting, and counts as stray.
    if (found != NULL && found->Length == Length && PfVfCopyFromEntries(Entries, Count, 0, found->Answer, Length)) {
        RemoveEntryList(&found->Link);
        InitializeListHead(&found->Link);
        // Set while WaiterLock is still held. The woken sender has to take the same lock in
        // _RemoveWaiter before it frees the record, so the record outlives this call.
        KeSetEvent(&found->Event, IO_NO_INCREMENT, FALSE);
    } else {
        Ch->StrayAnswers++;
    }
    KeReleaseSpinLock(&Ch->WaiterLock, irql);
}

NTSTATUS _Wait(PFVF_WAITER* W, LONGLONG Timeout100ns)
{
    LARGE_INTEGER timeout;
    // A negative due time is relative to now, in units of 100 ns: a Timeout100ns of 10000000 waits
    // one second.
    timeout.QuadPart = -Timeout100ns;
    return KeWaitForSingleObject(&W->Event, Executive, KernelMode, FALSE, &timeout);
}

// The one result PfVf_Vf_AllocResource returns for every failure on this side: no channel, no
// memory, a failed write or no answer in time. The kind goes into the word, so it is built for
// each call.
ULONG _Refusal(USHORT Kind) { return PfVfAllocFailureWord(Kind, (ULONG)PFVF_VF_ETIMEDOUT); }

void _FreeSkbList(PfVfVfChannel* Ch)
{
    // Frees the buffers for good, unlike PfVf_Vf_FreeRxSkb, which puts them back on this list.
    skb* buf;
    while ((buf = skb_dequeue(&Ch->RxSkbList)) != NULL) kfree_skb(buf);
}

// Delivers one forwarded CPL response to the iWARP provider.
int _DeliverCpl(NicCtx* Adapter, const UCHAR* Entries, ULONG Count, ULONG Length)
{
    // A malformed response is dropped with 0, which lets the reader go on to the next block, while
    // -12 reports that no buffer could be had. This test also keeps the subtraction in the payload
    // check below from wrapping.
    if (Length < PFVF_CPL_RSP_HEADER) return 0;
    UCHAR header[PFVF_CPL_RSP_HEADER];
    if (!PfVfCopyFromEntries(Entries, Count, 0, header, sizeof(header))) return 0;
    const ULONG payload = PfVfGet32(header + PFVF_CPL_PAYLOAD_LENGTH);
    // The lengths are the PF's word: the payload must lie inside this response.
    if (payload > Length - PFVF_CPL_RSP_HEADER) return 0;
    // The header gets a buffer of its own, apart from the payload: the handler takes the
    // descriptor and the payload list as two arguments.
    skb* desc = PfVf_Vf_AllocRxSkb(Adapter);
    if (desc == NULL) return -12;
    RtlCopyMemory(desc->data, header, sizeof(header));
    skb* data = NULL;
    NicRxBufList list;
    RtlZeroMemory(&list, sizeof(list));
    if (payload != 0) {
        // A payload of up to PFVF_VF_SKB_SIZE bytes uses a listed buffer; one byte more needs an
        // allocation of its own size. The release below repeats the same test, so an odd-sized
        // buffer never gets onto the list.
        data = payload <= PFVF_VF_SKB_SIZE ? PfVf_Vf_AllocRxSkb(Adapter) : alloc_skb(payload, PFVF_VF_SKB_TAG);
        if (data == NULL) {
            PfVf_Vf_FreeRxSkb(Adapter, desc);
            return -12;
        }
        (void)PfVfCopyFromEntries(Entries, Count, PFVF_CPL_PAYLOAD, data->data, payload);
        list.Buffers[0] = data->data;
        list.FirstBuffer = data->data;
        list.BufferCount = 1;
        list.PayloadLength = payload;
    }
    // The list lives on this stack and both buffers are given back right after the call, so what
    // the handler is passed is valid only until it returns. A response without payload passes NULL
    // instead of an empty list.
    const int result = xriw_uld_rx_handler(Adapter->UldContext, desc->data + PFVF_CPL_DESC, data != NULL ? &list : NULL);
    PfVf_Vf_FreeRxSkb(Adapter, desc);
    if (data != NULL) {
        if (payload <= PFVF_VF_SKB_SIZE) PfVf_Vf_FreeRxSkb(Adapter, data);
        else kfree_skb(data);
    }
    return result;
}

// Reads the blocks about every 200 ms, so answers and forwarded messages are fetched even if no
// notice of a changed block arrives.
VOID _PollThread(PVOID Context)
{
    PfVfVfChannel* ch = (PfVfVfChannel*)Context;
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the flag.
    while (InterlockedCompareExchange(&ch->PollStop, 0, 0) == 0) {
        NdisMSleep(200000);
        // Tested again after the sleep, so a stop requested meanwhile does not have to wait for
        // another read pass.
        if (InterlockedCompareExchange(&ch->PollStop, 0, 0) != 0) break;
        (void)PfVf_Vf_ReadBlocks(ch->Adapter);
    }
    // Clearing the flag is the reply PfVf_Vf_StopPollThread waits for. The channel may be freed
    // from then on, so the thread must not touch ch after this line.
    InterlockedExchange(&ch->PollStop, 0);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Sends init or teardown; for init waits for the answer and fills Answer.
NTSTATUS _SendInit(NicCtx* Adapter, UCHAR Op, UCHAR* Answer)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    UCHAR message[PFVF_IWARP_MSG_SIZE];
    // Teardown carries cookie 0 and has no waiter. Its send result is dropped and Answer stays
    // unwritten, so the caller must not read it.
    if (Op == PFVF_OP_TEARDOWN) {
        PfVfBuildRequest(message, sizeof(message), PFVF_MSG_IWARP, 0, Op, 0);
        (void)PfVf_Vf_SendBlock(Adapter, message, sizeof(message), TRUE);
        return STATUS_SUCCESS;
    }
    PFVF_WAITER* waiter = (PFVF_WAITER*)ExAllocatePoolZero(NonPagedPool, sizeof(PFVF_WAITER), PFVF_VF_BLOCK_TAG);
    if (waiter == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : NdisAllocateFromNPagedLookasideList failed\n",
                 G7Nic_AdapterNumber(Adapter));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _AddWaiter(ch, waiter, 2, PFVF_INIT_RSP_SIZE);
    // The result of the wait below is discarded, so this word alone tells whether the PF answered.
    // If no answer overwrites it, the check at the end sees this starting value.
    PfVfPut32(waiter->Answer + PFVF_RSP_STATUS, PFVF_INIT_STATUS_NONE);
    PfVfBuildRequest(message, sizeof(message), PFVF_MSG_IWARP, 0, Op, (ULONG64)(ULONG_PTR)waiter);
    NTSTATUS status = STATUS_SUCCESS;
    if (PfVf_Vf_SendBlock(Adapter, message, sizeof(message), TRUE) != 0) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        (void)_Wait(waiter, PFVF_VF_INIT_WAIT_100NS);
        // The notices of changed blocks are ignored until the adapter is up: the answer
        // comes with this read, so the sender still waits for it here.
        (void)PfVf_Vf_ReadBlocks(Adapter);
    }
    _RemoveWaiter(ch, waiter);
    // Copied only after the waiter has left the list, so no reader can change the answer halfway
    // through the copy.
    RtlCopyMemory(Answer, waiter->Answer, PFVF_INIT_RSP_SIZE);
    ExFreePoolWithTag(waiter, PFVF_VF_BLOCK_TAG);
    if (status == STATUS_SUCCESS && PfVfGet32(Answer + PFVF_RSP_STATUS) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : Error status received from PF %#x\n",
                 G7Nic_AdapterNumber(Adapter), PfVfGet32(Answer + PFVF_RSP_STATUS));
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

void _FillInfo(NicCtx* Adapter, const UCHAR* Answer, tarnet_lower_layer_info* Info)
{
    // The range words the PF sent go into the same words of this adapter's record.
    ULONG* words = (ULONG*)&Adapter->Common.ResourceRanges;
    // Words 6 to 9 come from four consecutive 32-bit values: i = 0 fills word 6 from offset 0 of
    // the group, i = 3 fills word 9 from offset 12. They must be in place before pbl_size and
    // stag_size are taken from the ranges below.
    for (ULONG i = 0; i < 4; i++) words[6 + i] = PfVfGet32(Answer + PFVF_INIT_RANGE_6_9 + 4 * i);
    words[4] = PfVfGet32(Answer + PFVF_INIT_RANGE_4_5);
    words[5] = PfVfGet32(Answer + PFVF_INIT_RANGE_4_5 + 4);
    // The limit words and range words 16 and 17 carry nothing (the PF's record has no
    // such fields). The two tables the lower-layer record points at go into this record
    // where the PF read them: the first ingress-queue ids (the PF's queue that the answers
    // of the function's RDMA work come to) and the MTU table.
    const ULONG64 replyQueues = PfVfGet64(Answer + PFVF_INIT_REPLY_QUEUE);
    static_assert(sizeof(Adapter->UldRxQueIds) >= sizeof(replyQueues));
    RtlCopyMemory(Adapter->UldRxQueIds, &replyQueues, sizeof(replyQueues));
    static_assert(PFVF_INIT_TABLE_SIZE == 2 * VBD_IDENTITY_TABLE_ENTRIES);
    RtlCopyMemory(Adapter->Common.Identity + VBD_IDENTITY_MTU_TABLE, Answer + PFVF_INIT_TABLE, PFVF_INIT_TABLE_SIZE);
    // The whole record is copied first and the pointers are replaced afterwards. Pointers in the
    // PF's copy refer to the PF's memory and mean nothing here, so a pointer member added to the
    // record needs its own assignment below.
    RtlCopyMemory(Info, Answer + PFVF_INIT_ULD_INFO, sizeof(*Info));
    Info->tids = Adapter->Common.TidTables;
    Info->port = &Adapter->Common.LldPort;
    Info->vres = (tarnet_resource_ranges*)&Adapter->Common.ResourceRanges;
    Info->rxq_ids = Adapter->UldRxQueIds;
    Info->mtus = (USHORT*)(Adapter->Common.Identity + VBD_IDENTITY_MTU_TABLE);
    Info->adapter = Adapter;
    Info->pbl_size = Adapter->Common.ResourceRanges.Pbl.Size;
    Info->stag_size = Adapter->Common.ResourceRanges.Stag.Size;
    Info->zero_word = 0;
    Info->pbl_offset = 0;
    Info->stag_offset = 0;
    // The chip as this function's own record names it (from its PCI device id).
    Info->chip_version = (UCHAR)Adapter->Common.ChipIdentity;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing.

int PfVf_Vf_SendBlock(NicCtx* Adapter, const UCHAR* Message, ULONG Length, BOOLEAN Direct)
{
    // The channel is not tested here, so callers must make sure it exists. The wait for the slot
    // has no time limit, which requires an IRQL of APC_LEVEL or lower.
    PfVfVfChannel* ch = _Channel(Adapter);
    // Sends rotate through 32 slots. The counter starts at 0 in the zeroed channel, so the first
    // send uses slot 1, the 31st slot 31 and the 32nd slot 0. The 33rd comes back to slot 1 and
    // waits if that send is still under way.
    const ULONG slot = (ULONG)InterlockedIncrement(&ch->WriteSeq) & 31;
    const ULONG block = slot + PFVF_BLOCK_FIRST_SLOT;
    (void)KeWaitForSingleObject(&ch->SlotEvents[block], Executive, KernelMode, FALSE, NULL);
    int result = 0;
    // The block id of each chunk is built from the bytes still left, not from the offset. A
    // message of two and a half chunks is announced with 2.5, 1.5 and 0.5 chunks left and sent as
    // two full parts and a half one. The first failing write ends the loop.
    for (ULONG done = 0; done < Length && result == 0;) {
        const ULONG left = Length - done;
        const ULONG part = left < PFVF_CHUNK_MAX ? left : PFVF_CHUNK_MAX;
        result = _Bus(Adapter, G7_VF_WRITE_CFG_BLOCK, PfVfChunkBlockId(block, left, Direct), part,
                      (PVOID)(Message + done));
        done += part;
    }
    // Signalled after a failure too, or the next sender to reach this slot would wait forever. The
    // event resets itself when a wait succeeds, so it lets one sender at a time into the slot and
    // chunks of two messages never mix there.
    KeSetEvent(&ch->SlotEvents[block], IO_NO_INCREMENT, FALSE);
    return result;
}

// Sends the request and blocks until the PF answers or the time runs out. The result is the status
// word of the answer, or the refusal word. What Object means depends on Kind: bytes to send for
// PFVF_RES_L2T_IDX and PFVF_RES_CLIP, a handle for the rest.
ULONG PfVf_Vf_AllocResource(NicCtx* Adapter, USHORT Kind, ULONG Value, PVOID Object)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    const ULONG refusal = _Refusal(Kind);
    if (ch == NULL) return refusal;
    // Waiter and message share one nonpaged allocation, so there is a single failure to handle and
    // a single free.
    struct Block {
        PFVF_WAITER waiter;
        UCHAR message[PFVF_RES_MSG_SIZE];
    };
    Block* b = (Block*)ExAllocatePoolZero(NonPagedPool, sizeof(Block), PFVF_VF_BLOCK_TAG);
    if (b == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF,
                 "[nic%u] NdkWriteVfResBlockList NdisAllocateFromNPagedLookasideList failed\n",
                 G7Nic_AdapterNumber(Adapter));
        return refusal;
    }
    _AddWaiter(ch, &b->waiter, 1, PFVF_RES_RSP_SIZE);
    PfVfBuildRequest(b->message, sizeof(b->message), PFVF_MSG_RES, (UCHAR)Kind, PFVF_OP_ALLOC,
                     (ULONG64)(ULONG_PTR)&b->waiter);
    PfVfPut32(b->message + PFVF_MSG_VALUE, Value);
    // For these two kinds Value is also the length of the data at Object, which travels inside the
    // message.
    if (Kind == PFVF_RES_L2T_IDX || Kind == PFVF_RES_CLIP) {
        if (Object != NULL && Value <= PFVF_MSG_INLINE_SIZE) RtlCopyMemory(b->message + PFVF_MSG_INLINE, Object, Value);
    } else {
        // Only the address is sent; the object itself is not read here.
        PfVfPut64(b->message + PFVF_MSG_HANDLE, (ULONG64)(ULONG_PTR)Object);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : send alloc %s to ring\n", G7Nic_AdapterNumber(Adapter),
             PfVfResKindName(Kind));
    ULONG result = refusal;
    if (PfVf_Vf_SendBlock(Adapter, b->message, sizeof(b->message), FALSE) == 0 &&
        _Wait(&b->waiter, PFVF_VF_ANSWER_WAIT_100NS) == STATUS_SUCCESS) {
        result = PfVfGet32(b->waiter.Answer + PFVF_RSP_STATUS);
        // The entry in the answer overwrites the caller's Object whatever the status word says.
        // Object must therefore have room for PFVF_L2T_SIZE bytes, even if Value was smaller.
        if (Kind == PFVF_RES_L2T_IDX && Object != NULL)
            RtlCopyMemory(Object, b->waiter.Answer + PFVF_RES_RSP_INLINE, PFVF_L2T_SIZE);
    }
    // Must come before the free: until the record is off the list, a reader may still write a late
    // answer into it.
    _RemoveWaiter(ch, &b->waiter);
    ExFreePoolWithTag(b, PFVF_VF_BLOCK_TAG);
    return result;
}

// Sends the release and does not wait. The cookie is 0, which is no waiter's address, so an answer
// to it would only raise StrayAnswers.
void PfVf_Vf_FreeResource(NicCtx* Adapter, USHORT Kind, ULONG64 Id, ULONG Value)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    if (ch == NULL) return;
    UCHAR message[PFVF_RES_MSG_SIZE];
    PfVfBuildRequest(message, sizeof(message), PFVF_MSG_RES, (UCHAR)Kind, PFVF_OP_FREE, 0);
    PfVfPut32(message + PFVF_MSG_VALUE, Value);
    // Id has three forms: for PFVF_RES_CLIP the address of Value bytes that are copied into the
    // message, for PFVF_RES_L2T_IDX a 64-bit handle, and otherwise an id of which the low 32 bits
    // are sent.
    if (Kind == PFVF_RES_CLIP) {
        if (Id != 0 && Value <= PFVF_MSG_INLINE_SIZE) RtlCopyMemory(message + PFVF_MSG_INLINE, (const void*)(ULONG_PTR)Id, Value);
    } else if (Kind == PFVF_RES_L2T_IDX) {
        PfVfPut64(message + PFVF_MSG_HANDLE, Id);
    } else {
        PfVfPut32(message + PFVF_MSG_ID, (ULONG)Id);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u]: free res %s\n", G7Nic_AdapterNumber(Adapter),
             PfVfResKindName(Kind));
    (void)PfVf_Vf_SendBlock(Adapter, message, sizeof(message), FALSE);
}

// Sends a work request through the PF and waits for its verdict. On 0 the packet is consumed, by
// its Completion or by being freed, and the caller must not touch it again. On any other result it
// still belongs to the caller.
int PfVf_Vf_SubmitWr(NicCtx* Adapter, pkt_ctx* Packet, ULONG Flag)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    // The length limit protects the fixed message array below. A packet of length 0 passes as long
    // as Data is not NULL.
    if (ch == NULL || Packet->DataLength > PFVF_VF_WR_MAX || Packet->Data == NULL) return -12;
    const ULONG length = PFVF_WR_MSG_HEADER + Packet->DataLength;
    struct Block {
        PFVF_WAITER waiter;
        UCHAR message[PFVF_WR_MSG_HEADER + PFVF_VF_WR_MAX];
    };
    Block* b = (Block*)ExAllocatePoolZero(NonPagedPool, sizeof(Block), PFVF_VF_BLOCK_TAG);
    if (b == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF,
                 "[nic%u] NdkWriteVfSubmitBlockList NdisAllocateFromNPagedLookasideList failed\n",
                 G7Nic_AdapterNumber(Adapter));
        return -12;
    }
    _AddWaiter(ch, &b->waiter, 3, PFVF_WR_RSP_SIZE);
    PfVfBuildRequest(b->message, length, PFVF_MSG_WR, 0, 0, (ULONG64)(ULONG_PTR)&b->waiter);
    // Of the caller's flags only PFVF_WR_FLAG_POOL is passed on; the other bits are masked off.
    PfVfPut32(b->message + PFVF_MSG_WR_FLAGS, Flag & PFVF_WR_FLAG_POOL);
    PfVfPut32(b->message + PFVF_MSG_WR_CLASS, Packet->ControlQueue != 0 ? PFVF_QUEUE_CLASS_CTRL : PFVF_QUEUE_CLASS_RDMA);
    PfVfPut32(b->message + PFVF_MSG_WR_OFFSET, PFVF_WR_BODY_OFFSET);
    PfVfPut32(b->message + PFVF_MSG_WR_LENGTH, Packet->DataLength);
    RtlCopyMemory(b->message + PFVF_MSG_WR_DATA, Packet->Data, Packet->DataLength);
    // An empty packet has no first byte to read, so it is traced as opcode 0.
    const UCHAR opcode = Packet->DataLength != 0 ? Packet->Data[0] : 0;
    if (opcode == 0x05 && Packet->DataLength > G7NIC_TP_WR_CPL)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : cpl sent: %s (%#x)\n", G7Nic_AdapterNumber(Adapter),
                 G7Nic_CplOpcodeName(Packet->Data[G7NIC_TP_WR_CPL]), (ULONG)Packet->Data[G7NIC_TP_WR_CPL]);
    else
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : WR sent: %s (%#x)\n", G7Nic_AdapterNumber(Adapter),
                 _WrName(opcode), (ULONG)opcode);
    int result = PfVf_Vf_SendBlock(Adapter, b->message, length, FALSE);
    if (result == 0) {
        // The status is read as a signed number: 0 or more means accepted, while 0xFFFFFFF4, which
        // is -12, becomes -1 here. A missing answer gives PFVF_VF_ETIMEDOUT, so the caller can
        // tell the two apart.
        if (_Wait(&b->waiter, PFVF_VF_ANSWER_WAIT_100NS) != STATUS_SUCCESS) result = PFVF_VF_ETIMEDOUT;
        else if ((LONG)PfVfGet32(b->waiter.Answer + PFVF_RSP_STATUS) < 0) result = -1;
    }
    _RemoveWaiter(ch, &b->waiter);
    ExFreePoolWithTag(b, PFVF_VF_BLOCK_TAG);
    if (result == 0) {
        if (Packet->Completion != NULL) Packet->Completion(Adapter, Packet);
        else ExFreePool(Packet);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Reading.

int PfVf_Vf_ReadBlocks(NicCtx* Adapter)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    if (ch == NULL) return -22;
    // One reader at a time, because RespBuf and the order of ReadSeq are shared by the poll
    // thread, the block notices and _SendInit. A second caller does not wait; it gets 1 back at
    // once.
    const LONG busy = InterlockedCompareExchange(&ch->ReaderBusy, 1, 0);
    if (busy != 0) return busy;
    int result = 0;
    // The loop leaves early only on a non-zero result, so 0 is returned only after all 4096
    // rounds. The limit keeps a steady flow of answers from holding the caller forever.
    for (int round = 0; round < 4096; round++) {
        // Steps through 32 slots as the writer does: from a zeroed counter the first read takes
        // slot 1 and the 32nd slot 0. ReadSeq is kept between calls, so the next pass goes on
        // where this one stopped.
        const ULONG block = ((ULONG)InterlockedIncrement(&ch->ReadSeq) & 31) + PFVF_BLOCK_FIRST_SLOT;
        // A read that copies nothing must not leave the last answer to be taken again.
        RtlZeroMemory(ch->RespBuf, PFVF_ANSWER_HEADER);
        result = _Bus(Adapter, G7_VF_READ_CFG_BLOCK, block, PFVF_CHUNK_MAX, ch->RespBuf);
        if (result != 0) break;
        const ULONG total = PfVfGet32(ch->RespBuf + PFVF_ANSWER_TOTAL);
        // The length comes from the PF and decides how far into RespBuf the next loop writes, so
        // it is checked first. The limit also keeps the sum with the header size from overflowing.
        if (total > PFVF_ANSWER_MAX_ENTRIES * PFVF_ENTRY_SIZE) {
            result = -1;
            break;
        }
        // The first chunk is already in the buffer, so this starts at the second. If header and
        // entries fit in one chunk, nothing more is read.
        for (ULONG at = PFVF_CHUNK_MAX; at < total + PFVF_ANSWER_HEADER && result == 0; at += PFVF_CHUNK_MAX)
            result = _Bus(Adapter, G7_VF_READ_CFG_BLOCK, block, PFVF_CHUNK_MAX, ch->RespBuf + at);
        if (result != 0) break;
        result = PfVf_Vf_InterpretBlock(Adapter, ch->RespBuf, PFVF_ANSWER_HEADER + total);
        if (result != 0) break;
    }
    // Released only after the last use of RespBuf, since another reader may start overwriting it
    // at once.
    InterlockedExchange(&ch->ReaderBusy, 0);
    return result;
}

int PfVf_Vf_InterpretBlock(NicCtx* Adapter, const UCHAR* Answer, ULONG Length)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    PFVF_ANSWER_WALK walk;
    // The -1 ends the loop in PfVf_Vf_ReadBlocks as well.
    if (!PfVfAnswerBegin(&walk, Answer, Length)) return -1;
    int result = 0;
    const UCHAR* entries;
    ULONG count;
    while (PfVfAnswerNext(&walk, &entries, &count)) {
        const ULONG length = PfVfResponseLength(entries, count);
        UCHAR header[PFVF_RSP_HEADER];
        // A response too short for the common header has no usable type or cookie, so it is
        // skipped and the walk goes on with the next one.
        if (length < PFVF_RSP_HEADER || !PfVfCopyFromEntries(entries, count, 0, header, sizeof(header))) continue;
        const USHORT type = PfVfGet16(header + PFVF_RSP_TYPE);
        const ULONG64 cookie = PfVfGet64(header + PFVF_RSP_COOKIE);
        switch (type) {
        case PFVF_MSG_IWARP:
            // The size given is the fixed one for this type, not the length the response claims.
            // _Answer compares it with what the waiter asked for.
            _Answer(ch, cookie, entries, count, PFVF_INIT_RSP_SIZE);
            break;
        case PFVF_MSG_WR:
            _Answer(ch, cookie, entries, count, PFVF_WR_RSP_SIZE);
            break;
        case PFVF_MSG_RES:
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u]: res %s %s\n", G7Nic_AdapterNumber(Adapter),
                     header[PFVF_RSP_OP] == PFVF_OP_ALLOC ? "alloc" : "free", PfVfResKindName(header[PFVF_RSP_KIND]));
            _Answer(ch, cookie, entries, count, PFVF_RES_RSP_SIZE);
            break;
        case PFVF_MSG_CPL:
            result = _DeliverCpl(Adapter, entries, count, length);
            break;
        // An unknown type is ignored without an error, so the responses after it are still
        // handled.
        default:
            break;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Buffers and queues.

skb* PfVf_Vf_AllocRxSkb(NicCtx* Adapter)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    skb* buf = ch != NULL ? skb_dequeue(&ch->RxSkbList) : NULL;
    if (buf == NULL) return alloc_skb(PFVF_VF_SKB_SIZE, PFVF_VF_SKB_TAG);
    // A buffer from the list has been used before or has only been queued, so its state is set up
    // afresh before it is handed out.
    init_skb(buf, buf->size);
    return buf;
}

// Only buffers of PFVF_VF_SKB_SIZE may be given back here, because PfVf_Vf_AllocRxSkb hands out
// whatever is on the list as that size. The list can grow beyond its first stock, since buffers
// allocated when it was empty end up on it too.
void PfVf_Vf_FreeRxSkb(NicCtx* Adapter, skb* Buffer)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    if (Buffer == NULL) return;
    if (ch == NULL) {
        kfree_skb(Buffer);
        return;
    }
    InitializeListHead(&Buffer->list);
    skb_queue_tail(&ch->RxSkbList, Buffer);
}

USHORT PfVf_Vf_GetIqId(NicCtx* Adapter) { return (USHORT)Adapter->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId; }

// ---------------------------------------------------------------------------
// Opening, polling and closing.

int PfVf_Vf_Iwarp_Init(NicCtx* Adapter, tarnet_lower_layer_info* Info)
{
    PfVfVfChannel* ch = (PfVfVfChannel*)ExAllocatePoolZero(NonPagedPool, sizeof(PfVfVfChannel), PFVF_VF_TAG);
    if (ch == NULL) return -12;
    ch->Adapter = Adapter;
    // The events start signalled, which marks every slot as free; otherwise the first send would
    // block.
    for (KEVENT& e : ch->SlotEvents) KeInitializeEvent(&e, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&ch->WaiterLock);
    InitializeListHead(&ch->Waiters);
    skb_queue_head_init(&ch->RxSkbList);
    // Published before the init request, because sending and reading find the channel through the
    // adapter.
    Adapter->VfChannel = ch;

    UCHAR answer[PFVF_INIT_RSP_SIZE];
    NTSTATUS status = _SendInit(Adapter, PFVF_OP_INIT, answer);
    if (status != STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u]: error %#x\n", G7Nic_AdapterNumber(Adapter),
                 (ULONG)status);
    } else {
        ch->TxOfldQSize = PfVfGet16(answer + PFVF_INIT_TX_OFLD_QSIZE);
        ch->TxCtrlQSize = PfVfGet16(answer + PFVF_INIT_TX_CTRL_QSIZE);
        ch->VfId = PfVfGet32(answer + PFVF_INIT_VF_ID);
        Adapter->VfId = ch->VfId;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "[nic%u]: TxOfldQSize %d TxCtrlQSize %d ntids %d\n",
                 G7Nic_AdapterNumber(Adapter), ch->TxOfldQSize, ch->TxCtrlQSize,
                 PfVfGet32(answer + PFVF_INIT_NTIDS));
        const int r = Vf_TidTableAlloc(Adapter, PfVfGet32(answer + PFVF_INIT_NTIDS),
                                       PfVfGet32(answer + PFVF_INIT_NSTIDS), PfVfGet32(answer + PFVF_INIT_NATIDS),
                                       PfVfGet32(answer + PFVF_INIT_STID_BASE));
        if (r != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u]: Vf_TidTableAlloc failed err %#x\n",
                     G7Nic_AdapterNumber(Adapter), (ULONG)r);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (status == STATUS_SUCCESS) {
        _FillInfo(Adapter, answer, Info);
        // Eight buffers for each entry of both queues: sizes of 1024 and 128 give 1152 * 8 = 9216.
        // Two 16-bit sizes give at most 1048560, so the product cannot overflow.
        const ULONG buffers = ((ULONG)ch->TxOfldQSize + ch->TxCtrlQSize) * 8;
        for (ULONG i = 0; i < buffers && status == STATUS_SUCCESS; i++) {
            skb* buf = alloc_skb(PFVF_VF_SKB_SIZE, PFVF_VF_SKB_TAG);
            if (buf == NULL) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : alloc_skb failed\n",
                         G7Nic_AdapterNumber(Adapter));
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                skb_queue_tail(&ch->RxSkbList, buf);
                ch->RxSkbCount++;
            }
        }
    }
    if (status == STATUS_SUCCESS) {
        // Started last, so its first pass finds the tables and buffers in place, and no later step
        // can fail while it runs.
        status = PsCreateSystemThread(&ch->PollThread, THREAD_ALL_ACCESS, NULL, NULL, NULL, _PollThread, ch);
        if (status != STATUS_SUCCESS) ch->PollThread = NULL;
    }
    if (status != STATUS_SUCCESS) {
        PfVf_Vf_StopPollThread(Adapter);
        // Also reached when the PF refused and no tables were allocated, so the call has to cope
        // with that state.
        Vf_TidTableFree(Adapter);
        _FreeSkbList(ch);
        Adapter->VfChannel = NULL;
        ExFreePoolWithTag(ch, PFVF_VF_TAG);
        return -12;
    }
    return 0;
}

// Waits until the thread has acknowledged the stop, which can take the rest of its 200 ms sleep or
// of a read pass. It must not be called from the poll thread, for instance out of a delivered
// message, as it would then wait for itself. Without a thread it returns at once, so a second call
// does no harm.
void PfVf_Vf_StopPollThread(NicCtx* Adapter)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    if (ch == NULL || ch->PollThread == NULL) return;
    InterlockedExchange(&ch->PollStop, 1);
    while (InterlockedCompareExchange(&ch->PollStop, 0, 0) != 0) NdisMSleep(100);
    ZwClose(ch->PollThread);
    ch->PollThread = NULL;
}

void PfVf_Vf_Iwarp_Deinit(NicCtx* Adapter)
{
    PfVfVfChannel* ch = _Channel(Adapter);
    if (ch == NULL) return;
    // The thread goes first because it uses the channel. The teardown message follows while the
    // channel is still published, since PfVf_Vf_SendBlock needs its slots; only then is the memory
    // released.
    PfVf_Vf_StopPollThread(Adapter);
    UCHAR unused[PFVF_INIT_RSP_SIZE];
    (void)_SendInit(Adapter, PFVF_OP_TEARDOWN, unused);
    Vf_TidTableFree(Adapter);
    _FreeSkbList(ch);
    Adapter->VfChannel = NULL;
    ExFreePoolWithTag(ch, PFVF_VF_TAG);
}

NDIS_STATUS PfVf_Vf_BlocksInvalidated(NicCtx* Adapter, ULONG64 BlockMask)
{
    // Only a mask of exactly 2 asks for the VLAN id; a mask of 3, for example, goes to the reader.
    if (BlockMask == 2) return Vf_GetVlanId(Adapter);
    // The mask does not choose the block: the reader follows its own sequence. Its result is
    // dropped, because being busy or finding nothing is no error for the notice.
    if (_Channel(Adapter) != NULL) (void)PfVf_Vf_ReadBlocks(Adapter);
    return NDIS_STATUS_SUCCESS;
}

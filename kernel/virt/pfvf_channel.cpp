// The physical function's channels to its virtual functions: creation and teardown,
// the response ring, the reassembly of written chunks, the reads, and the dispatcher.
#include "nic/trace_log.h"

#include "virt/pfvf_pf.h"
#include "virt/pfvf_wr.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/driver.h"
#include "rdma/ndk_provider.h"
#include "virt/vswitch.h"

namespace {

// The teardown waits this long for the adapter to answer the ends of the function's
// connections; a connection that never gets its answer is then dropped from the lists.
constexpr LONGLONG kTeardownWait100ns = 30LL * 1000 * 1000 * 10;

PfVfChannel* _Area(NicCtx* Adapter) { return Adapter->PfVfChannel; }

PfVfChannel* _CreateArea(NicCtx* Adapter)
{
    if (Adapter->PfVfChannel != NULL) return Adapter->PfVfChannel;
    PfVfChannel* area = (PfVfChannel*)ExAllocatePoolZero(NonPagedPool, sizeof(PfVfChannel), PFVF_CHANNEL_TAG);
    if (area == NULL) return NULL;
    area->Adapter = Adapter;
    KeInitializeSpinLock(&area->Lock);
    InterlockedExchangePointer((PVOID volatile*)&Adapter->PfVfChannel, area);
    return area;
}

BOOLEAN _AllocOwnerArrays(NicCtx* Adapter, PfVfChannel* Area)
{
    tid_tables* tids = Adapter->Common.TidTables;
    if (tids == NULL) return FALSE;
    const ULONG counts[3] = {tids->nstids, tids->natids, tids->ntids};
    PFVF_RES_REC** arrays[3] = {};
    for (ULONG i = 0; i < 3; i++) {
        const SIZE_T bytes = (SIZE_T)(counts[i] != 0 ? counts[i] : 1) * sizeof(PFVF_RES_REC*);
        arrays[i] = (PFVF_RES_REC**)ExAllocatePoolZero(NonPagedPool, bytes, PFVF_OWNERS_TAG);
        if (arrays[i] == NULL) {
            static const char* const names[3] = {"stid_tab", "atid_tab", "tid_tab"};
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] %s Allocation failed\n", G7Nic_AdapterNumber(Adapter),
                     names[i]);
            for (ULONG j = 0; j < i; j++) ExFreePoolWithTag(arrays[j], PFVF_OWNERS_TAG);
            return FALSE;
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    Area->VfStidOwners = arrays[0];
    Area->VfAtidOwners = arrays[1];
    Area->VfTidOwners = arrays[2];
    Area->StidCount = counts[0];
    Area->AtidCount = counts[1];
    Area->TidCount = counts[2];
    Area->StidBase = tids->stid_base;
    KeReleaseSpinLock(&Area->Lock, irql);
    return TRUE;
}

void _FreeOwnerArrays(PfVfChannel* Area)
{
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    PFVF_RES_REC** arrays[3] = {Area->VfStidOwners, Area->VfAtidOwners, Area->VfTidOwners};
    Area->VfStidOwners = Area->VfAtidOwners = Area->VfTidOwners = NULL;
    Area->StidCount = Area->AtidCount = Area->TidCount = 0;
    KeReleaseSpinLock(&Area->Lock, irql);
    for (PFVF_RES_REC** a : arrays)
        if (a != NULL) ExFreePoolWithTag(a, PFVF_OWNERS_TAG);
}

ULONG _RangeWord(NicCtx* Adapter, ULONG Word)
{
    const ULONG* words = (const ULONG*)&Adapter->Common.ResourceRanges;
    return Word < sizeof(NicResourceRanges) / sizeof(ULONG) ? words[Word] : 0;
}

USHORT _FunctionDensity(NicCtx* Adapter, ULONG Register)
{
    const PUCHAR window = Adapter->Common.RegisterWindow;
    if (window == NULL) return 1;
    const ULONG word = READ_REGISTER_ULONG((volatile ULONG*)(window + Register));
    return (USHORT)(1u << ((word >> G7NIC_VF_DENSITY_SHIFT) & G7NIC_VF_DENSITY_MASK));
}

void _BuildInitAnswer(NicCtx* Adapter, ULONG VfId, ULONG64 Cookie, PUCHAR Answer)
{
    PfVfBuildResponse(Answer, PFVF_INIT_RSP_SIZE, PFVF_MSG_IWARP, 0, PFVF_OP_INIT, 0, Cookie);
    PfVfPut32(Answer + PFVF_RSP_STATUS, 0);
    PfVfPut16(Answer + PFVF_INIT_TX_OFLD_QSIZE, (USHORT)Adapter->TxQue[G7NIC_TX_RDMA].Header.ElementCount);
    PfVfPut16(Answer + PFVF_INIT_TX_CTRL_QSIZE, (USHORT)Adapter->TxQue[G7NIC_TX_CTRL].Header.ElementCount);
    const tid_tables* tids = Adapter->Common.TidTables;
    PfVfPut32(Answer + PFVF_INIT_NTIDS, tids->ntids);
    PfVfPut32(Answer + PFVF_INIT_NSTIDS, tids->nstids);
    PfVfPut32(Answer + PFVF_INIT_NATIDS, tids->natids);
    PfVfPut32(Answer + PFVF_INIT_STID_BASE, (ULONG)tids->stid_base);
    // The four words at PFVF_INIT_LIMITS stay 0: no field of this adapter's record is such
    // a limit word (the limits the bus, the registry and the adapter set for the provider
    // reach the function in the lower-layer record below), so there is nothing to copy.
    PfVfPut32(Answer + PFVF_INIT_VF_ID, VfId);
    // The QP and CQ ranges: the function takes its ids from this adapter's tables, so
    // the adapter-wide start it must use rides in the upper half of each start word,
    // over the start it sees (the same ids here).
    for (ULONG i = 0; i < 4; i++) {
        ULONG word = _RangeWord(Adapter, 6 + i);
        if (i % 2 == 0) word = (word << 16) | (word & 0xFFFF);
        PfVfPut32(Answer + PFVF_INIT_RANGE_6_9 + 4 * i, word);
    }
    PfVfPut32(Answer + PFVF_INIT_RANGE_4_5, _RangeWord(Adapter, 4));
    PfVfPut32(Answer + PFVF_INIT_RANGE_4_5 + 4, _RangeWord(Adapter, 5));
    // The range record the bus gives holds 13 words (six ranges and the L2T size):
    // words 16 and 17 lie past it and go as 0.
    PfVfPut32(Answer + PFVF_INIT_RANGE_16_17, _RangeWord(Adapter, 16));
    PfVfPut32(Answer + PFVF_INIT_RANGE_16_17 + 4, _RangeWord(Adapter, 17));
    // The two tables the lower-layer record points at: the first 64 bits of the RDMA
    // ingress-queue ids (the first of them is the queue the answers of this adapter's
    // RDMA work come to, where the function's must come too) and the MTU table.
    ULONG64 replyQueues;
    static_assert(sizeof(Adapter->UldRxQueIds) >= sizeof(replyQueues));
    RtlCopyMemory(&replyQueues, Adapter->UldRxQueIds, sizeof(replyQueues));
    PfVfPut64(Answer + PFVF_INIT_REPLY_QUEUE, replyQueues);
    static_assert(PFVF_INIT_TABLE_SIZE == 2 * VBD_IDENTITY_TABLE_ENTRIES);
    RtlCopyMemory(Answer + PFVF_INIT_TABLE, Adapter->Common.Identity + VBD_IDENTITY_MTU_TABLE, PFVF_INIT_TABLE_SIZE);
    // The lower-layer record as the physical function's own provider gets it, its
    // addresses left out: they mean nothing in the guest, which sets its own.
    tarnet_lower_layer_info info;
    RtlZeroMemory(&info, sizeof(info));
    FillUldInfo(Adapter, &info);
    // A function's doorbell pages hold as many queues as the adapter's registers for
    // functions say, not as many as this function's own.
    info.udb_density = _FunctionDensity(Adapter, G7NIC_REG_VF_USER_DB_DENSITY);
    info.ucq_density = _FunctionDensity(Adapter, G7NIC_REG_VF_USER_CQ_DENSITY);
    info.tids = NULL;
    info.port = NULL;
    info.vres = NULL;
    info.bar2 = NULL;
    info.gts_reg = NULL;
    info.db_reg = NULL;
    info.reg_bus_base = 0;
    info.rxq_ids = NULL;
    info.mtus = NULL;
    info.adapter = NULL;
    RtlCopyMemory(Answer + PFVF_INIT_ULD_INFO, &info, sizeof(info));
}

BOOLEAN _VfMayOpen(NicCtx* Adapter, ULONG VfId, NTSTATUS* Status)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (VfId >= PFVF_MAX_VFS || sw == NULL || sw->VfTable[VfId] == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%d] VFId: %d is deleted already\n",
                 G7Nic_AdapterNumber(Adapter), VfId);
        *Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    // Only the function's own VPort is its way in: NDIS may have given the index it
    // remembers to the host's VPort or another function's since.
    const ULONG vport = sw->VfTable[VfId]->VPortIndex;
    if (!Adapter->IsVSwitch || vport >= G7NIC_MAX_VPORTS || sw->VPorts[vport] == NULL ||
        sw->VPorts[vport]->pVF != sw->VfTable[VfId] || sw->VPortNdkEnabled[vport] == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%d] VFId: %d NDK not enabled on VPORT\n",
                 G7Nic_AdapterNumber(Adapter), VfId);
        *Status = NDIS_STATUS_ADAPTER_NOT_READY;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

PFVF_VF_CHANNEL* PfVf_Pf_FindChannel(NicCtx* Adapter, ULONG VfId)
{
    PfVfChannel* area = _Area(Adapter);
    if (area == NULL || VfId >= PFVF_MAX_VFS) return NULL;
    return (PFVF_VF_CHANNEL*)InterlockedCompareExchangePointer((PVOID volatile*)&area->VfChannels[VfId], NULL, NULL);
}

// ---------------------------------------------------------------------------
// The response ring.

BOOLEAN PfVf_Pf_SaveRespToSwRing(NicCtx* Adapter, ULONG VfId, const UCHAR* Response, ULONG Length)
{
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    if (channel == NULL) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&channel->RingLock, &irql);
    const BOOLEAN queued = PfVfRingPut(&channel->Ring, Response, Length);
    if (!queued) channel->Dropped++;
    KeReleaseSpinLock(&channel->RingLock, irql);
    if (!queued) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u][VfId%d] : SW Ring Credits exhausted\n",
                 G7Nic_AdapterNumber(Adapter), VfId);
        return FALSE;
    }
    (void)NdisMInvalidateConfigBlock(Adapter->AdapterHandle, VfId, 3);
    return TRUE;
}

ULONG PfVf_Pf_ReadRespFromSwRing(NicCtx* Adapter, ULONG VfId, PUCHAR Stage, ULONG Length)
{
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    if (channel == NULL || Length < PFVF_STAGE_SIZE) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&channel->RingLock, &irql);
    const ULONG taken = PfVfRingHarvest(&channel->Ring, Stage);
    KeReleaseSpinLock(&channel->RingLock, irql);
    return taken;
}

// ---------------------------------------------------------------------------
// Configuration blocks.

NDIS_STATUS PfVf_Pf_AdapterInfo(NicCtx* Adapter, ULONG VfId, PUCHAR Buffer, ULONG Length)
{
    if (Length < PFVF_INFO_SIZE) return NDIS_STATUS_BUFFER_TOO_SHORT;
    RtlZeroMemory(Buffer, PFVF_INFO_SIZE);
    const UCHAR* record = (const UCHAR*)&Adapter->ChildRecord;
    ULONG word36;
    USHORT word42;
    memcpy(&word36, record + 36, sizeof(word36));
    memcpy(&word42, record + 42, sizeof(word42));
    PfVfPut32(Buffer + PFVF_INFO_CHILD_WORD36, word36);
    PfVfPut32(Buffer + PFVF_INFO_CHILD_WORD42, word42);
    PfVfPut32(Buffer + PFVF_INFO_DRIVER_VERSION, Adapter->DriverContext->DriverVersion);
    // The adapter's identity texts as the function's tools show them: its description
    // and model, each cut to leave its NUL; without the bus's identity, the words the
    // function shows when it cannot read the block at all.
    UCHAR identity[VBD_ID_RECORD_SIZE] = {};
    if (G7Nic_VbdQueryInfo(&Adapter->Common, identity, VBD_QINFO_SELECTOR_ID_RECORD) == 0) {
        RtlCopyMemory(Buffer + PFVF_INFO_IDENTITY1, identity + VBD_ID_RECORD_DESCRIPTION,
                      PFVF_INFO_IDENTITY2 - PFVF_INFO_IDENTITY1 - 1);
        RtlCopyMemory(Buffer + PFVF_INFO_IDENTITY2, identity + VBD_ID_RECORD_MODEL,
                      PFVF_INFO_VLAN - PFVF_INFO_IDENTITY2 - 1);
    } else {
        static const char kNotAvailable[] = "Not available";
        static_assert(sizeof(kNotAvailable) <= PFVF_INFO_VLAN - PFVF_INFO_IDENTITY2);
        RtlCopyMemory(Buffer + PFVF_INFO_IDENTITY1, kNotAvailable, sizeof(kNotAvailable));
        RtlCopyMemory(Buffer + PFVF_INFO_IDENTITY2, kNotAvailable, sizeof(kNotAvailable));
    }
    const USHORT vlan = Adapter->VSwitch != NULL && VfId < PFVF_MAX_VFS ? Adapter->VSwitch->VfVlanIds[VfId] : 0;
    PfVfPut16(Buffer + PFVF_INFO_VLAN, vlan);
    VbdCmdBlock cmd;
    RtlZeroMemory(&cmd, sizeof(cmd));
    VbdCmdPut32(&cmd, 8, Adapter->Common.PfId);
    VbdCmdPut32(&cmd, 12, VfId + 1);
    VbdCmdPut32(&cmd, 16, vlan);
    (void)G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_SET_VF_PORT_INFO, &cmd);
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS PfVf_Pf_TakeChunk(NicCtx* Adapter, ULONG VfId, ULONG BlockId, const UCHAR* Chunk, ULONG Length)
{
    if ((BlockId & PFVF_BLOCK_DIRECT) != 0) {
        PfVf_Pf_HandleMessage(Adapter, VfId, Chunk, Length);
        return STATUS_SUCCESS;
    }
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    if (channel == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG slot = PfVfSlotOf(BlockId);
    // The function writes one message per slot at a time (its slot events); OIDs of one
    // adapter come one at a time, so the staging area has one writer.
    const ULONG fill = channel->WrFill[slot];
    if (Length > PFVF_STAGE_SIZE - fill) {
        channel->WrFill[slot] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if ((BlockId & PFVF_BLOCK_LAST) == 0) {
        RtlCopyMemory(channel->WrStage[slot] + fill, Chunk, Length);
        channel->WrFill[slot] = (USHORT)(fill + Length);
        return STATUS_SUCCESS;
    }
    if (fill == 0) {
        PfVf_Pf_HandleMessage(Adapter, VfId, Chunk, Length);
        return STATUS_SUCCESS;
    }
    RtlCopyMemory(channel->WrStage[slot] + fill, Chunk, Length);
    channel->WrFill[slot] = 0;
    PfVf_Pf_HandleMessage(Adapter, VfId, channel->WrStage[slot], fill + Length);
    return STATUS_SUCCESS;
}

NTSTATUS PfVf_Pf_ReadConfigBlock(NicCtx* Adapter, ULONG VfId, ULONG BlockId, PUCHAR Buffer, ULONG Length,
                                 ULONG* Copied)
{
    *Copied = 0;
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    if (channel == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG slot = PfVfSlotOf(BlockId);
    PUCHAR stage = channel->RdStage[slot];
    ULONG from = 0, count = 0;
    if (channel->RdPending[slot] != 0) {
        const ULONG pending = channel->RdPending[slot];
        from = channel->RdPos[slot];
        count = pending - from < PFVF_CHUNK_MAX ? pending - from : PFVF_CHUNK_MAX;
        if (from + count >= pending) channel->RdPending[slot] = channel->RdPos[slot] = 0;
        else channel->RdPos[slot] = (USHORT)(from + count);
    } else {
        (void)PfVf_Pf_ReadRespFromSwRing(Adapter, VfId, stage, PFVF_STAGE_SIZE);
        // Nothing new: success with nothing copied (the reader clears its header first).
        const ULONG total = PfVfGet32(stage + PFVF_ANSWER_TOTAL);
        if (total == 0) return STATUS_SUCCESS;
        if (total + PFVF_ANSWER_HEADER > PFVF_CHUNK_MAX) {
            channel->RdPending[slot] = (USHORT)(total + PFVF_ANSWER_HEADER);
            channel->RdPos[slot] = PFVF_CHUNK_MAX;
            count = PFVF_CHUNK_MAX;
        } else {
            count = total + PFVF_ANSWER_HEADER;
        }
    }
    if (count > Length) count = Length;
    RtlCopyMemory(Buffer, stage + from, count);
    *Copied = count;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch.

void PfVf_Pf_HandleMessage(NicCtx* Adapter, ULONG VfId, const UCHAR* Message, ULONG Length)
{
    if (Length < PFVF_MSG_BODY) return;
    const ULONG body = PfVfGet32(Message + PFVF_MSG_BODY_OFFSET);
    // Every sender puts the body behind the 16-byte header; the offsets of the fields
    // below are fixed from the block start, so no other body offset can be honoured.
    if (body != PFVF_MSG_BODY || Length < PFVF_IWARP_MSG_SIZE) return;
    const USHORT type = PfVfGet16(Message + PFVF_MSG_TYPE);
    const UCHAR op = Message[PFVF_MSG_OP];
    if (type == PFVF_MSG_IWARP) {
        if (op == PFVF_OP_INIT) (void)PfVf_Pf_Iwarp_Init(Adapter, VfId, Message);
        else if (op == PFVF_OP_TEARDOWN) PfVf_Pf_Iwarp_Deinit(Adapter, VfId);
        return;
    }
    if (PfVf_Pf_FindChannel(Adapter, VfId) == NULL) return;
    xriw_rdev* rdev = Adapter->UldContext != NULL ? xriw_uld_to_rdev(Adapter->UldContext) : NULL;
    if (rdev == NULL) return;
    switch (type) {
    case PFVF_MSG_WR:
        if (Length < PFVF_WR_MSG_HEADER) return;
        PfVf_Pf_HandleFWWorkRequestSubmit(Adapter, VfId, rdev, Message, Length);
        return;
    case PFVF_MSG_RES:
        if (Length < PFVF_RES_MSG_SIZE) return;
        if (op == PFVF_OP_ALLOC) PfVf_Pf_HandleResourceAlloc(Adapter, VfId, rdev, Message);
        else if (op == PFVF_OP_FREE) PfVf_Pf_HandleResourceFree(Adapter, VfId, rdev, Message);
        return;
    case PFVF_MSG_DEBUG:
        PfVf_Pf_HandleDebug(Adapter, VfId, rdev, Message);
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------
// Creation and teardown.

NTSTATUS PfVf_Pf_Iwarp_Init(NicCtx* Adapter, ULONG VfId, const UCHAR* Message)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!_VfMayOpen(Adapter, VfId, &status)) return status;
    if (Adapter->Common.TidTables == NULL || Adapter->UldContext == NULL) return NDIS_STATUS_ADAPTER_NOT_READY;
    // An init sent in chunks lies in the old channel's staging area, which goes below:
    // the cookie is all the answer takes from the message, so it is read first.
    const ULONG64 cookie = PfVfGet64(Message + PFVF_MSG_COOKIE);
    // A function that starts again after a reset opens a new channel: what the old one
    // held goes back first, or it would stay taken for the adapter's lifetime.
    if (PfVf_Pf_FindChannel(Adapter, VfId) != NULL) PfVf_Pf_Iwarp_Deinit(Adapter, VfId);

    PfVfChannel* area = _CreateArea(Adapter);
    PFVF_VF_CHANNEL* channel =
        area != NULL ? (PFVF_VF_CHANNEL*)ExAllocatePoolZero(NonPagedPool, sizeof(PFVF_VF_CHANNEL), PFVF_CHANNEL_TAG)
                     : NULL;
    if (channel == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] Memory allocation for Response SW ring failed\n",
                 G7Nic_AdapterNumber(Adapter));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    channel->VfId = VfId;
    channel->VfNumber = (USHORT)VfId;
    channel->Adapter = Adapter;
    PfVfRingInit(&channel->Ring, channel->Entries);
    KeInitializeSpinLock(&channel->RingLock);
    for (ULONG k = 0; k < PFVF_RES_KINDS; k++) InitializeListHead(&channel->ResLists[k]);
    InitializeListHead(&channel->Cookies);
    InitializeListHead(&channel->SendBufList);
    KeInitializeEvent(&channel->TeardownEvent, NotificationEvent, FALSE);
    static_assert(PFVF_FWD_BUFFERS == 64, "ForwardFree holds one bit per buffer");
    channel->ForwardFree = -1;

    if (area->VfChannelMask == 0 && !_AllocOwnerArrays(Adapter, area)) {
        ExFreePoolWithTag(channel, PFVF_CHANNEL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR answer[PFVF_INIT_RSP_SIZE];
    _BuildInitAnswer(Adapter, VfId, cookie, answer);
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    InterlockedExchangePointer((PVOID volatile*)&area->VfChannels[VfId], channel);
    InterlockedOr64(&area->VfChannelMask, (LONG64)(1ULL << VfId));
    KeReleaseSpinLock(&area->Lock, irql);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "[nic%u] : saved init rsp to ring\n",
             G7Nic_AdapterNumber(Adapter));
    (void)PfVf_Pf_SaveRespToSwRing(Adapter, VfId, answer, sizeof(answer));
    return STATUS_SUCCESS;
}

void PfVf_Pf_Iwarp_Deinit(NicCtx* Adapter, ULONG VfId)
{
    PfVfChannel* area = _Area(Adapter);
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    if (area == NULL || channel == NULL) return;
    KeClearEvent(&channel->TeardownEvent);
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    channel->State |= PFVF_STATE_TEARDOWN;
    KeReleaseSpinLock(&area->Lock, irql);
    PfVf_Pf_TerminateAllConnections(Adapter, channel);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kTeardownWait100ns;
    if (KeWaitForSingleObject(&channel->TeardownEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u][VfId%d] : connections not closed in time\n",
                 G7Nic_AdapterNumber(Adapter), VfId);
    }
    // Everything the function still holds goes back, of every kind: a function freed
    // without a reset would otherwise keep its adapter memory and ids for good.
    PfVf_Pf_FreeAllResources(Adapter, channel);

    KeAcquireSpinLock(&area->Lock, &irql);
    InterlockedExchangePointer((PVOID volatile*)&area->VfChannels[VfId], NULL);
    const LONG64 mask = InterlockedAnd64(&area->VfChannelMask, ~(LONG64)(1ULL << VfId)) & ~(LONG64)(1ULL << VfId);
    KeReleaseSpinLock(&area->Lock, irql);
    // A receive DPC that found the channel before the entry was cleared may still use it
    // outside the lock (a connection request or a firmware answer for the function): it
    // has ended once the DPCs queued so far have run.
    KeFlushQueuedDpcs();
    PfVf_Pf_FreeCookies(channel);
    PfVf_Pf_DrainSendBuffers(channel);
    if (mask == 0) _FreeOwnerArrays(area);
    ExFreePoolWithTag(channel, PFVF_CHANNEL_TAG);
}

void PfVf_Pf_FreeArea(NicCtx* Adapter)
{
    PfVfChannel* area = _Area(Adapter);
    if (area == NULL) return;
    for (ULONG v = 0; v < PFVF_MAX_VFS; v++) PfVf_Pf_Iwarp_Deinit(Adapter, v);
    _FreeOwnerArrays(area);
    InterlockedExchangePointer((PVOID volatile*)&Adapter->PfVfChannel, NULL);
    ExFreePoolWithTag(area, PFVF_CHANNEL_TAG);
}

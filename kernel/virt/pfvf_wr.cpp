// Work requests of virtual functions: checked against what the function holds, noted
// (queue pairs, completion queues, connections, listeners), put on the physical
// function's queues and answered; the requests the physical function builds itself to
// end a function's connections and queues; cookies; the pool of send buffers.
#include "nic/trace_log.h"

#include "virt/pfvf_wr.h"

#include <string.h>

#include <g7_formats.h>
#include <g7_rdma_formats.h>
#include <g7_tcp_offload_formats.h>

#include "iwarp/device.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/resource_pool.h"
#include "iwarp/server.h"
#include "nic/adapter.h"
#include "nic/cpl.h"
#include "nic/tx_ofld.h"
#include "virt/pfvf_pf.h"

namespace {

constexpr ULONG kWrBufSize = 576;
constexpr ULONG kWrBufData = 64;
constexpr ULONG kCqBufTag = 'qcvp';  // "pvcq"
constexpr ULONG kCqBufSize = 64;

// TP_WR: the CPL behind the 16-byte header, its opcode and 24-bit id.
constexpr ULONG kCplOpcode = G7NIC_TP_WR_CPL;
constexpr ULONG kCplId = G7NIC_TP_WR_CPL + 1;
constexpr ULONG kAtidMask = 0x3FFF;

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
    default: return NULL;
    }
}

ULONG _Get24(const UCHAR* p) { return (ULONG)p[0] << 16 | (ULONG)p[1] << 8 | p[2]; }

// The flow id (tid) of FLOWC, OFLD_TX_DATA and RI_WR: 20 bits of word 1.
ULONG _FlowId(const UCHAR* Wr) { return G7GetBe32(Wr + 4) >> 8 & 0xFFFFF; }

// The ingress queue the adapter is to send a function's connection and firmware
// messages to: one of the physical function's RDMA queues that the init answer named,
// whose receive path forwards each message to its function by tid or cookie. Any other
// id the guest wrote (the host's own queues, another function's) becomes the first of
// them: the adapter honours the id, and would deliver the function's messages, received
// payload and all, wherever it points. Width is the bits of the field that holds it.
ULONG _ReplyQueue(const NicCtx* Adapter, ULONG Named, ULONG Width)
{
    constexpr ULONG kNamed = sizeof(ULONG64) / sizeof(USHORT);  // the init answer's ids
    const ULONG count = Adapter->QueueCounts.RxRdma < kNamed ? Adapter->QueueCounts.RxRdma : kNamed;
    for (ULONG i = 0; i < count; i++)
        if (Named == Adapter->UldRxQueIds[i]) return Named;
    static_assert(sizeof(Adapter->UldRxQueIds[0]) == sizeof(USHORT));
    const ULONG field = Width < 32 ? (1u << Width) - 1 : 0xFFFFFFFF;
    return Adapter->UldRxQueIds[0] & field;
}

// The same for a queue held in the bits Mask << Shift of a big-endian word at Field.
void _StampQueue32(const NicCtx* Adapter, PUCHAR Field, ULONG Mask, ULONG Shift)
{
    const ULONG word = G7GetBe32(Field);
    const ULONG width = (ULONG)__builtin_popcount(Mask);
    const ULONG queue = _ReplyQueue(Adapter, word >> Shift & Mask, width);
    G7PutBe32(Field, (word & ~(Mask << Shift)) | queue << Shift);
}

// SET_TCB_FIELD's reply queue, and the queue word 3 points the connection at. FALSE for a
// mask that takes only part of that queue id: the adapter would make an id of both.
BOOLEAN _StampTcbQueues(const NicCtx* Adapter, PUCHAR Wr)
{
    const USHORT reply = G7GetBe16(Wr + G7NIC_SET_TCB_FIELD_QUEUE);
    const ULONG queue = _ReplyQueue(Adapter, reply & G7NIC_SET_TCB_FIELD_QUEUE_MASK, 15);
    G7PutBe16(Wr + G7NIC_SET_TCB_FIELD_QUEUE, (USHORT)((reply & G7NIC_SET_TCB_FIELD_NO_REPLY) | queue));
    if ((G7GetBe16(Wr + G7NIC_SET_TCB_FIELD_WORD) & G7NIC_SET_TCB_FIELD_WORD_MASK) != G7NIC_TCB_WORD_INGRESS)
        return TRUE;
    const ULONG64 mask = G7GetBe64(Wr + G7NIC_SET_TCB_FIELD_MASK) & G7NIC_TCB_INGRESS_MASK;
    if (mask == 0) return TRUE;
    if (mask != G7NIC_TCB_INGRESS_MASK) return FALSE;
    const ULONG64 value = G7GetBe64(Wr + G7NIC_SET_TCB_FIELD_VALUE);
    const ULONG ingress = _ReplyQueue(Adapter, (ULONG)(value & G7NIC_TCB_INGRESS_MASK), 10);
    G7PutBe64(Wr + G7NIC_SET_TCB_FIELD_VALUE, (value & ~G7NIC_TCB_INGRESS_MASK) | ingress);
    return TRUE;
}

// A FLOWC's ingress-queue parameters, each in its 8-byte slot.
void _StampFlowcQueue(const NicCtx* Adapter, PUCHAR Wr, ULONG Length)
{
    const ULONG room = (Length - G7NIC_FLOWC_PARAMS) / 8;
    const ULONG count = G7GetBe32(Wr) & 0xFF;
    for (ULONG i = 0; i < count && i < room; i++) {
        PUCHAR param = Wr + G7NIC_FLOWC_PARAMS + i * 8;
        if (param[0] == G7NIC_FLOWC_IQ) _StampQueue32(Adapter, param + 4, 0xFFFFFFFF, 0);
    }
}

// The area's Lock held. The function's connection record on Tid, or NULL.
PFVF_RES_REC* _TidOwner(PfVfChannel* Area, const PFVF_VF_CHANNEL* Channel, ULONG Tid)
{
    if (Area->VfTidOwners == NULL || Tid >= Area->TidCount) return NULL;
    PFVF_RES_REC* rec = Area->VfTidOwners[Tid];
    return rec != NULL && rec->VfNumber == Channel->VfNumber ? rec : NULL;
}

PFVF_RES_REC* _StidOwner(PfVfChannel* Area, const PFVF_VF_CHANNEL* Channel, ULONG Stid)
{
    const ULONG index = Stid - (ULONG)Area->StidBase;
    if (Area->VfStidOwners == NULL || index >= Area->StidCount) return NULL;
    PFVF_RES_REC* rec = Area->VfStidOwners[index];
    return rec != NULL && rec->VfNumber == Channel->VfNumber ? rec : NULL;
}

// Whether the adapter-memory range [Address, Address + Length) lies inside one page
// list or one TPT entry the function holds. A page list owns whole units of the pool it
// came from (the adapter's memory unit): a one-page list of 8 bytes is written as 32.
// The area's Lock held.
BOOLEAN _VfOwnsRange(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, ULONG64 Address, ULONG64 Length)
{
    static_assert(G7NIC_ADAPTER_MEM_UNIT == 1u << XRIW_PBL_SHIFT);
    if (Length == 0) return FALSE;
    LIST_ENTRY* head = &Channel->ResLists[PFVF_RES_PBL];
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        const PFVF_RES_REC* rec = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
        const ULONG64 extent = ((ULONG64)rec->Value + G7NIC_ADAPTER_MEM_UNIT - 1) & ~(ULONG64)(G7NIC_ADAPTER_MEM_UNIT - 1);
        if (Address >= rec->Id && Address + Length <= (ULONG64)rec->Id + extent) return TRUE;
    }
    const ULONG64 tptBase = Adapter->Common.ResourceRanges.Stag.Start;
    head = &Channel->ResLists[PFVF_RES_STAG];
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        const PFVF_RES_REC* rec = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
        const ULONG64 entry = tptBase + (ULONG64)rec->Id * G7NIC_TPT_ENTRY_SIZE;
        if (Address >= entry && Address + Length <= entry + G7NIC_TPT_ENTRY_SIZE) return TRUE;
    }
    return FALSE;
}

// Puts a cookie record of the channel in place of the request's own cookie.
NTSTATUS _SubstituteCookie(PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PUCHAR Wr)
{
    const ULONG64 cookie = G7RiWrCookie(Wr);
    if (cookie == 0) return STATUS_SUCCESS;
    PFVF_COOKIE* rec = (PFVF_COOKIE*)ExAllocatePoolZero(NonPagedPool, sizeof(PFVF_COOKIE), PFVF_COOKIE_TAG);
    if (rec == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    rec->Signature = PFVF_COOKIE_SIGNATURE;
    rec->VfCookie = cookie;
    rec->VfNumber = Channel->VfNumber;
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    // A function that never gets its firmware answers would otherwise pile up records.
    if (Channel->CookieCount >= PFVF_MAX_COOKIES) {
        KeReleaseSpinLock(&Area->Lock, irql);
        ExFreePoolWithTag(rec, PFVF_COOKIE_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InsertTailList(&Channel->Cookies, &rec->Link);
    Channel->CookieCount++;
    KeReleaseSpinLock(&Area->Lock, irql);
    G7RiWrPutCookie(Wr, (ULONG64)(ULONG_PTR)rec);
    return STATUS_SUCCESS;
}

// Takes back the cookie record whose value the firmware echoed, when one of the
// channels handed it out: the VF number, or 0xFFFF. Nothing else is dereferenced.
ULONG _TakeCookie(PfVfChannel* Area, PUCHAR CookieField, BOOLEAN Refused)
{
    ULONG64 value;
    memcpy(&value, CookieField, sizeof(value));
    if (value == 0) return G7NIC_PFVF_NOT_A_VF;
    PFVF_COOKIE* found = NULL;
    PFVF_RES_REC* cq = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    for (ULONG v = 0; v < PFVF_MAX_VFS && found == NULL; v++) {
        PFVF_VF_CHANNEL* channel = PfVf_Pf_ChannelAt(Area, v);
        if (channel == NULL) continue;
        LIST_ENTRY* head = &channel->Cookies;
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
            PFVF_COOKIE* rec = CONTAINING_RECORD(e, PFVF_COOKIE, Link);
            if ((ULONG64)(ULONG_PTR)rec == value) {
                RemoveEntryList(&rec->Link);
                channel->CookieCount--;
                found = rec;
                // The adapter made no CQ: the function holds none, and its teardown
                // must not reset one.
                if (Refused && rec->CreatedCq != 0) cq = PfVf_Pf_FindRecord(channel, PFVF_RES_CQ, rec->CreatedCq - 1);
                if (cq != NULL) {
                    RemoveEntryList(&cq->Link);
                    InitializeListHead(&cq->Link);
                    channel->ResCount[PFVF_RES_CQ]--;
                }
                break;
            }
        }
    }
    KeReleaseSpinLock(&Area->Lock, irql);
    PfVf_Pf_FreeRecord(cq);
    if (found == NULL) return G7NIC_PFVF_NOT_A_VF;
    memcpy(CookieField, &found->VfCookie, sizeof(found->VfCookie));
    const ULONG vf = found->VfNumber;
    ExFreePoolWithTag(found, PFVF_COOKIE_TAG);
    return vf;
}

// An active open of the function, of either form: its atid must be one the function
// holds and no connection's yet. The connection's record is kept under the atid, so
// that the adapter's answers find the function.
// Whether the function holds a reference of the L2T entry at adapter index Index (its
// opens send through no other next hop). The area's Lock held.
BOOLEAN _VfHoldsL2t(PFVF_VF_CHANNEL* Channel, ULONG Index)
{
    LIST_ENTRY* head = &Channel->ResLists[PFVF_RES_L2T_IDX];
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        const PFVF_RES_REC* rec = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
        if (rec->L2tEntry != NULL && ((const l2t_entry*)rec->L2tEntry)->hw_index == Index) return TRUE;
    }
    return FALSE;
}

// The L2T index of an active open's opt_word0.
ULONG _L2tOfOpt0(const UCHAR* Opt0) { return (ULONG)(G7GetBe64(Opt0) >> G7NIC_OPT0_L2T_SHIFT & G7NIC_OPT0_L2T_MASK); }

NTSTATUS _PrepareActiveOpen(NicCtx* Adapter, PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, ULONG Atid, BOOLEAN Ipv6,
                            ULONG L2tIndex)
{
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    const BOOLEAN held = Atid < Area->AtidCount && Area->VfAtidOwners[Atid] == NULL &&
                         PfVf_Pf_FindRecord(Channel, PFVF_RES_ATID, Atid) != NULL && _VfHoldsL2t(Channel, L2tIndex);
    KeReleaseSpinLock(&Area->Lock, irql);
    if (!held) return STATUS_INVALID_PARAMETER;
    PFVF_RES_REC* rec;
    const NTSTATUS status = PfVf_Pf_AllocSocketResources(Adapter, Channel, PFVF_RES_ACT_CONN, Atid, 6, 0, &rec);
    if (status != STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : PfVf_Pf_AllocSocketResources failed\n",
                 G7Nic_AdapterNumber(Adapter));
        return status;
    }
    InterlockedOr(&rec->ConnState, PFVF_CONN_ACT_OPEN_SENT);
    if (Ipv6) InterlockedOr(&rec->ConnFlags, PFVF_CONN_FLAG_IPV6);
    return STATUS_SUCCESS;
}

// The firmware's offload-connection request of filter mode. Active: an open on an atid
// of the function (as ACT_OPEN_REQ). Passive: the accepted SYN of one of the function's
// servers (a listener, or a server tid or server-filter tid it holds), answered to the
// function by its cookie. Either may carry a cookie, which the firmware echoes.
constexpr ULONG kOfldConnPassive = 0x30000000;  // the id word's kind nibble: passive

NTSTATUS _PrepareOfldConnWr(NicCtx* Adapter, PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PUCHAR Wr, ULONG Length)
{
    if (Length != G7NIC_OFLD_CONNECTION_SIZE) return STATUS_INVALID_PARAMETER;
    // Either kind's messages go to the queue its opt2 word names.
    _StampQueue32(Adapter, Wr + G7NIC_OFLD_CONN_OPT2, G7NIC_OPT2_QUEUE_MASK, 0);
    const ULONG id = G7GetBe32(Wr + G7NIC_OFLD_CONN_ID);
    const ULONG kind = id & G7NIC_OFLD_CONN_KIND_MASK;
    if (kind == G7NIC_OFLD_CONN_ACTIVE) {
        NTSTATUS status = _SubstituteCookie(Area, Channel, Wr);
        if (status != STATUS_SUCCESS) return status;
        status = _PrepareActiveOpen(Adapter, Area, Channel, id & kAtidMask, FALSE, _L2tOfOpt0(Wr + G7NIC_OFLD_CONN_OPT0));
        // A refused open gives its cookie record back.
        if (status != STATUS_SUCCESS) (void)_TakeCookie(Area, Wr + G7NIC_OFLD_CONN_COOKIE, FALSE);
        return status;
    }
    if (kind != kOfldConnPassive) return STATUS_INVALID_PARAMETER;
    const ULONG stid = id & 0xFFFFFF;
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    const BOOLEAN held = _StidOwner(Area, Channel, stid) != NULL ||
                         PfVf_Pf_FindRecord(Channel, PFVF_RES_STID, stid) != NULL ||
                         PfVf_Pf_FindRecord(Channel, PFVF_RES_SFTID, stid) != NULL;
    KeReleaseSpinLock(&Area->Lock, irql);
    if (!held) return STATUS_INVALID_PARAMETER;
    return _SubstituteCookie(Area, Channel, Wr);
}

NTSTATUS _PrepareTpWr(NicCtx* Adapter, PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PUCHAR Wr, ULONG Length)
{
    if (Length < G7NIC_TP_WR_CPL + 8) return STATUS_INVALID_PARAMETER;
    const UCHAR cpl = Wr[kCplOpcode];
    const ULONG id = _Get24(Wr + kCplId);
    // The adapter takes the CPL's immediate bytes from word 0 and the connection from the
    // flow id of word 1: both must agree with the CPL that was checked. The request is
    // read in 16-byte units, so a CPL of 24 bytes behind its header comes in 40.
    const ULONG immediate = G7GetBe32(Wr) & 0xFFFFFF;
    if (immediate < 8 || ((immediate + G7NIC_WR_HEADER_SIZE + 15) & ~15u) != ((Length + 15) & ~15u))
        return STATUS_INVALID_PARAMETER;
    const ULONG flow = _FlowId(Wr);
    const BOOLEAN opens = cpl == 0x01 || cpl == 0x81 || cpl == 0x03 || cpl == 0x83 || cpl == 0x09;
    if (flow != (id & 0xFFFFF) && !(opens && flow == 0)) return STATUS_INVALID_PARAMETER;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : cpl sent: %s (%#x)\n", G7Nic_AdapterNumber(Adapter),
             G7Nic_CplOpcodeName(cpl), (ULONG)cpl);
    KIRQL irql;
    switch (cpl) {
    case 0x01:    // PASS_OPEN_REQ
    case 0x81: {  // PASS_OPEN_REQ6
        // The server's replies and connection requests go to the queue its opt1 names.
        if (Length < (cpl == 0x01 ? G7NIC_PASS_OPEN_REQ_SIZE : G7NIC_PASS_OPEN_REQ6_SIZE)) return STATUS_INVALID_PARAMETER;
        _StampQueue32(Adapter, Wr + (cpl == 0x01 ? G7NIC_PASS_OPEN_OPT1 : G7NIC_PASS_OPEN6_OPT1) + 4,
                      G7NIC_OPT1_QUEUE_MASK, G7NIC_OPT1_QUEUE_SHIFT);
        KeAcquireSpinLock(&Area->Lock, &irql);
        const ULONG index = id - (ULONG)Area->StidBase;
        const BOOLEAN held = index < Area->StidCount && Area->VfStidOwners[index] == NULL &&
                             (PfVf_Pf_FindRecord(Channel, PFVF_RES_STID, id) != NULL ||
                              PfVf_Pf_FindRecord(Channel, PFVF_RES_SFTID, id) != NULL);
        KeReleaseSpinLock(&Area->Lock, irql);
        if (!held) return STATUS_INVALID_PARAMETER;
        PFVF_RES_REC* rec;
        const NTSTATUS status =
            PfVf_Pf_AllocSocketResources(Adapter, Channel, PFVF_RES_LISTENER, id, 3, cpl == 0x01 ? 1 : 0, &rec);
        if (status != STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : PfVf_Pf_AllocSocketResources failed\n",
                     G7Nic_AdapterNumber(Adapter));
            return status;
        }
        InterlockedOr(&rec->ConnState, PFVF_CONN_PASS_OPEN_SENT);
        if (cpl == 0x81) InterlockedOr(&rec->ConnFlags, PFVF_CONN_FLAG_IPV6);
        return STATUS_SUCCESS;
    }
    case 0x03:    // ACT_OPEN_REQ
    case 0x83: {  // ACT_OPEN_REQ6
        // The adapter reads the whole request of its chip, and sends through the next hop
        // it names: the function's own.
        const BOOLEAN ipv6 = cpl == 0x83;
        const ULONG gen = G7Nic_ChipGeneration(&Adapter->Common);
        const ULONG chip = gen == G7NIC_CHIP_G7 ? 0 : gen == G7NIC_CHIP_G8 ? 1 : 2;
        if (Length < (ipv6 ? G7NIC_ACT_OPEN_REQ6_SIZE[chip] : G7NIC_ACT_OPEN_REQ_SIZE[chip]))
            return STATUS_INVALID_PARAMETER;
        // The connection's messages go to the atid word's queue, on G8 and G9 to opt2's.
        _StampQueue32(Adapter, Wr + G7NIC_ACT_OPEN_ATID_WORD, G7NIC_ACT_OPEN_QUEUE_MASK, G7NIC_ACT_OPEN_QUEUE_SHIFT);
        if (chip != 0)
            _StampQueue32(Adapter, Wr + (ipv6 ? G7NIC_ACT_OPEN6_OPT2 : G7NIC_ACT_OPEN_OPT2), G7NIC_OPT2_QUEUE_MASK, 0);
        return _PrepareActiveOpen(Adapter, Area, Channel, id & kAtidMask, ipv6,
                                  _L2tOfOpt0(Wr + (ipv6 ? G7NIC_ACT_OPEN6_OPT0 : G7NIC_ACT_OPEN_OPT0)));
    }
    case 0x02:  // PASS_ACCEPT_RPL
    case 0x08:  // CLOSE_CON_REQ
    case 0x0A:  // ABORT_REQ
    case 0x0B:  // ABORT_RPL
    case 0x1A: {  // TID_RELEASE
        // An accepted connection's messages go to the queue its opt2 names; the adapter
        // reads the whole reply.
        if (cpl == 0x02) {
            if (Length < G7NIC_PASS_ACCEPT_RPL_SIZE) return STATUS_INVALID_PARAMETER;
            _StampQueue32(Adapter, Wr + G7NIC_PASS_ACCEPT_RPL_OPT2, G7NIC_OPT2_QUEUE_MASK, 0);
        }
        PFVF_RES_REC* freed = NULL;
        KeAcquireSpinLock(&Area->Lock, &irql);
        PFVF_RES_REC* rec = _TidOwner(Area, Channel, id);
        if (rec != NULL) {
            static const ULONG bits[] = {0, 0, PFVF_CONN_PASS_ACCEPT_RPL_SENT, 0, 0, 0, 0, 0, PFVF_CONN_CLOSE_CON_SENT, 0,
                                         PFVF_CONN_ABORT_REQ_SENT, PFVF_CONN_ABORT_RPL_SENT};
            if (cpl == 0x1A) {
                Area->VfTidOwners[id] = NULL;
                PfVf_Pf_FreeSocketResources_NoLock(Adapter, Channel, rec);
                freed = rec;
            } else {
                InterlockedOr(&rec->ConnState, (LONG)bits[cpl]);
            }
        }
        KeReleaseSpinLock(&Area->Lock, irql);
        PfVf_Pf_FreeRecord(freed);
        return rec != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case 0x05:    // SET_TCB_FIELD
    case 0x0D: {  // RX_DATA_ACK
        // A function's connection manager points its own connection's messages at its
        // queue once established and returns its receive credits; another connection's
        // control block or window is not its to touch.
        if (Length < (cpl == 0x05 ? G7NIC_SET_TCB_FIELD_SIZE : G7NIC_RX_DATA_ACK_SIZE)) return STATUS_INVALID_PARAMETER;
        if (cpl == 0x05 && !_StampTcbQueues(Adapter, Wr)) return STATUS_INVALID_PARAMETER;
        KeAcquireSpinLock(&Area->Lock, &irql);
        const BOOLEAN owned = _TidOwner(Area, Channel, id) != NULL;
        KeReleaseSpinLock(&Area->Lock, irql);
        return owned ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case 0x09: {  // CLOSE_LISTSRV_REQ
        const USHORT reply = G7GetBe16(Wr + G7NIC_CLOSE_LISTSRV_QUEUE);
        const ULONG queue = _ReplyQueue(Adapter, reply & G7NIC_CLOSE_LISTSRV_QUEUE_MASK, 14);
        G7PutBe16(Wr + G7NIC_CLOSE_LISTSRV_QUEUE, (USHORT)((reply & ~G7NIC_CLOSE_LISTSRV_QUEUE_MASK) | queue));
        KeAcquireSpinLock(&Area->Lock, &irql);
        PFVF_RES_REC* rec = _StidOwner(Area, Channel, id);
        if (rec != NULL) InterlockedOr(&rec->ConnState, PFVF_CONN_CLOSE_LISTSRV_SENT);
        KeReleaseSpinLock(&Area->Lock, irql);
        return rec != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    default:
        // Any other CPL could reach a connection of the host or of another function.
        return STATUS_INVALID_PARAMETER;
    }
}

// A queue id of the function: one of a doorbell block it was given (the block's first id
// is the record's; the function uses the rest of the block as it likes). The area's
// lock held.
BOOLEAN _QueueIdHeld(PFVF_VF_CHANNEL* Channel, xriw_rdev* Rdev, ULONG Id)
{
    const ULONG mask = Rdev != NULL ? Rdev->qpmask : 0;
    return PfVf_Pf_FindRecord(Channel, PFVF_RES_QID, Id & ~mask) != NULL;
}

NTSTATUS _PrepareRiResWr(NicCtx* Adapter, PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, xriw_rdev* Rdev, PUCHAR Wr,
                         ULONG Length)
{
    if (Length < G7NIC_RI_RES_CQ_RESET_SIZE) return STATUS_INVALID_PARAMETER;
    // The adapter reaches a queue's memory as the function the request names: that is
    // this function, whatever the guest wrote, or it could make the adapter write its
    // CQEs into the host's memory or another guest's.
    G7PutBe32(Wr, G7RiResWrWithFunction(G7GetBe32(Wr), Channel->VfId + 1));
    KIRQL irql;
    if (Wr[G7NIC_RI_RES_TYPE] == G7NIC_RI_RES_TYPE_CQ) {
        const ULONG cqid = G7GetBe32(Wr + G7NIC_RI_RES_CQID);
        if (Wr[G7NIC_RI_RES_OP] != G7NIC_RI_RES_OP_CREATE) {
            KeAcquireSpinLock(&Area->Lock, &irql);
            const BOOLEAN made = PfVf_Pf_FindRecord(Channel, PFVF_RES_CQ, cqid) != NULL;
            KeReleaseSpinLock(&Area->Lock, irql);
            if (!made) return STATUS_UNSUCCESSFUL;
            // The CQ stops being the function's only with a request that goes to the
            // adapter: one refused for want of a cookie leaves it recorded, for the
            // function's teardown to reset.
            const NTSTATUS status = _SubstituteCookie(Area, Channel, Wr);
            if (status != STATUS_SUCCESS) return status;
            KeAcquireSpinLock(&Area->Lock, &irql);
            PFVF_RES_REC* rec = PfVf_Pf_FindRecord(Channel, PFVF_RES_CQ, cqid);
            if (rec != NULL) {
                RemoveEntryList(&rec->Link);
                InitializeListHead(&rec->Link);
                Channel->ResCount[PFVF_RES_CQ]--;
            }
            KeReleaseSpinLock(&Area->Lock, irql);
            if (rec == NULL) {
                // Released meanwhile by the function's teardown: nothing to send.
                (void)_TakeCookie(Area, Wr + G7NIC_RI_WR_COOKIE, FALSE);
                return STATUS_UNSUCCESSFUL;
            }
            PfVf_Pf_FreeRecord(rec);
            return STATUS_SUCCESS;
        }
        // A queue id the function was given, and not already its queue.
        KeAcquireSpinLock(&Area->Lock, &irql);
        const BOOLEAN held =
            _QueueIdHeld(Channel, Rdev, cqid) && PfVf_Pf_FindRecord(Channel, PFVF_RES_CQ, cqid) == NULL;
        KeReleaseSpinLock(&Area->Lock, irql);
        if (!held || Length < G7NIC_RI_RES_WR_CQ_SIZE) return STATUS_INVALID_PARAMETER;
        PFVF_RES_REC* rec = PfVf_Pf_NewRecord(Adapter, Channel, PFVF_RES_CQ);
        if (rec == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        rec->MsgBuf1 = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kCqBufSize, kCqBufTag);
        if (rec->MsgBuf1 == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : alloc_skb failed\n", G7Nic_AdapterNumber(Adapter));
            PfVf_Pf_FreeRecord(rec);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const NTSTATUS status = _SubstituteCookie(Area, Channel, Wr);
        if (status != STATUS_SUCCESS) {
            PfVf_Pf_FreeRecord(rec);
            return status;
        }
        // The answer names the create (the request is not on the adapter yet).
        if (G7RiWrCookie(Wr) != 0) ((PFVF_COOKIE*)(ULONG_PTR)G7RiWrCookie(Wr))->CreatedCq = cqid + 1;
        rec->Id = cqid;
        PfVf_Pf_AppendRecord(Area, Channel, rec);
        return STATUS_SUCCESS;
    }
    // Queue-pair resources: each SQ or RQ must be a queue id of the function, and what
    // it completes to one of its CQs.
    const ULONG resources = G7GetBe32(Wr) & G7NIC_RI_RES_WR_RESOURCES_MASK;
    if (resources == 0 || resources > 2 || Length < G7NIC_FW_RI_RES_SQ + resources * G7NIC_FW_RI_RES_SIZE)
        return STATUS_INVALID_PARAMETER;
    KeAcquireSpinLock(&Area->Lock, &irql);
    BOOLEAN held = TRUE;
    for (ULONG r = 0; r < resources && held; r++) {
        const UCHAR* res = Wr + G7NIC_FW_RI_RES_SQ + r * G7NIC_FW_RI_RES_SIZE;
        held = _QueueIdHeld(Channel, Rdev, G7GetBe32(res + G7NIC_FW_RI_RES_QID));
        if (held && res[G7NIC_FW_RI_RES_OP] == G7NIC_RI_RES_OP_CREATE) {
            const ULONG cq = G7GetBe32(res + G7NIC_FW_RI_RES_CQ) & G7NIC_FW_RI_RES_CQ_ID_MASK;
            held = PfVf_Pf_FindRecord(Channel, PFVF_RES_CQ, cq) != NULL;
        }
    }
    KeReleaseSpinLock(&Area->Lock, irql);
    if (!held) return STATUS_INVALID_PARAMETER;
    return _SubstituteCookie(Area, Channel, Wr);
}

// The function's RDMA-mode change of its own connection. Its firmware answer must find
// the function's waiter: the cookie is substituted as for the other requests answered,
// or the answer would come to the host's provider and the function wait for ever.
NTSTATUS _PrepareRiWr(NicCtx* Adapter, PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PUCHAR Wr, ULONG Length)
{
    if (Length < G7NIC_FW_RI_WR_SIZE) return STATUS_INVALID_PARAMETER;
    const ULONG flow = _FlowId(Wr);
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    const BOOLEAN owned = _TidOwner(Area, Channel, flow) != NULL;
    KeReleaseSpinLock(&Area->Lock, irql);
    if (!owned) return STATUS_INVALID_PARAMETER;
    if (G7RiWrCookie(Wr) == 0) return STATUS_SUCCESS;
    NTSTATUS status = _SubstituteCookie(Area, Channel, Wr);
    if (status != STATUS_SUCCESS) return status;
    PFVF_RES_REC* freed = NULL;
    BOOLEAN noted = FALSE;
    KeAcquireSpinLock(&Area->Lock, &irql);
    PFVF_RES_REC* ri = PfVf_Pf_FindRecord(Channel, PFVF_RES_RI, flow);
    if (Wr[16] != 0 && ri != NULL) {
        RemoveEntryList(&ri->Link);
        InitializeListHead(&ri->Link);
        Channel->ResCount[PFVF_RES_RI]--;
        freed = ri;
    }
    noted = ri != NULL;
    KeReleaseSpinLock(&Area->Lock, irql);
    if (Wr[16] != 0) {
        PfVf_Pf_FreeRecord(freed);
        status = freed != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else if (!noted) {
        PFVF_RES_REC* rec = PfVf_Pf_NewRecord(Adapter, Channel, PFVF_RES_RI);
        if (rec == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            rec->Id = flow;
            PfVf_Pf_AppendRecord(Area, Channel, rec);
        }
    }
    // A refused request gives its cookie record back.
    if (status != STATUS_SUCCESS) (void)_TakeCookie(Area, Wr + G7NIC_RI_WR_COOKIE, FALSE);
    return status;
}

NTSTATUS _PrepareUlpTx(NicCtx* Adapter, PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PUCHAR Wr, ULONG Length)
{
    if (Length < G7NIC_ULPTX_INLINE_DATA) return STATUS_INVALID_PARAMETER;
    // One memory write of either form, its words agreeing with each other and with the
    // request's length: the adapter would take anything else apart differently.
    const ULONG command = G7GetBe32(Wr + G7NIC_ULPTX_CMD);
    const ULONG cmdLen16 = G7GetBe32(Wr + G7NIC_ULPTX_CMD_LEN16);
    const ULONG len32 = G7GetBe32(Wr + G7NIC_ULPTX_LEN32);
    const ULONG subcommand = G7GetBe32(Wr + G7NIC_ULPTX_SUBCMD);
    const ULONG dataLength = G7GetBe32(Wr + G7NIC_ULPTX_DATA_LEN);
    const ULONG64 bytes = (ULONG64)len32 * G7NIC_ADAPTER_MEM_UNIT;
    BOOLEAN wellFormed = FALSE;
    if (command == G7NIC_ULPTX_MEM_WRITE_INLINE) {
        wellFormed = subcommand == G7NIC_ULPTX_IMMEDIATE && dataLength == bytes && cmdLen16 == Length / 16 - 1 &&
                     bytes != 0 && bytes <= G7NIC_ULPTX_INLINE_CHUNK + G7NIC_ADAPTER_MEM_UNIT;
    } else if ((command & ~(G7NIC_ULPTX_DSGL_IQ_MASK << G7NIC_ULPTX_DSGL_IQ_SHIFT)) == G7NIC_ULPTX_MEM_WRITE_DSGL) {
        wellFormed = Length == G7NIC_ULPTX_DSGL_SIZE && cmdLen16 == 2 && subcommand == G7NIC_ULPTX_DSGL_ONE &&
                     dataLength == bytes && bytes != 0;
    }
    if (!wellFormed) return STATUS_INVALID_PARAMETER;
    const ULONG64 address = (ULONG64)(G7GetBe32(Wr + G7NIC_ULPTX_ADDR) & G7NIC_ULPTX_ADDR_MASK) * G7NIC_ADAPTER_MEM_UNIT;
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    const BOOLEAN owned = _VfOwnsRange(Adapter, Channel, address, bytes);
    KeReleaseSpinLock(&Area->Lock, irql);
    if (!owned) return STATUS_INVALID_PARAMETER;
    // A DMA write's answer goes to the queue its command names (0: the control queue's).
    if (command != G7NIC_ULPTX_MEM_WRITE_INLINE && (command >> G7NIC_ULPTX_DSGL_IQ_SHIFT & G7NIC_ULPTX_DSGL_IQ_MASK) != 0)
        _StampQueue32(Adapter, Wr + G7NIC_ULPTX_CMD, G7NIC_ULPTX_DSGL_IQ_MASK, G7NIC_ULPTX_DSGL_IQ_SHIFT);
    // The entry's pages, and a DMA write's source, are in this function's memory,
    // whatever the guest wrote: the adapter reaches them only through its guest's
    // registrations.
    G7PutBe32(Wr, G7UlptxWithFunction(G7GetBe32(Wr), Channel->VfId + 1));
    return _SubstituteCookie(Area, Channel, Wr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Submission.

NTSTATUS PfVf_Pf_WRSubmitPrepare(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, xriw_rdev* Rdev, PUCHAR Wr,
                                 ULONG Length)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    if (Length < G7NIC_WR_HEADER_SIZE) return STATUS_INVALID_PARAMETER;
    const UCHAR opcode = Wr[0];
    KIRQL irql;
    switch (opcode) {
    case 0x0A:    // FLOWC_WR
    case 0x0B: {  // OFLD_TX_DATA_WR
        KeAcquireSpinLock(&area->Lock, &irql);
        const BOOLEAN owned = _TidOwner(area, Channel, _FlowId(Wr)) != NULL;
        KeReleaseSpinLock(&area->Lock, irql);
        if (!owned) return STATUS_INVALID_PARAMETER;
        if (opcode == 0x0A) _StampFlowcQueue(Adapter, Wr, Length);
        return STATUS_SUCCESS;
    }
    case 0x05:
        return _PrepareTpWr(Adapter, area, Channel, Wr, Length);
    case 0x0C:
        return _PrepareRiResWr(Adapter, area, Channel, Rdev, Wr, Length);
    case 0x04:
        return _PrepareUlpTx(Adapter, area, Channel, Wr, Length);
    case 0x0D:
        return _PrepareRiWr(Adapter, area, Channel, Wr, Length);
    case 0x2F:
        return _PrepareOfldConnWr(Adapter, area, Channel, Wr, Length);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void PfVf_Pf_HandleFWWorkRequestSubmit(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message,
                                       ULONG Length)
{
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    PfVfChannel* area = Adapter->PfVfChannel;
    if (channel == NULL || area == NULL) return;
    UCHAR answer[PFVF_WR_RSP_SIZE];
    PfVfBuildResponse(answer, sizeof(answer), PFVF_MSG_WR, 0, 0, 0, PfVfGet64(Message + PFVF_MSG_COOKIE));
    RtlCopyMemory(answer, Message + PFVF_MSG_TYPE, 4);

    NTSTATUS status = STATUS_SUCCESS;
    const ULONG wrOffset = PfVfGet32(Message + PFVF_MSG_WR_OFFSET);
    const ULONG wrLength = PfVfGet32(Message + PFVF_MSG_WR_LENGTH);
    const ULONG queueClass = PfVfGet32(Message + PFVF_MSG_WR_CLASS);
    const ULONG64 start = (ULONG64)PFVF_MSG_BODY + wrOffset;
    PUCHAR buffer = NULL;
    // Taken before anything is checked or noted: a request past the cap changes nothing.
    BOOLEAN counted = FALSE;
    if (wrLength == 0 || wrLength > PFVF_WR_MAX || start < PFVF_WR_MSG_HEADER || start + wrLength > Length ||
        (queueClass != PFVF_QUEUE_CLASS_CTRL && queueClass != PFVF_QUEUE_CLASS_RDMA)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (InterlockedIncrement(&area->WrsPending[VfId]) > PFVF_MAX_PENDING_WRS) {
        InterlockedDecrement(&area->WrsPending[VfId]);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] VF %u has %d work requests pending\n",
                 G7Nic_AdapterNumber(Adapter), VfId, PFVF_MAX_PENDING_WRS);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        counted = TRUE;
        buffer = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kWrBufSize, PFVF_WRBUF_TAG);
        if (buffer == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : ExAllocatePoolZero failed\n",
                     G7Nic_AdapterNumber(Adapter));
            if ((PfVfGet32(Message + PFVF_MSG_WR_FLAGS) & PFVF_WR_FLAG_POOL) != 0)
                buffer = (PUCHAR)PfVf_Pf_AllocSendBufferFromList(channel);
            if (buffer != NULL) RtlZeroMemory(buffer, kWrBufSize);
            else status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (status == STATUS_SUCCESS) {
        PUCHAR wr = buffer + kWrBufData;
        RtlCopyMemory(wr, Message + start, wrLength);
        // The adapter reads as many 16-byte units as the request's header says.
        if (wrLength < G7NIC_WR_HEADER_SIZE || (ULONG)wr[7] * 16 != ((wrLength + 15) & ~15u)) status = STATUS_INVALID_PARAMETER;
        else status = PfVf_Pf_WRSubmitPrepare(Adapter, channel, Rdev, wr, wrLength);
        if (status != STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : PfVf_Pf_WRSubmitPrepare failed %#x\n",
                     G7Nic_AdapterNumber(Adapter), (ULONG)status);
        } else {
            // A TP_WR's line ("cpl sent") was written as its CPL was looked at.
            const char* name = _WrName(wr[0]);
            if (wr[0] != 0x05)
                G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : FW_%s sent\n", G7Nic_AdapterNumber(Adapter),
                         name != NULL ? name : "");
            TxOfldPkt* packet = (TxOfldPkt*)buffer;
            packet->QueueClass = queueClass;
            packet->WrLength = wrLength;
            packet->Length = wrLength;
            packet->WrData = wr;
            packet->Sgl = NULL;
            InitializeListHead(&packet->Link);
            packet->Flags |= G7NIC_TXPKT_NO_NOTIFY;
            packet->Owner = VfId + 1;
            // The adapter core's until its completion frees it and gives the count back.
            if (G7Nic_TrySendTxOfldPkt(Adapter, packet) >= 0) {
                buffer = NULL;
                counted = FALSE;
            }
        }
    }
    if (counted) InterlockedDecrement(&area->WrsPending[VfId]);
    if (buffer != NULL) ExFreePool(buffer);
    PfVfPut32(answer + PFVF_RSP_STATUS, (ULONG)status);
    (void)PfVf_Pf_SaveRespToSwRing(Adapter, VfId, answer, sizeof(answer));
}

void PfVf_Pf_WrCompleted(NicCtx* Adapter, const TxOfldPkt* Packet)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    const ULONG owner = Packet->Owner;
    if (area == NULL || owner == 0 || owner > PFVF_MAX_VFS) return;
    InterlockedDecrement(&area->WrsPending[owner - 1]);
}

// ---------------------------------------------------------------------------
// Cookies.

ULONG PfVf_Pf_HandleFW6Msg(NicCtx* Adapter, PUCHAR Cpl, ULONG Length)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    if (area == NULL || Length < 24) return G7NIC_PFVF_NOT_A_VF;
    switch (Cpl[1]) {
    case G7NIC_FW6_TYPE_WR_REPLY:
        return _TakeCookie(area, Cpl + G7NIC_FW6_WR_REPLY_COOKIE, Cpl[G7NIC_FW6_WR_REPLY_RETVAL] != 0);
    case G7NIC_FW6_TYPE_OFLD_CONN_REPLY:
        if (Cpl[20] == 3) return _TakeCookie(area, Cpl + 8, FALSE);
        if (Cpl[20] == 2) {
            const ULONG tid = G7GetBe32(Cpl + 16);
            KIRQL irql;
            KeAcquireSpinLock(&area->Lock, &irql);
            const PFVF_RES_REC* rec =
                area->VfAtidOwners != NULL && tid < area->AtidCount ? area->VfAtidOwners[tid] : NULL;
            const ULONG vf = rec != NULL ? rec->VfNumber : G7NIC_PFVF_NOT_A_VF;
            KeReleaseSpinLock(&area->Lock, irql);
            return vf;
        }
        return G7NIC_PFVF_NOT_A_VF;
    default:
        return G7NIC_PFVF_NOT_A_VF;
    }
}

void PfVf_Pf_FreeCookies(PFVF_VF_CHANNEL* Channel)
{
    PfVfChannel* area = Channel->Adapter->PfVfChannel;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    LIST_ENTRY list;
    InitializeListHead(&list);
    while (!IsListEmpty(&Channel->Cookies)) InsertTailList(&list, RemoveHeadList(&Channel->Cookies));
    Channel->CookieCount = 0;
    KeReleaseSpinLock(&area->Lock, irql);
    while (!IsListEmpty(&list)) ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&list), PFVF_COOKIE, Link), PFVF_COOKIE_TAG);
}

// ---------------------------------------------------------------------------
// The send-buffer pool (under the area's Lock).

NTSTATUS _Pf_AllocnAddSendBufferToList(PFVF_VF_CHANNEL* Channel, ULONG Count)
{
    LIST_ENTRY made;
    InitializeListHead(&made);
    for (ULONG i = 0; i < Count; i++) {
        PfVfSendBuf* buf = (PfVfSendBuf*)ExAllocatePoolZero(NonPagedPool, sizeof(PfVfSendBuf), PFVF_SENDBUF_TAG);
        if (buf == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : ExAllocatePoolZero failed\n",
                     G7Nic_AdapterNumber(Channel->Adapter));
            while (!IsListEmpty(&made))
                ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&made), PfVfSendBuf, Link), PFVF_SENDBUF_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InsertTailList(&made, &buf->Link);
    }
    PfVfChannel* area = Channel->Adapter->PfVfChannel;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    while (!IsListEmpty(&made)) {
        InsertTailList(&Channel->SendBufList, RemoveHeadList(&made));
        Channel->SendBufCount++;
    }
    KeReleaseSpinLock(&area->Lock, irql);
    return STATUS_SUCCESS;
}

pkt_ctx* PfVf_Pf_AllocSendBufferFromList_NoLock(PFVF_VF_CHANNEL* Channel)
{
    if (IsListEmpty(&Channel->SendBufList)) return NULL;
    PfVfSendBuf* buf = CONTAINING_RECORD(RemoveHeadList(&Channel->SendBufList), PfVfSendBuf, Link);
    Channel->SendBufCount--;
    Channel->SendBufTaken++;
    RtlZeroMemory(&buf->Packet, sizeof(buf->Packet));
    return &buf->Packet;
}

pkt_ctx* PfVf_Pf_AllocSendBufferFromList(PFVF_VF_CHANNEL* Channel)
{
    PfVfChannel* area = Channel->Adapter->PfVfChannel;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    pkt_ctx* packet = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
    KeReleaseSpinLock(&area->Lock, irql);
    return packet;
}

void PfVf_Pf_FreeSendBuffers(PFVF_VF_CHANNEL* Channel, ULONG Count)
{
    PfVfChannel* area = Channel->Adapter->PfVfChannel;
    LIST_ENTRY freed;
    InitializeListHead(&freed);
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    if (Channel->SendBufTaken >= Count) {
        Channel->SendBufTaken -= Count;
    } else {
        ULONG extra = Count - Channel->SendBufTaken;
        Channel->SendBufTaken = 0;
        while (extra-- > 0 && !IsListEmpty(&Channel->SendBufList)) {
            InsertTailList(&freed, RemoveHeadList(&Channel->SendBufList));
            Channel->SendBufCount--;
        }
    }
    KeReleaseSpinLock(&area->Lock, irql);
    while (!IsListEmpty(&freed))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&freed), PfVfSendBuf, Link), PFVF_SENDBUF_TAG);
}

void PfVf_Pf_DrainSendBuffers(PFVF_VF_CHANNEL* Channel)
{
    PfVfChannel* area = Channel->Adapter->PfVfChannel;
    LIST_ENTRY freed;
    InitializeListHead(&freed);
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    while (!IsListEmpty(&Channel->SendBufList)) InsertTailList(&freed, RemoveHeadList(&Channel->SendBufList));
    Channel->SendBufCount = 0;
    Channel->SendBufTaken = 0;
    KeReleaseSpinLock(&area->Lock, irql);
    while (!IsListEmpty(&freed))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&freed), PfVfSendBuf, Link), PFVF_SENDBUF_TAG);
}

void PfVf_Pf_FreeSendBufferNow(pkt_ctx* Packet)
{
    if (Packet != NULL) ExFreePoolWithTag(CONTAINING_RECORD(Packet, PfVfSendBuf, Packet), PFVF_SENDBUF_TAG);
}

// ---------------------------------------------------------------------------
// Requests the physical function builds.

void PfVf_Pf_BuildAbortReq(pkt_ctx* Packet, ULONG Tid, UCHAR Command)
{
    PUCHAR wr = Packet->Inline;
    RtlZeroMemory(wr, 32);
    G7PutBe32(wr, 0x05000010);
    G7PutBe32(wr + 4, Tid << 8 | 2);
    wr[16] = 0x0A;
    wr[17] = (UCHAR)(Tid >> 16);
    wr[18] = (UCHAR)(Tid >> 8);
    wr[19] = (UCHAR)Tid;
    wr[28] = Command;
    Packet->Data = wr;
    Packet->DataLength = 32;
    Packet->ControlQueue = 0;
    Packet->Completion = NULL;
}

static int _SendBuilt(NicCtx* Adapter, pkt_ctx* Packet)
{
    const int r = G7Iwarp_OfldSend(&Adapter->Common.LldPort, Packet);
    if (r != 0) PfVf_Pf_FreeSendBufferNow(Packet);
    return r;
}

void PfVf_Pf_CleanupCQ(NicCtx* Adapter, xriw_rdev* Rdev, PFVF_RES_REC* Record)
{
    UNREFERENCED_PARAMETER(Rdev);
    pkt_ctx* packet = (pkt_ctx*)ExAllocatePoolZero(NonPagedPool, sizeof(pkt_ctx), 'qcfp');
    if (packet == NULL) return;
    PUCHAR wr = packet->Inline;
    G7PutBe32(wr, 0x0C000001);
    G7PutBe32(wr + 4, 4);
    wr[G7NIC_RI_RES_TYPE] = G7NIC_RI_RES_TYPE_CQ;
    wr[G7NIC_RI_RES_OP] = G7NIC_RI_RES_OP_RESET;
    G7PutBe32(wr + G7NIC_RI_RES_CQID, Record->Id);
    packet->Data = wr;
    packet->DataLength = 64;
    packet->ControlQueue = 1;
    const int r = G7Iwarp_OfldSend(&Adapter->Common.LldPort, packet);
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : xriw_ofld_send failed %d\n",
                 G7Nic_AdapterNumber(Adapter), r);
        ExFreePool(packet);
    }
}

void PfVf_Pf_CleanupRI(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record)
{
    // The function's queue pair is bound to a connection it held: the connection's
    // messages go to the PF's queue from now on and the adapter takes the queue pair off
    // it. Each request is built in a pool buffer of its own, since the connection's
    // record, and with it its message buffers, goes before the adapter is done sending.
    PfVfChannel* area = Adapter->PfVfChannel;
    const ULONG tid = Record->Id;
    pkt_ctx* flowc = NULL;
    pkt_ctx* tcb = NULL;
    pkt_ctx* fini = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    PFVF_RES_REC* conn = _TidOwner(area, Channel, tid);
    if (conn != NULL) {
        area->VfTidOwners[tid] = NULL;
        flowc = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
        tcb = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
        fini = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
    }
    KeReleaseSpinLock(&area->Lock, irql);
    if (conn == NULL) return;
    const ULONG queue = Adapter->UldRxQueIds[0];
    lld_port* port = &Adapter->Common.LldPort;

    if (flowc != NULL) {
        PUCHAR wr = flowc->Inline;
        RtlZeroMemory(wr, G7NIC_FLOWC_SIZE);
        G7PutBe32(wr, (ULONG)G7NIC_WR_OP_FLOWC << 24 | 1);
        G7PutBe32(wr + 4, tid << 8 | G7NIC_FLOWC_SIZE / 16);
        wr[G7NIC_FLOWC_PARAMS] = G7NIC_FLOWC_IQ;
        G7PutBe32(wr + G7NIC_FLOWC_PARAMS + 4, queue);
        flowc->Data = wr;
        flowc->DataLength = G7NIC_FLOWC_SIZE;
        flowc->ControlQueue = 0;
        flowc->Completion = NULL;
        (void)_SendBuilt(Adapter, flowc);
    }
    if (tcb != NULL) {
        PUCHAR wr = tcb->Inline;
        RtlZeroMemory(wr, G7NIC_SET_TCB_FIELD_SIZE);
        G7PutBe32(wr, 0x05000000 | (G7NIC_SET_TCB_FIELD_SIZE - G7NIC_WR_HEADER_SIZE));
        G7PutBe32(wr + 4, tid << 8 | (G7NIC_SET_TCB_FIELD_SIZE + 15) / 16);
        wr[G7NIC_TP_WR_CPL] = G7NIC_CPL_SET_TCB_FIELD;
        wr[G7NIC_TP_WR_CPL + 1] = (UCHAR)(tid >> 16);
        wr[G7NIC_TP_WR_CPL + 2] = (UCHAR)(tid >> 8);
        wr[G7NIC_TP_WR_CPL + 3] = (UCHAR)tid;
        G7PutBe16(wr + G7NIC_SET_TCB_FIELD_QUEUE, (USHORT)(G7NIC_SET_TCB_FIELD_NO_REPLY | (queue & 0x3FF)));
        // Word 3 (the connection's queue), the tid's low bits as the cookie.
        G7PutBe16(wr + G7NIC_SET_TCB_FIELD_QUEUE + 2, (USHORT)((tid & 0x7FF) << 5 | 3));
        G7PutBe64(wr + G7NIC_SET_TCB_FIELD_QUEUE + 4, 0x3FF);
        G7PutBe64(wr + G7NIC_SET_TCB_FIELD_QUEUE + 12, queue);
        tcb->Data = wr;
        tcb->DataLength = G7NIC_SET_TCB_FIELD_SIZE;
        tcb->ControlQueue = 0;
        tcb->Completion = NULL;
        (void)_SendBuilt(Adapter, tcb);
    }
    if (fini != NULL) {
        PUCHAR wr = fini->Inline;
        RtlZeroMemory(wr, G7NIC_FW_RI_WR_SIZE);
        G7PutBe32(wr, G7NIC_FW_RI_WR_WORD0);
        G7PutBe32(wr + 4, tid << 8 | G7NIC_FW_RI_WR_LEN16);
        wr[16] = 1;  // fini
        fini->Data = wr;
        fini->DataLength = G7NIC_FW_RI_WR_SIZE;
        fini->ControlQueue = 0;
        fini->Completion = NULL;
        const int r = G7Iwarp_OfldSend(port, fini);
        if (r != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : xriw_ofld_send failed %d\n",
                     G7Nic_AdapterNumber(Adapter), r);
            PfVf_Pf_FreeSendBufferNow(fini);
        }
    }
}

// ---------------------------------------------------------------------------
// Terminating a connection.

void PfVf_Pf_TerminateDecide(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record,
                             PfVfTermAction* Action)
{
    RtlZeroMemory(Action, sizeof(*Action));
    Action->Tid = Record->Id;
    Action->Ipv6 = (Record->ConnFlags & PFVF_CONN_FLAG_IPV6) != 0;
    const ULONG state = (ULONG)Record->ConnState;
    const ULONG kind = Record->Kind;
    auto take = [&](ULONG what) -> BOOLEAN {
        Action->Packet = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
        if (Action->Packet == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : PfVf_Pf_AllocSendBufferFromList failed\n",
                     G7Nic_AdapterNumber(Adapter));
            Action->Result = STATUS_INSUFFICIENT_RESOURCES;
            return FALSE;
        }
        Action->Send = what;
        return TRUE;
    };
    Action->Result = STATUS_PENDING;
    if ((state & (PFVF_CONN_CLOSE_LISTSRV_RPL | PFVF_CONN_TID_RELEASED)) != 0) {
        PfVf_Pf_FreeSocketResources_NoLock(Adapter, Channel, Record);
        Action->Free = Record;
        Action->Result = STATUS_SUCCESS;
    } else if ((state & (PFVF_CONN_CLOSE_CON_RPL | PFVF_CONN_ABORT_RPL_RSS | PFVF_CONN_ABORT_RPL_SENT |
                         PFVF_CONN_MOVED_TO_TID)) != 0) {
        // The adapter never answers a TID_RELEASE: nothing would bring the record back
        // here, and a teardown would wait its whole time for it. It ends now.
        if (take(PFVF_TERM_TID_RELEASE)) {
            InterlockedOr(&Record->ConnState, PFVF_CONN_TID_RELEASED);
            PfVf_Pf_FreeSocketResources_NoLock(Adapter, Channel, Record);
            Action->Free = Record;
            Action->Result = STATUS_SUCCESS;
        }
    } else if ((state & (PFVF_CONN_CLOSE_LISTSRV_SENT | PFVF_CONN_CLOSE_CON_SENT | PFVF_CONN_ABORT_REQ_SENT)) != 0) {
        // an answer is awaited
    } else if ((state & (PFVF_CONN_PASS_ACCEPT_RPL_SENT | PFVF_CONN_PASS_ESTABLISHED | PFVF_CONN_PEER_CLOSE |
                         PFVF_CONN_ACT_ESTABLISHED)) != 0) {
        if (take(PFVF_TERM_ABORT)) InterlockedOr(&Record->ConnState, PFVF_CONN_ABORT_REQ_SENT);
    } else if ((state & PFVF_CONN_PASS_OPEN_RPL) != 0) {
        if (take(PFVF_TERM_CLOSE_LISTENER)) InterlockedOr(&Record->ConnState, PFVF_CONN_CLOSE_LISTSRV_SENT);
    } else if ((state & (PFVF_CONN_PASS_OPEN_SENT | PFVF_CONN_ACT_OPEN_SENT)) != 0 ||
               (state & PFVF_CONN_PASS_ACCEPT_REQ) == 0) {
        // an open is pending
    } else if (kind == PFVF_RES_PASS_CONN) {
        if (take(PFVF_TERM_TID_RELEASE)) {
            InterlockedOr(&Record->ConnState, PFVF_CONN_TID_RELEASED);
            PfVf_Pf_FreeSocketResources_NoLock(Adapter, Channel, Record);
            Action->Free = Record;
            Action->Result = STATUS_SUCCESS;
        }
    }
}

void PfVf_Pf_TerminateAct(NicCtx* Adapter, PfVfTermAction* Action)
{
    lld_port* port = &Adapter->Common.LldPort;
    switch (Action->Send) {
    case PFVF_TERM_TID_RELEASE:
        if (G7Iwarp_RemoveTid(Action->Packet, port, NULL, Action->Tid, NULL, NULL) != 0)
            PfVf_Pf_FreeSendBufferNow(Action->Packet);
        break;
    case PFVF_TERM_ABORT:
        PfVf_Pf_BuildAbortReq(Action->Packet, Action->Tid, 0);
        (void)_SendBuilt(Adapter, Action->Packet);
        break;
    case PFVF_TERM_CLOSE_LISTENER:
        if (G7Iwarp_RemoveServer(Action->Packet, port, Action->Tid, Adapter->UldRxQueIds[0], Action->Ipv6, NULL) != 0)
            PfVf_Pf_FreeSendBufferNow(Action->Packet);
        break;
    default:
        break;
    }
    Action->Packet = NULL;
    PfVf_Pf_FreeRecord(Action->Free);
    Action->Free = NULL;
}

NTSTATUS PfVf_Pf_TerminateConnection(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    PfVfTermAction action;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    PfVf_Pf_TerminateDecide(Adapter, Channel, Record, &action);
    KeReleaseSpinLock(&area->Lock, irql);
    PfVf_Pf_TerminateAct(Adapter, &action);
    return action.Result;
}

void PfVf_Pf_TerminateAllConnections(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    static const ULONG kinds[] = {PFVF_RES_ACT_CONN, PFVF_RES_PASS_CONN, PFVF_RES_LISTENER};
    for (ULONG kind : kinds) {
        // Each pass decides for every record under the lock and sends outside it.
        PfVfTermAction actions[16];
        BOOLEAN more = TRUE;
        ULONG skip = 0;
        while (more) {
            ULONG n = 0;
            more = FALSE;
            KIRQL irql;
            KeAcquireSpinLock(&area->Lock, &irql);
            LIST_ENTRY* head = &Channel->ResLists[kind];
            ULONG position = 0;
            for (LIST_ENTRY* e = head->Flink; e != head;) {
                PFVF_RES_REC* rec = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
                e = e->Flink;
                if (position++ < skip) continue;
                if (n == 16) {
                    more = TRUE;
                    break;
                }
                PfVf_Pf_TerminateDecide(Adapter, Channel, rec, &actions[n]);
                if (actions[n].Free == NULL) skip++;
                n++;
            }
            KeReleaseSpinLock(&area->Lock, irql);
            for (ULONG i = 0; i < n; i++) PfVf_Pf_TerminateAct(Adapter, &actions[i]);
        }
    }
    PfVf_Pf_TryCompleteTeardown(Adapter, Channel);
}

void PfVf_Pf_TryCompleteTeardown(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    const BOOLEAN empty = IsListEmpty(&Channel->ResLists[PFVF_RES_ACT_CONN]) &&
                          IsListEmpty(&Channel->ResLists[PFVF_RES_PASS_CONN]) &&
                          IsListEmpty(&Channel->ResLists[PFVF_RES_LISTENER]);
    KeReleaseSpinLock(&area->Lock, irql);
    if (empty) KeSetEvent(&Channel->TeardownEvent, IO_NO_INCREMENT, FALSE);
}

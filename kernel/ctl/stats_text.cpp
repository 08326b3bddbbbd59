// The statistics text (0x91d): the per-queue software counters of the sections a tool
// asks for, as a row table of up to four queues per group of rows, optionally clearing
// each counter once read.
//
// Counters are read while the data path updates them, without the queues' locks; a
// clear races with an increment, which may then be lost. The VMQ, vPort and
// PacketDirect sections first copy their queues' counters into a snapshot, so that the
// columns of one answer agree with each other.
#include "ctl/ioctl.h"

#include "ctl/row_table.h"
#include "nic/adapter.h"
#include "virt/packet_direct.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

namespace {

constexpr ULONG kSnapshotTag = 'QmVp';  // "pVmQ"
// Label and value columns are 21 characters wide, so a label, four queues and a newline take 21 *
// 5 + 1 = 106 bytes, inside the 199 a row leaves for text. A 64-bit value has at most 20 digits,
// so a space always follows it.
constexpr ULONG kQueuesPerGroup = 4;

// Where a row's value comes from.
enum class Source : UCHAR {
    Tx,           // a u64 of NicTxCounters
    Rx,           // a u64 of NicRxCounters
    RxCsumTotal,  // the IP and transport checksum failures together
    RssProc,      // u32, never cleared
    RssGroup,     // u32, never cleared
    VPortId,      // u32, never cleared
    Pd,           // a u64 of G7PD_QUEUE_COUNTERS
    NotKept,      // the data path keeps no such counter: 0
};

// One line of a section. Offset is a byte offset into the counter structure that From selects and
// is read for Tx, Rx and Pd only; rows of the other sources carry 0 there.
struct StatRow {
    const char* Label;
    Source From;
    USHORT Offset;
};

// offsetof makes the compiler check that the field exists, but not its type: _Counter reads eight
// bytes at the offset, so a field named through these macros must be a 64-bit counter.
#define TX(label, field) {label, Source::Tx, (USHORT)offsetof(NicTxCounters, field)}
#define RX(label, field) {label, Source::Rx, (USHORT)offsetof(NicRxCounters, field)}
#define PD(label, field) {label, Source::Pd, (USHORT)offsetof(G7PD_QUEUE_COUNTERS, field)}
#define NONE(label) {label, Source::NotKept, 0}

// Serves both the Ethernet and the NVGRE transmit section. Both print from the live records and
// clear each counter as its row is printed, so a field listed twice here would show, on a clearing
// request, only what was counted since its first row.
constexpr StatRow kRowsA[] = {
    TX("UcPkts", UnicastFrames),   TX("UcBytes", UnicastBytes),      TX("McPkts", MulticastFrames),
    TX("McBytes", MulticastBytes), TX("BcPkts", BroadcastFrames),    TX("BcBytes", BroadcastBytes),
    TX("PktsSent", NbsCompleted),  TX("PktsDrop", NbsDropped),       TX("Quefull", QFull),
    TX("Fw4Ack", HairpinUpdates),  TX("PktsDefrag", NbsDefragmented), TX("NblsRecv", NblsStarted),
    TX("NblsSent", NblsCompleted), TX("NvPkts", EncapFrames),        TX("LSO", LsoFrames),
    TX("TxCsumOfld", ChecksumFrames), TX("VLANin", VlanFrames),
};
// RxCsumErr has to stay above the two rows it sums. With 3 IP and 2 transport failures it prints
// 5, then RxCsumErrTcp prints 2 and RxCsumErrIp prints 3, each clearing its counter when asked;
// placed below them, the sum would already read the cleared values.
constexpr StatRow kRowsB[] = {
    RX("UcPkts", UnicastFrames),
    RX("UcBytes", UnicastBytes),
    RX("McPkts", MulticastFrames),
    RX("McBytes", MulticastBytes),
    RX("BcPkts", BroadcastFrames),
    RX("BcBytes", BroadcastBytes),
    RX("CoalPkts", CoalescedSegments),
    RX("CoalBytes", CoalescedBytes),
    RX("CoalEvents", CoalescedFlows),
    RX("DropPkts", DroppedFrames),
    RX("RecvNbls", IndicatedFrames),
    {"RxCsumErr", Source::RxCsumTotal, 0},
    RX("RxCsumErrTcp", L4ChecksumFailures),
    RX("RxCsumErrIp", IpChecksumFailures),
    RX("VLANex", VlanFrames),
    RX("SysThreadEvts", WatchdogSkips),
    RX("LargeRxDropPkts", OversizeFrames),
    {"RssProc", Source::RssProc, 0},
    {"RssGroup", Source::RssGroup, 0},
};
constexpr StatRow kRowsC[] = {
    RX("UcPkts", UnicastFrames),   RX("UcBytes", UnicastBytes),       RX("McPkts", MulticastFrames),
    RX("McBytes", MulticastBytes), RX("BcPkts", BroadcastFrames),     RX("BcBytes", BroadcastBytes),
    RX("CoalPkts", CoalescedSegments), RX("CoalBytes", CoalescedBytes), RX("CoalEvents", CoalescedFlows),
    RX("DropPkts", DroppedFrames), RX("RecvNbls", IndicatedFrames),   {"RssProc", Source::RssProc, 0},
    {"RssGroup", Source::RssGroup, 0},
};
// EncapPkts and NvPkts name the same counter. Both show the same number even on a clearing
// request, because this table is printed from a snapshot and the live counter is zeroed when the
// snapshot is taken, not between the rows.
constexpr StatRow kRowsD[] = {
    TX("UcPkts", UnicastFrames),   TX("UcBytes", UnicastBytes),       TX("McPkts", MulticastFrames),
    TX("McBytes", MulticastBytes), TX("BcPkts", BroadcastFrames),     TX("BcBytes", BroadcastBytes),
    TX("EncapPkts", EncapFrames),  TX("EncapBytes", EncapBytes),      TX("PktsSent", NbsCompleted),
    TX("PktsDrop", NbsDropped),    TX("Quefull", QFull),              TX("Fw4Ack", HairpinUpdates),
    TX("PktsDefrag", NbsDefragmented), TX("NblsRecv", NblsStarted),   TX("NblsSent", NblsCompleted),
    TX("NvPkts", EncapFrames),     TX("LSO", LsoFrames),              TX("TxCsumOfld", ChecksumFrames),
    TX("VLANin", VlanFrames),
};
// _ClearRows zeroes just the fields listed as Tx or Rx rows. The RxCsumErr sum therefore restarts
// from zero only because RxCsumErrTcp and RxCsumErrIp are listed as well.
constexpr StatRow kRowsE[] = {
    RX("UcPkts", UnicastFrames),
    RX("UcBytes", UnicastBytes),
    RX("McPkts", MulticastFrames),
    RX("McBytes", MulticastBytes),
    RX("BcPkts", BroadcastFrames),
    RX("BcBytes", BroadcastBytes),
    RX("CoalPkts", CoalescedSegments),
    RX("CoalBytes", CoalescedBytes),
    RX("CoalEvents", CoalescedFlows),
    RX("UnalignedDataAborts", CoalesceTooSmall),
    // Coalescing's other aborts (a segment it could not take): RdmaAborts counts the
    // abort requests of offload queues, which a VM queue or VPort never sees.
    RX("Aborts", CoalesceNotEligible),
    RX("EncapPkts", LoopbackFrames),
    RX("EncapBytes", LoopbackBytes),
    RX("VlanEx", VlanFrames),
    RX("VlanMismatch", FilterMismatches),
    RX("DropPkts", DroppedFrames),
    {"RxCsumErr", Source::RxCsumTotal, 0},
    RX("RxCsumErrTcp", L4ChecksumFailures),
    RX("RxCsumErrIp", IpChecksumFailures),
    RX("SysThreadEvts", WatchdogSkips),
    RX("LargeRxDropPkts", OversizeFrames),
    {"RssProc", Source::RssProc, 0},
    {"RssGroup", Source::RssGroup, 0},
    {"VPortId", Source::VPortId, 0},
};
constexpr StatRow kRowsOffload[] = {TX("UcPkts", UnicastFrames), TX("UcBytes", UnicastBytes)};
constexpr StatRow kRowsRxOffload[] = {RX("UcPkts", UnicastFrames), RX("UcBytes", UnicastBytes)};
constexpr StatRow kRowsTxRdma[] = {TX("UcPkts", UnicastFrames), TX("UcBytes", UnicastBytes),
                                   TX("PktsSent", NbsCompleted), TX("PktsDrop", NbsDropped)};
constexpr StatRow kRowsRxRdma[] = {RX("UcPkts", UnicastFrames), RX("UcBytes", UnicastBytes),
                                   RX("NoRxBufs", RdmaBusy), RX("PeerAbort", RdmaAborts),
                                   RX("CqComp", RdmaNotifications)};
constexpr StatRow kRowsTxPd[] = {PD("PktsSent", PktsSent), PD("BytesSent", BytesSent)};
constexpr StatRow kRowsRxPd[] = {PD("RecvPkts", RecvPkts), PD("RecvBytes", RecvBytes),
                                 {"VPortId", Source::VPortId, 0}};

// A group of up to four queues takes one header row plus these rows. Six Ethernet transmit queues
// make two groups, so 2 * (1 + 17) = 36 rows of the answer.
static_assert(sizeof(kRowsA) / sizeof(StatRow) == 17 && sizeof(kRowsB) / sizeof(StatRow) == 19);
static_assert(sizeof(kRowsC) / sizeof(StatRow) == 13 && sizeof(kRowsD) / sizeof(StatRow) == 19);
static_assert(sizeof(kRowsE) / sizeof(StatRow) == 24);

#undef TX
#undef RX
#undef PD
#undef NONE

// The queues a section takes.
enum class Family : UCHAR { TxEth, RxEth, TxNvgre, RxNvgre, TxToe, RxToe, TxRdma, RxRdma, TxVm, RxVm, TxPd, RxPd };

// Ties a request bit to its queues, its column heading and its rows. Both headings are format
// strings that must consume exactly one ULONG, the queue id, since _PrintSection hands them to
// G7Nic_RowAppend as they are.
struct Section {
    ULONG Bit;
    Family Queues;
    const char* Header;  // with a NIC switch, for the VMQ / vPort sections
    // NULL where the heading does not depend on the switch; Header is then used in both cases.
    const char* HeaderNoSwitch;
    const StatRow* Rows;
    ULONG RowCount;
};

// Expands to two initializers, filling Rows and RowCount together so that the count cannot drift
// from the table.
#define ROWS(a) a, (ULONG)(sizeof(a) / sizeof(a[0]))
// In the order of the answer.
constexpr Section kSections[] = {
    {G7NIC_STATS_TX_ETH, Family::TxEth, "TxEth#%-15u", NULL, ROWS(kRowsA)},
    {G7NIC_STATS_RX_ETH, Family::RxEth, "RxEth#%-15u", NULL, ROWS(kRowsB)},
    {G7NIC_STATS_TX_NVGRE, Family::TxNvgre, "TxNvg#%-15u", NULL, ROWS(kRowsA)},
    {G7NIC_STATS_RX_NVGRE, Family::RxNvgre, "RxNvg#%-15u", NULL, ROWS(kRowsC)},
    {G7NIC_STATS_TX_TOE, Family::TxToe, "TxToe#%-15u", NULL, ROWS(kRowsOffload)},
    {G7NIC_STATS_RX_TOE, Family::RxToe, "RxToe#%-15u", NULL, ROWS(kRowsRxOffload)},
    {G7NIC_STATS_TX_RDMA, Family::TxRdma, "TxRdm#%-15u", NULL, ROWS(kRowsTxRdma)},
    {G7NIC_STATS_RX_RDMA, Family::RxRdma, "RxRdm#%-15u", NULL, ROWS(kRowsRxRdma)},
    {G7NIC_STATS_TX_VMQ, Family::TxVm, "TxVPt#%-15u", "TxVmq#%-15u", ROWS(kRowsD)},
    {G7NIC_STATS_RX_VMQ, Family::RxVm, "RxVPt#%-15u", "RxVmq#%-15u", ROWS(kRowsE)},
    {G7NIC_STATS_TX_PD, Family::TxPd, "TxPD#%-15u", NULL, ROWS(kRowsTxPd)},
    {G7NIC_STATS_RX_PD, Family::RxPd, "RxPD#%-15u", NULL, ROWS(kRowsRxPd)},
};
#undef ROWS

// One column: a live queue record, or a snapshot entry.
struct Column {
    ULONG Id;
    // Exactly one of Tx, Rx and Pd is set. For a live queue it points into the queue's own record,
    // so clearing through it resets the real counter; for a snapshot it points into the entry,
    // which must outlive the printing.
    NicTxCounters* Tx;
    NicRxCounters* Rx;
    G7PD_QUEUE_COUNTERS* Pd;
    ULONG RssProc;
    ULONG RssGroup;
    ULONG VPortId;
};

// A snapshot entry of a VMQ or vPort queue.
struct SnapshotEntry {
    ULONG Id;
    ULONG RssProc;
    ULONG RssGroup;
    ULONG VPortId;
    // The entry does not say which member is in use: that follows from the section's family, and
    // _TakeSnapshot and the printing loop must choose alike.
    union {
        NicTxCounters Tx;
        NicRxCounters Rx;
        G7PD_QUEUE_COUNTERS Pd;
    };
};

Column _TxColumn(NicTxQue* q)
{
    // The processor, group and vPort stay 0, as no transmit table has a row that prints them.
    return Column{q->Header.AbsQueueId, &q->Counters, NULL, NULL, 0, 0, 0};
}
Column _RxColumn(NicRespQue* q)
{
    return Column{q->Header.AbsQueueId, NULL, &q->Counters, NULL, q->TargetProcessor.Number, q->TargetProcessor.Group,
                  q->VPortIndex};
}

// Finds the 64-bit counter behind a row. NULL means that the row has no such counter or that the
// column belongs to another kind of queue; the caller then prints 0.
PULONG64 _Counter(const Column& c, const StatRow& row)
{
    switch (row.From) {
    case Source::Tx:
        return c.Tx != NULL ? (PULONG64)((PUCHAR)c.Tx + row.Offset) : NULL;
    case Source::Rx:
        return c.Rx != NULL ? (PULONG64)((PUCHAR)c.Rx + row.Offset) : NULL;
    case Source::Pd:
        return c.Pd != NULL ? (PULONG64)((PUCHAR)c.Pd + row.Offset) : NULL;
    default:
        return NULL;
    }
}

// Appends the row's value for the column; clears a counter once read when asked.
void _AppendValue(PVOID Table, ULONG Row, const Column& c, const StatRow& row, BOOLEAN Clear)
{
    switch (row.From) {
    case Source::RssProc:
        G7Nic_RowAppend(Table, Row, "%-21u", c.RssProc);
        return;
    case Source::RssGroup:
        G7Nic_RowAppend(Table, Row, "%-21u", c.RssGroup);
        return;
    case Source::VPortId:
        // PacketDirect snapshots fill only Id and Pd, so their vPort number has to come from the
        // counter record rather than from the column.
        G7Nic_RowAppend(Table, Row, "%-21u", c.Pd != NULL ? c.Pd->VPortId : c.VPortId);
        return;
    case Source::RxCsumTotal:
        // The two counters it sums are printed (and cleared) in the rows that follow.
        G7Nic_RowAppend(Table, Row, "%-21llu",
                        c.Rx != NULL ? c.Rx->IpChecksumFailures + c.Rx->L4ChecksumFailures : 0ull);
        return;
    case Source::NotKept:
        G7Nic_RowAppend(Table, Row, "%-21llu", 0ull);
        return;
    default:
        break;
    }
    // Only Tx, Rx and Pd rows get this far. The value is formatted before the counter is zeroed,
    // so a clearing request still reports what it clears.
    PULONG64 counter = _Counter(c, row);
    G7Nic_RowAppend(Table, Row, "%-21llu", counter != NULL ? *counter : 0ull);
    if (Clear && counter != NULL) *counter = 0;
}

// The live counters a section's rows name, zeroed.
void _ClearRows(const Section& s, NicTxCounters* Tx, NicRxCounters* Rx)
{
    // Goes by the section's rows, so a counter that the section does not show keeps running. Pd
    // rows are passed over here because G7PD_VPortQueueCounters is given the clear request for
    // those itself.
    for (ULONG i = 0; i < s.RowCount; i++) {
        const StatRow& row = s.Rows[i];
        if (row.From == Source::Tx && Tx != NULL) *(PULONG64)((PUCHAR)Tx + row.Offset) = 0;
        if (row.From == Source::Rx && Rx != NULL) *(PULONG64)((PUCHAR)Rx + row.Offset) = 0;
    }
}

// The table being built.
struct Builder {
    PVOID Table;
    // Row R - 1 exists in the buffer but is never counted. If 10 rows fit, Limit is 9: rows 0 to 8
    // can be reported, and row 9 may receive a label before the check stops the printing.
    ULONG Limit;  // rows are counted while the count stays below it (R - 1)
    // Both the number of finished rows and the index of the row being written; it moves on only
    // after the row's newline.
    ULONG Count;
    BOOLEAN Clear;
};

// Prints the section's columns in groups of four. FALSE when the rows ran out.
BOOLEAN _PrintSection(Builder* b, const Section& s, const char* Header, Column* Columns, ULONG ColumnCount)
{
    for (ULONG first = 0; first < ColumnCount; first += kQueuesPerGroup) {
        // The last group takes what is left: six columns print as a group of four and a group of
        // two, each with its own header and a full set of rows.
        const ULONG group = ColumnCount - first < kQueuesPerGroup ? ColumnCount - first : kQueuesPerGroup;
        G7Nic_RowMarkHeader(b->Table, b->Count);
        // Appending starts at the row's first zero byte, so the row must have been zeroed
        // beforehand; G7Nic_IoctlStatistics does this for the whole buffer.
        G7Nic_RowAppend(b->Table, b->Count, "%-21s", "StatsType");
        // Checked after the label and before any value. A row that will not be counted therefore
        // never has its counters read or cleared.
        if (b->Count >= b->Limit) return FALSE;
        for (ULONG q = 0; q < group; q++) G7Nic_RowAppend(b->Table, b->Count, Header, Columns[first + q].Id);
        G7Nic_RowAppend(b->Table, b->Count, "\n");
        b->Count++;
        for (ULONG i = 0; i < s.RowCount; i++) {
            G7Nic_RowAppend(b->Table, b->Count, "%-21s", s.Rows[i].Label);
            // Stopping here leaves the rows already finished in Count, so a section may be
            // reported in part.
            if (b->Count >= b->Limit) return FALSE;
            for (ULONG q = 0; q < group; q++) _AppendValue(b->Table, b->Count, Columns[first + q], s.Rows[i], b->Clear);
            G7Nic_RowAppend(b->Table, b->Count, "\n");
            b->Count++;
        }
    }
    return TRUE;
}

// The live queues of a family with records of their own in NicCtx.
ULONG _DirectColumns(NicCtx* Adapter, Family f, Column* Out)
{
    const NicQueueCounts& n = Adapter->QueueCounts;
    ULONG count = 0;
    // Both helpers append to Out without a bound of their own. The caller's array has 64 entries,
    // so the limits used below, G7NIC_MAX_ETH_QUES among them, must not exceed that.
    auto tx = [&](ULONG First, ULONG Count) {
        for (ULONG i = 0; i < Count; i++) Out[count++] = _TxColumn(&Adapter->TxQue[First + i]);
    };
    auto rx = [&](ULONG First, ULONG Count) {
        for (ULONG i = 0; i < Count; i++) Out[count++] = _RxColumn(&Adapter->RespQue[First + i]);
    };
    switch (f) {
    case Family::TxEth:
        // The configured count is capped, so that a larger one cannot run past the family's share
        // of the queue array or past Out.
        tx(0, n.TxEth < G7NIC_MAX_ETH_QUES ? n.TxEth : G7NIC_MAX_ETH_QUES);
        break;
    case Family::RxEth:
        rx(0, n.RxEth < G7NIC_MAX_ETH_QUES ? n.RxEth : G7NIC_MAX_ETH_QUES);
        break;
    case Family::TxNvgre:
        // However large the count, this family shows one column, and none when the count is zero.
        tx(G7NIC_TX_NVGRE, n.TxNvgre != 0 ? 1 : 0);
        break;
    case Family::RxNvgre:
        rx(G7NIC_RX_NVGRE, n.RxNvgre != 0 ? 1 : 0);
        break;
    case Family::TxToe:
        tx(G7NIC_TX_TOE_FIRST, n.TxToe < 16 ? n.TxToe : 16);
        break;
    case Family::RxToe:
        rx(G7NIC_RX_TOE_FIRST, n.RxToe < 16 ? n.RxToe : 16);
        break;
    case Family::TxRdma:
        tx(G7NIC_TX_RDMA, n.TxRdma != 0 ? 1 : 0);
        break;
    case Family::RxRdma:
        rx(G7NIC_RX_RDMA_FIRST, n.RxRdma < 35 ? n.RxRdma : 35);
        break;
    default:
        break;
    }
    return count;
}

// Copies the counters of the section's VMQ, vPort or PacketDirect queues into Snapshot
// (Capacity entries), clearing the live ones when asked. The number of entries.
ULONG _TakeSnapshot(NicCtx* Adapter, const Section& s, SnapshotEntry* Snapshot, ULONG Capacity, BOOLEAN Clear)
{
    const BOOLEAN transmit = s.Queues == Family::TxVm || s.Queues == Family::TxPd;
    const ULONG pairs = Adapter->VPortQueuePairs;
    ULONG count = 0;
    if (s.Queues == Family::TxPd || s.Queues == Family::RxPd) {
        G7PD_QUEUE_COUNTERS pd[G7NIC_MAX_ETH_QUES];
        for (ULONG vport = 0; vport < G7NIC_MAX_VPORTS && count < Capacity; vport++) {
            // Room is the smallest of three limits: the entries left in Snapshot, the size of the
            // local array, and the queue pairs a vPort can have.
            ULONG room = Capacity - count < G7NIC_MAX_ETH_QUES ? Capacity - count : G7NIC_MAX_ETH_QUES;
            if (room > pairs) room = pairs;
            const ULONG got = G7PD_VPortQueueCounters(Adapter, vport, !transmit, pd, room, Clear);
            // Tested against room as well as got, so that a larger returned count cannot lead to
            // reading past the entries asked for.
            for (ULONG i = 0; i < got && i < room; i++) {
                SnapshotEntry& e = Snapshot[count++];
                e.Id = pd[i].QueueId;
                e.Pd = pd[i];
            }
        }
        return count;
    }
    // The records are copied (and cleared) while they cannot go: under the switch lock.
    struct Taking {
        const Section* S;
        SnapshotEntry* Snapshot;
        ULONG Count;
        BOOLEAN Transmit;
        BOOLEAN Clear;
        // Callback for the queue visitors, which hand over both queues of a pair; only the side
        // the section reports is used. A static function, since the state travels through the
        // context pointer.
        static void Take(PVOID Context, NicTxQue* tx, NicRespQue* rx)
        {
            auto* t = (Taking*)Context;
            // Nothing is checked here: the visitor's limit argument is what keeps Count within
            // Capacity.
            SnapshotEntry& e = t->Snapshot[t->Count++];
            if (t->Transmit) {
                e.Id = tx->Header.AbsQueueId;
                e.Tx = tx->Counters;
                // Cleared right after the copy, in the same callback, so that little can be
                // counted in between and lost.
                if (t->Clear) _ClearRows(*t->S, &tx->Counters, NULL);
            } else {
                e.Id = rx->Header.AbsQueueId;
                e.Rx = rx->Counters;
                e.RssProc = rx->TargetProcessor.Number;
                e.RssGroup = rx->TargetProcessor.Group;
                e.VPortId = rx->VPortIndex;
                if (t->Clear) _ClearRows(*t->S, NULL, &rx->Counters);
            }
        }
    };
    Taking taking{&s, Snapshot, 0, transmit, Clear};
    // With a switch the queues are gathered vPort by vPort, so the columns come out in vPort
    // order; without one, a single visit covers the VMQ queues.
    if (Adapter->IsVSwitch) {
        for (ULONG vport = 0; vport < G7NIC_MAX_VPORTS && taking.Count < Capacity; vport++) {
            ULONG room = Capacity - taking.Count;
            // A vPort gets at most its own number of pairs. With 4 pairs each, Capacity is 4 *
            // G7NIC_MAX_VPORTS, so no vPort can use up the entries of a later one.
            if (room > pairs) room = pairs;
            (void)G7Nic_VisitVPortHostQueuePairs(Adapter, vport, Taking::Take, &taking, room);
        }
    } else {
        (void)G7Nic_VisitVmqQueuePairs(Adapter, Taking::Take, &taking, Capacity);
    }
    return taking.Count;
}

// Builds the table; FALSE when a snapshot section could not build its snapshot, which
// ends the answer with nothing to report.
BOOLEAN _IoctlFillStatistics(NicCtx* Adapter, ULONG Flags, PUCHAR Buffer, ULONG OutputLength, PULONG BytesReturned)
{
    const ULONG rows = G7Nic_RowsThatFit(OutputLength);
    // The subtraction needs at least one row, or Limit would wrap to a huge value; the caller's
    // G7NIC_ROW_TABLE_MIN check guarantees it.
    Builder b{Buffer, rows - 1, 0, (Flags & G7NIC_STATS_CLEAR) != 0};
    // Also the batch size for snapshots. 64 is a multiple of four, so batches never split a group:
    // 70 entries print as 16 full groups, then one of four and one of two.
    Column columns[64];
    for (const Section& s : kSections) {
        if ((Flags & s.Bit) == 0) continue;
        // Relies on the order of Family: TxVm and everything after it is read through a snapshot.
        // A new family with live records must be placed before TxVm.
        const BOOLEAN snapshot = s.Queues >= Family::TxVm;
        if (!snapshot) {
            const ULONG count = _DirectColumns(Adapter, s.Queues, columns);
            // The result can be ignored: once the table is full, the sections that follow stop at
            // their first limit check.
            if (count != 0) (void)_PrintSection(&b, s, s.Header, columns, count);
            continue;
        }
        const BOOLEAN packetDirect = s.Queues == Family::TxPd || s.Queues == Family::RxPd;
        // Leaving here skips G7Nic_RowTableFinish, so the length stays 0 and rows printed by
        // earlier sections are not reported either. Zero queue pairs would also make the
        // allocation below empty.
        if (Adapter->VPortQueuePairs == 0 || KeGetCurrentIrql() != PASSIVE_LEVEL ||
            (packetDirect && !Adapter->IsVSwitch))
            return FALSE;
        const ULONG capacity = G7NIC_MAX_VPORTS * Adapter->VPortQueuePairs;
        auto* entries = (SnapshotEntry*)ExAllocatePoolWithTag(NonPagedPool, sizeof(SnapshotEntry) * capacity,
                                                               kSnapshotTag);
        if (entries == NULL) return FALSE;
        // Fields that the snapshot does not fill must read as 0, such as the processor and vPort
        // of transmit and PacketDirect entries.
        RtlZeroMemory(entries, sizeof(SnapshotEntry) * capacity);
        const ULONG count = _TakeSnapshot(Adapter, s, entries, capacity, b.Clear);
        const char* header = Adapter->IsVSwitch || s.HeaderNoSwitch == NULL ? s.Header : s.HeaderNoSwitch;
        // The snapshot is printed, not cleared again.
        Builder printing = b;
        printing.Clear = FALSE;
        for (ULONG first = 0; first < count; first += 64) {
            const ULONG n = count - first < 64 ? count - first : 64;
            for (ULONG i = 0; i < n; i++) {
                SnapshotEntry& e = entries[first + i];
                // False for TxPd too, whose counters are reached through Pd.
                const BOOLEAN tx = s.Queues == Family::TxVm;
                columns[i] = Column{e.Id,
                                    tx ? &e.Tx : NULL,
                                    (!tx && !packetDirect) ? &e.Rx : NULL,
                                    packetDirect ? &e.Pd : NULL,
                                    e.RssProc,
                                    e.RssGroup,
                                    e.VPortId};
            }
            // Leaves the loop rather than the function, because the snapshot must still be freed
            // and the finished rows carried back.
            if (!_PrintSection(&printing, s, header, columns, n)) break;
        }
        // The section was printed through a copy of the builder; without this the next section
        // would overwrite its rows.
        b.Count = printing.Count;
        ExFreePoolWithTag(entries, kSnapshotTag);
    }
    G7Nic_RowTableFinish(Buffer, b.Count, BytesReturned);
    return TRUE;
}

}  // namespace

// Answers with STATUS_SUCCESS and zero bytes when the table could not be built; only unusable
// buffers are reported as an error.
NTSTATUS G7Nic_IoctlStatistics(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength,
                               PVOID OutputBuffer, ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    if (InputBuffer == NULL || OutputBuffer == NULL || InputLength < sizeof(ULONG) ||
        OutputLength < G7NIC_ROW_TABLE_MIN)
        return STATUS_INVALID_PARAMETER;
    ULONG flags;
    // Copied out before the output is zeroed: if both pointers name one buffer, as in buffered
    // I/O, the zeroing would wipe the flags. memcpy also makes no demand on the input's alignment.
    memcpy(&flags, InputBuffer, sizeof(flags));
    RtlZeroMemory(OutputBuffer, OutputLength);
    ULONG length = 0;
    if (_IoctlFillStatistics(Extension->Adapter, flags, (PUCHAR)OutputBuffer, OutputLength, &length))
        *BytesReturned = length;
    return STATUS_SUCCESS;
}

// The diagnostic text tables: the adapter table (0x933), the queue table (0x92f) and
// the trace settings (0x954). Values are read without locks; counts and states may
// change while a table is built.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl.h"

#include "ctl/row_table.h"
#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "virt/vf_ioctl.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

namespace {

// VMQ states in which a queue is going away and shows no rows.

const char* _LinkStateText(ULONG State)
{
    // States other than the two named ones, whatever their number, fall to "Unknown", so the
    // caller gets a printable string and never NULL.
    switch (State) {
    case MediaConnectStateConnected:
        return "Connected";
    case MediaConnectStateDisconnected:
        return "Disconnected";
    default:
        return "Unknown";
    }
}

const char* _LinkSpeedText(ULONG64 BitsPerSecond)
{
    // The match is exact, not by range: 25000000000 gives "25 Gbps", while 50000000000 or a link
    // that reports 0 gives "Unknown". A new speed needs a case of its own.
    switch (BitsPerSecond) {
    case 100000000ull:
        return "100 Mbps";
    case 1000000000ull:
        return "1 Gbps";
    case 10000000000ull:
        return "10 Gbps";
    case 25000000000ull:
        return "25 Gbps";
    case 40000000000ull:
        return "40 Gbps";
    case 100000000000ull:
        return "100 Gbps";
    default:
        return "Unknown";
    }
}

// Shared entry check of the three tables. It clears the byte count before testing anything, so a
// handler that returns early on its failure reports no output.
NTSTATUS _CheckRowTable(PVOID Buffer, ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    // The conditional operator binds last, so either a null buffer or a short one picks
    // STATUS_INVALID_PARAMETER.
    return Buffer == NULL || OutputLength < G7NIC_ROW_TABLE_MIN ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// The adapter table's 24 rows behind the row count.
constexpr ULONG kAdapterTableOutput = 4 + 200 * 24;

// Seven columns of ten characters, in step with the header row of G7Nic_IoctlQueueTable. The two
// formats differ in which columns take a string: a transmit row has "n/a" for Fl0Id and Msix, a
// receive row for IngId. Specifiers and the arguments in _TxRow and _RxRow must change together.
constexpr const char kTxRowFormat[] = "%-10s%-10u%-10u%-10s%-10u%-10s%-10u\n";
constexpr const char kRxRowFormat[] = "%-10s%-10u%-10u%-10u%-10s%-10d%-10u\n";

void _TxRow(PVOID Table, ULONG Row, const char* Name, const NicTxQue* q)
{
    // A transmit queue without an update queue shows 0 in the IngId column, not "n/a".
    const ULONG ingress = q->UpdateQueue != NULL ? q->UpdateQueue->Header.AbsQueueId : 0;
    G7Nic_RowPrintf(Table, Row, kTxRowFormat, Name, q->Header.AbsQueueId, q->Header.RelQueueId, "n/a", ingress, "n/a",
                    q->Header.ElementCount);
}

void _RxRow(PVOID Table, ULONG Row, const char* Name, const NicRespQue* q)
{
    // Fl0Id comes from the first free list alone. The interrupt index is cast to int to match the
    // %d in its column.
    G7Nic_RowPrintf(Table, Row, kRxRowFormat, Name, q->Header.AbsQueueId, q->Header.RelQueueId,
                    q->FreeList[0].Header.AbsQueueId, "n/a", (int)q->Header.InterruptIndex, q->Header.ElementCount);
}

}  // namespace

// Level is unsigned, so the single upper bound is enough to keep the index inside TraceLevelNames.
const char* G7Nic_TraceLevelName(ULONG Level)
{
    // A gate may be set to any level (0x952 takes what it is given); those beyond
    // VERBOSE have no name of their own.
    return Level < TraceLevelCount ? TraceLevelNames[Level] : "UNKNOWN";
}

// Builds a two-column name and value table. Unlike the queue table, which is cut to the rows that
// fit, this one is refused outright when the buffer cannot hold it all.
NTSTATUS G7Nic_IoctlAdapterInfo(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                PULONG BytesReturned)
{
    NTSTATUS status = _CheckRowTable(Buffer, OutputLength, BytesReturned);
    if (!NT_SUCCESS(status)) return status;
    // The table is served whole.
    if (OutputLength < kAdapterTableOutput) return STATUS_INVALID_PARAMETER;
    NicCtx* a = Extension->Adapter;
    lld_port* port = &a->Common.LldPort;
    const ULONG rows = G7Nic_RowsThatFit(OutputLength);
    ULONG row = 0;
    // Appends one row and advances the shared row index. Once the table is full the call does
    // nothing, so row stays equal to the number of rows written and can be handed to
    // G7Nic_RowTableFinish as it is.
    auto line = [&](const char* Format, auto... Args) {
        if (row < rows) G7Nic_RowPrintf(Buffer, row++, Format, Args...);
    };
    const UCHAR* hw = port->PermanentMacAddress;
    const UCHAR* cur = port->CurrentMacAddress;
    const ULONG64* ndk = a->NdkCounters;
    // The calls below come to 24 rows: this header, nine link and port settings, six pending or
    // reference counts, six Ndk counters and two Rsc sizes. kAdapterTableOutput is computed from
    // that number, so a new row must raise it too.
    line("%-16s%s\n", "Type", "Value");
    G7Nic_RowMarkHeader(Buffer, 0);
    line("%-16s%s\n", "Link State", _LinkStateText(a->MediaConnectState));
    line("%-16s%s\n", "Link Speed", _LinkSpeedText(a->XmitLinkSpeed));
    line("%-16s%02x:%02x:%02x:%02x:%02x:%02x\n", "Hw Addr", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    line("%-16s%02x:%02x:%02x:%02x:%02x:%02x\n", "Cur Addr", cur[0], cur[1], cur[2], cur[3], cur[4], cur[5]);
    line("%-16s%d\n", "Port No", (int)G7Nic_GetPortId(port));
    line("%-16s%d\n", "NetIfIdx", (int)a->NetIfIndex);
    line("%-16s%d\n", "Mtu", (int)a->CurrentMtu);
    line("%-16s%#x\n", "Pkt Filter", a->PacketFilter);
    line("%-16s%#x\n", "CurOfldCaps", a->CurrentOffloadCaps);
    // Each of these six counters is read once, with no ordering between the reads, so the rows
    // need not describe the same moment and should not be added up or compared exactly.
    line("%-16s%d\n", "FwdTx Pend", (int)ReadNoFence(&a->FwdTxPending));
    line("%-16s%d\n", "CtrlTx RefCount", (int)ReadNoFence(&a->CtrlTxRefCount));
    line("%-16s%d\n", "ToeTx Pend", (int)ReadNoFence(&a->ToeTxPending));
    line("%-16s%d\n", "RdmaTx RefCount", (int)ReadNoFence(&a->RdmaTxRefCount));
    line("%-16s%d\n", "ToeRx Pend", (int)ReadNoFence(&a->ToeRxPending));
    line("%-16s%d\n", "ToeRxData Pend", (int)ReadNoFence(&a->ToeRxDataPending));
    // Positions in NdkCounters, paired by index with kNdkLabels: i = 5 reads ndk[25] and prints it
    // as "Ndk CQErr". Both arrays and the loop bound of 6 must grow together.
    static constexpr ULONG kNdkRows[6] = {0, 1, 2, 3, 4, 25};  // connect .. active, CQ errors
    static constexpr const char* kNdkLabels[6] = {"Ndk Connect", "Ndk Accept", "Ndk ConnectFail",
                                                  "Ndk ConnectErr", "Ndk Active", "Ndk CQErr"};
    for (ULONG i = 0; i < 6; i++) line("%-16s%lld\n", kNdkLabels[i], (LONGLONG)ndk[kNdkRows[i]]);
    // These two labels are 22 characters long and would overrun the 16-character column of the
    // rows above, hence the wider field.
    line("%-25s%lld\n", "RscMaxAlignedDataSize4", (LONGLONG)a->RscMaxAlignedDataSize4);
    line("%-25s%lld\n", "RscMaxAlignedDataSize6", (LONGLONG)a->RscMaxAlignedDataSize6);
    G7Nic_RowTableFinish(Buffer, row, BytesReturned);
    return STATUS_SUCCESS;
}

// Lists fixed transmit queues, the firmware event queue, fixed receive queues, then the VMQ and
// VPort pairs. When the buffer is short, the later groups are the ones that lose rows, and the
// call still succeeds.
NTSTATUS G7Nic_IoctlQueueTable(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                               PULONG BytesReturned)
{
    NTSTATUS status = _CheckRowTable(Buffer, OutputLength, BytesReturned);
    if (!NT_SUCCESS(status)) return status;
    NicCtx* a = Extension->Adapter;
    const NicQueueCounts& n = a->QueueCounts;
    const ULONG rows = G7Nic_RowsThatFit(OutputLength);
    // The header goes to row 0 without a test against rows. It leans on the minimum length that
    // _CheckRowTable has already enforced.
    G7Nic_RowPrintf(Buffer, 0, "%-10s%-10s%-10s%-10s%-10s%-10s%-10s\n", "QueType", "AbsId", "RelId", "Fl0Id", "IngId",
                    "Msix", "QDepth");
    G7Nic_RowMarkHeader(Buffer, 0);
    ULONG row = 1;

    // A run of neighbouring slots in TxQue or RespQue: First is the array index where it starts
    // and Count is how many slots to show.
    struct Family {
        const char* Name;
        ULONG First;
        ULONG Count;
    };
    // Each count is capped at the slots its family has, so a larger configured number cannot run
    // into the next family's slots. Families with a single slot reduce to 0 or 1: a TxCtrl count
    // of 4 still gives one row.
    const Family tx[] = {
        {"TxEth", 0, n.TxEth < G7NIC_MAX_ETH_QUES ? n.TxEth : G7NIC_MAX_ETH_QUES},
        {"TxToe", G7NIC_TX_TOE_FIRST, n.TxToe < 16u ? n.TxToe : 16u},
        {"TxFwd", G7NIC_TX_FWD, n.TxFwd != 0 ? 1u : 0u},
        {"TxCtrl", G7NIC_TX_CTRL, n.TxCtrl != 0 ? 1u : 0u},
        {"TxRdma", G7NIC_TX_RDMA, n.TxRdma != 0 ? 1u : 0u},
        {"TxNvgre", G7NIC_TX_NVGRE, n.TxNvgre != 0 ? 1u : 0u},
    };
    for (const Family& f : tx)
        for (ULONG i = 0; i < f.Count && row < rows; i++) _TxRow(Buffer, row++, f.Name, &a->TxQue[f.First + i]);
    // The event queue lives in a member of its own, outside RespQue, and is listed without
    // consulting any count.
    if (row < rows) _RxRow(Buffer, row++, "FWEvtQ", &a->FwEventQue);
    // Same capping as for the transmit families, with the limits of the receive array: 16 for
    // RxToe and 35 for RxRdma.
    const Family rx[] = {
        {"RxEth", 0, n.RxEth < G7NIC_MAX_ETH_QUES ? n.RxEth : G7NIC_MAX_ETH_QUES},
        {"RxToe", G7NIC_RX_TOE_FIRST, n.RxToe < 16u ? n.RxToe : 16u},
        {"RxRdma", G7NIC_RX_RDMA_FIRST, n.RxRdma < 35u ? n.RxRdma : 35u},
        {"RxNvgre", G7NIC_RX_NVGRE, n.RxNvgre != 0 ? 1u : 0u},
    };
    for (const Family& f : rx)
        for (ULONG i = 0; i < f.Count && row < rows; i++) _RxRow(Buffer, row++, f.Name, &a->RespQue[f.First + i]);

    // A transmit row and its receive row go together, or not at all. The records are
    // printed while they cannot go: under the switch lock.
    struct Printing {
        // Context handed through the visitor to Print. Row is a copy of the outer index and moves
        // on by two for each pair. Print does no bounds check, so the pair limit passed to the
        // visitor is what keeps it inside the table.
        PVOID Buffer;
        ULONG Row;
        const char* Tx;
        const char* Rx;
        static void Print(PVOID Context, NicTxQue* tx, NicRespQue* rx)
        {
            auto* p = (Printing*)Context;
            _TxRow(p->Buffer, p->Row++, p->Tx, tx);
            _RxRow(p->Buffer, p->Row++, p->Rx, rx);
        }
    };
    Printing printing{Buffer, row, "TxVmq", "RxVmq"};
    // At least two free rows are needed for a pair. With rows = 50 and row = 43 the limit is 3
    // pairs, filling rows 43 to 48, and row 49 stays unused rather than holding half a pair.
    if (row + 1 < rows) (void)G7Nic_VisitVmqQueuePairs(a, Printing::Print, &printing, (rows - row) / 2);
    if (a->IsVSwitch && a->VPortQueuePairs != 0) {
        printing.Tx = "TxVPort";
        printing.Rx = "RxVPort";
        // The free space is tested again for every VPort, because Print has moved printing.Row
        // since the last one.
        for (ULONG vport = 0; vport < G7NIC_MAX_VPORTS && printing.Row + 1 < rows; vport++) {
            // The limit is the smaller of the pairs that still fit and the pairs a VPort has: 7
            // free rows allow 3 pairs, but with VPortQueuePairs at 2 only 2 are asked for.
            ULONG room = (rows - printing.Row) / 2;
            if (room > a->VPortQueuePairs) room = a->VPortQueuePairs;
            (void)G7Nic_VisitVPortHostQueuePairs(a, vport, Printing::Print, &printing, room);
        }
    }
    // Only the copy inside printing was advanced by the visits. Without taking it back, the
    // finished table would leave out the VMQ and VPort rows.
    row = printing.Row;
    G7Nic_RowTableFinish(Buffer, row, BytesReturned);
    return STATUS_SUCCESS;
}

// Prints a level row, a flags row and the flag names for the debugger gate, then the same for the
// event log gate. A short buffer cuts the list at the end.
NTSTATUS _IoctlTraceSettingsText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                 PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Extension);
    NTSTATUS status = _CheckRowTable(Buffer, OutputLength, BytesReturned);
    if (!NT_SUCCESS(status)) return status;
    const ULONG rows = G7Nic_RowsThatFit(OutputLength);
    struct Gate {
        const char* LevelLabel;
        const char* FlagsLabel;
        ULONG Level;
        ULONG Flags;
    };
    // The settings are copied once into this array, so the number and the level name on a row, and
    // the flags value and its names, agree even if a setting changes meanwhile.
    const Gate gates[] = {
        {"Windbg Trace Level", "Windbg Trace Flags", WindbgTraceLevel, WindbgTraceFlags},
        {"Eventlog Trace Level", "Eventlog Trace Flags", EventlogTraceLevel, EventlogTraceFlags},
    };
    ULONG row = 0;
    for (const Gate& g : gates) {
        if (row < rows)
            G7Nic_RowPrintf(Buffer, row++, "%-25s : %u (TRACE_LEVEL_%s)\n", g.LevelLabel, g.Level,
                            G7Nic_TraceLevelName(g.Level));
        if (row < rows) G7Nic_RowPrintf(Buffer, row++, "%-25s : %#x\n", g.FlagsLabel, g.Flags);
        // The helper is given the row limit and returns the next free row, from which the second
        // gate carries on.
        row = _PrintTraceFlagNames(Buffer, row, g.Flags, rows);
    }
    G7Nic_RowTableFinish(Buffer, row, BytesReturned);
    return STATUS_SUCCESS;
}

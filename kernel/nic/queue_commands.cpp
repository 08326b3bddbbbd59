// The firmware's queue commands.
#include "nic/trace_log.h"

#include "nic/queue_commands.h"

#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/queues.h"
#include "virt/vport_vi.h"

namespace {

// --- Big-endian fields of a command.

void PutBe16(PUCHAR p, USHORT v)
{
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}
void PutBe32(PUCHAR p, ULONG v)
{
    for (int i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (24 - 8 * i));
}
void PutBe64(PUCHAR p, ULONG64 v)
{
    for (int i = 0; i < 8; i++) p[i] = (UCHAR)(v >> (56 - 8 * i));
}
USHORT GetBe16(const UCHAR* p) { return (USHORT)(p[0] << 8 | p[1]); }
ULONG GetBe32(const UCHAR* p) { return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | p[3]; }

// --- Offsets.

constexpr ULONG kWord0 = 0x00;
constexpr ULONG kWord1 = 0x04;
// Ingress command.
constexpr ULONG kIqAbsId = 0x08;
constexpr ULONG kIqId = 0x0a;
constexpr ULONG kIqFl0Id = 0x0c;
constexpr ULONG kIqFl1Id = 0x0e;
constexpr ULONG kIqInterrupt = 0x10;
constexpr ULONG kIqGeometry = 0x14;
constexpr ULONG kIqCount = 0x16;
constexpr ULONG kIqRing = 0x18;
constexpr ULONG kIqFl0Settings = 0x20;
constexpr ULONG kIqFl0Fetch = 0x24;
constexpr ULONG kIqFl0Units = 0x26;
constexpr ULONG kIqFl0Ring = 0x28;
constexpr ULONG kIqFl1Settings = 0x30;
constexpr ULONG kIqFl1Fetch = 0x34;
constexpr ULONG kIqFl1Units = 0x36;
constexpr ULONG kIqFl1Ring = 0x38;
// Egress commands.
constexpr ULONG kEqId = 0x08;  // also the control queue's completion queue id << 20
constexpr ULONG kEqAbsId = 0x0c;
constexpr ULONG kEqUpdate = 0x10;
constexpr ULONG kEqGeometry = 0x14;
constexpr ULONG kEqRing = 0x18;
constexpr ULONG kEqVi = 0x20;

constexpr ULONG kQueueIdMask = 0xFFFFF;
constexpr USHORT kNoFreeList = 0xffff;

// Ingress word +0x10.
constexpr ULONG kIqForwarded = 0x00008000;
constexpr ULONG kIqAlways = 0x00001000;
constexpr ULONG kIqVfEventQueue = 0x10000000;
// Free-list settings.
constexpr ULONG kFlTypeEthernet = 0x09000000;
constexpr ULONG kFlTypeOffload = 0x0a000000;
constexpr ULONG kFlCongestion = 0x00000801;
constexpr ULONG kFlAlways = 0x00000004;
constexpr ULONG kFlHeaderSplit = 0x10000000;
constexpr USHORT kFlFetchG7G8 = 0x01b0;
constexpr USHORT kFlFetchG9 = 0x0120;
// Egress words.
constexpr ULONG kEthUpdate = 0x00300000;
constexpr ULONG kNvgreUpdate = 0x00200000;
constexpr ULONG kShortUpdate = 0x00700000;
constexpr ULONG kEthGeometry = 0x01350000;
constexpr ULONG kShortGeometry = 0x013d0000;
constexpr ULONG kEthVi = 0xc0000000;
// Congestion parameter values.
constexpr ULONG kCongestionMapZero = 0x00080000;
constexpr ULONG kCongestionChannels = 0x00100000;

// The header-split register: bits 21-20 of 0x1008 select it.
constexpr ULONG kHeaderSplitRegister = 0x1008;
constexpr ULONG kHeaderSplitMask = 0x00300000;
constexpr ULONG kHeaderSplitOn = 0x00100000;

// The VF receive kind bit.
constexpr ULONG kVfReceiveKind = 0x400;

constexpr ULONG kFreeListBearingKinds = G7NIC_QUE_RX_VPORT | G7NIC_QUE_RX_NVGRE | G7NIC_QUE_RX_VMQ |
                                        G7NIC_QUE_RX_ETH | G7NIC_QUE_RX_TOE | G7NIC_QUE_RX_RDMA;
constexpr ULONG kPacketTxKinds =
    G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_NVGRE | G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_FWD;
constexpr ULONG kOfldTxKinds = G7NIC_QUE_TX_RDMA | G7NIC_QUE_TX_TOE;

// The errnos of a firmware that did not answer or answered with an I/O error.
constexpr int kBusETIMEDOUT = -110;
constexpr int kBusEIO = -5;

void PutHeader(PUCHAR Command, UCHAR Opcode, ULONG Flags, ULONG Pf, ULONG Action, ULONG Length)
{
    PutBe32(Command + kWord0, (ULONG)Opcode << 24 | Flags | (Pf & 0xFF) << 8);
    PutBe32(Command + kWord1, Action | Length / 16);
}

void MarkFirmwareFailure(NicCtx* Adapter, int Rc)
{
    if (Rc == kBusETIMEDOUT || Rc == kBusEIO) InterlockedExchange(&Adapter->FirmwareState, G7NIC_FW_STATE_ERROR);
}

// A failure message goes both to the trace and to the bus's log.
#define REPORT_TO_BUS(Adapter, Format, ...)                                                                 \
    VbdLogEvent(&(Adapter)->ChildRecord, (Adapter)->FunctionalDeviceObject, 3, Format __VA_OPT__(, ) \
                __VA_ARGS__)

ULONG PortChannel(NicCtx* Adapter) { return G7Nic_GetPortId(&Adapter->Common.LldPort); }

USHORT ViOf(NicCtx* Adapter, BOOLEAN VPortQueue, ULONG VPortIndex)
{
    if (VPortQueue) {
        USHORT vi = G7Nic_GetVPortViId(Adapter, VPortIndex);
        if (vi != 0) return vi;
    }
    return Adapter->Common.LldPort.ViId;
}

BOOLEAN HasFreeList0(const NicRespQue* Queue) { return (Queue->FreeList[0].Header.Flags & G7NIC_QUE_FL0) != 0; }

BOOLEAN UsesFreeList1(const NicRespQue* Queue)
{
    return (Queue->Header.Flags & G7NIC_QUE_RX_VMQ) != 0 && Queue->FreeList1InUse == 1;
}

ULONG ChannelShift(NicCtx* Adapter) { return Adapter->Common.Identity[VBD_IDENTITY_CONG_CHANNEL_SHIFT]; }

ULONG Log2(ULONG Value)
{
    ULONG log = 0;
    while (Value > 1) {
        Value >>= 1;
        log++;
    }
    return log;
}

void BuildIngressAlloc(NicRespQue* Queue, PUCHAR Command)
{
    NicCtx* adapter = Queue->Header.Adapter;
    const NicQueHeader& h = Queue->Header;
    RtlZeroMemory(Command, G7NIC_FW_INGRESS_CMD_SIZE);
    PutHeader(Command, G7NIC_FW_OP_INGRESS, G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC,
              adapter->Common.PfNumber, G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START, G7NIC_FW_INGRESS_CMD_SIZE);

    ULONG vi = ViOf(adapter, (h.Flags & G7NIC_QUE_RX_VPORT) != 0, Queue->VPortIndex);
    ULONG interrupt = vi << 16 | kIqAlways;
    if (h.InterruptIndex < 0)
        interrupt |= kIqForwarded | ((ULONG)~h.InterruptIndex & 0xFFF);
    else
        interrupt |= (ULONG)h.InterruptIndex & 0xFFF;
    if ((h.Flags & G7NIC_QUE_FW_EVT) != 0) interrupt |= kIqVfEventQueue;
    PutBe32(Command + kIqInterrupt, interrupt);
    ULONG channel = PortChannel(adapter);
    PutBe16(Command + kIqGeometry, (USHORT)(((channel | 4) << 12) | (Log2(h.HwElementSize) - 4)));
    PutBe16(Command + kIqCount, (USHORT)h.ElementCount);
    PutBe64(Command + kIqRing, h.HwRingBusAddress);

    if (HasFreeList0(Queue)) {
        const NicQueHeader& fl0 = Queue->FreeList[0].Header;
        LONG map = G7Nic_CongestionChannelMap(Queue);
        ULONG settings = kFlAlways;
        if (map != -1) {
            settings |= (map != 0 || adapter->Config.MirrorIface != 0) ? kFlTypeEthernet : kFlTypeOffload;
            settings |= kFlCongestion | (ULONG)map << 20;
        }
        if (UsesFreeList1(Queue)) settings |= kFlHeaderSplit;
        PutBe32(Command + kIqFl0Settings, settings);
        BOOLEAN g9 = G7Nic_ChipGeneration(&adapter->Common) > G7NIC_CHIP_G8;
        PutBe16(Command + kIqFl0Fetch, g9 ? kFlFetchG9 : kFlFetchG7G8);
        PutBe16(Command + kIqFl0Units, (USHORT)(fl0.ElementCount / 8 + 1));
        PutBe64(Command + kIqFl0Ring, fl0.HwRingBusAddress);
    }
    if (UsesFreeList1(Queue)) {
        const NicQueHeader& fl1 = Queue->FreeList[1].Header;
        PutBe32(Command + kIqFl1Settings, kFlAlways);
        PutBe16(Command + kIqFl1Fetch, kFlFetchG7G8);
        PutBe16(Command + kIqFl1Units, (USHORT)(fl1.ElementCount / 8 + 1));
        PutBe64(Command + kIqFl1Ring, fl1.HwRingBusAddress);
    }
}

void SelectHeaderSplit(NicCtx* Adapter)
{
    volatile ULONG* reg = reinterpret_cast<volatile ULONG*>(Adapter->Common.RegisterWindow + kHeaderSplitRegister);
    ULONG value = READ_REGISTER_ULONG(reg);
    WRITE_REGISTER_ULONG(reg, (value & ~kHeaderSplitMask) | kHeaderSplitOn);
    KeMemoryBarrier();
    READ_REGISTER_ULONG(reg);
}

void SetCongestion(NicRespQue* Queue, ULONG Map)
{
    NicCtx* adapter = Queue->Header.Adapter;
    ULONG id = G7NIC_FW_PARAM_IQ_CONGESTION | Queue->Header.RelQueueId;
    ULONG value = G7Nic_CongestionParamValue(Map, ChannelShift(adapter));
    int rc = G7Nic_VbdSetFwParams(&adapter->Common, adapter->MailboxNumber, adapter->Common.PfNumber, 0, 1, &id,
                                  &value);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                 "Failed to set Congestion Manager Context for Ingress Queue %d: %d", (int)Queue->Header.RelQueueId,
                 -rc);
}

// The update (and completion) queue ids and the VI of an egress queue.
ULONG UpdateQueueId(NicTxQue* Queue) { return Queue->UpdateQueue != NULL ? Queue->UpdateQueue->Header.RelQueueId : 0; }

ULONG EgressLength(ULONG ElementCount, ULONG ElementSize)
{
    return ElementCount + (ElementSize != 0 ? G7NIC_STATUS_PAGE_SIZE / ElementSize : 0);
}

enum class EgressKind { Ethernet, Nvgre, Control, Offload };

NTSTATUS ActivateEgress(NicTxQue* Queue, EgressKind Kind)
{
    if (Queue == NULL || Queue->Header.Adapter == NULL) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Queue->Header.Adapter;
    NicQueHeader& h = Queue->Header;
    ULONG channel = PortChannel(adapter);
    UCHAR command[G7NIC_FW_ETH_EGRESS_CMD_SIZE] = {};
    ULONG length;
    const char* failure;
    if (Kind == EgressKind::Ethernet || Kind == EgressKind::Nvgre) {
        length = G7NIC_FW_ETH_EGRESS_CMD_SIZE;
        PutHeader(command, G7NIC_FW_OP_ETH_EGRESS, G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC,
                  adapter->Common.PfNumber, G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START, length);
        PutBe32(command + kEqUpdate,
                (Kind == EgressKind::Nvgre ? kNvgreUpdate : kEthUpdate) | channel << 16 | UpdateQueueId(Queue));
        PutBe32(command + kEqGeometry, kEthGeometry | EgressLength(h.ElementCount, h.HwElementSize));
        PutBe64(command + kEqRing, h.HwRingBusAddress);
        BOOLEAN vport = (h.Flags & G7NIC_QUE_TX_VPORT) != 0;
        ULONG vi = ViOf(adapter, vport, vport && Queue->UpdateQueue != NULL ? Queue->UpdateQueue->VPortIndex : 0);
        PutBe32(command + kEqVi, kEthVi | vi << 16);
        failure = "[nic%u] activate tx que failed %d";
    } else {
        length = G7NIC_FW_SHORT_EGRESS_CMD_SIZE;
        BOOLEAN control = Kind == EgressKind::Control;
        PutHeader(command, control ? G7NIC_FW_OP_CTRL_EGRESS : G7NIC_FW_OP_OFLD_EGRESS,
                  G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC, adapter->Common.PfNumber,
                  G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START, length);
        if (control) {
            const NicConfig& config = adapter->Config;
            const NicRespQue* completion = config.NetworkDirect != 0 || config.fUserModeNetworkDirect != 0
                                               ? &adapter->RespQue[G7NIC_RX_RDMA_FIRST]
                                               : &adapter->FwEventQue;
            PutBe32(command + kEqId, completion->Header.RelQueueId << 20);
        }
        PutBe32(command + kEqUpdate, kShortUpdate | channel << 16 | UpdateQueueId(Queue));
        PutBe32(command + kEqGeometry, kShortGeometry | EgressLength(h.ElementCount, h.HwElementSize));
        PutBe64(command + kEqRing, h.HwRingBusAddress);
        failure = control ? "[nic%u] activate ctrl que failed %d" : "[nic%u] activate offload que failed %d";
    }

    int rc = G7Nic_VbdFwMailbox(&adapter->Common, adapter->MailboxNumber, command, length, command);
    if (rc != 0) {
        ULONG number = G7Nic_AdapterNumber(adapter);
        if (Kind == EgressKind::Control)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] activate ctrl que failed %d", number, rc);
        else if (Kind == EgressKind::Offload)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] activate offload que failed %d", number, rc);
        else
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] activate tx que failed %d", number, rc);
        REPORT_TO_BUS(adapter, failure, number, rc);
        MarkFirmwareFailure(adapter, rc);
        return STATUS_UNSUCCESSFUL;
    }
    h.RelQueueId = GetBe32(command + kEqId) & kQueueIdMask;
    h.AbsQueueId = GetBe32(command + kEqAbsId) & kQueueIdMask;
    h.Flags |= G7NIC_QUE_ACTIVE;
    return STATUS_SUCCESS;
}

// The stop or free command of a queue's kind, or length 0 for a kind without one.
ULONG BuildStopOrFree(NicQueHeader* Queue, ULONG Action, PUCHAR Command)
{
    NicCtx* adapter = Queue->Adapter;
    ULONG pf = adapter->Common.PfNumber;
    ULONG flags = G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_EXEC;
    RtlZeroMemory(Command, G7NIC_FW_INGRESS_CMD_SIZE);
    if ((Queue->Flags & (G7NIC_QUE_FW_EVT | G7NIC_QUE_INGRESS)) != 0) {
        NicRespQue* ingress = CONTAINING_RECORD(Queue, NicRespQue, Header);
        PutHeader(Command, G7NIC_FW_OP_INGRESS, flags, pf, Action, G7NIC_FW_INGRESS_CMD_SIZE);
        PutBe16(Command + kIqId, (USHORT)Queue->RelQueueId);
        PutBe16(Command + kIqFl0Id, kNoFreeList);
        PutBe16(Command + kIqFl1Id, kNoFreeList);
        if (HasFreeList0(ingress)) PutBe16(Command + kIqFl0Id, (USHORT)ingress->FreeList[0].Header.RelQueueId);
        return G7NIC_FW_INGRESS_CMD_SIZE;
    }
    UCHAR opcode;
    ULONG length;
    if ((Queue->Flags & kPacketTxKinds) != 0) {
        opcode = G7NIC_FW_OP_ETH_EGRESS;
        length = G7NIC_FW_ETH_EGRESS_CMD_SIZE;
    } else if ((Queue->Flags & kOfldTxKinds) != 0) {
        opcode = G7NIC_FW_OP_OFLD_EGRESS;
        length = G7NIC_FW_SHORT_EGRESS_CMD_SIZE;
    } else if ((Queue->Flags & G7NIC_QUE_TX_CTRL) != 0) {
        opcode = G7NIC_FW_OP_CTRL_EGRESS;
        length = G7NIC_FW_SHORT_EGRESS_CMD_SIZE;
    } else {
        return 0;
    }
    PutHeader(Command, opcode, flags, pf, Action, length);
    PutBe32(Command + kEqId, Queue->RelQueueId);
    return length;
}

}  // namespace

LONG G7Nic_CongestionChannelMap(NicRespQue* Queue)
{
    ULONG flags = Queue->Header.Flags;
    if ((flags & kFreeListBearingKinds) == 0 || (flags & kVfReceiveKind) != 0) return -1;
    NicCtx* adapter = Queue->Header.Adapter;
    if ((flags & G7NIC_QUE_RX_RDMA) != 0 || adapter->Config.MirrorIface != 0) return 0;
    return (LONG)(1u << PortChannel(adapter));
}

ULONG G7Nic_CongestionParamValue(ULONG Map, ULONG ChannelShift)
{
    if (Map == 0) return kCongestionMapZero;
    ULONG value = kCongestionChannels;
    for (ULONG i = 0; i < 4; i++)
        if ((Map & (1u << i)) != 0) value |= 1u << (i << ChannelShift);
    return value;
}

NTSTATUS _NicActivateIngressQue(NicRespQue* Queue)
{
    if (Queue == NULL || Queue->Header.Adapter == NULL) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Queue->Header.Adapter;
    UCHAR command[G7NIC_FW_INGRESS_CMD_SIZE];
    UCHAR reply[G7NIC_FW_INGRESS_CMD_SIZE] = {};
    BuildIngressAlloc(Queue, command);
    int rc = G7Nic_VbdFwMailbox(&adapter->Common, adapter->MailboxNumber, command, sizeof(command), reply);
    if (rc != 0) {
        ULONG number = G7Nic_AdapterNumber(adapter);
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] activate resp que failed %d", number, rc);
        REPORT_TO_BUS(adapter, "[nic%u] activate resp que failed %d", number, rc);
        MarkFirmwareFailure(adapter, rc);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NicQueHeader& h = Queue->Header;
    h.AbsQueueId = GetBe16(reply + kIqAbsId);
    h.RelQueueId = GetBe16(reply + kIqId);
    Queue->FreeList[0].Header.RelQueueId = GetBe16(reply + kIqFl0Id);
    Queue->FreeList[1].Header.RelQueueId = GetBe16(reply + kIqFl1Id);
    // The ring's last entry is the firmware's status entry.
    h.ElementCount -= 1;
    h.Flags |= G7NIC_QUE_ACTIVE;

    if (UsesFreeList1(Queue)) SelectHeaderSplit(adapter);
    LONG map = G7Nic_CongestionChannelMap(Queue);
    if (map != -1) SetCongestion(Queue, (ULONG)map);
    return STATUS_SUCCESS;
}

NTSTATUS G7NIC_ActivateIngressQue(NicRespQue* Queue) { return _NicActivateIngressQue(Queue); }

NTSTATUS G7Nic_ActivateTxQue(NicTxQue* Queue) { return ActivateEgress(Queue, EgressKind::Ethernet); }

NTSTATUS _NicActivateTxNvgreQue(NicTxQue* Queue) { return ActivateEgress(Queue, EgressKind::Nvgre); }

NTSTATUS _NicActivateCtrlQue(NicTxQue* Queue) { return ActivateEgress(Queue, EgressKind::Control); }

NTSTATUS _NicActivateOfldQue(NicTxQue* Queue) { return ActivateEgress(Queue, EgressKind::Offload); }

// Sends the stop or free command of a queue; a queue kind without one succeeds at once.
static NTSTATUS SendStopOrFree(NicQueHeader* Queue, ULONG Action, const char* FailedText, const char* DoneText)
{
    NicCtx* adapter = Queue->Adapter;
    ULONG number = G7Nic_AdapterNumber(adapter);
    UCHAR command[G7NIC_FW_INGRESS_CMD_SIZE];
    ULONG length = BuildStopOrFree(Queue, Action, command);
    if (length != 0) {
        int rc = G7Nic_VbdFwMailbox(&adapter->Common, adapter->MailboxNumber, command, length, command);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] %s %s failed %d", number, FailedText,
                     GetQueueTypeString(Queue->Flags), rc);
            MarkFirmwareFailure(adapter, rc);
            return STATUS_UNSUCCESSFUL;
        }
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] %s %s [AbsId:%u]", number, DoneText,
             GetQueueTypeString(Queue->Flags), Queue->AbsQueueId);
    return STATUS_SUCCESS;
}

NTSTATUS _NicStopQue(NicQueHeader* Queue)
{
    if (Queue == NULL || Queue->Adapter == NULL) return STATUS_SUCCESS;
    return SendStopOrFree(Queue, G7NIC_FW_ACT_STOP, "stopping", "stopped");
}

NTSTATUS _NicDisableQue(NicQueHeader* Queue)
{
    if (Queue == NULL) return STATUS_INVALID_PARAMETER;
    if (Queue->Adapter == NULL || (Queue->Flags & (G7NIC_QUE_FL0 | G7NIC_QUE_FL1)) != 0 ||
        (Queue->Flags & G7NIC_QUE_ACTIVE) == 0)
        return STATUS_SUCCESS;
    _NicStopQue(Queue);
    NTSTATUS status = SendStopOrFree(Queue, G7NIC_FW_ACT_FREE, "disable", "disabled");
    if (!NT_SUCCESS(status)) return status;
    Queue->Flags &= ~G7NIC_QUE_ACTIVE;
    return STATUS_SUCCESS;
}

// The firmware's queue commands.
#include "nic/trace_log.h"

#include "nic/queue_commands.h"

#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/queues.h"
#include "virt/vport_vi.h"

namespace {

// Each free list has its own block in the ingress command, and the second block starts one stride
// after the first. The same G7NIC_FW_FL_ field offsets therefore serve both lists once the block's
// base is added.
constexpr ULONG kFl0Block = G7NIC_FW_IQ_FL0;
constexpr ULONG kFl1Block = G7NIC_FW_IQ_FL0 + G7NIC_FW_IQ_FL_STRIDE;

// The VF receive kind bit.
constexpr ULONG kVfReceiveKind = 0x400;

// A queue with none of these bits gets map -1 from G7Nic_CongestionChannelMap, so neither its
// allocation nor the later parameter write carries congestion settings.
constexpr ULONG kFreeListBearingKinds = G7NIC_QUE_RX_VPORT | G7NIC_QUE_RX_NVGRE | G7NIC_QUE_RX_VMQ |
                                        G7NIC_QUE_RX_ETH | G7NIC_QUE_RX_TOE | G7NIC_QUE_RX_RDMA;
// BuildStopOrFree picks the opcode from these bits. A queue must be stopped and freed with the
// same command family that allocated it, so a new transmit kind has to be added to the matching
// mask.
constexpr ULONG kPacketTxKinds =
    G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_NVGRE | G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_FWD;
constexpr ULONG kOfldTxKinds = G7NIC_QUE_TX_RDMA | G7NIC_QUE_TX_TOE;

// The errnos of a firmware that did not answer or answered with an I/O error.
constexpr int kBusETIMEDOUT = -110;
constexpr int kBusEIO = -5;

// Only a timeout or an I/O error condemns the firmware; other codes are an answer to one command
// and leave the state alone. G7Nic_AdapterGone reads this state, so setting it also puts a limit
// on the teardown's wait for transmit credits.
void MarkFirmwareFailure(NicCtx* Adapter, int Rc)
{
    if (Rc == kBusETIMEDOUT || Rc == kBusEIO) InterlockedExchange(&Adapter->FirmwareState, G7NIC_FW_STATE_ERROR);
}

// A failure message goes both to the trace and to the bus's log.
#define REPORT_TO_BUS(Adapter, Format, ...)                                                                 \
    VbdLogEvent(&(Adapter)->ChildRecord, (Adapter)->FunctionalDeviceObject, 3, Format __VA_OPT__(, ) \
                __VA_ARGS__)

ULONG PortChannel(NicCtx* Adapter) { return G7Nic_GetPortId(&Adapter->Common.LldPort); }

// Falls back to the port's own VI when the queue does not belong to a vPort, or when the lookup
// gives 0, which counts here as no VI.
USHORT ViOf(NicCtx* Adapter, BOOLEAN VPortQueue, ULONG VPortIndex)
{
    if (VPortQueue) {
        USHORT vi = G7Nic_GetVPortViId(Adapter, VPortIndex);
        if (vi != 0) return vi;
    }
    return Adapter->Common.LldPort.ViId;
}

// The flag is read from the free list's own header, not from the queue's, so it holds only once
// set-up has marked the list.
BOOLEAN HasFreeList0(const NicRespQue* Queue) { return (Queue->FreeList[0].Header.Flags & G7NIC_QUE_FL0) != 0; }

BOOLEAN UsesFreeList1(const NicRespQue* Queue)
{
    return (Queue->Header.Flags & G7NIC_QUE_RX_VMQ) != 0 && Queue->FreeList1InUse == 1;
}

ULONG ChannelShift(NicCtx* Adapter) { return Adapter->Common.Identity[VBD_IDENTITY_CONG_CHANNEL_SHIFT]; }

// Rounds down: 64 gives 6 and 100 also gives 6. Both 0 and 1 give 0.
ULONG Log2(ULONG Value)
{
    ULONG log = 0;
    while (Value > 1) {
        Value >>= 1;
        log++;
    }
    return log;
}

// Fills in the command but sends nothing and changes nothing in the queue. It reads ElementCount
// at its full value, before _NicActivateIngressQue lowers it, and free list blocks that are not
// used stay zero.
void BuildIngressAlloc(NicRespQue* Queue, PUCHAR Command)
{
    NicCtx* adapter = Queue->Header.Adapter;
    const NicQueHeader& h = Queue->Header;
    RtlZeroMemory(Command, G7NIC_FW_INGRESS_CMD_SIZE);
    G7FwPutCmdHeader(Command, G7NIC_FW_OP_INGRESS, G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC,
              adapter->Common.PfNumber, G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START, G7NIC_FW_INGRESS_CMD_SIZE);

    ULONG vi = ViOf(adapter, (h.Flags & G7NIC_QUE_RX_VPORT) != 0, Queue->VPortIndex);
    ULONG interrupt = vi << G7NIC_FW_IQ_VI_SHIFT | G7NIC_FW_IQ_ALWAYS;
    // A negative index holds the complement of the number to send with the forwarded flag: -1
    // sends 0 and -6 sends 5. The 12-bit mask keeps the sign bits out of the VI and flag bits of
    // the same word.
    if (h.InterruptIndex < 0)
        interrupt |= G7NIC_FW_IQ_FORWARDED | ((ULONG)~h.InterruptIndex & 0xFFF);
    else
        interrupt |= (ULONG)h.InterruptIndex & 0xFFF;
    if ((h.Flags & G7NIC_QUE_FW_EVT) != 0) interrupt |= G7NIC_FW_IQ_VF_EVENT_QUEUE;
    G7PutBe32(Command + G7NIC_FW_IQ_INTERRUPT, interrupt);
    ULONG channel = PortChannel(adapter);
    // The entry size goes out as its power of two less 4, so 16 bytes gives 0, 64 gives 2 and 128
    // gives 3. An entry must be at least 16 bytes: a smaller size would wrap the unsigned
    // subtraction and spill into the channel bits.
    ULONG geometry = (channel | G7NIC_FW_IQ_CHANNEL_VALID) << G7NIC_FW_IQ_CHANNEL_SHIFT | (Log2(h.HwElementSize) - 4);
    G7PutBe16(Command + G7NIC_FW_IQ_GEOMETRY, (USHORT)geometry);
    G7PutBe16(Command + G7NIC_FW_IQ_COUNT, (USHORT)h.ElementCount);
    G7PutBe64(Command + G7NIC_FW_IQ_RING, h.HwRingBusAddress);

    if (HasFreeList0(Queue)) {
        const NicQueHeader& fl0 = Queue->FreeList[0].Header;
        LONG map = G7Nic_CongestionChannelMap(Queue);
        ULONG settings = G7NIC_FW_FL_ALWAYS;
        if (map != -1) {
            // Map 0 arises both for an RDMA queue and for an adapter with a mirror interface, so
            // the map alone cannot give the type. With a mirror interface the type is Ethernet
            // whatever the map; without one, 0 means offload.
            settings |= (map != 0 || adapter->Config.MirrorIface != 0) ? G7NIC_FW_FL_TYPE_ETHERNET
                                                                        : G7NIC_FW_FL_TYPE_OFFLOAD;
            settings |= G7NIC_FW_FL_CONGESTION | (ULONG)map << G7NIC_FW_FL_CONGESTION_MAP_SHIFT;
        }
        if (UsesFreeList1(Queue)) settings |= G7NIC_FW_FL_HEADER_SPLIT;
        G7PutBe32(Command + kFl0Block + G7NIC_FW_FL_SETTINGS, settings);
        BOOLEAN g9 = G7Nic_ChipGeneration(&adapter->Common) > G7NIC_CHIP_G8;
        G7PutBe16(Command + kFl0Block + G7NIC_FW_FL_FETCH, g9 ? G7NIC_FW_FL_FETCH_G9 : G7NIC_FW_FL_FETCH_G7G8);
        // The size is given in units of eight entries plus one more unit: 1024 entries give 129.
        G7PutBe16(Command + kFl0Block + G7NIC_FW_FL_UNITS, (USHORT)(fl0.ElementCount / 8 + 1));
        G7PutBe64(Command + kFl0Block + G7NIC_FW_FL_RING, fl0.HwRingBusAddress);
    }
    if (UsesFreeList1(Queue)) {
        const NicQueHeader& fl1 = Queue->FreeList[1].Header;
        G7PutBe32(Command + kFl1Block + G7NIC_FW_FL_SETTINGS, G7NIC_FW_FL_ALWAYS);
        G7PutBe16(Command + kFl1Block + G7NIC_FW_FL_FETCH, G7NIC_FW_FL_FETCH_G7G8);
        G7PutBe16(Command + kFl1Block + G7NIC_FW_FL_UNITS, (USHORT)(fl1.ElementCount / 8 + 1));
        G7PutBe64(Command + kFl1Block + G7NIC_FW_FL_RING, fl1.HwRingBusAddress);
    }
}

void SelectHeaderSplit(NicCtx* Adapter)
{
    volatile ULONG* reg = reinterpret_cast<volatile ULONG*>(Adapter->Common.RegisterWindow + G7NIC_REG_HEADER_SPLIT);
    ULONG value = READ_REGISTER_ULONG(reg);
    WRITE_REGISTER_ULONG(reg, (value & ~G7NIC_HEADER_SPLIT_MASK) | G7NIC_HEADER_SPLIT_ON);
    KeMemoryBarrier();
    // Register writes may be posted, so reading the register back makes sure this one has reached
    // the device before the function returns.
    READ_REGISTER_ULONG(reg);
}

void SetCongestion(NicRespQue* Queue, ULONG Map)
{
    NicCtx* adapter = Queue->Header.Adapter;
    // The queue id is part of the parameter's id, so this can run only after the firmware's reply
    // has filled in RelQueueId. A failure is traced and nothing more; the queue stays active.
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

// The length given to the firmware also covers the status page behind the ring. With 1024 elements
// of 64 bytes, a 64-byte status page would make it 1025. An element size of 0 adds nothing, which
// avoids a division by zero.
ULONG EgressLength(ULONG ElementCount, ULONG ElementSize)
{
    return ElementCount + (ElementSize != 0 ? G7NIC_STATUS_PAGE_SIZE / ElementSize : 0);
}

enum class EgressKind { Ethernet, Nvgre, Control, Offload };

// All four egress kinds share this path: build the command, send it, then take the queue ids from
// the reply. Kind alone chooses the layout, and the queue changes only after the firmware has
// accepted.
NTSTATUS ActivateEgress(NicTxQue* Queue, EgressKind Kind)
{
    if (Queue == NULL || Queue->Header.Adapter == NULL) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Queue->Header.Adapter;
    NicQueHeader& h = Queue->Header;
    ULONG channel = PortChannel(adapter);
    // Sized for the Ethernet command; the short commands use only its first bytes. It starts
    // zeroed because fields not set below are sent too.
    UCHAR command[G7NIC_FW_ETH_EGRESS_CMD_SIZE] = {};
    ULONG length;
    const char* failure;
    if (Kind == EgressKind::Ethernet || Kind == EgressKind::Nvgre) {
        length = G7NIC_FW_ETH_EGRESS_CMD_SIZE;
        G7FwPutCmdHeader(command, G7NIC_FW_OP_ETH_EGRESS, G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC,
                  adapter->Common.PfNumber, G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START, length);
        ULONG update = Kind == EgressKind::Nvgre ? G7NIC_FW_EQ_NVGRE_UPDATE : G7NIC_FW_EQ_ETH_UPDATE;
        // The update queue must have been activated first, as its RelQueueId comes from the
        // firmware. Without an update queue the id sent is 0.
        G7PutBe32(command + G7NIC_FW_EQ_UPDATE, update | channel << G7NIC_FW_EQ_CHANNEL_SHIFT | UpdateQueueId(Queue));
        G7PutBe32(command + G7NIC_FW_EQ_GEOMETRY,
                  G7NIC_FW_EQ_ETH_GEOMETRY | EgressLength(h.ElementCount, h.HwElementSize));
        G7PutBe64(command + G7NIC_FW_EQ_RING, h.HwRingBusAddress);
        BOOLEAN vport = (h.Flags & G7NIC_QUE_TX_VPORT) != 0;
        // The vPort's index is kept on the receive side, so a vPort transmit queue finds its VI
        // through the queue that takes its updates.
        ULONG vi = ViOf(adapter, vport, vport && Queue->UpdateQueue != NULL ? Queue->UpdateQueue->VPortIndex : 0);
        G7PutBe32(command + G7NIC_FW_EQ_VI, G7NIC_FW_EQ_ETH_VI | vi << G7NIC_FW_EQ_VI_SHIFT);
        failure = "[nic%u] activate tx que failed %d";
    } else {
        length = G7NIC_FW_SHORT_EGRESS_CMD_SIZE;
        BOOLEAN control = Kind == EgressKind::Control;
        G7FwPutCmdHeader(command, control ? G7NIC_FW_OP_CTRL_EGRESS : G7NIC_FW_OP_OFLD_EGRESS,
                  G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC, adapter->Common.PfNumber,
                  G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START, length);
        if (control) {
            const NicConfig& config = adapter->Config;
            // Control completions go to the first RDMA receive queue when either form of
            // NetworkDirect is on, otherwise to the firmware event queue. Whichever is chosen must
            // already be active, since its firmware id goes into the command.
            const NicRespQue* completion = config.NetworkDirect != 0 || config.fUserModeNetworkDirect != 0
                                               ? &adapter->RespQue[G7NIC_RX_RDMA_FIRST]
                                               : &adapter->FwEventQue;
            G7PutBe32(command + G7NIC_FW_EQ_ID, completion->Header.RelQueueId << G7NIC_FW_EQ_COMPLETION_SHIFT);
        }
        G7PutBe32(command + G7NIC_FW_EQ_UPDATE,
                  G7NIC_FW_EQ_SHORT_UPDATE | channel << G7NIC_FW_EQ_CHANNEL_SHIFT | UpdateQueueId(Queue));
        G7PutBe32(command + G7NIC_FW_EQ_GEOMETRY,
                  G7NIC_FW_EQ_SHORT_GEOMETRY | EgressLength(h.ElementCount, h.HwElementSize));
        G7PutBe64(command + G7NIC_FW_EQ_RING, h.HwRingBusAddress);
        failure = control ? "[nic%u] activate ctrl que failed %d" : "[nic%u] activate offload que failed %d";
    }

    // The reply overwrites the command in the same buffer, so the ids read below are the
    // firmware's and not what was sent.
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
    h.RelQueueId = G7GetBe32(command + G7NIC_FW_EQ_ID) & G7NIC_FW_QUEUE_ID_MASK;
    h.AbsQueueId = G7GetBe32(command + G7NIC_FW_EQ_ABS_ID) & G7NIC_FW_QUEUE_ID_MASK;
    // Set only on success. _NicDisableQue sends nothing for a queue without this bit, so a refused
    // queue is never stopped or freed in the firmware.
    h.Flags |= G7NIC_QUE_ACTIVE;
    return STATUS_SUCCESS;
}

// The stop or free command of a queue's kind, or length 0 for a kind without one.
ULONG BuildStopOrFree(NicQueHeader* Queue, ULONG Action, PUCHAR Command)
{
    NicCtx* adapter = Queue->Adapter;
    ULONG pf = adapter->Common.PfNumber;
    ULONG flags = G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_EXEC;
    // Clears the ingress size whatever the queue's kind, so the caller's buffer must be at least
    // that large, and the egress commands must fit in it too.
    RtlZeroMemory(Command, G7NIC_FW_INGRESS_CMD_SIZE);
    if ((Queue->Flags & (G7NIC_QUE_FW_EVT | G7NIC_QUE_INGRESS)) != 0) {
        // Valid only because the flags tested above mark a header embedded in a NicRespQue; for a
        // transmit queue this would point at the wrong structure.
        NicRespQue* ingress = CONTAINING_RECORD(Queue, NicRespQue, Header);
        G7FwPutCmdHeader(Command, G7NIC_FW_OP_INGRESS, flags, pf, Action, G7NIC_FW_INGRESS_CMD_SIZE);
        G7PutBe16(Command + G7NIC_FW_IQ_ID, (USHORT)Queue->RelQueueId);
        // Both ids start as "no free list", since the cleared command would otherwise carry id 0.
        G7PutBe16(Command + G7NIC_FW_IQ_FL0_ID, G7NIC_FW_NO_FREE_LIST);
        G7PutBe16(Command + G7NIC_FW_IQ_FL1_ID, G7NIC_FW_NO_FREE_LIST);
        if (HasFreeList0(ingress))
            G7PutBe16(Command + G7NIC_FW_IQ_FL0_ID, (USHORT)ingress->FreeList[0].Header.RelQueueId);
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
        // SendStopOrFree takes length 0 as nothing to send and reports success.
        return 0;
    }
    G7FwPutCmdHeader(Command, opcode, flags, pf, Action, length);
    G7PutBe32(Command + G7NIC_FW_EQ_ID, Queue->RelQueueId);
    return length;
}

}  // namespace

LONG G7Nic_CongestionChannelMap(NicRespQue* Queue)
{
    ULONG flags = Queue->Header.Flags;
    if ((flags & kFreeListBearingKinds) == 0 || (flags & kVfReceiveKind) != 0) return -1;
    NicCtx* adapter = Queue->Header.Adapter;
    if ((flags & G7NIC_QUE_RX_RDMA) != 0 || adapter->Config.MirrorIface != 0) return 0;
    // One bit for the port's channel: channel 0 gives 1 and channel 2 gives 4. The result is
    // therefore never 0, which stays distinct for the RDMA and mirror case above.
    return (LONG)(1u << PortChannel(adapter));
}

ULONG G7Nic_CongestionParamValue(ULONG Map, ULONG ChannelShift)
{
    if (Map == 0) return G7NIC_FW_CONGESTION_MAP_ZERO;
    ULONG value = G7NIC_FW_CONGESTION_CHANNELS;
    // Spreads the channel bits apart by the shift. Map 5 (channels 0 and 2) sets bits 0 and 2 with
    // shift 0, but bits 0 and 8 with shift 2. The shift must not exceed 3, or channel 3 would land
    // beyond bit 31.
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
    // These ids must be stored before the congestion step below, which addresses the queue by
    // RelQueueId. The free lists get only ids here, as they are freed along with their queue.
    h.AbsQueueId = G7GetBe16(reply + G7NIC_FW_IQ_ABS_ID);
    h.RelQueueId = G7GetBe16(reply + G7NIC_FW_IQ_ID);
    Queue->FreeList[0].Header.RelQueueId = G7GetBe16(reply + G7NIC_FW_IQ_FL0_ID);
    Queue->FreeList[1].Header.RelQueueId = G7GetBe16(reply + G7NIC_FW_IQ_FL1_ID);
    // The ring's last entry is the firmware's status entry.
    h.ElementCount -= 1;
    // The count was sent to the firmware in full and is now one lower, 1024 becoming 1023.
    // Activating the same queue again without setting the count anew would lower it once more.
    h.Flags |= G7NIC_QUE_ACTIVE;

    if (UsesFreeList1(Queue)) SelectHeaderSplit(adapter);
    LONG map = G7Nic_CongestionChannelMap(Queue);
    if (map != -1) SetCongestion(Queue, (ULONG)map);
    return STATUS_SUCCESS;
}

NTSTATUS G7NIC_ActivateIngressQue(NicRespQue* Queue) { return _NicActivateIngressQue(Queue); }

// These wrappers choose the command by Kind, while stop and free choose it from the header's
// flags. Set-up must have given the queue flags that match the function called here.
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

// Does not test or clear the active bit, so a queue stopped this way still holds its firmware
// resources until _NicDisableQue frees it.
NTSTATUS _NicStopQue(NicQueHeader* Queue)
{
    if (Queue == NULL || Queue->Adapter == NULL) return STATUS_SUCCESS;
    return SendStopOrFree(Queue, G7NIC_FW_ACT_STOP, "stopping", "stopped");
}

NTSTATUS _NicDisableQue(NicQueHeader* Queue)
{
    if (Queue == NULL) return STATUS_INVALID_PARAMETER;
    // Free lists have no command of their own; the free of their ingress queue covers them.
    if (Queue->Adapter == NULL || (Queue->Flags & (G7NIC_QUE_FL0 | G7NIC_QUE_FL1)) != 0 ||
        (Queue->Flags & G7NIC_QUE_ACTIVE) == 0)
        return STATUS_SUCCESS;
    // The result is ignored on purpose of order alone: the free is attempted even if the stop
    // failed, and its status decides the outcome.
    _NicStopQue(Queue);
    NTSTATUS status = SendStopOrFree(Queue, G7NIC_FW_ACT_FREE, "disable", "disabled");
    if (!NT_SUCCESS(status)) return status;
    // Cleared only once the firmware has freed the queue. After a failed free the bit stays set,
    // so another call sends both commands again, while a call after success sends none.
    Queue->Flags &= ~G7NIC_QUE_ACTIVE;
    return STATUS_SUCCESS;
}

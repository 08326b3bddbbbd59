// The port's control-device requests: link configuration (0x94a), link mode (0x949),
// pause (0x951), port mirroring (0x925) and a firmware port command (0x938). Each goes
// to the bus; mirroring also programs the adapter's mirror registers.
//
// No lock is taken: two tools enabling mirror slots at once can both find none enabled.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl.h"

#include <g7_formats.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"

namespace {

constexpr NTSTATUS kTokenAlreadyInUse = (NTSTATUS)0xC000012B;  // STATUS_TOKEN_ALREADY_IN_USE
constexpr NTSTATUS kNoInterface = (NTSTATUS)0xC00002B9;        // STATUS_NOINTERFACE

// _IoctlCountMirrors reads bit 0 to decide how many slots to ask about, and the first enable
// writes 3 here, which sets that bit. The value found before that is saved and put back once no
// slot is enabled.
constexpr ULONG kRegMirrorControl = 0x9800;  // bit 0: four mirror slots
constexpr ULONG kRegMirrorQueue = 0xa00c;
constexpr ULONG kRegMirrorSelect = 0x7e40;
constexpr ULONG kRegMirrorEnable = 0x7e44;

// The copy lets Offset be unaligned. Nothing here checks the length, so a caller has to have
// compared the buffer's size with the request's size first.
ULONG _Get32(const UCHAR* Buffer, ULONG Offset)
{
    ULONG v;
    memcpy(&v, Buffer + Offset, sizeof(v));
    return v;
}
void _Put32(PUCHAR Buffer, ULONG Offset, ULONG Value) { memcpy(Buffer + Offset, &Value, sizeof(Value)); }
void _Put64(PUCHAR Buffer, ULONG Offset, ULONG64 Value) { memcpy(Buffer + Offset, &Value, sizeof(Value)); }

NicCtx* _Adapter(NicDeviceExtension* Extension) { return Extension->Adapter; }

ULONG _ReadReg(CommonCtx* Common, ULONG Offset) { return G7Nic_CtlReadReg(Common, Offset); }

// A register outside the mapped window is skipped without an error. A sequence of writes that must
// be complete therefore needs its registers checked beforehand, as _IoctlPortMirror does with
// _MirrorRegistersMapped. The barrier keeps later memory accesses from being moved ahead of the
// write.
void _WriteReg(CommonCtx* Common, ULONG Offset, ULONG Value)
{
    volatile UCHAR* reg = G7Nic_CtlRegisterAt(Common, Offset, sizeof(ULONG));
    if (reg == NULL) return;
    WRITE_REGISTER_ULONG((volatile ULONG*)reg, Value);
    KeMemoryBarrier();
}

// Whether the adapter's register window holds the four mirror registers.
BOOLEAN _MirrorRegistersMapped(CommonCtx* Common)
{
    // These are the registers _IoctlPortMirror writes. One added there belongs in this list too,
    // or its write could be dropped silently while the others take effect.
    static const ULONG kRegisters[] = {kRegMirrorControl, kRegMirrorQueue, kRegMirrorSelect, kRegMirrorEnable};
    for (ULONG reg : kRegisters)
        if (G7Nic_CtlRegisterAt(Common, reg, sizeof(ULONG)) == NULL) return FALSE;
    return TRUE;
}

// Link modes of each port type's capability bits.
ULONG64 _PortTypeModes(UCHAR t, ULONG c)
{
    // Gives mode when the capability word c has the bit cap, else 0. The same bit means different
    // modes by port type: 0x2 adds 0x20 for type 2 but 0x40 for type 5. Type 16 with c = 0x18
    // gives 0x800 | 0x1000000 | 0x4000000 = 0x5000800.
    auto bit = [c](ULONG cap, ULONG64 mode) { return (c & cap) != 0 ? mode : 0; };
    switch (t) {
    case 0:
    case 1:
    case 9:
    case 12:
    case 13:
        return 0x800 | bit(0x2, 0x20) | bit(0x4, 0x2000);
    case 2:
    case 3:
    case 4:
        return 0x100 | bit(0x1, 0x8) | bit(0x2, 0x20) | bit(0x4, 0x2000);
    case 5:
    case 7:
        return 0x10000 | bit(0x2, 0x40) | bit(0x4, 0x20000);
    case 8:
        // A fixed set of modes: c is not looked at for this type, nor for types 10, 11, 14, 15 and
        // 19.
        return 0x50000;
    case 10:
        return 0xD0040;
    case 11:
        return 0xF0040;
    case 14:
    case 15:
        return 0x1000800;
    case 16:
    case 17:
        // The last mode lies above bit 31, so the modes have to stay 64 bits wide all the way to
        // the answer.
        return 0x800 | bit(0x10, 0x1000000) | bit(0x8, 0x4000000) | bit(0x20, 0x20000000) | bit(0x40, 0x200000000ull);
    case 18:
    case 20:
        return 0x800 | bit(0x2, 0x20) | bit(0x4, 0x2000) | bit(0x8, 0x4000000);
    case 19:
        return 0x800000800ull;
    case 21:
        return 0x10000 | bit(0x2, 0x20) | bit(0x4, 0x40000) | bit(0x8, 0x8000000);
    default:  // 6 and above 21
        return 0;
    }
}

// 0x949's encoding of the speed bits 23 and 24 of a capability word.
ULONG _SpeedBits(ULONG Word) { return ((Word & (1u << 23)) != 0 ? 8 : 0) + ((Word & (1u << 24)) != 0 ? 4 : 0); }

// 0x949's encoding of a mode byte of the link configuration.
ULONG _ModeBits(UCHAR Mode)
{
    // Bits 0, 1 and 2 become 1, 8 and 4, so Mode 0x3 gives 9. The value 2 cannot come out of this
    // mapping and so can mean that none of the three is set: Mode 0x8 gives 2.
    const ULONG v = ((Mode & 0x1) != 0 ? 1 : 0) | ((Mode & 0x2) != 0 ? 8 : 0) | ((Mode & 0x4) != 0 ? 4 : 0);
    return v != 0 ? v : 2;
}

// One size holds for both buffers, so a tool has to pass a full output buffer even for an
// operation that returns no data, such as operation 2 of _IoctlLinkCfg.
NTSTATUS _CheckSizes(PVOID In, ULONG InLength, PVOID Out, ULONG OutLength, ULONG Size)
{
    return In == NULL || Out == NULL || InLength < Size || OutLength < Size ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Command 71: slot Slot's configuration (Config may be NULL) and whether it is enabled.
int _ReadMirrorSlot(NicCtx* Adapter, ULONG Slot, PUCHAR Config, PULONG Enabled)
{
    // The command block carries a pointer to a configuration area in every call, so a caller that
    // wants just the enabled state gets this throwaway one.
    UCHAR scratch[VBD_MIRROR_CONFIG_SIZE];
    PUCHAR area = Config != NULL ? Config : scratch;
    // _IoctlPortMirror copies its area into the tool's answer. Cleared first, any byte the bus
    // leaves unwritten reads as zero and not as old stack contents.
    RtlZeroMemory(area, VBD_MIRROR_CONFIG_SIZE);
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_MIRROR_SLOT, Slot);
    VbdCmdPutPtr(&block, VBD_MIRROR_CONFIG, area);
    VbdCmdPutPtr(&block, VBD_MIRROR_ENABLED_OUT, Enabled);
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_DIAG_71, &block);
}

}  // namespace

ULONG64 _PortCapsToLinkModes(UCHAR PortType, ULONG Capabilities)
{
    // The three bits tested below count for every port type, including those _PortTypeModes knows
    // no modes for. Type 2 with Capabilities 0x100006 gives 0x100 | 0x20 | 0x2000 from the type
    // and 0x80 from here, 0x21A0 together.
    ULONG64 modes = _PortTypeModes(PortType, Capabilities);
    if ((Capabilities & 0x100000) != 0) modes |= 0x80;
    if ((Capabilities & 0x40000) != 0) modes |= 0x4000;
    if ((Capabilities & 0x80000) != 0) modes |= 0x8000;
    return modes;
}

UCHAR G7Nic_PortMediaCode(UCHAR PortType, UCHAR ModuleType)
{
    // ModuleType matters just for the group that starts at type 9; the other types have a fixed
    // code. The groups differ from those of _PortTypeModes (types 0 and 9 share a case there but
    // not here), so a new port type has to be placed in both switches separately.
    switch (PortType) {
    case 2:
    case 3:
    case 4:
        return 0;
    case 0:
    case 1:
        return 3;
    case 9:
    case 12:
    case 13:
    case 14:
    case 17:
    case 18:
    case 19:
    case 20:
        switch (ModuleType) {
        case 1:
        case 2:
        case 3:
        case 6:
            return 3;
        case 4:
        case 5:
            return 5;
        default:
            return 0xFF;
        }
    case 16:
    case 21:
        return 0xEF;
    default:
        return 0xFF;
    }
}

NTSTATUS _IoctlLinkCfg(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                       ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    NTSTATUS status = _CheckSizes(InputBuffer, InputLength, OutputBuffer, OutputLength, G7NIC_LINK_CFG_SIZE);
    if (!NT_SUCCESS(status)) return status;
    NicCtx* adapter = _Adapter(Extension);
    CommonCtx* common = &adapter->Common;
    const ULONG n = G7Nic_AdapterNumber(adapter);
    auto* request = (PUCHAR)InputBuffer;
    auto* answer = (PUCHAR)OutputBuffer;
    // Taken out before the answer is cleared, so the choice of operation holds even if both
    // pointers name the same buffer.
    const ULONG operation = _Get32(request, 0);
    if (operation == 1) {
        // The fields below do not cover the whole answer: +0 to +7 and +28, for example, are not
        // set and go back as zero.
        RtlZeroMemory(answer, G7NIC_LINK_CFG_SIZE);
        UCHAR record[VBD_LINK_CFG_SIZE] = {};
        int rc = G7Nic_VbdGetLinkCfg(common, record);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7_GET_LINK_CFG Failed -ret:%d\n", n, rc);
            return STATUS_UNSUCCESSFUL;
        }
        const UCHAR portType = common->LldPort.PortInfoByte;
        const ULONG supported = _Get32(record, VBD_LINK_CFG_SUPPORTED);
        const ULONG advertised = _Get32(record, VBD_LINK_CFG_ADVERTISED);
        _Put64(answer, 8, _PortCapsToLinkModes(portType, supported));
        _Put64(answer, 16, _PortCapsToLinkModes(portType, advertised));
        _Put32(answer, 24, _Get32(record, VBD_LINK_CFG_WORD20));
        answer[29] = G7Nic_PortMediaCode(portType, common->LldPort.PortChannel[1]);
        answer[30] = record[VBD_LINK_CFG_AUTONEG];
        answer[31] = record[VBD_LINK_CFG_LINK_UP];
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "[nic%u] LinkCfg: supported:%x, advertised:%x, autoneg:%u, link_ok:%u\n", n, supported, advertised,
                 (ULONG)record[VBD_LINK_CFG_AUTONEG], (ULONG)record[VBD_LINK_CFG_LINK_UP]);
        *BytesReturned = G7NIC_LINK_CFG_SIZE;
        return STATUS_SUCCESS;
    }
    // The request has the layout of operation 1's answer: supported modes at +8, advertised modes
    // at +16, auto-negotiation at +30. The advertised modes may be overwritten in the request
    // itself before it goes to the bus. Success returns no bytes.
    if (operation == 2) {
        // Auto-negotiation advertises everything the port supports.
        if (request[30] == 1) memcpy(request + 16, request + 8, sizeof(ULONG64));
        int rc = G7Nic_VbdSetLinkCfg(common, request);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7_SET_LINK_CFG Failed -ret:%d\n", n, rc);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS _IoctlLinkMode(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                        ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    NTSTATUS status = _CheckSizes(InputBuffer, InputLength, OutputBuffer, OutputLength, G7NIC_LINK_MODE_SIZE);
    if (!NT_SUCCESS(status)) return status;
    NicCtx* adapter = _Adapter(Extension);
    CommonCtx* common = &adapter->Common;
    auto* request = (PUCHAR)InputBuffer;
    auto* answer = (PUCHAR)OutputBuffer;
    // Read before the answer is written, whose mode A word has the same offset, +12.
    const ULONG flags = _Get32(request, 12);
    if (flags >= 16) return STATUS_INVALID_PARAMETER;
    // Operation 2 sets the mode and then goes on to the read below; any other value just reads.
    if (_Get32(request, 0) == 2) {
        // Flags 0x1 and 0x2 each stand alone.
        if (((flags & 0x1) != 0 && flags != 0x1) || ((flags & 0x2) != 0 && flags != 0x2)) return STATUS_INVALID_PARAMETER;
        // Bit 3 is set in every mode. The other bits reverse the mapping of _ModeBits: flag 0x8
        // becomes 2, 0x4 stays 4, 0x1 stays 1. Flags 0xC thus give 8 | 2 | 4 = 14, and flags 0x2
        // or 0 give 8.
        const UCHAR mode = flags == 0x2 ? 8
                                        : (UCHAR)(8 | ((flags & 0x1) != 0 ? 1 : 0) | ((flags & 0x8) != 0 ? 2 : 0) |
                                                  ((flags & 0x4) != 0 ? 4 : 0));
        // The bus's link callback writes the rest of the block under the link lock: only
        // the requested mode changes here, and a refused write puts back only it (and
        // still answers with the configuration the port kept).
        KIRQL irql;
        KeAcquireSpinLock(&adapter->LinkLock, &irql);
        const UCHAR saved = common->LldPort.Link.RequestedMode;
        common->LldPort.Link.RequestedMode = mode;
        KeReleaseSpinLock(&adapter->LinkLock, irql);
        if (G7Nic_VbdSetLinkParams(common) != 0) {
            KeAcquireSpinLock(&adapter->LinkLock, &irql);
            // The lock was free during the bus call, so the field may have been changed since. A
            // different value there belongs to someone else and is left alone.
            if (common->LldPort.Link.RequestedMode == mode) common->LldPort.Link.RequestedMode = saved;
            KeReleaseSpinLock(&adapter->LinkLock, irql);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    UCHAR record[VBD_LINK_CFG_SIZE] = {};
    // An answer built from a record the bus did not give would read as the port's.
    if (G7Nic_VbdGetLinkCfg(common, record) != 0) return STATUS_UNSUCCESSFUL;
    const ULONG speed = _SpeedBits(_Get32(record, VBD_LINK_CFG_SUPPORTED));
    // 2 marks that neither speed bit is set; otherwise bit 0 is added. Both bits give 12 | 1 = 13,
    // bit 24 alone gives 5. The second word, at +8, has no such marker and shows neither as 0.
    _Put32(answer, 4, speed == 0 ? 2 : speed | 1);
    _Put32(answer, 8, _SpeedBits(_Get32(record, VBD_LINK_CFG_SUPPORTED2)));
    _Put32(answer, 12, _ModeBits(record[VBD_LINK_CFG_MODE_A]));
    _Put32(answer, 16, _ModeBits(record[VBD_LINK_CFG_MODE_B]));
    *BytesReturned = G7NIC_LINK_MODE_SIZE;
    // After a refused set this is still the failure, although the answer is filled in and its size
    // reported.
    return status;
}

NTSTATUS _IoctlPauseConfig(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                           ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    NTSTATUS status = _CheckSizes(InputBuffer, InputLength, OutputBuffer, OutputLength, G7NIC_PAUSE_SIZE);
    if (!NT_SUCCESS(status)) return status;
    NicCtx* adapter = _Adapter(Extension);
    CommonCtx* common = &adapter->Common;
    auto* request = (PUCHAR)InputBuffer;
    auto* answer = (PUCHAR)OutputBuffer;
    const UCHAR operation = request[0];
    if (operation != 1 && operation != 2) return STATUS_INVALID_PARAMETER;
    // A set does not return here: it falls through to the read, so the answer shows what the bus
    // reports afterwards and not an echo of the request.
    if (operation == 2) {
        // The wrapper puts its fifth argument at +0x08 and its fourth at +0x0c.
        if (G7Nic_VbdSetPause(common, adapter->PortIndex, 0, request[2], request[1], request[3]) < 0)
            return STATUS_UNSUCCESSFUL;
        (void)G7Nic_VbdGetPortStatus(common);
    }
    USHORT pause[3] = {};
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, VBD_GET_PAUSE_TX_OUT, &pause[0]);
    VbdCmdPutPtr(&block, VBD_GET_PAUSE_RX_OUT, &pause[1]);
    VbdCmdPutPtr(&block, VBD_GET_PAUSE_AUTONEG_OUT, &pause[2]);
    if (G7Nic_VbdSendCommand(&adapter->ChildRecord, G7_GET_PAUSE, &block) < 0) return STATUS_UNSUCCESSFUL;
    answer[0] = operation;
    // The tool gets plain flags in the order transmit, receive, auto-negotiation: values 1, 0 and
    // 4 from the bus become 1, 0 and 1 at +1 to +3.
    for (ULONG i = 0; i < 3; i++) answer[1 + i] = pause[i] != 0 ? 1 : 0;
    *BytesReturned = G7NIC_PAUSE_SIZE;
    return STATUS_SUCCESS;
}

int _IoctlCountMirrors(NicDeviceExtension* Extension)
{
    NicCtx* adapter = _Adapter(Extension);
    // With bit 0 clear just slot 0 is asked about. The disable path therefore has to count before
    // it puts the saved control value back, since that may clear the bit.
    const ULONG slots = (_ReadReg(&adapter->Common, kRegMirrorControl) & 1) != 0 ? VBD_MIRROR_SLOTS : 1;
    int enabled = 0;
    for (ULONG slot = 0; slot < slots; slot++) {
        ULONG on = 0;
        // One unreadable slot spoils the whole count. A partial count could be 0, which callers
        // take as leave to program or restore the shared registers.
        if (_ReadMirrorSlot(adapter, slot, NULL, &on) != 0) return -1;
        if (on != 0) enabled++;
    }
    return enabled;
}

NTSTATUS _IoctlPortMirror(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                          ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    NicCtx* adapter = _Adapter(Extension);
    CommonCtx* common = &adapter->Common;
    if (adapter->Config.MirrorIface == 0) return kNoInterface;
    // A window without the mirror registers cannot steer the mirrored traffic.
    if (!_MirrorRegistersMapped(common)) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = _CheckSizes(InputBuffer, InputLength, OutputBuffer, OutputLength, G7NIC_MIRROR_SIZE);
    if (!NT_SUCCESS(status)) return status;
    auto* request = (PUCHAR)InputBuffer;
    auto* answer = (PUCHAR)OutputBuffer;
    // The first byte holds the slot in its low 7 bits and the enable flag; the configuration
    // follows from +1. The last byte is either the query mark or, in its low 2 bits, the receive
    // queue.
    const ULONG slot = request[0] & 0x7F;
    const BOOLEAN enable = (request[0] & G7NIC_MIRROR_ENABLE) != 0;
    const UCHAR queueByte = request[G7NIC_MIRROR_SIZE - 1];
    if (slot >= VBD_MIRROR_SLOTS) return STATUS_INVALID_PARAMETER;

    UCHAR config[VBD_MIRROR_CONFIG_SIZE];
    ULONG enabled = 0;
    if (_ReadMirrorSlot(adapter, slot, config, &enabled) != 0) return STATUS_UNSUCCESSFUL;
    // A query comes with the enable flag set, so it has to be told apart before the check for a
    // slot already enabled; otherwise a running slot could not be queried.
    if (enable && queueByte == G7NIC_MIRROR_QUERY) {
        answer[0] = (UCHAR)(slot | (enabled != 0 ? G7NIC_MIRROR_ENABLE : 0));
        RtlCopyMemory(answer + 1, config, VBD_MIRROR_CONFIG_SIZE);
        *BytesReturned = G7NIC_MIRROR_SIZE;
        return STATUS_SUCCESS;
    }
    if (enable) {
        if (enabled != 0) return kTokenAlreadyInUse;
        // Mirrored traffic goes to an Ethernet receive queue the adapter must have.
        const ULONG queue = queueByte & 3;
        // A queue byte of 6 selects queue 2, which needs at least three Ethernet receive queues.
        if (queue >= adapter->QueueCounts.RxEth) return STATUS_INVALID_PARAMETER;
        const int count = _IoctlCountMirrors(Extension);
        // Without knowing whether another slot runs, the registers might be saved over
        // the values a running slot programmed.
        if (count < 0) return STATUS_UNSUCCESSFUL;
        // The registers are shared by the slots, so they are programmed just when no slot is
        // enabled yet.
        if (count == 0) {
            // Saved once: an enable the bus refused leaves the registers programmed and
            // saved, and saving again would keep the programmed values as the adapter's.
            if (!adapter->MirrorRegistersSaved) {
                // Both values have to be read before the writes below replace them.
                adapter->MirrorSaved9800 = _ReadReg(common, kRegMirrorControl);
                adapter->MirrorSavedA00C = _ReadReg(common, kRegMirrorQueue);
                adapter->MirrorRegistersSaved = TRUE;
            }
            _WriteReg(common, kRegMirrorControl, 3);
            _WriteReg(common, kRegMirrorQueue, adapter->RespQue[queue].Header.AbsQueueId);
            _WriteReg(common, kRegMirrorSelect, 0x244);
            _WriteReg(common, kRegMirrorEnable, 1);
        }
    }
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_MIRROR_SLOT, slot);
    VbdCmdPut32(&block, VBD_MIRROR_ENABLE, enable ? 1 : 0);
    VbdCmdPutPtr(&block, VBD_MIRROR_CONFIG, request + 1);
    if (G7Nic_VbdSendCommand(&adapter->ChildRecord, G7_DIAG_72, &block) != 0) return STATUS_UNSUCCESSFUL;
    // Only registers saved before are put back: a disable with none saved would write
    // zeroes the adapter never held.
    if (!enable && adapter->MirrorRegistersSaved && _IoctlCountMirrors(Extension) == 0) {
        // Reached on a count of exactly 0. A failed count, -1, leaves the registers programmed and
        // still marked as saved, because a slot may be running. Clearing the mark lets the next
        // first enable save the current values afresh.
        _WriteReg(common, kRegMirrorControl, adapter->MirrorSaved9800);
        _WriteReg(common, kRegMirrorQueue, adapter->MirrorSavedA00C);
        adapter->MirrorRegistersSaved = FALSE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS _IoctlSendFwPortCmd(NicDeviceExtension* Extension, PVOID Buffer, ULONG InputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    if (Buffer == NULL || InputLength < sizeof(USHORT)) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = _Adapter(Extension);
    USHORT action;
    memcpy(&action, Buffer, sizeof(action));
    // The multi-byte fields are big-endian, unlike the tool's action. Port 1 with action 9 gives
    // the bytes 1B 90 00 01 00 09 00 02, and the rest stay zero.
    UCHAR command[32] = {};
    command[0] = 0x1B;
    command[1] = 0x90;
    G7PutBe16(command + 2, (USHORT)adapter->PortIndex);
    G7PutBe16(command + 4, action);
    command[6] = 0x00;
    command[7] = 0x02;
    // The reply lands in the same buffer as the command and is dropped: the tool learns just
    // whether the call failed, and *BytesReturned stays 0.
    int rc = G7Nic_VbdFwMailbox(&adapter->Common, adapter->MailboxNumber, command, sizeof(command), command);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] ET FW PORT ACTION FAILED %d \n",
                 G7Nic_AdapterNumber(adapter), rc);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The physical function's control-device requests: the code table, the register,
// adapter-memory, hardware-context and bus diagnostic codes, receive coalescing and
// the trace gates; the text, port, filter and raw-frame codes go to their own files.
//
// Requests run at PASSIVE_LEVEL in the requesting thread, several at once, with no
// driver-wide lock. The one system buffer is max(input, output) bytes long: requests
// are read within the input length and answers written within the output length, and
// every size is checked before anything is written.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl.h"

#include "ctl/row_table.h"
#include "iwarp/dump.h"
#include "iwarp/l2t.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/config.h"
#include "nic/doorbell.h"
#include "nic/filter.h"
#include "virt/dcb.h"
#include "virt/pfvf_resources.h"
#include "virt/vswitch.h"

namespace {

// An NDIS status code used as the request's completion status, so a tool that sends a short buffer
// to these requests sees the NDIS value. Other handlers answer STATUS_INVALID_PARAMETER or
// STATUS_BUFFER_TOO_SMALL for the same condition, so tools can tell them apart.
constexpr NTSTATUS kBufferTooShort = (NTSTATUS)NDIS_STATUS_BUFFER_TOO_SHORT;
constexpr ULONG kMdioTag = 'oidm';  // "mdio"

// One request as the handlers see it.
struct IoctlRequest {
    NicDeviceExtension* Extension;
    NicCtx* Adapter;
    CommonCtx* Common;
    PIRP Irp;
    // Input and output share this one address. A handler has to fetch each request field it still
    // needs before it clears the buffer or writes an answer into it.
    PUCHAR Buffer;
    ULONG InputLength;
    ULONG OutputLength;
    // Zeroed by G7Nic_DeviceIoctl before any handler runs, so a handler sets it only when it has
    // bytes to report, and a refusal can simply return.
    PULONG BytesReturned;
};

// Copies through memcpy because fields may lie at unaligned offsets. No length is checked here:
// the caller must already have compared Offset + 4 with the input length.
ULONG _Get32(const UCHAR* Buffer, ULONG Offset)
{
    ULONG v;
    memcpy(&v, Buffer + Offset, sizeof(v));
    return v;
}
// Both writers use memcpy for the same alignment reason: the register block, for example, stores
// 64-bit values at 4, 12, 20 and so on. The caller checks the output length first.
void _Put32(PUCHAR Buffer, ULONG Offset, ULONG Value) { memcpy(Buffer + Offset, &Value, sizeof(Value)); }
void _Put64(PUCHAR Buffer, ULONG Offset, ULONG64 Value) { memcpy(Buffer + Offset, &Value, sizeof(Value)); }

volatile UCHAR* _RegisterAt(CommonCtx* Common, ULONG64 Offset, ULONG Width)
{
    return G7Nic_CtlRegisterAt(Common, Offset, Width);
}

ULONG _ReadReg(CommonCtx* Common, ULONG Offset) { return G7Nic_CtlReadReg(Common, Offset); }

// Commands the control device sends straight through the command entry.
int _DirectCommand(NicCtx* Adapter, ULONG Command, VbdCmdBlock* Block)
{
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, Command, Block);
}

// --- Registers.

NTSTATUS _RegisterAccess(IoctlRequest* r, ULONG Width, BOOLEAN Write)
{
    // A read needs 32 bytes both ways, because its answer lies inside the request layout. A write
    // needs only the input, and the 32 bytes reported below are then cut to the output length by
    // G7Nic_DeviceIoctl.
    if (r->InputLength < G7NIC_REG_REQUEST_SIZE || (!Write && r->OutputLength < G7NIC_REG_REQUEST_SIZE))
        return kBufferTooShort;
    const ULONG offset = _Get32(r->Buffer, G7NIC_REG_REQUEST_OFFSET);
    // Registers are read and written whole: an access across two of them is refused
    // rather than handed to the bus split.
    if ((offset & (Width - 1)) != 0) return STATUS_INVALID_PARAMETER;
    volatile UCHAR* reg = _RegisterAt(r->Common, offset, Width);
    if (reg == NULL) return STATUS_INVALID_PARAMETER;
    // A 64-bit value at +24 ends exactly at byte 32, the size checked above. A 32-bit read
    // replaces only +24 to +27 and leaves the rest of the request as it came.
    PUCHAR value = r->Buffer + G7NIC_REG_REQUEST_VALUE;
    if (Write) {
        if (Width == 4) {
            WRITE_REGISTER_ULONG((volatile ULONG*)reg, _Get32(value, 0));
        } else {
            ULONG64 v;
            memcpy(&v, value, sizeof(v));
            WRITE_REGISTER_ULONG64((volatile ULONG64*)reg, v);
        }
        // A full barrier, so that the register write is ordered before whatever this processor
        // does next.
        KeMemoryBarrier();
    } else if (Width == 4) {
        _Put32(value, 0, READ_REGISTER_ULONG((volatile ULONG*)reg));
    } else {
        _Put64(value, 0, READ_REGISTER_ULONG64((volatile ULONG64*)reg));
    }
    *r->BytesReturned = G7NIC_REG_REQUEST_SIZE;
    return STATUS_SUCCESS;
}

// 0x917: the register block of index +0.
NTSTATUS _ReadRegBlock(IoctlRequest* r)
{
    if (r->InputLength < 1 || r->OutputLength < G7NIC_REG_BLOCK_SIZE) return STATUS_INVALID_PARAMETER;
    // Only the first byte selects the block, so the index is 0 to 255. It has to be read now,
    // because the answer's first word overwrites it.
    const ULONG index = r->Buffer[0];
    // The blocks are 1024 bytes apart, and the control word follows directly after the 64 bytes of
    // its block. Index 1 gives the block at 0x1e640 and the control word at 0x1e680. Both ranges
    // are checked against the register window before either is read, so an index beyond it is
    // refused with the buffer untouched.
    volatile UCHAR* control = _RegisterAt(r->Common, 0x1e280 + 1024ull * index, sizeof(ULONG));
    volatile UCHAR* block = _RegisterAt(r->Common, 0x1e240 + 1024ull * index, 8 * sizeof(ULONG64));
    if (control == NULL || block == NULL) return STATUS_INVALID_PARAMETER;
    // Only the two low bits of the control word are handed out. The eight 64-bit registers follow
    // from +4, which makes 4 + 8 x 8 = 68 bytes.
    _Put32(r->Buffer, 0, READ_REGISTER_ULONG((volatile ULONG*)control) & 3);
    for (ULONG i = 0; i < 8; i++)
        _Put64(r->Buffer, 4 + 8 * i, READ_REGISTER_ULONG64((volatile ULONG64*)(block + 8 * i)));
    // All 68 bytes are the answer: the last u64 would otherwise lose half of itself.
    *r->BytesReturned = G7NIC_REG_BLOCK_SIZE;
    return STATUS_SUCCESS;
}

// --- Identity, timer and hardware contexts.

// 0x906: the identity record, refreshed.
NTSTATUS _GetIdRecord(IoctlRequest* r)
{
    // Any output of at least one byte is accepted: a shorter buffer gets the front of the record,
    // and the reported length shrinks with it.
    if (r->OutputLength < 1) return kBufferTooShort;
    (void)G7Nic_VbdQueryInfo(r->Common, r->Common->IdentityRecord, VBD_QINFO_SELECTOR_ID_RECORD);
    const ULONG reported = r->OutputLength < G7NIC_ID_RECORD_ANSWER_SIZE ? r->OutputLength : G7NIC_ID_RECORD_ANSWER_SIZE;
    // The answer is reported as 96 bytes; the 3 past the record are cleared, not stale.
    RtlZeroMemory(r->Buffer, reported);
    // Two limits apply to the copy: the caller's room and the record's own size. Without the
    // second, a full 96-byte answer would read past the end of IdentityRecord.
    RtlCopyMemory(r->Buffer, r->Common->IdentityRecord, reported < VBD_ID_RECORD_SIZE ? reported : VBD_ID_RECORD_SIZE);
    *r->BytesReturned = reported;
    return STATUS_SUCCESS;
}

// 0x913.
NTSTATUS _GetTimerInfo(IoctlRequest* r)
{
    if (r->OutputLength < G7NIC_TIMER_INFO_SIZE) return STATUS_INVALID_PARAMETER;
    // A refresh that failed leaves the record as it was; the period divides by the
    // adapter's clock, and a clock of 0 leaves nothing to divide by.
    (void)G7Nic_VbdQueryInfo(r->Common, r->Common->IdentityRecord, VBD_QINFO_SELECTOR_ID_RECORD);
    // Read from the cached record rather than from the query's result, so a failed refresh still
    // gives an answer if an earlier one filled in the clock.
    const ULONG clock = _Get32(r->Common->IdentityRecord, VBD_ID_RECORD_CLOCK);
    if (clock == 0) return STATUS_UNSUCCESSFUL;
    // The tick below is divided by 1,000,000 to give microseconds, so the period is in
    // picoseconds. A clock value of 250,000 gives a period of 4,000.
    const ULONG period = 1000000000u / clock;
    // A register outside the window reads as all ones. The shift is then 255 and the tick comes
    // out as 0.
    const ULONG reg = _ReadReg(r->Common, 0x7d90);
    const ULONG shift = (reg >> 16) & 0xFF;
    // The tick is computed in 32 bits: a shift of 32 or more leaves nothing of it.
    const ULONG shifted = shift >= 32 ? 0 : period << shift;
    // Clears the gaps of the layout as well, bytes 12 to 15 and 28 to 31, which no field below
    // fills.
    RtlZeroMemory(r->Buffer, G7NIC_TIMER_INFO_SIZE);
    _Put32(r->Buffer, 0, shift);
    _Put32(r->Buffer, 4, reg & 0xFF);
    _Put32(r->Buffer, 8, period);
    // Whole microseconds, rounded down: a period of 4,000 with a shift of 10 makes 4,096,000,
    // reported as 4. A tick below one microsecond is reported as 0.
    _Put64(r->Buffer, 16, shifted / 1000000ull);
    _Put32(r->Buffer, 24, reg);
    *r->BytesReturned = G7NIC_TIMER_INFO_SIZE;
    return STATUS_SUCCESS;
}

// 0x909: the context type's kind code and the bus's memory argument.
struct HwContextType {
    ULONG Kind;
    ULONG Memory;
};
// Indexed by context type minus 1. Types 3, 4 and 5 share one pair, so the answer alone does not
// tell them apart. A new type needs a row here and a wider range check in _ReadHwContext.
constexpr HwContextType kHwContextTypes[] = {{0, 0}, {1, 2}, {2, 1}, {2, 1}, {2, 1}, {4, 3}};

NTSTATUS _ReadHwContext(IoctlRequest* r)
{
    // The output must hold 4,128 bytes although only 44 are answered. This check also covers the
    // reads of the type and the id, since the system buffer is at least as long as the output.
    if (r->OutputLength < G7NIC_HW_CONTEXT_MIN_OUTPUT) return STATUS_INVALID_PARAMETER;
    // Both request words are taken before anything is written: clearing the first 16 bytes
    // destroys the type at +0, and the context bytes at +20 to +43 cover the id at +24.
    const ULONG type = _Get32(r->Buffer, G7NIC_HW_CONTEXT_TYPE);
    const ULONG id = _Get32(r->Buffer, G7NIC_HW_CONTEXT_ID);
    // The type is a number from the tool and becomes an array index on the next line, so both ends
    // of the range are needed: a type of 0 would otherwise index far outside the table.
    if (type < 1 || type > 6) return STATUS_UNSUCCESSFUL;
    const HwContextType& t = kHwContextTypes[type - 1];
    RtlZeroMemory(r->Buffer, G7NIC_HW_CONTEXT_VERSION);
    _Put32(r->Buffer, G7NIC_HW_CONTEXT_KIND, t.Kind);
    UCHAR context[24];
    // The access flags decide the route: through the function's firmware mailbox or by the direct
    // read. Both fill the same 24 bytes, so the rest of the handler does not depend on the choice.
    int rc = (r->Common->HwAccessFlags & G7NIC_HWACC_CONTEXT_MBOX) != 0
                 ? G7Nic_VbdReadHwContextMbox(r->Common, r->Adapter->MailboxNumber, id, t.Memory, context)
                 : G7Nic_VbdReadHwContext(r->Common, id, t.Memory, context);
    if (rc != 0) return STATUS_UNSUCCESSFUL;
    // Written only after the read has succeeded. On failure no byte count is set, so the partly
    // prepared buffer does not reach the tool.
    _Put32(r->Buffer, G7NIC_HW_CONTEXT_VERSION, G7Nic_IoctlVersionWord(r->Common));
    RtlCopyMemory(r->Buffer + G7NIC_HW_CONTEXT_BYTES, context, sizeof(context));
    *r->BytesReturned = G7NIC_HW_CONTEXT_SIZE;
    return STATUS_SUCCESS;
}

// --- Bus diagnostics.

// 0x908: a word of the trace area, then the trace buffer of the adapter's size.
NTSTATUS _Diag31(IoctlRequest* r)
{
    // The size depends on whether register 0x1180 reads as something other than all ones: 32 +
    // 16,384 bytes if so, 32 + 8,192 if not. A register outside the window also reads as all ones
    // and selects the smaller size.
    const ULONG needed = _ReadReg(r->Common, 0x1180) != 0xFFFFFFFF ? 16416 : 8224;
    if (r->OutputLength < needed) return STATUS_INVALID_PARAMETER;
    // The single word goes to the start of the buffer and the trace itself to +32, which is the
    // 32-byte part included in both sizes.
    if (G7Nic_VbdDiag30(r->Common, 0x140, 1, r->Buffer) != 0) return STATUS_UNSUCCESSFUL;
    if (G7Nic_VbdDiag31(r->Common, r->Buffer + 32, NULL) != 0) return STATUS_UNSUCCESSFUL;
    *r->BytesReturned = needed;
    return STATUS_SUCCESS;
}

// 0x90a: hands the input to command 39 between two refreshes of the information record.
NTSTATUS _Diag39(IoctlRequest* r)
{
    // All three steps must succeed. If the last refresh fails, the request fails although command
    // 39 has already run, so a failure status does not prove that nothing was changed. No bytes
    // are returned in any case.
    if (G7Nic_VbdDiag38(r->Common, r->Common->AdapterInfo) != 0) return STATUS_UNSUCCESSFUL;
    if (G7Nic_VbdDiag39(r->Common, r->Buffer, r->InputLength) != 0) return STATUS_UNSUCCESSFUL;
    if (G7Nic_VbdDiag38(r->Common, r->Common->AdapterInfo) != 0) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS _Mdio(IoctlRequest* r)
{
    if (r->InputLength < G7NIC_MDIO_REQUEST_SIZE || r->OutputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    // The bus writes its answer over the buffer the request came in: it works from a copy.
    auto* copy = (PUCHAR)ExAllocatePoolZero(NonPagedPool, G7NIC_MDIO_REQUEST_SIZE, kMdioTag);
    if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, r->Buffer, G7NIC_MDIO_REQUEST_SIZE);
    int rc = G7Nic_VbdMdioAccess(r->Common, copy, r->Buffer);
    // Freed before the result is examined, so success and failure share the one release.
    ExFreePoolWithTag(copy, kMdioTag);
    if (rc != 0) return STATUS_UNSUCCESSFUL;
    *r->BytesReturned = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// 0x912.
NTSTATUS _Diag33(IoctlRequest* r)
{
    if (r->OutputLength < 360) return STATUS_INVALID_PARAMETER;
    // Cleared because the parts do not fill the answer completely: the last read starts at +132
    // and its 56 words end at +356, four bytes short of 360.
    RtlZeroMemory(r->Buffer, 360);
    // Either read failing leaves part of the answer unfilled: the request fails.
    if (G7Nic_VbdDiag30(r->Common, 0x10, 56, r->Buffer + 132) != 0) return STATUS_UNSUCCESSFUL;
    // Starts at +68, so its 16 words end at +132, exactly where the previous read's part begins.
    // Changing either count means moving the offsets around it.
    if (G7Nic_VbdDiag30(r->Common, 0x104, 16, r->Buffer + 68) != 0) return STATUS_UNSUCCESSFUL;
    (void)G7Nic_VbdDiag33(r->Common, r->Buffer, r->Buffer + 28, r->Buffer + 56);
    *r->BytesReturned = 360;
    return STATUS_SUCCESS;
}

// 0x915 and 0x916: a queue's log of at most 3,072 bytes; the answer is the words the bus
// wrote.
NTSTATUS _QueueLog(IoctlRequest* r, BOOLEAN Ingress)
{
    constexpr ULONG kLogBytes = 3072;
    if (r->OutputLength < kLogBytes) return STATUS_BUFFER_TOO_SMALL;
    // The bus counts its room in words.
    constexpr ULONG kWords = kLogBytes / sizeof(ULONG);
    // Buffer[0], the queue selector, is evaluated as an argument before the call, which matters
    // because the bus then writes the log over the same byte.
    int words = Ingress ? G7Nic_VbdDiag35(r->Common, r->Buffer[0], r->Buffer, kWords)
                        : G7Nic_VbdDiag34(r->Common, r->Buffer[0], r->Buffer, kWords);
    // A negative result is an error, reported with a different status for each direction.
    // Otherwise the result is a word count, capped at 768 before it is turned into bytes so that
    // the reported length never exceeds 3,072.
    if (words < 0) return Ingress ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
    *r->BytesReturned = 4 * (ULONG)(words > (int)kWords ? (int)kWords : words);
    return STATUS_SUCCESS;
}

NTSTATUS _ReadMemWindow(IoctlRequest* r)
{
    if (r->InputLength < 32) return STATUS_INVALID_PARAMETER;
    const ULONG window = _Get32(r->Buffer, 0);
    // Windows are numbered 0 to 3. The number is held in a local, because the read below fills the
    // buffer from its first byte.
    if (window >= 4) return STATUS_INVALID_PARAMETER;
    // Reads from offset 0 of the window for the whole output length, so the tool chooses the
    // amount through the size of its output buffer.
    if (G7Nic_VbdReadMemWindow(r->Common, window, 0, r->OutputLength, r->Buffer) != 0) return STATUS_INVALID_PARAMETER;
    *r->BytesReturned = r->OutputLength;
    return STATUS_SUCCESS;
}

NTSTATUS _Diag42(IoctlRequest* r)
{
    // The answer starts at +32, behind the request, so the output needs room for both parts.
    if (r->InputLength < 32 || r->OutputLength < 32 + VBD_DIAG42_ANSWER_SIZE) return STATUS_INVALID_PARAMETER;
    ULONG selector = _Get32(r->Buffer, 0);
    if (selector != 0 && selector != 2 && selector != 3) return STATUS_INVALID_PARAMETER;
    // Selector 0 means the adapter's current setting: bits 14 and 15 of register 0x7ed4 replace
    // it, so a register value of 0x8000 gives 2. The value used is written back to +0 for the tool
    // to see.
    if (selector == 0) {
        selector = (_ReadReg(r->Common, 0x7ed4) >> 14) & 3;
        _Put32(r->Buffer, 0, selector);
    }
    (void)G7Nic_VbdDiag42(r->Common, selector, r->Buffer + 32, r->OutputLength - 32, NULL);
    *r->BytesReturned = r->OutputLength;
    return STATUS_SUCCESS;
}

NTSTATUS _Diag54To59(IoctlRequest* r)
{
    // One minimum of 8,192 bytes covers all five sub-commands, which write straight into the
    // buffer and are given no length.
    if (r->InputLength < 32 || r->OutputLength < 8192) return STATUS_INVALID_PARAMETER;
    int rc;
    // The sub-command number is consumed by the switch before the chosen routine overwrites it.
    // Numbers outside 1 to 5 are refused without touching the adapter.
    switch (_Get32(r->Buffer, 0)) {
    case 1:
        rc = G7Nic_VbdDiag54(r->Common, r->Buffer);
        break;
    case 2:
        rc = G7Nic_VbdDiag55(r->Common, r->Buffer);
        break;
    case 3:
        rc = G7Nic_ReadRegBlock(r->Common, (PULONG)r->Buffer);
        break;
    case 4:
        rc = G7Nic_VbdDiag56(r->Common, r->Buffer);
        break;
    case 5:
        rc = G7Nic_VbdDiag59(r->Common, r->Buffer);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (rc != 0) return STATUS_INVALID_PARAMETER;
    *r->BytesReturned = r->OutputLength;
    return STATUS_SUCCESS;
}

// 0x920 and 0x93a: the count comes from the tool, so the room it needs is computed
// in 64 bits (4 x count must not wrap around to a small number).
NTSTATUS _ReadIndirectRegs(IoctlRequest* r)
{
    if (r->InputLength < G7NIC_INDIRECT_REQUEST_SIZE) return STATUS_INVALID_PARAMETER;
    const ULONG count = _Get32(r->Buffer, 12);
    // The address register, data register and first index are evaluated as arguments to the call
    // below. They must stay values and not become pointers into the buffer, since the words read
    // are stored from +0 over the request.
    if (4ull * count > r->OutputLength) return STATUS_INVALID_PARAMETER;
    (void)G7Nic_VbdReadIndirectRegs(r->Common, _Get32(r->Buffer, 0), _Get32(r->Buffer, 4), (PULONG)r->Buffer, count,
                                    _Get32(r->Buffer, 8));
    *r->BytesReturned = r->OutputLength;
    return STATUS_SUCCESS;
}

NTSTATUS _ReadMemType(IoctlRequest* r)
{
    if (r->InputLength < 32) return kBufferTooShort;
    // The length comes from the tool and is compared with the output room before the read. It is
    // kept in a local because the answer replaces the request and the length is needed again for
    // the byte count.
    const ULONG length = _Get32(r->Buffer, 16);
    if (r->OutputLength < length) return kBufferTooShort;
    // Only negative results are failures here, unlike most of the bus calls in these handlers,
    // where any non-zero result is one.
    if (G7Nic_VbdReadMemType(r->Common, _Get32(r->Buffer, 4), _Get32(r->Buffer, 8), length, r->Buffer) < 0)
        return STATUS_UNSUCCESSFUL;
    *r->BytesReturned = length;
    return STATUS_SUCCESS;
}

NTSTATUS _Diag73(IoctlRequest* r)
{
    // The length must match exactly, so a larger buffer is refused as well.
    if (r->OutputLength != VBD_DIAG73_ANSWER_SIZE) return STATUS_INVALID_PARAMETER;
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, r->Buffer);
    if (_DirectCommand(r->Adapter, G7_DIAG_73, &block) != 0) return STATUS_UNSUCCESSFUL;
    // Copied after the command, which was given the whole buffer as its answer area, so that the
    // two 32-byte blocks at +1024 and +1088 are not overwritten by it.
    RtlCopyMemory(r->Buffer + 1024, r->Common->AdapterInfo + VBD_ADAPTER_INFO_BLOCK_A, 32);
    RtlCopyMemory(r->Buffer + 1088, r->Common->AdapterInfo + VBD_ADAPTER_INFO_BLOCK_B, 32);
    *r->BytesReturned = VBD_DIAG73_ANSWER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS _ReadIndirect5c(IoctlRequest* r)
{
    if (r->OutputLength != 16) return STATUS_INVALID_PARAMETER;
    // Zeroed, because the result of the read is ignored: if nothing is read, the tool gets zeros
    // and not leftover stack contents.
    ULONG words[4] = {};
    (void)G7Nic_VbdReadIndirectRegs(r->Common, 0x7e50, 0x7e54, words, 4, 0x5c);
    _Put32(r->Buffer, 0, words[0]);
    _Put32(r->Buffer, 4, words[1]);
    // The last two words form one 64-bit value with the later word on top: words[2] = 1 and
    // words[3] = 2 give 0x0000000200000001. The cast must come before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    _Put64(r->Buffer, 8, (ULONG64)words[3] << 32 | words[2]);
    *r->BytesReturned = 16;
    return STATUS_SUCCESS;
}

NTSTATUS _ReadIndirect38(IoctlRequest* r)
{
    if (r->OutputLength < 32) return STATUS_INVALID_PARAMETER;
    // Cleared first, since the result of the read is ignored. Eight words starting at index 0x38
    // then fill the 32 bytes exactly.
    RtlZeroMemory(r->Buffer, 32);
    (void)G7Nic_VbdReadIndirectRegs(r->Common, 0x7e50, 0x7e54, (PULONG)r->Buffer, 8, 0x38);
    *r->BytesReturned = 32;
    return STATUS_SUCCESS;
}

NTSTATUS _Diag74(IoctlRequest* r)
{
    if (r->OutputLength < 64) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(r->Buffer, 64);
    // The command works on two zeroed local areas instead of the tool's buffer, so only the chosen
    // parts of the answer are passed on.
    UCHAR scratch[VBD_DIAG74_AREA_SIZE] = {};
    UCHAR answer[VBD_DIAG74_AREA_SIZE] = {};
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, scratch);
    VbdCmdPutPtr(&block, 0x38, answer);
    if (_DirectCommand(r->Adapter, G7_DIAG_74, &block) != 0) return STATUS_UNSUCCESSFUL;
    // Bytes 0 to 3 and 8 to 31 are copied. Bytes 4 to 7 and 32 to 63 of the 64-byte answer keep
    // the zeros written above.
    RtlCopyMemory(r->Buffer, answer, 4);
    RtlCopyMemory(r->Buffer + 8, answer + 8, 24);
    *r->BytesReturned = 64;
    return STATUS_SUCCESS;
}

// Common path of commands 75, 76 and 77, which differ only in number and answer size. Size must be
// the full length the command writes, because the command is given just the address and no length.
NTSTATUS _DiagBlock(IoctlRequest* r, ULONG Command, ULONG Size)
{
    if (r->OutputLength < Size) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(r->Buffer, Size);
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, r->Buffer);
    if (_DirectCommand(r->Adapter, Command, &block) != 0) return STATUS_UNSUCCESSFUL;
    *r->BytesReturned = Size;
    return STATUS_SUCCESS;
}

// 0x931: data words follow a 16-byte header; the input must hold every word the count
// announces.
NTSTATUS _Diag81(IoctlRequest* r)
{
    if (r->InputLength < G7NIC_DIAG81_HEADER) return STATUS_INVALID_PARAMETER;
    const ULONG selector = _Get32(r->Buffer, 4);
    const ULONG count = _Get32(r->Buffer, 12);
    // The product is formed in 64 bits: a count of 0x40000000 would wrap to 0 in 32 bits and pass.
    // With 24 bytes of input, at most (24 - 16) / 4 = 2 words are accepted.
    if (G7NIC_DIAG81_HEADER + (ULONG64)count * G7NIC_DIAG_DATA_WORD > r->InputLength) return STATUS_INVALID_PARAMETER;
    ULONG value;
    // Selector 0 takes the value from one of eight registers spaced 1,024 bytes apart, and
    // selector 1 takes it from the request itself. Either way the command gets the same 14-bit
    // field.
    if (selector == 0) {
        const ULONG index = _Get32(r->Buffer, 8);
        if (index > 7) return STATUS_INVALID_PARAMETER;
        value = _ReadReg(r->Common, 0x1e04c + 1024 * index);
    } else if (selector == 1) {
        value = _Get32(r->Buffer, 8);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // Bits 10 to 23 of the value are passed on: 0x12C00 gives 75. With a count of 0 the data
    // pointer is NULL, so the bus is never handed an address past the end of the input.
    if (G7Nic_VbdDiag81(r->Common, count != 0 ? r->Buffer + G7NIC_DIAG81_HEADER : NULL, (value >> 10) & 0x3fff,
                        count) != 0)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS _Diag82(IoctlRequest* r)
{
    // Read once into a local, so the length check, the command and the reported length all use the
    // same number.
    const ULONG size = r->Common->DumpSize;
    if (r->OutputLength < size) return STATUS_INVALID_PARAMETER;
    if (G7Nic_VbdDiag82(r->Common, 0, size, r->Buffer, 1) != 0) return STATUS_INVALID_PARAMETER;
    *r->BytesReturned = size;
    return STATUS_SUCCESS;
}

NTSTATUS _Diag84(IoctlRequest* r)
{
    if (r->InputLength < G7NIC_DIAG84_HEADER) return STATUS_INVALID_PARAMETER;
    const ULONG count = _Get32(r->Buffer, 0);
    // The same 64-bit room check as in _Diag81, here with a 4-byte header that holds only the
    // count.
    if (G7NIC_DIAG84_HEADER + (ULONG64)count * G7NIC_DIAG_DATA_WORD > r->InputLength) return STATUS_INVALID_PARAMETER;
    if (G7Nic_VbdDiag84(r->Common, count != 0 ? r->Buffer + G7NIC_DIAG84_HEADER : NULL, count) != 0)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// 0x935: the tool gets the bus's own result as the completion status.
NTSTATUS _Diag99(IoctlRequest* r)
{
    if (r->InputLength < 4 || r->OutputLength < VBD_DIAG99_ANSWER_SIZE) return STATUS_INVALID_PARAMETER;
    VbdCmdBlock block = {};
    // The request word is copied into the command block before the command runs, since its answer
    // goes into the same buffer.
    VbdCmdPut32(&block, 0x08, _Get32(r->Buffer, 0));
    VbdCmdPutPtr(&block, 0x30, r->Buffer);
    const int rc = _DirectCommand(r->Adapter, G7_DIAG_99, &block);
    if (rc != 0) return (NTSTATUS)rc;
    *r->BytesReturned = VBD_DIAG99_ANSWER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS _GetFwParams(IoctlRequest* r)
{
    if (r->OutputLength < 8) return STATUS_INVALID_PARAMETER;
    // The answer keeps the order of these identifiers: the first value goes to +0, the second to
    // +4.
    static const ULONG kIds[2] = {0x01110000, 0x01110100};
    ULONG values[2] = {};
    if (G7Nic_VbdQueryFwParams(r->Common, r->Adapter->MailboxNumber, r->Adapter->PfId, 0, 2, kIds, values) < 0)
        return STATUS_UNSUCCESSFUL;
    _Put32(r->Buffer, 0, values[0]);
    _Put32(r->Buffer, 4, values[1]);
    *r->BytesReturned = 8;
    return STATUS_SUCCESS;
}

// --- Adapter state.

NTSTATUS _PacketFilter(IoctlRequest* r)
{
    if (r->InputLength < 4 || r->OutputLength < 4) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG filter = _Get32(r->Buffer, 0);
    // NDIS's filter and multicast requests free and take the same exact-match entries.
    G7Nic_LockRxFilters(r->Adapter);
    // A filter of 0 changes nothing and only asks for the current one. A tool therefore cannot
    // clear the filter through this code.
    if (filter != 0) status = G7Nic_NicSetFilter(r->Adapter, filter);
    // Read back before the lock is released, so the value belongs to this request and not to a
    // filter set by someone else in between.
    _Put32(r->Buffer, 0, r->Adapter->PacketFilter);
    G7Nic_UnlockRxFilters(r->Adapter);
    // A refused filter is the answer; no bytes come back with it.
    *r->BytesReturned = NT_SUCCESS(status) ? 4 : 0;
    return status;
}

NTSTATUS _IoctlReadL2tTable(IoctlRequest* r)
{
    if (r->OutputLength < 1) return STATUS_INVALID_PARAMETER;
    ULONG64 length = xriw_l2t_dump_table(r->Adapter, (PCHAR)r->Buffer, r->OutputLength);
    // An empty dump is only traced: the request still succeeds, with zero bytes returned.
    if (length == 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "L2T dump table failed. \n");
    }
    *r->BytesReturned = (ULONG)(length < r->OutputLength ? length : r->OutputLength);
    return STATUS_SUCCESS;
}

NTSTATUS _GetDcbQos(IoctlRequest* r, UCHAR Selector)
{
    // Goes in as the room available and comes back as the length of the answer. It is a local, so
    // a length set by a refused call is not passed on by accident.
    ULONG length = r->OutputLength;
    NTSTATUS status = G7NIC_GetDCBQosParameters(r->Adapter, r->Buffer, &length, Selector);
    // A refused read answers nothing: the length the set would need is not an answer.
    *r->BytesReturned = NT_SUCCESS(status) ? length : 0;
    return status;
}

NTSTATUS _SetDcbQos(IoctlRequest* r)
{
    // The minimum only makes sure the fixed start of the structure can be read. The actual input
    // length is passed along for the setter to judge the rest.
    if (r->InputLength < 52) return STATUS_INVALID_PARAMETER;
    ULONG length = r->InputLength;
    return G7NIC_SetDCBQosParameters(r->Adapter, (struct _NDIS_QOS_PARAMETERS*)r->Buffer, &length, 0);
}

NTSTATUS _VfResources(IoctlRequest* r)
{
    if (r->OutputLength < 100) return STATUS_INVALID_PARAMETER;
    // Passed in as the available room and reported as the dump leaves it. G7Nic_DeviceIoctl still
    // caps it to the output length.
    ULONG length = r->OutputLength;
    (void)PfVf_Pf_DumpResources(r->Adapter, r->Buffer, &length);
    *r->BytesReturned = length;
    return STATUS_SUCCESS;
}

// The dump routines take the IRP itself, find their buffer from it and set the byte count, which
// is why their codes are listed in _NeedsNoBuffer.
NTSTATUS _IwarpDump(IoctlRequest* r, NTSTATUS (*Dump)(NicCtx*, PIRP, PULONG))
{
    return Dump(r->Adapter, r->Irp, r->BytesReturned);
}

// --- The trace gates (0x952), one pair each for the whole driver.

NTSTATUS _SetTraceParams(IoctlRequest* r)
{
    if (r->Buffer == NULL || r->InputLength < G7NIC_TRACE_PARAMS_SIZE) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "G7NIC_IOCTL_SET_TRACE_PARAMS: Invalid params\n");
        return STATUS_SUCCESS;
    }
    const ULONG target = _Get32(r->Buffer, 0);
    ULONG level = _Get32(r->Buffer, 4);
    ULONG flags = _Get32(r->Buffer, 8);
    if (target == 0) {
        // Level 15 with all 16 flag bits set is a reserved pair that means "back to the defaults".
        // The event log uses the same level but 20 flag bits, 0xfffff, so the two pairs are not
        // interchangeable.
        if (level == 15 && flags == 0xffff) {
            WindbgTraceLevel = DefaultWindbgTraceLevel;
            WindbgTraceFlags = DefaultWindbgTraceFlags;
        } else {
            WindbgTraceLevel = level;
            WindbgTraceFlags = flags;
        }
    } else if (target == 1) {
        // The gates in memory are changed first and apply to the whole driver. The registry keys
        // written below are per adapter and carry the setting over to the next start.
        if (level == 15 && flags == 0xfffff) {
            EventlogTraceLevel = DefaultEventlogTraceLevel;
            EventlogTraceFlags = DefaultEventlogTraceFlags;
            // Stored as "none": the next start keeps the built-in defaults.
            level = 0xFFFFFFFF;
            flags = 0xFFFFFFFF;
        } else {
            EventlogTraceLevel = level;
            EventlogTraceFlags = flags;
        }
        // Each adapter of the table is held against its halt while its keys are written.
        // Not the driver mutex: an initialisation or power-up holds it across the
        // registration and the removal of this very device, and its unwind would wait for
        // this request while the request waited for the mutex.
        for (ULONG i = 0; i < G7NIC_MAX_ADAPTERS; i++) {
            KIRQL irql;
            // The pointer is read and its rundown protection taken under one hold of the table
            // lock, so the adapter cannot leave the table between the two steps.
            KeAcquireSpinLock(&NicCtxTableLock, &irql);
            NicCtx* adapter = NicCtxTable[i];
            if (adapter != NULL && !ExAcquireRundownProtection(&adapter->AddressLookups)) adapter = NULL;
            // Released before the registry is written, since registry calls need PASSIVE_LEVEL and
            // a spin lock raises the level. From here on the rundown reference alone keeps the
            // adapter.
            KeReleaseSpinLock(&NicCtxTableLock, irql);
            // The walk ends at the first slot that is empty or whose adapter is already being torn
            // down; later slots are not visited.
            if (adapter == NULL) break;
            // Keys are written only for a fully initialised adapter that has an NDIS handle. The
            // result is kept in a local because the protection must be released on both outcomes
            // before the loop may end.
            const BOOLEAN running = ReadAcquire(&adapter->DeviceState) == G7NIC_DEV_STATE_FULLINIT &&
                                    adapter->AdapterHandle != NULL;
            if (running) (void)G7Nic_WriteEventlogRegistryKeys(adapter->AdapterHandle, flags, level);
            // Pairs with the acquire above. A missed release would leave the adapter's teardown
            // waiting forever.
            ExReleaseRundownProtection(&adapter->AddressLookups);
            if (!running) break;
        }
    }
    return STATUS_SUCCESS;
}

// 0x94b: set and remove take the request, any other sub-code lists.
NTSTATUS _IpFilter(IoctlRequest* r)
{
    if (r->InputLength < G7NIC_IP_FILTER_REQUEST_SIZE) return STATUS_INVALID_PARAMETER;
    USHORT subCode;
    memcpy(&subCode, r->Buffer, sizeof(subCode));
    // An event used as a lock around all three operations, so a listing does not run in the middle
    // of a set or a remove. The wait has no timeout and is not alertable, which is why its result
    // is dropped.
    PKEVENT lock = &r->Extension->FilterTableLock;
    (void)KeWaitForSingleObject(lock, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status;
    if (subCode == G7NIC_IP_FILTER_SET)
        status = _IoctlSetFilter(r->Extension, r->Buffer, r->InputLength);
    else if (subCode == G7NIC_IP_FILTER_REMOVE)
        status = _IoctlRemoveFilter(r->Extension, r->Buffer, r->InputLength);
    else
        status = _IoctlIpFilterListText(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    // Each of the three branches ends here. An early return added between the wait and this line
    // would block every later IP-filter request.
    KeSetEvent(lock, IO_NO_INCREMENT, FALSE);
    return status;
}

// Called only by G7Nic_DeviceIoctl, after the buffer check. A new code needs a case here and an
// entry in kCodes, and one in _NeedsNoBuffer if it can work with a NULL buffer. Raw frames and
// trace parameters have no case because they are handled before this call.
NTSTATUS _Dispatch(IoctlRequest* r, ULONG Code)
{
    switch (Code) {
    case G7NIC_IOCTL_READ_REG32:
        return _RegisterAccess(r, 4, FALSE);
    case G7NIC_IOCTL_WRITE_REG32:
        return _RegisterAccess(r, 4, TRUE);
    case G7NIC_IOCTL_READ_REG64:
        return _RegisterAccess(r, 8, FALSE);
    case G7NIC_IOCTL_WRITE_REG64:
        return _RegisterAccess(r, 8, TRUE);
    case G7NIC_IOCTL_DUMP_REGS:
        if (r->OutputLength < G7NIC_REG_DUMP_BUFFER_SIZE) return kBufferTooShort;
        G7Nic_IoctlDumpRegisters(r->Common, r->Buffer, r->BytesReturned);
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_GET_ID_RECORD:
        return _GetIdRecord(r);
    case G7NIC_IOCTL_ID_RECORD_SIZE:
        // The answer is the byte count itself and nothing is written. The check is on the input
        // length, while an output shorter than 96 bytes lowers the count reported.
        if (r->InputLength < G7NIC_ID_RECORD_ANSWER_SIZE) return kBufferTooShort;
        *r->BytesReturned = G7NIC_ID_RECORD_ANSWER_SIZE;
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_DIAG_31:
        return _Diag31(r);
    case G7NIC_IOCTL_READ_HW_CONTEXT:
        return _ReadHwContext(r);
    case G7NIC_IOCTL_DIAG_39:
        return _Diag39(r);
    // Still recognised, so a tool gets a plain failure and not "not supported", with or without a
    // buffer.
    case G7NIC_IOCTL_RETIRED_90B:
        return STATUS_UNSUCCESSFUL;
    case G7NIC_IOCTL_MDIO:
        return _Mdio(r);
    case G7NIC_IOCTL_GET_ADAPTER_IDENTITY:
        return G7Nic_IoctlAdapterIdentity(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_DIAG_50:
        // The two parts of the answer are 1,536 bytes each, the second starting where the first
        // ends. The command's result is not part of the answer.
        if (r->OutputLength < 3072) return STATUS_INVALID_PARAMETER;
        (void)G7Nic_VbdDiag50(r->Common, r->Buffer, r->Buffer + 1536, NULL, 0);
        *r->BytesReturned = 3072;
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_DIAG_32:
        // Two halves again, of 1,280 bytes each.
        if (r->OutputLength < 2560) return STATUS_INVALID_PARAMETER;
        (void)G7Nic_VbdDiag32(r->Common, r->Buffer, r->Buffer + 1280);
        *r->BytesReturned = 2560;
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_DIAG_33:
        return _Diag33(r);
    case G7NIC_IOCTL_GET_TIMER_INFO:
        return _GetTimerInfo(r);
    case G7NIC_IOCTL_DIAG_36:
        if (r->OutputLength < 16384) return STATUS_INVALID_PARAMETER;
        if (G7Nic_VbdDiag36(r->Common, r->Buffer) != 0) return STATUS_UNSUCCESSFUL;
        *r->BytesReturned = 16384;
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_DIAG_34:
        return _QueueLog(r, FALSE);
    case G7NIC_IOCTL_DIAG_35:
        return _QueueLog(r, TRUE);
    case G7NIC_IOCTL_READ_REG_BLOCK:
        return _ReadRegBlock(r);
    case G7NIC_IOCTL_READ_MEM_WINDOW:
        return _ReadMemWindow(r);
    case G7NIC_IOCTL_DIAG_42:
        return _Diag42(r);
    case G7NIC_IOCTL_DIAG_54_59:
        return _Diag54To59(r);
    case G7NIC_IOCTL_QUEUE_COALESCE:
        return G7Nic_IoctlQueueCoalesce(r->Extension, r->Buffer, r->InputLength, r->BytesReturned);
    case G7NIC_IOCTL_GET_STATISTICS:
        return G7Nic_IoctlStatistics(r->Extension, r->Buffer, r->InputLength, r->Buffer, r->OutputLength,
                                     r->BytesReturned);
    case G7NIC_IOCTL_DIAG_40:
        // Input only: the data goes to the adapter with its length and no bytes come back.
        if (G7Nic_VbdDiag40(r->Common, r->Buffer, r->InputLength) != 0) return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_GET_CHILD_PDO:
        if (r->OutputLength < 8) return kBufferTooShort;
        _Put64(r->Buffer, 0, (ULONG64)(ULONG_PTR)r->Adapter->ChildRecord.InterruptDevice);
        *r->BytesReturned = 8;
        return STATUS_SUCCESS;
    case G7NIC_IOCTL_READ_INDIRECT_REGS:
    case G7NIC_IOCTL_READ_INDIRECT_REGS2:
        return _ReadIndirectRegs(r);
    case G7NIC_IOCTL_RDMA_DUMP_STAGS:
        // Only the stag dump depends on the NetworkDirect setting here; the other three iWARP
        // dumps are passed on without this test.
        if (r->Adapter->Config.NetworkDirect == 0) return STATUS_INVALID_DEVICE_REQUEST;
        return _IwarpDump(r, xriw_ioctl_dump_stags);
    case G7NIC_IOCTL_READ_MEMTYPE:
        return _ReadMemType(r);
    case G7NIC_IOCTL_RDMA_GET_STATS:
        return _IwarpDump(r, xriw_ioctl_get_stats);
    case G7NIC_IOCTL_RDMA_DUMP_QPS:
        return _IwarpDump(r, xriw_ioctl_dump_qps);
    case G7NIC_IOCTL_RDMA_DUMP_EPS:
        return _IwarpDump(r, xriw_ioctl_dump_eps);
    case G7NIC_IOCTL_MIRROR:
        return _IoctlPortMirror(r->Extension, r->Buffer, r->InputLength, r->Buffer, r->OutputLength,
                                r->BytesReturned);
    case G7NIC_IOCTL_DIAG_73:
        return _Diag73(r);
    case G7NIC_IOCTL_READ_INDIRECT_5C:
        return _ReadIndirect5c(r);
    case G7NIC_IOCTL_READ_INDIRECT_38:
        return _ReadIndirect38(r);
    case G7NIC_IOCTL_DIAG_74:
        return _Diag74(r);
    case G7NIC_IOCTL_DIAG_75:
        return _DiagBlock(r, G7_DIAG_75, VBD_DIAG75_ANSWER_SIZE);
    case G7NIC_IOCTL_DIAG_76:
        return _DiagBlock(r, G7_DIAG_76, VBD_DIAG76_ANSWER_SIZE);
    case G7NIC_IOCTL_DIAG_77:
        return _DiagBlock(r, G7_DIAG_77, VBD_DIAG77_ANSWER_SIZE);
    case G7NIC_IOCTL_QUEUE_TABLE:
        return G7Nic_IoctlQueueTable(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_DIAG_81:
        return _Diag81(r);
    case G7NIC_IOCTL_DIAG_82:
        return _Diag82(r);
    case G7NIC_IOCTL_ADAPTER_TABLE:
        return G7Nic_IoctlAdapterInfo(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_DIAG_99:
        return _Diag99(r);
    case G7NIC_IOCTL_FW_PORT_CMD:
        return _IoctlSendFwPortCmd(r->Extension, r->Buffer, r->InputLength, r->BytesReturned);
    case G7NIC_IOCTL_DIAG_84:
        return _Diag84(r);
    case G7NIC_IOCTL_GET_DCB_QOS:
        return _GetDcbQos(r, 0);
    // The selector follows the constant's suffix, not the numeric order of the codes: 0x93c asks
    // for set 2 and 0x93d for set 1.
    case G7NIC_IOCTL_GET_DCB_QOS_2:
        return _GetDcbQos(r, 2);
    case G7NIC_IOCTL_GET_DCB_QOS_1:
        return _GetDcbQos(r, 1);
    case G7NIC_IOCTL_SET_DCB_QOS:
        return _SetDcbQos(r);
    case G7NIC_IOCTL_L2T_TABLE:
        return _IoctlReadL2tTable(r);
    case G7NIC_IOCTL_GET_FW_PARAMS:
        return _GetFwParams(r);
    case G7NIC_IOCTL_LINK_MODE:
        return _IoctlLinkMode(r->Extension, r->Buffer, r->InputLength, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_LINK_CFG:
        return _IoctlLinkCfg(r->Extension, r->Buffer, r->InputLength, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_PACKET_FILTER:
        return _PacketFilter(r);
    case G7NIC_IOCTL_VF_RESOURCES:
        return _VfResources(r);
    case G7NIC_IOCTL_PAUSE:
        return _IoctlPauseConfig(r->Extension, r->Buffer, r->InputLength, r->Buffer, r->OutputLength,
                                 r->BytesReturned);
    case G7NIC_IOCTL_TRACE_SETTINGS:
        return _IoctlTraceSettingsText(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_GET_TID_INFO:
        return G7Nic_IoctlTidInfo(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_FILTER_TABLE:
        return _IoctlFilterTableText(r->Extension, r->Buffer, r->OutputLength, r->BytesReturned);
    case G7NIC_IOCTL_IP_FILTER:
        return _IpFilter(r);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// The codes of the table.
constexpr ULONG kCodes[] = {
    G7NIC_IOCTL_READ_REG32,         G7NIC_IOCTL_WRITE_REG32,       G7NIC_IOCTL_READ_REG64,
    G7NIC_IOCTL_WRITE_REG64,        G7NIC_IOCTL_DUMP_REGS,         G7NIC_IOCTL_GET_ID_RECORD,
    G7NIC_IOCTL_ID_RECORD_SIZE,     G7NIC_IOCTL_DIAG_31,           G7NIC_IOCTL_READ_HW_CONTEXT,
    G7NIC_IOCTL_DIAG_39,            G7NIC_IOCTL_RETIRED_90B,       G7NIC_IOCTL_MDIO,
    G7NIC_IOCTL_GET_ADAPTER_IDENTITY, G7NIC_IOCTL_DIAG_50,         G7NIC_IOCTL_DIAG_32,
    G7NIC_IOCTL_DIAG_33,            G7NIC_IOCTL_GET_TIMER_INFO,    G7NIC_IOCTL_DIAG_36,
    G7NIC_IOCTL_DIAG_34,            G7NIC_IOCTL_DIAG_35,           G7NIC_IOCTL_READ_REG_BLOCK,
    G7NIC_IOCTL_READ_MEM_WINDOW,    G7NIC_IOCTL_DIAG_42,           G7NIC_IOCTL_DIAG_54_59,
    G7NIC_IOCTL_QUEUE_COALESCE,     G7NIC_IOCTL_GET_STATISTICS,    G7NIC_IOCTL_DIAG_40,
    G7NIC_IOCTL_GET_CHILD_PDO,      G7NIC_IOCTL_READ_INDIRECT_REGS, G7NIC_IOCTL_RDMA_DUMP_STAGS,
    G7NIC_IOCTL_READ_MEMTYPE,       G7NIC_IOCTL_RDMA_GET_STATS,    G7NIC_IOCTL_RDMA_DUMP_QPS,
    G7NIC_IOCTL_MIRROR,             G7NIC_IOCTL_DIAG_73,           G7NIC_IOCTL_READ_INDIRECT_5C,
    G7NIC_IOCTL_READ_INDIRECT_38,   G7NIC_IOCTL_DIAG_74,           G7NIC_IOCTL_DIAG_75,
    G7NIC_IOCTL_DIAG_76,            G7NIC_IOCTL_DIAG_77,           G7NIC_IOCTL_QUEUE_TABLE,
    G7NIC_IOCTL_DIAG_81,            G7NIC_IOCTL_DIAG_82,           G7NIC_IOCTL_ADAPTER_TABLE,
    G7NIC_IOCTL_DIAG_99,            G7NIC_IOCTL_RDMA_DUMP_EPS,     G7NIC_IOCTL_SEND_FRAME,
    G7NIC_IOCTL_FW_PORT_CMD,        G7NIC_IOCTL_DIAG_84,           G7NIC_IOCTL_READ_INDIRECT_REGS2,
    G7NIC_IOCTL_GET_DCB_QOS,        G7NIC_IOCTL_GET_DCB_QOS_2,     G7NIC_IOCTL_GET_DCB_QOS_1,
    G7NIC_IOCTL_SET_DCB_QOS,        G7NIC_IOCTL_L2T_TABLE,         G7NIC_IOCTL_GET_FW_PARAMS,
    G7NIC_IOCTL_LINK_MODE,          G7NIC_IOCTL_LINK_CFG,          G7NIC_IOCTL_PACKET_FILTER,
    G7NIC_IOCTL_VF_RESOURCES,       G7NIC_IOCTL_PAUSE,             G7NIC_IOCTL_SET_TRACE_PARAMS,
    G7NIC_IOCTL_TRACE_SETTINGS,     G7NIC_IOCTL_GET_TID_INFO,      G7NIC_IOCTL_FILTER_TABLE,
    G7NIC_IOCTL_IP_FILTER,
};

// Used only to choose the status of a request that came without a buffer. Leaving a new code out
// of the table makes such a request answer "not supported" and not "invalid parameter", while
// requests with a buffer are unaffected.
BOOLEAN _Known(ULONG Code)
{
    for (ULONG c : kCodes)
        if (c == Code) return TRUE;
    return FALSE;
}

// Codes that answer without the system buffer.
BOOLEAN _NeedsNoBuffer(ULONG Code)
{
    switch (Code) {
    case G7NIC_IOCTL_RETIRED_90B:
    case G7NIC_IOCTL_SET_TRACE_PARAMS:  // logs its own refusal and succeeds
    case G7NIC_IOCTL_RDMA_DUMP_STAGS:   // the iWARP dumps check their own buffer
    case G7NIC_IOCTL_RDMA_GET_STATS:
    case G7NIC_IOCTL_RDMA_DUMP_QPS:
    case G7NIC_IOCTL_RDMA_DUMP_EPS:
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

// Entry for callers that have no IoctlRequest. Every other member stays zero, so _SetTraceParams
// may use nothing but the buffer and the input length.
NTSTATUS G7Nic_IoctlSetTraceParams(PVOID Buffer, ULONG InputLength)
{
    IoctlRequest r = {};
    r.Buffer = (PUCHAR)Buffer;
    r.InputLength = InputLength;
    return _SetTraceParams(&r);
}

ULONG G7Nic_IoctlVersionWord(const CommonCtx* Common)
{
    const ULONG chip = Common->ChipIdentity & 0xFF;
    // The low four bits of the chip byte are the revision and the high four the generation. A byte
    // of 0x62 gives 0x10000 | 2 << 10 | 6 = 0x10806.
    return 0x10000 | (chip & 0xF) << 10 | chip >> 4;
}

// Entry point of the physical function's requests: builds the IoctlRequest, settles the cases that
// need no dispatch, and caps the byte count of whatever the handler reports. The extension must
// already point to its adapter, which is used without a test.
NTSTATUS G7Nic_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned)
{
    const ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
    // Refused before anything else, since only buffered requests carry the single system buffer
    // that the handlers work on.
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) return STATUS_NOT_SUPPORTED;
    *BytesReturned = 0;
    auto* extension = (NicDeviceExtension*)DeviceExtension;
    IoctlRequest r;
    r.Extension = extension;
    r.Adapter = extension->Adapter;
    r.Common = &extension->Adapter->Common;
    r.Irp = Irp;
    // NULL when both lengths are zero, because the I/O manager then allocates no system buffer.
    r.Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    r.InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    r.OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    r.BytesReturned = BytesReturned;

    // Returned directly, past the cap at the end. Once the result is STATUS_PENDING the IRP
    // belongs to the frame and may complete at any moment, so nothing of the request may be
    // touched after the call.
    if (code == G7NIC_IOCTL_SEND_FRAME) {
        if (r.Buffer == NULL) return STATUS_INVALID_PARAMETER;
        return _IoctlSendFrame(extension, Irp, r.Buffer, r.InputLength);
    }
    NTSTATUS status;
    // Handled ahead of the buffer test, because a missing buffer is logged and still answered with
    // success.
    if (code == G7NIC_IOCTL_SET_TRACE_PARAMS) {
        status = _SetTraceParams(&r);
    } else if (r.Buffer == NULL && !_NeedsNoBuffer(code)) {
        // A code of the table that reads or writes the buffer has nothing to work on;
        // any other is not supported, buffer or not.
        status = _Known(code) ? STATUS_INVALID_PARAMETER : STATUS_NOT_SUPPORTED;
    } else {
        status = _Dispatch(&r, code);
    }
    // No answer is reported beyond what the tool asked for.
    if (*BytesReturned > r.OutputLength) *BytesReturned = r.OutputLength;
    return status;
}

volatile UCHAR* G7Nic_CtlRegisterAt(CommonCtx* Common, ULONG64 Offset, ULONG Width)
{
    // The sum is formed in 64 bits, so an offset near 0xFFFFFFFF cannot wrap back into the window.
    // The last accepted offset is the window's length minus Width. Alignment is left to the
    // caller.
    if (Common->RegisterWindow == NULL || Offset + Width > Common->RegisterWindowLength) return NULL;
    return Common->RegisterWindow + Offset;
}

ULONG G7Nic_CtlReadReg(CommonCtx* Common, ULONG Offset)
{
    volatile UCHAR* reg = G7Nic_CtlRegisterAt(Common, Offset, sizeof(ULONG));
    // All ones is also a value a register can hold, so a caller that must tell the two cases apart
    // has to use G7Nic_CtlRegisterAt and test for NULL.
    return reg != NULL ? READ_REGISTER_ULONG((volatile ULONG*)reg) : 0xFFFFFFFF;
}

// Firmware mailbox services of the iWARP provider.
#include "nic/trace_log.h"

#include "iwarp/clip_mbox.h"

#include <g7_formats.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/clip.h"
#include "nic/mode_ops.h"

namespace {

// The CLIP command: 32 bytes, big-endian words; the header, the 16-byte address, then
// 8 bytes 0.
constexpr UCHAR kFwOpClip = 0x28;
constexpr ULONG kClipCmdSize = 32;
constexpr ULONG kClipAddress = 0x08;
constexpr ULONG kFwCmdRead = 0x00400000;
static_assert(kClipAddress + sizeof(IN6_ADDR) + 8 == kClipCmdSize);

// The register whose bit 17 the adapter needs set before it takes CLIP commands.
constexpr ULONG kRegClipEnable = 0x19C04;
constexpr ULONG kClipEnableBit = 1u << 17;

// Command is both the request and the reply buffer, so after this call the caller's bytes hold the
// firmware's answer. A negative result is traced here and passed on unchanged.
int SendMailbox(NicCtx* Adapter, PVOID Command, ULONG Length)
{
    int rc = G7Nic_VbdFwMailbox(&Adapter->Common, Adapter->MailboxNumber, Command, Length, Command);
    if (rc < 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Failed to send mbox command ret %d!!",
                 G7Nic_AdapterNumber(Adapter), rc);
    return rc;
}

// Only the 16 address bytes of the entry go into the command, so its port and scope do not reach
// the firmware. The command is built on the stack, which lets both callers run without an
// allocation that could fail.
int ClipCommand(NicCtx* Adapter, const clipm_entry* Entry, ULONG Flags, ULONG Action)
{
    UCHAR command[kClipCmdSize] = {};
    G7FwPutCmdHeader(command, kFwOpClip, G7NIC_FW_CMD_REQUEST | Flags, 0, Action, kClipCmdSize);
    RtlCopyMemory(command + kClipAddress, Entry->Address.sin6_addr.u.Byte, sizeof(IN6_ADDR));
    return SendMailbox(Adapter, command, kClipCmdSize);
}

}  // namespace

int G7Iwarp_Get_Clip(NicCtx* Adapter, const clipm_entry* Entry)
{
    CommonCtx* common = &Adapter->Common;
    ULONG value = 0;
    // The register's results are not checked: the command below reports what counts.
    G7Nic_VbdReadReg(common, kRegClipEnable, &value);
    // The value just read is written back with bit 17 added, so the register's other bits keep
    // their setting. This has to come before the allocate command.
    G7Nic_VbdWriteReg(common, kRegClipEnable, value | kClipEnableBit);
    return ClipCommand(Adapter, Entry, G7NIC_FW_CMD_WRITE, G7NIC_FW_ACT_ALLOC);
}

int G7Iwarp_Release_Clip(NicCtx* Adapter, const clipm_entry* Entry)
{
    return ClipCommand(Adapter, Entry, kFwCmdRead, G7NIC_FW_ACT_FREE);
}

int G7Iwarp_Write_Mbox(NicCtx* Adapter, PVOID Command, ULONG Length)
{
    return SendMailbox(Adapter, Command, Length);
}

namespace {

// The key is a zeroed local holding just the address. It dies with this call, so the table
// operations must not keep its pointer. An add passes on the operation's result, while a delete
// answers 0 once its arguments pass the check.
int ClipEntryChange(NicCtx* Adapter, const SOCKADDR_IN6* Address, bool Add)
{
    if (Adapter == NULL || Address == NULL || Adapter->ClipTable == NULL) return -22;
    clipm_entry key = {};
    key.Address = *Address;
    if (Add) return Adapter->NicModeOps->ClipEntryAlloc(Adapter, Adapter->ClipTable, &key);
    Adapter->NicModeOps->ClipEntryFree(Adapter, Adapter->ClipTable, &key);
    return 0;
}

}  // namespace

int tarnet_clip_entry_add(NicCtx* Adapter, const SOCKADDR_IN6* Address) { return ClipEntryChange(Adapter, Address, true); }

int tarnet_clip_entry_del(NicCtx* Adapter, const SOCKADDR_IN6* Address)
{
    return ClipEntryChange(Adapter, Address, false);
}

ULONG G7Iwarp_ReadReg(CommonCtx* Common, ULONG Register)
{
    // A register that really holds 0 and a refused read look the same to the caller.
    ULONG value = 0;
    if (G7Nic_VbdReadReg(Common, Register, &value) != 0) return 0;
    return value;
}

void G7Iwarp_WriteReg(CommonCtx* Common, ULONG Register, ULONG Value) { G7Nic_VbdWriteReg(Common, Register, Value); }

// The one-command wrappers of the bus interface.
#include "nic/bus_commands.h"

#include "nic/adapter.h"
#include "nic/bus_attach.h"

namespace {

// The child record is embedded in the adapter, so the pointer is valid as long as the adapter is.
// Neither Common nor Common->Adapter is tested for NULL here; both must be set before a wrapper is
// called.
VbdChildRecord* RecordOf(CommonCtx* Common) { return &Common->Adapter->ChildRecord; }

// Path of the wrappers that have only the common context: it picks the adapter's own child record
// and hands the bus's answer back unchanged. Wrappers that are given a record call
// G7Nic_VbdSendCommand directly.
int Send(CommonCtx* Common, ULONG Command, VbdCmdBlock* Block)
{
    return G7Nic_VbdSendCommand(RecordOf(Common), Command, Block);
}

// A block with nothing but the handle.
int SendHandleOnly(VbdChildRecord* Record, ULONG Command)
{
    // Zeroing the block gives each field that a command does not set a defined value; without it
    // the bus would read stack contents. The other wrappers start the same way.
    VbdCmdBlock block = {};
    return G7Nic_VbdSendCommand(Record, Command, &block);
}

}  // namespace

// Commands carried in a VbdCmdBlock pass through here. The handle is written into the caller's
// block, so wrappers never set it themselves. Their blocks are locals: block and handle are gone
// once the wrapper returns, and results left in the block must be read before that.
int G7Nic_VbdSendCommand(VbdChildRecord* Record, ULONG Command, VbdCmdBlock* Block)
{
    // Read once, so that the NULL test and the call below use the same value.
    VbdCommandEntry entry = Record->CommandEntry;
    // Without an attachment there is no bus to ask.
    if (entry == NULL) return -22;
    // This overwrites whatever the handle field held. The numeric argument offsets used by the
    // wrappers start at 0x08.
    Block->ChildHandle = Record->ChildHandle;
    return entry(Command, Block);
}

// Here the record itself is the command's argument, not a VbdCmdBlock, so G7Nic_VbdSendCommand
// cannot be used and no handle is filled in. The caller must have set CommandEntry in VmResource
// beforehand; with NULL there the answer is -22 and the record stays untouched.
int G7Nic_VbdAllocVmResource(VbdChildRecord* VmResource)
{
    if (VmResource->CommandEntry == NULL) return -22;
    return VmResource->CommandEntry(G7_ALLOC_VM_RESOURCE, VmResource);
}

// Takes the record in the same form as the allocation. CommandEntry must still be set in it, so
// clear the record only after this call.
int G7Nic_VbdFreeVmResource(VbdChildRecord* VmResource)
{
    if (VmResource->CommandEntry == NULL) return -22;
    return VmResource->CommandEntry(G7_FREE_VM_RESOURCE, VmResource);
}

// --- Firmware mailbox and parameters.

int G7Nic_VbdFwMailbox(CommonCtx* Common, ULONG Mailbox, PVOID Command, ULONG Length, PVOID Reply)
{
    // The block carries no mailbox number, so the caller's choice has no effect on the command.
    UNREFERENCED_PARAMETER(Mailbox);
    VbdCmdBlock block = {};
    // Only the addresses travel in the block, so Command and Reply must both stay valid during the
    // call. A single length goes with the two buffers, and nothing here checks the size of either.
    VbdCmdPutPtr(&block, 0x08, Command);
    VbdCmdPut32(&block, 0x10, Length);
    VbdCmdPutPtr(&block, 0x18, Reply);
    return Send(Common, G7_FW_MAILBOX, &block);
}

// Shared by query and set, which differ only in the command number. Ids and Values are parallel
// arrays of Count entries. Values is const here only so that both can use it: for a query the
// caller's array is writable and receives the results through this same pointer.
static int FwParams(CommonCtx* Common, ULONG Command, ULONG Count, const ULONG* Ids, const ULONG* Values)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, Count);
    VbdCmdPutPtr(&block, 0x30, Ids);
    VbdCmdPutPtr(&block, 0x38, Values);
    return Send(Common, Command, &block);
}

int G7Nic_VbdQueryFwParams(CommonCtx* Common, ULONG Mailbox, ULONG Pf, ULONG Vf, ULONG Count, const ULONG* Ids,
                           ULONG* Values)
{
    // Mailbox, Pf and Vf are not sent; the child handle alone tells the bus which function is
    // asking.
    UNREFERENCED_PARAMETER(Mailbox);
    UNREFERENCED_PARAMETER(Pf);
    UNREFERENCED_PARAMETER(Vf);
    return FwParams(Common, G7_QUERY_FW_PARAMS, Count, Ids, Values);
}

int G7Nic_VbdSetFwParams(CommonCtx* Common, ULONG Mailbox, ULONG Pf, ULONG Vf, ULONG Count, const ULONG* Ids,
                         const ULONG* Values)
{
    UNREFERENCED_PARAMETER(Mailbox);
    UNREFERENCED_PARAMETER(Pf);
    UNREFERENCED_PARAMETER(Vf);
    return FwParams(Common, G7_SET_FW_PARAMS, Count, Ids, Values);
}

// --- Child and VI.

int G7Nic_VbdEnableVi(CommonCtx* Common, USHORT ViId, UCHAR RxEnable, UCHAR TxEnable, UCHAR DcbFlag)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    // The byte offsets do not follow the parameter order: receive goes to 0x1b and transmit to
    // 0x1a. Swapping the two would enable the wrong direction.
    VbdCmdPut8(&block, 0x1b, RxEnable);
    VbdCmdPut8(&block, 0x1a, TxEnable);
    VbdCmdPut8(&block, 0x1c, DcbFlag);
    // This command takes the address of the child record in addition to the handle that the send
    // step fills in.
    VbdCmdPutPtr(&block, 0x20, RecordOf(Common));
    return Send(Common, G7_ENABLE_VI, &block);
}

// The adapter is registered as the context, which G7Nic_LinkStateCallback gets back as its first
// argument. The adapter must therefore outlive the registration. The bus's answer is dropped: the
// result is 0 even when there is no attachment.
int G7Nic_VbdRegisterLinkCallback(CommonCtx* Common)
{
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, VBD_LINKCB_FN, reinterpret_cast<PVOID>(&G7Nic_LinkStateCallback));
    VbdCmdPutPtr(&block, VBD_LINKCB_CONTEXT, Common->Adapter);
    Send(Common, G7_REGISTER_LINK_CALLBACK, &block);
    return 0;
}

// Withdraws by sending the register command again with callback and context left zero. Like the
// registration, it returns 0 whatever the bus answers.
int G7Nic_VbdDeregisterLinkCallback(CommonCtx* Common)
{
    VbdCmdBlock block = {};
    Send(Common, G7_REGISTER_LINK_CALLBACK, &block);
    return 0;
}

// The bus's answer is not passed on, so a caller gets 0 also when no bus is attached and nothing
// was sent.
int G7Nic_VbdStopChild(CommonCtx* Common)
{
    SendHandleOnly(RecordOf(Common), G7_STOP_CHILD);
    return 0;
}

// The bus is asked first and the adapter's own IP-filter table is emptied after that, even if the
// command failed. The result speaks for the bus command alone, not for the table.
int G7Nic_VbdFlushFilters(CommonCtx* Common)
{
    int rc = SendHandleOnly(RecordOf(Common), G7_FLUSH_FILTERS);
    _RemoveIpFilters(Common->Adapter);
    return rc;
}

// Sends the MTU by value and six output addresses. The function itself writes none of the outputs,
// so a caller that wants defined values after a failure must preset them, as G7Nic_VbdGetPortInfo
// does for all but the MAC address.
int Vbd_GetPortInfo(VbdChildRecord* Record, ULONG Mtu, UCHAR* MacAddress, USHORT* SecondViId, USHORT* Output40,
                    USHORT* Output48, UCHAR* Output50, UCHAR* Output58)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, Mtu);
    VbdCmdPutPtr(&block, 0x30, MacAddress);
    VbdCmdPutPtr(&block, 0x38, SecondViId);
    VbdCmdPutPtr(&block, 0x40, Output40);
    VbdCmdPutPtr(&block, 0x48, Output48);
    VbdCmdPutPtr(&block, 0x50, Output50);
    VbdCmdPutPtr(&block, 0x58, Output58);
    return G7Nic_VbdSendCommand(Record, G7_GET_PORT_INFO, &block);
}

int G7Nic_VbdGetPortInfo(CommonCtx* Common, ULONG Mtu, UCHAR* MacAddress)
{
    // These are preset to zero because they are stored below without looking at rc. If the command
    // never reaches the bus, the second VI id, port number and info bytes all become 0, and a
    // caller must check rc before relying on them.
    USHORT second = 0, out40 = 0, out48 = 0;
    UCHAR out50 = 0, out58 = 0;
    int rc = Vbd_GetPortInfo(RecordOf(Common), Mtu, MacAddress, &second, &out40, &out48, &out50, &out58);
    lld_port* port = &Common->LldPort;
    // The second VI id goes only where it is read: the port's 16-bit field holds the
    // exact-match MAC entry that link start and MAC writes name.
    Common->SecondViId = second;
    port->PortNumber = out50;
    port->PortInfoByte = out58;
    // Bytes 0 and 1 take out40, bytes 2 and 3 take out48, in the machine's byte order: 0x1234 in
    // out40 is stored as 34 12. Copying bytes avoids any need for the array to be aligned.
    PUCHAR info = Common->Adapter->PortInfo;
    memcpy(info, &out40, sizeof(out40));
    memcpy(info + 2, &out48, sizeof(out48));
    return rc;
}

// --- Receive mode, MAC filters, RSS.

int Vbd_SetRxMode(VbdChildRecord* Record, USHORT ViId, LONG Mtu, LONG Promiscuous, LONG AllMulticast,
                  LONG Broadcast, LONG VlanExtraction, UCHAR SleepAllowed)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    // The signed arguments keep their bit pattern in the cast, so -1 reaches the bus as
    // 0xffffffff. The block has no sign of its own.
    VbdCmdPut32(&block, 0x0c, (ULONG)Mtu);
    VbdCmdPut32(&block, 0x10, (ULONG)Promiscuous);
    VbdCmdPut32(&block, 0x14, (ULONG)AllMulticast);
    VbdCmdPut32(&block, 0x18, (ULONG)Broadcast);
    VbdCmdPut32(&block, 0x1c, (ULONG)VlanExtraction);
    VbdCmdPut8(&block, 0x20, SleepAllowed);
    return G7Nic_VbdSendCommand(Record, G7_SET_RX_MODE, &block);
}

// Fixes the record to the adapter's own. The Vbd_ form beneath it, here and in the pairs that
// follow, lets a caller name another child record.
int G7Nic_VbdSetRxMode(CommonCtx* Common, USHORT ViId, LONG Mtu, LONG Promiscuous, LONG AllMulticast,
                       LONG Broadcast, LONG VlanExtraction, UCHAR SleepAllowed)
{
    return Vbd_SetRxMode(RecordOf(Common), ViId, Mtu, Promiscuous, AllMulticast, Broadcast, VlanExtraction,
                         SleepAllowed);
}

// Addresses is an array of Count pointers, one for each MAC address, not one run of packed
// addresses. The flag sits at 0x0c before the count at 0x10; Vbd_FreeMacFilt has these two the
// other way round, so the blocks are not interchangeable.
int Vbd_AllocMacFilt(VbdChildRecord* Record, USHORT ViId, UCHAR FreeFlag, ULONG Count, UCHAR Flag,
                     const UCHAR* const* Addresses, ULONG* Indexes, ULONG64* Hash)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut8(&block, 0x0c, FreeFlag);
    VbdCmdPut32(&block, 0x10, Count);
    VbdCmdPut8(&block, 0x14, Flag);
    VbdCmdPutPtr(&block, 0x30, Addresses);
    VbdCmdPutPtr(&block, 0x38, Indexes);
    VbdCmdPutPtr(&block, 0x40, Hash);
    return G7Nic_VbdSendCommand(Record, G7_ALLOC_MAC_FILT, &block);
}

int G7Nic_VbdAllocMacFilt(CommonCtx* Common, USHORT ViId, UCHAR FreeFlag, ULONG Count, UCHAR Flag,
                          const UCHAR* const* Addresses, ULONG* Indexes, ULONG64* Hash)
{
    return Vbd_AllocMacFilt(RecordOf(Common), ViId, FreeFlag, Count, Flag, Addresses, Indexes, Hash);
}

int Vbd_FreeMacFilt(VbdChildRecord* Record, USHORT ViId, ULONG Count, UCHAR Flag, const UCHAR* const* Addresses,
                    ULONG* Indexes)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    // The count comes first here and the flag second, unlike in the allocation's block.
    VbdCmdPut32(&block, 0x0c, Count);
    VbdCmdPut8(&block, 0x10, Flag);
    VbdCmdPutPtr(&block, 0x30, Addresses);
    VbdCmdPutPtr(&block, 0x38, Indexes);
    return G7Nic_VbdSendCommand(Record, G7_FREE_MAC_FILT, &block);
}

int G7Nic_VbdFreeMacFilt(CommonCtx* Common, USHORT ViId, ULONG Count, UCHAR Flag, const UCHAR* const* Addresses,
                         ULONG* Indexes)
{
    return Vbd_FreeMacFilt(RecordOf(Common), ViId, Count, Flag, Addresses, Indexes);
}

// A negative result is a failure; any other result is the index of the MAC entry now in use, which
// the caller passes as CurrentIndex next time.
int Vbd_ChangeMac(VbdChildRecord* Record, USHORT ViId, LONG CurrentIndex, const UCHAR* MacAddress, UCHAR Persist,
                  UCHAR* Output)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut32(&block, 0x0c, (ULONG)CurrentIndex);
    VbdCmdPut8(&block, 0x10, Persist);
    VbdCmdPutPtr(&block, 0x30, MacAddress);
    VbdCmdPutPtr(&block, 0x38, Output);
    return G7Nic_VbdSendCommand(Record, G7_CHANGE_MAC, &block);
}

// Applies one MAC change to the named VI and, if there is one, to the second VI. With results 5
// and 7 the caller gets 5; with 5 and -22 it gets -22, although the first VI has already been
// changed and is not put back. The second VI is tried even if the first failed.
int G7Nic_VbdChangeMac(CommonCtx* Common, USHORT ViId, LONG CurrentIndex, const UCHAR* MacAddress, UCHAR Persist,
                       UCHAR* Output)
{
    int first = Vbd_ChangeMac(RecordOf(Common), ViId, CurrentIndex, MacAddress, Persist, Output);
    // Zero stands for "no second VI". The id is set by G7Nic_VbdGetPortInfo, so that call has to
    // come first for the second VI to be included.
    if (Common->SecondViId == 0) return first;
    // A separate byte keeps the second VI's output from overwriting what the caller receives for
    // the VI it named.
    UCHAR secondOutput = 0;
    int second = Vbd_ChangeMac(RecordOf(Common), Common->SecondViId, CurrentIndex, MacAddress, Persist,
                               &secondOutput);
    // A failure on either VI is reported (the first VI's first). On success the answer
    // is the first VI's entry: the caller keeps it as the entry of the VI it named.
    if (first < 0) return first;
    return second < 0 ? second : first;
}

int G7Nic_VbdSetAddrHash(CommonCtx* Common, USHORT ViId, UCHAR Unicast, UCHAR Flag, ULONG64 HashVector)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut8(&block, 0x0c, Unicast);
    VbdCmdPut8(&block, 0x10, Flag);
    // The 64-bit vector itself goes into the block, while other commands put a pointer at 0x30.
    VbdCmdPut64(&block, 0x30, HashVector);
    return Send(Common, G7_SET_ADDR_HASH, &block);
}

// The words and flags are passed on uninterpreted. Each flag is one byte but has a four-byte slot
// of its own (0x14, 0x18, 0x1c); the bytes between stay zero from the initialization.
int Vbd_AllocRawMacFilt(VbdChildRecord* Record, USHORT ViId, ULONG Word0, ULONG Word1, UCHAR Flag0, UCHAR Flag1,
                        UCHAR Flag2, const UCHAR* MacAddress, PVOID Output)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut32(&block, 0x0c, Word0);
    VbdCmdPut32(&block, 0x10, Word1);
    VbdCmdPut8(&block, 0x14, Flag0);
    VbdCmdPut8(&block, 0x18, Flag1);
    VbdCmdPut8(&block, 0x1c, Flag2);
    VbdCmdPutPtr(&block, 0x30, MacAddress);
    VbdCmdPutPtr(&block, 0x38, Output);
    return G7Nic_VbdSendCommand(Record, G7_ALLOC_RAW_MAC_FILT, &block);
}

int G7Nic_VbdAllocRawMacFilt(CommonCtx* Common, USHORT ViId, ULONG Word0, ULONG Word1, UCHAR Flag0, UCHAR Flag1,
                             UCHAR Flag2, const UCHAR* MacAddress, PVOID Output)
{
    return Vbd_AllocRawMacFilt(RecordOf(Common), ViId, Word0, Word1, Flag0, Flag1, Flag2, MacAddress, Output);
}

int G7Nic_VbdFreeRawMacFilt(CommonCtx* Common, ULONG Word0, ULONG Index, UCHAR Flag)
{
    VbdCmdBlock block = {};
    // No VI id is sent when freeing, so Word0 moves up to 0x08, where the allocation has the VI
    // id.
    VbdCmdPut32(&block, 0x08, Word0);
    VbdCmdPut32(&block, 0x0c, Index);
    VbdCmdPut8(&block, 0x10, Flag);
    return Send(Common, G7_FREE_RAW_MAC_FILT, &block);
}

// SlotCount and QueueIdCount are sent separately and need not be equal as far as this code is
// concerned. QueueIds must hold QueueIdCount 16-bit ids, since only its address is sent.
int Vbd_SetRssTable(VbdChildRecord* Record, USHORT ViId, ULONG FirstSlot, ULONG SlotCount, ULONG QueueIdCount,
                    const USHORT* QueueIds)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut32(&block, 0x0c, FirstSlot);
    VbdCmdPut32(&block, 0x10, SlotCount);
    VbdCmdPut32(&block, 0x14, QueueIdCount);
    VbdCmdPutPtr(&block, 0x30, QueueIds);
    return G7Nic_VbdSendCommand(Record, G7_SET_RSS_TABLE, &block);
}

int G7Nic_VbdSetRssTable(CommonCtx* Common, USHORT ViId, ULONG FirstSlot, ULONG SlotCount, ULONG QueueIdCount,
                         const USHORT* QueueIds)
{
    return Vbd_SetRssTable(RecordOf(Common), ViId, FirstSlot, SlotCount, QueueIdCount, QueueIds);
}

int G7Nic_VbdConfigRss(CommonCtx* Common, USHORT ViId, ULONG HashFlags, ULONG DefaultQueue, ULONG Flags)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut32(&block, 0x0c, HashFlags);
    VbdCmdPut32(&block, 0x10, DefaultQueue);
    VbdCmdPut32(&block, 0x14, Flags);
    return Send(Common, G7_CONFIG_RSS, &block);
}

// No key length is sent, so Key must point to a complete key of the size the command expects.
int G7Nic_VbdSetRssKey(CommonCtx* Common, ULONG KeyIndex, const ULONG* Key)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, KeyIndex);
    VbdCmdPutPtr(&block, 0x30, Key);
    return Send(Common, G7_SET_RSS_KEY, &block);
}

// --- Registers.

int G7Nic_VbdReadReg(CommonCtx* Common, ULONG Offset, ULONG* Value)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_REG_OFFSET, Offset);
    int rc = Send(Common, G7_READ_REG, &block);
    // The register value comes back inside the block, not through a pointer. On failure *Value
    // keeps its old content, so the caller must check the result or preset the variable.
    if (rc >= 0) *Value = VbdCmdGet32(&block, VBD_REG_VALUE);
    return rc;
}

int G7Nic_VbdWriteReg(CommonCtx* Common, ULONG Offset, ULONG Value)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_REG_OFFSET, Offset);
    VbdCmdPut32(&block, VBD_REG_VALUE, Value);
    return Send(Common, G7_WRITE_REG, &block);
}

// --- Link.

static int LinkBlockCommand(CommonCtx* Common, ULONG Command)
{
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, &Common->LldPort.Link);
    return Send(Common, Command, &block);
}

int G7Nic_VbdGetPortStatus(CommonCtx* Common) { return LinkBlockCommand(Common, G7_GET_PORT_STATUS); }

int G7Nic_VbdSetLinkParams(CommonCtx* Common) { return LinkBlockCommand(Common, G7_SET_LINK_PARAMS); }

// Both link-configuration commands use this one form. The const applies only on this side: with
// the get command the caller's buffer is the output and must be writable.
static int OnePointer(CommonCtx* Common, ULONG Command, const void* Pointer)
{
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, Pointer);
    return Send(Common, Command, &block);
}

int G7Nic_VbdGetLinkCfg(CommonCtx* Common, PVOID LinkConfig) { return OnePointer(Common, G7_GET_LINK_CFG, LinkConfig); }

int G7Nic_VbdSetLinkCfg(CommonCtx* Common, PVOID LinkConfig) { return OnePointer(Common, G7_SET_LINK_CFG, LinkConfig); }

int G7Nic_VbdSetPause(CommonCtx* Common, ULONG PortIndex, ULONG Reserved, UCHAR Setting1, UCHAR Setting2,
                      UCHAR Setting3)
{
    UNREFERENCED_PARAMETER(PortIndex);
    UNREFERENCED_PARAMETER(Reserved);
    VbdCmdBlock block = {};
    // The first two settings are crossed: Setting2 goes to 0x08 and Setting1 to 0x0c. Keep this
    // when changing the parameter list. The port index and the reserved word are not sent.
    VbdCmdPut8(&block, 0x08, Setting2);
    VbdCmdPut8(&block, 0x0c, Setting1);
    VbdCmdPut8(&block, 0x10, Setting3);
    return Send(Common, G7_SET_PAUSE, &block);
}

// --- DCB.

int G7Nic_VbdDcbConfig(CommonCtx* Common, ULONG PortIndex, ULONG IscsiPriority)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_DCBCFG_PORT, PortIndex);
    VbdCmdPut32(&block, VBD_DCBCFG_ISCSI_PRIORITY, IscsiPriority);
    return Send(Common, G7_DCB_CONFIG, &block);
}

// --- Queues.

int G7Nic_VbdGetQueueDbAddr(CommonCtx* Common, ULONG QueueId, ULONG Ingress, ULONG64* Offset, ULONG* DbQueueId)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, QueueId);
    VbdCmdPut32(&block, 0x0c, Ingress);
    VbdCmdPutPtr(&block, 0x30, Offset);
    VbdCmdPutPtr(&block, 0x38, DbQueueId);
    return Send(Common, G7_GET_QUEUE_DB_ADDR, &block);
}

// --- Adapter memory and diagnostics.

int G7Nic_VbdReadMemory(CommonCtx* Common, ULONG Address, ULONG Length, PVOID Buffer)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, Address);
    VbdCmdPut32(&block, 0x0c, Length);
    VbdCmdPutPtr(&block, 0x30, Buffer);
    return Send(Common, G7_READ_MEMORY, &block);
}

// Common block form with words at 0x08, 0x0c and 0x10 and a buffer address at 0x30. What A, B and
// C mean depends on the command; each caller has to pass them in the order its command expects.
static int ThreeWordsAndBuffer(CommonCtx* Common, ULONG Command, ULONG A, ULONG B, ULONG C, PVOID Buffer)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, A);
    VbdCmdPut32(&block, 0x0c, B);
    VbdCmdPut32(&block, 0x10, C);
    VbdCmdPutPtr(&block, 0x30, Buffer);
    return Send(Common, Command, &block);
}

int G7Nic_VbdReadMemType(CommonCtx* Common, ULONG MemoryType, ULONG Address, ULONG Length, PVOID Buffer)
{
    return ThreeWordsAndBuffer(Common, G7_READ_MEMTYPE, MemoryType, Address, Length, Buffer);
}

int G7Nic_VbdReadMemWindow(CommonCtx* Common, ULONG Window, ULONG Address, ULONG Length, PVOID Buffer)
{
    return ThreeWordsAndBuffer(Common, G7_READ_MEM_WINDOW, Window, Address, Length, Buffer);
}

// Same form with two words; 0x10 stays zero.
static int TwoWordsAndBuffer(CommonCtx* Common, ULONG Command, ULONG A, ULONG B, PVOID Buffer)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, A);
    VbdCmdPut32(&block, 0x0c, B);
    VbdCmdPutPtr(&block, 0x30, Buffer);
    return Send(Common, Command, &block);
}

int G7Nic_VbdReadHwContext(CommonCtx* Common, ULONG ContextId, ULONG Type, PVOID Buffer)
{
    return TwoWordsAndBuffer(Common, G7_READ_HW_CONTEXT, ContextId, Type, Buffer);
}

// Sends exactly what G7Nic_VbdReadHwContext sends. The mailbox argument is accepted but makes no
// difference.
int G7Nic_VbdReadHwContextMbox(CommonCtx* Common, ULONG Mailbox, ULONG ContextId, ULONG Type, PVOID Buffer)
{
    UNREFERENCED_PARAMETER(Mailbox);
    return TwoWordsAndBuffer(Common, G7_READ_HW_CONTEXT, ContextId, Type, Buffer);
}

int G7Nic_VbdQueryInfo(CommonCtx* Common, PVOID Output, ULONG Selector)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_QINFO_SELECTOR, Selector);
    VbdCmdPutPtr(&block, VBD_QINFO_OUTPUT, Output);
    return Send(Common, G7_QUERY_INFO, &block);
}

int G7Nic_VbdReadIndirectRegs(CommonCtx* Common, ULONG AddressRegister, ULONG DataRegister, PULONG Output,
                              ULONG Count, ULONG FirstIndex)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, AddressRegister);
    VbdCmdPut32(&block, 0x0c, DataRegister);
    VbdCmdPut32(&block, 0x10, Count);
    VbdCmdPut32(&block, 0x14, FirstIndex);
    // The output address follows directly after the fourth word (0x14 + 4 = 0x18), not at 0x30 as
    // in most commands here.
    VbdCmdPutPtr(&block, 0x18, Output);
    Send(Common, G7_READ_INDIRECT_REGS, &block);
    // The bus's answer is dropped. If the command fails, Output may be unchanged while the result
    // is still 0.
    return 0;
}

int G7Nic_VbdMdioAccess(CommonCtx* Common, const UCHAR* Request, PVOID Output)
{
    // Only bytes 0 to 3 and 8 to 11 of the request are used; bytes 4 to 7 are skipped. Request
    // must therefore have at least 12 readable bytes, and memcpy lets it start at any alignment.
    ULONG word0, word8;
    memcpy(&word0, Request, sizeof(word0));
    memcpy(&word8, Request + 8, sizeof(word8));
    return TwoWordsAndBuffer(Common, G7_MDIO_ACCESS, word0, word8, Output);
}

int G7Nic_VbdDiag30(CommonCtx* Common, ULONG Address, ULONG Count, PVOID Output)
{
    return TwoWordsAndBuffer(Common, G7_DIAG_30, Address, Count, Output);
}

// The defaults let commands with one, two or three pointers share this form. A pointer left out is
// sent as NULL, the same value the zeroed block already holds.
static int Pointers(CommonCtx* Common, ULONG Command, const void* P30, const void* P38 = NULL,
                    const void* P40 = NULL)
{
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, P30);
    VbdCmdPutPtr(&block, 0x38, P38);
    VbdCmdPutPtr(&block, 0x40, P40);
    return Send(Common, Command, &block);
}

int G7Nic_VbdDiag31(CommonCtx* Common, PVOID Output, PVOID Second)
{
    return Pointers(Common, G7_DIAG_31, Output, Second);
}

int G7Nic_VbdDiag32(CommonCtx* Common, PVOID Output, PVOID Second)
{
    return Pointers(Common, G7_DIAG_32, Output, Second);
}

int G7Nic_VbdDiag33(CommonCtx* Common, PVOID Output, PVOID Second, PVOID Third)
{
    return Pointers(Common, G7_DIAG_33, Output, Second, Third);
}

// The index is a byte, so queues 0 to 255 can be named; it is widened to fill the 32-bit word. The
// block holds index then word count, while the parameters have the output between them.
static int QueueDiag(CommonCtx* Common, ULONG Command, UCHAR QueueIndex, PVOID Output, ULONG WordCount)
{
    return TwoWordsAndBuffer(Common, Command, QueueIndex, WordCount, Output);
}

int G7Nic_VbdDiag34(CommonCtx* Common, UCHAR QueueIndex, PVOID Output, ULONG WordCount)
{
    return QueueDiag(Common, G7_DIAG_34, QueueIndex, Output, WordCount);
}

int G7Nic_VbdDiag35(CommonCtx* Common, UCHAR QueueIndex, PVOID Output, ULONG WordCount)
{
    return QueueDiag(Common, G7_DIAG_35, QueueIndex, Output, WordCount);
}

int G7Nic_VbdDiag36(CommonCtx* Common, PVOID Output) { return Pointers(Common, G7_DIAG_36, Output); }

int G7Nic_VbdDiag38(CommonCtx* Common, PVOID Output) { return Pointers(Common, G7_DIAG_38, Output); }

// One word at 0x08 and a buffer address at 0x30. The word is passed as given, in whatever unit the
// command counts.
static int LengthAndBuffer(CommonCtx* Common, ULONG Command, ULONG Length, PVOID Buffer)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, Length);
    VbdCmdPutPtr(&block, 0x30, Buffer);
    return Send(Common, Command, &block);
}

int G7Nic_VbdDiag39(CommonCtx* Common, PVOID Buffer, ULONG Length)
{
    return LengthAndBuffer(Common, G7_DIAG_39, Length, Buffer);
}

int G7Nic_VbdDiag40(CommonCtx* Common, PVOID Buffer, ULONG Length)
{
    return LengthAndBuffer(Common, G7_DIAG_40, Length, Buffer);
}

int G7Nic_VbdDiag42(CommonCtx* Common, ULONG Selector, PVOID Output, ULONG Length, PVOID Second)
{
    // Selector and Length do not reach the bus, so Output must be large enough for all that the
    // command writes.
    UNREFERENCED_PARAMETER(Selector);
    UNREFERENCED_PARAMETER(Length);
    Pointers(Common, G7_DIAG_42, Output, Second);
    return 0;
}

int G7Nic_VbdDiag50(CommonCtx* Common, PVOID Output, PVOID Second, PVOID Pointer, ULONG64 Value)
{
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, Output);
    VbdCmdPutPtr(&block, 0x38, Second);
    VbdCmdPutPtr(&block, 0x40, Pointer);
    // The last argument is a 64-bit value stored in the block itself, after three addresses.
    VbdCmdPut64(&block, 0x48, Value);
    return Send(Common, G7_DIAG_50, &block);
}

// Returns 0 whatever the bus answers. Without an attachment Output is left as it was, so a caller
// that prints it should clear it first.
int G7Nic_VbdDiag54(CommonCtx* Common, PVOID Output)
{
    Pointers(Common, G7_DIAG_54, Output);
    return 0;
}

int G7Nic_VbdDiag55(CommonCtx* Common, PVOID Output)
{
    Pointers(Common, G7_DIAG_55, Output);
    return 0;
}

// Collects ten commands into one 104-byte output: two 32-bit words at 0 and 4, then eight 12-byte
// records from offset 8. Record 7 starts at 8 + 12 * 7 = 92 and ends at byte 103. Single failures
// are not reported; the result is 0.
int G7Nic_VbdDiag56(CommonCtx* Common, PVOID Output)
{
    PUCHAR out = static_cast<PUCHAR>(Output);
    for (ULONG i = 0; i < 2; i++) {
        // A fresh block for each pass keeps the first command's answer out of the second. If
        // nothing was sent, the word read back is 0 and that is what is stored.
        VbdCmdBlock block = {};
        Send(Common, i == 0 ? G7_DIAG_56 : G7_DIAG_57, &block);
        ULONG value = VbdCmdGet32(&block, 0x08);
        memcpy(out + 4 * i, &value, sizeof(value));
    }
    for (ULONG index = 0; index < 8; index++) {
        VbdCmdBlock block = {};
        // For this command 0x08 is an input, the record index; the two commands above return their
        // value in the same place.
        VbdCmdPut32(&block, 0x08, index);
        VbdCmdPutPtr(&block, 0x30, out + 8 + 12 * index);
        Send(Common, G7_DIAG_58, &block);
    }
    return 0;
}

// Fills 128 pairs of 32-bit words, 1024 bytes in all, with one command for each pair. The bus gets
// a separate address for each half: pair 127 uses offsets 1016 and 1020. A failed command leaves
// its pair unchanged, and the loop goes on.
int G7Nic_VbdDiag59(CommonCtx* Common, PVOID Output)
{
    PUCHAR out = static_cast<PUCHAR>(Output);
    for (ULONG index = 0; index < 128; index++) {
        VbdCmdBlock block = {};
        VbdCmdPut32(&block, 0x08, index);
        VbdCmdPutPtr(&block, 0x30, out + 8 * index);
        VbdCmdPutPtr(&block, 0x38, out + 8 * index + 4);
        Send(Common, G7_DIAG_59, &block);
    }
    return 0;
}

int G7Nic_VbdDiag81(CommonCtx* Common, PVOID Data, ULONG Value, ULONG Count)
{
    return TwoWordsAndBuffer(Common, G7_DIAG_81, Value, Count, Data);
}

// The bus takes First, Size and Last as consecutive words, although Last comes after the output in
// the parameter list.
int G7Nic_VbdDiag82(CommonCtx* Common, ULONG First, ULONG Size, PVOID Output, ULONG Last)
{
    return ThreeWordsAndBuffer(Common, G7_DIAG_82, First, Size, Last, Output);
}

int G7Nic_VbdDiag84(CommonCtx* Common, PVOID Data, ULONG Count)
{
    return LengthAndBuffer(Common, G7_DIAG_84, Count, Data);
}

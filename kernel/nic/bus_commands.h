// The one-command wrappers of the bus interface: each builds a command block on the
// stack (child handle first), sends it through the child record's command entry and
// returns the entry's result unchanged unless noted. They hold no lock and may be
// called at DISPATCH_LEVEL where their callers are.
//
// Every wrapper reaches the bus through CommonCtx's back pointer to its adapter.
#pragma once

#include <g7bus.h>

struct NicCtx;
struct CommonCtx;

// --- Sending.

// Sends Command with Block through the record's command entry (a zeroed block gets the
// record's child handle first). The entry's result, unchanged.
int G7Nic_VbdSendCommand(VbdChildRecord* Record, ULONG Command, VbdCmdBlock* Block);

// --- Firmware mailbox and parameters.

// Hands one firmware command of Length bytes to the bus (4). Reply, when not NULL,
// receives the firmware's reply (it may be Command itself). Mailbox is not sent.
int G7Nic_VbdFwMailbox(CommonCtx* Common, ULONG Mailbox, PVOID Command, ULONG Length, PVOID Reply);
// Queries (60) or sets (61) Count 32-bit firmware parameters. Mailbox, Pf and Vf are
// not sent: the bus addresses the function that sends.
int G7Nic_VbdQueryFwParams(CommonCtx* Common, ULONG Mailbox, ULONG Pf, ULONG Vf, ULONG Count, const ULONG* Ids,
                           ULONG* Values);
int G7Nic_VbdSetFwParams(CommonCtx* Common, ULONG Mailbox, ULONG Pf, ULONG Vf, ULONG Count, const ULONG* Ids,
                         const ULONG* Values);

// --- Child and VI.

// Asks the bus for a VM resource (2), or gives one back (3). The block is the VM
// resource record itself (kind 2, the adapter's child handle and command entry), which
// the bus completes.
int G7Nic_VbdAllocVmResource(VbdChildRecord* VmResource);
int G7Nic_VbdFreeVmResource(VbdChildRecord* VmResource);

// 7: enables the VI; the three flags land at +0x1b, +0x1a and +0x1c in that order.
int G7Nic_VbdEnableVi(CommonCtx* Common, USHORT ViId, UCHAR RxEnable, UCHAR TxEnable, UCHAR DcbFlag);
// 10: registers G7Nic_LinkStateCallback with the adapter as context. Returns 0.
int G7Nic_VbdRegisterLinkCallback(CommonCtx* Common);
// 10 without a function: the bus calls the link callback no more. Returns 0.
int G7Nic_VbdDeregisterLinkCallback(CommonCtx* Common);
// 11: stops the child. Returns 0.
int G7Nic_VbdStopChild(CommonCtx* Common);
// 109, then the IP-filter table is emptied; the command's result.
int G7Nic_VbdFlushFilters(CommonCtx* Common);
// 108: the port information for Mtu; MacAddress (6 bytes) goes to the bus at +0x30.
// Stores the second VI id (also into lld_port) and the other outputs.
int G7Nic_VbdGetPortInfo(CommonCtx* Common, ULONG Mtu, UCHAR* MacAddress);
int Vbd_GetPortInfo(VbdChildRecord* Record, ULONG Mtu, UCHAR* MacAddress, USHORT* SecondViId, USHORT* Output40,
                    USHORT* Output48, UCHAR* Output50, UCHAR* Output58);

// --- Receive mode, MAC filters, RSS.

// 12: five mode values (-1 leaves one unchanged) and the sleep-allowed flag.
int G7Nic_VbdSetRxMode(CommonCtx* Common, USHORT ViId, LONG Mtu, LONG Promiscuous, LONG AllMulticast,
                       LONG Broadcast, LONG VlanExtraction, UCHAR SleepAllowed);
int Vbd_SetRxMode(VbdChildRecord* Record, USHORT ViId, LONG Mtu, LONG Promiscuous, LONG AllMulticast,
                  LONG Broadcast, LONG VlanExtraction, UCHAR SleepAllowed);
// 13: exact-match MAC entries for Count addresses; Indexes receives one entry index per
// address (all ones for an address that got none), Hash (may be NULL) the hash bits of
// the addresses that got no entry. The number of exact-match entries placed (0 when
// every address went to the hash), or errno.
int G7Nic_VbdAllocMacFilt(CommonCtx* Common, USHORT ViId, UCHAR FreeFlag, ULONG Count, UCHAR Flag,
                          const UCHAR* const* Addresses, ULONG* Indexes, ULONG64* Hash);
int Vbd_AllocMacFilt(VbdChildRecord* Record, USHORT ViId, UCHAR FreeFlag, ULONG Count, UCHAR Flag,
                     const UCHAR* const* Addresses, ULONG* Indexes, ULONG64* Hash);
// 85: the VI lets go of Count exact-match MAC entries (an index of all ones names none);
// an entry another VI still uses stays with that VI.
int G7Nic_VbdFreeMacFilt(CommonCtx* Common, USHORT ViId, ULONG Count, UCHAR Flag, const UCHAR* const* Addresses,
                         ULONG* Indexes);
int Vbd_FreeMacFilt(VbdChildRecord* Record, USHORT ViId, ULONG Count, UCHAR Flag, const UCHAR* const* Addresses,
                    ULONG* Indexes);
// 14: changes the VI's MAC entry (CurrentIndex -1 asks for a new one); the new entry
// index or errno. With a second VI the change is repeated for it; either failure is
// reported, and success answers the first VI's entry.
int G7Nic_VbdChangeMac(CommonCtx* Common, USHORT ViId, LONG CurrentIndex, const UCHAR* MacAddress, UCHAR Persist,
                       UCHAR* Output);
int Vbd_ChangeMac(VbdChildRecord* Record, USHORT ViId, LONG CurrentIndex, const UCHAR* MacAddress, UCHAR Persist,
                  UCHAR* Output);
// 115: the 64-bit multicast (or unicast) hash vector.
int G7Nic_VbdSetAddrHash(CommonCtx* Common, USHORT ViId, UCHAR Unicast, UCHAR Flag, ULONG64 HashVector);
// 116: a raw MAC entry; the entry index or errno.
int G7Nic_VbdAllocRawMacFilt(CommonCtx* Common, USHORT ViId, ULONG Word0, ULONG Word1, UCHAR Flag0, UCHAR Flag1,
                             UCHAR Flag2, const UCHAR* MacAddress, PVOID Output);
int Vbd_AllocRawMacFilt(VbdChildRecord* Record, USHORT ViId, ULONG Word0, ULONG Word1, UCHAR Flag0, UCHAR Flag1,
                        UCHAR Flag2, const UCHAR* MacAddress, PVOID Output);
// 117: frees a raw MAC entry.
int G7Nic_VbdFreeRawMacFilt(CommonCtx* Common, ULONG Word0, ULONG Index, UCHAR Flag);
// 15: RSS table slots [FirstSlot, FirstSlot + SlotCount) from QueueIdCount 16-bit ids.
int G7Nic_VbdSetRssTable(CommonCtx* Common, USHORT ViId, ULONG FirstSlot, ULONG SlotCount, ULONG QueueIdCount,
                         const USHORT* QueueIds);
int Vbd_SetRssTable(VbdChildRecord* Record, USHORT ViId, ULONG FirstSlot, ULONG SlotCount, ULONG QueueIdCount,
                    const USHORT* QueueIds);
// 16.
int G7Nic_VbdConfigRss(CommonCtx* Common, USHORT ViId, ULONG HashFlags, ULONG DefaultQueue, ULONG Flags);
// 17: Key is ten 32-bit words.
int G7Nic_VbdSetRssKey(CommonCtx* Common, ULONG KeyIndex, const ULONG* Key);

// --- Registers.

// 18: the 32-bit register at Offset of the register window into *Value.
int G7Nic_VbdReadReg(CommonCtx* Common, ULONG Offset, ULONG* Value);
// 19: writes Value to the 32-bit register at Offset.
int G7Nic_VbdWriteReg(CommonCtx* Common, ULONG Offset, ULONG Value);

// --- Link.

// 63: the port status into the link block of lld_port.
int G7Nic_VbdGetPortStatus(CommonCtx* Common);
// 105: the link block of lld_port to the bus.
int G7Nic_VbdSetLinkParams(CommonCtx* Common);
// 106, 107: a 32-byte link configuration.
int G7Nic_VbdGetLinkCfg(CommonCtx* Common, PVOID LinkConfig);
int G7Nic_VbdSetLinkCfg(CommonCtx* Common, PVOID LinkConfig);
// 53: the three settings go to +0x08, +0x0c and +0x10 as Setting2, Setting1, Setting3.
// PortIndex and Reserved are not sent.
int G7Nic_VbdSetPause(CommonCtx* Common, ULONG PortIndex, ULONG Reserved, UCHAR Setting1, UCHAR Setting2,
                      UCHAR Setting3);

// --- DCB.

// 104: the 802.1p priority of iSCSI traffic (0: none) for the storage functions of the
// port. Only the port and the priority are set.
int G7Nic_VbdDcbConfig(CommonCtx* Common, ULONG PortIndex, ULONG IscsiPriority);

// --- Queues and interrupts.

// 86: the doorbell offset of a queue (Ingress 0 egress, 1 ingress) and its id within the
// doorbell page.
int G7Nic_VbdGetQueueDbAddr(CommonCtx* Common, ULONG QueueId, ULONG Ingress, ULONG64* Offset, ULONG* DbQueueId);
// Commands 8, 9 and 100 are sent by the interrupt code (nic/interrupt.h):
// G7Nic_GetQueIntrIndex, G7Nic_RegisterWdmInterrupt, G7Nic_DeregisterWdmInterrupt.

// --- Adapter memory and diagnostics (control device, iWARP provider).

// 65: Length bytes of adapter memory at Address.
int G7Nic_VbdReadMemory(CommonCtx* Common, ULONG Address, ULONG Length, PVOID Buffer);
// 69.
int G7Nic_VbdReadMemType(CommonCtx* Common, ULONG MemoryType, ULONG Address, ULONG Length, PVOID Buffer);
// 62.
int G7Nic_VbdReadMemWindow(CommonCtx* Common, ULONG Window, ULONG Address, ULONG Length, PVOID Buffer);
// 49: 24 bytes of a queue's hardware context (Type 1 ingress, 0 egress). The second form's
// mailbox is not sent.
int G7Nic_VbdReadHwContext(CommonCtx* Common, ULONG ContextId, ULONG Type, PVOID Buffer);
int G7Nic_VbdReadHwContextMbox(CommonCtx* Common, ULONG Mailbox, ULONG ContextId, ULONG Type, PVOID Buffer);
// 51.
int G7Nic_VbdQueryInfo(CommonCtx* Common, PVOID Output, ULONG Selector);
// 22: Count words through an address/data register pair from FirstIndex. Returns 0.
int G7Nic_VbdReadIndirectRegs(CommonCtx* Common, ULONG AddressRegister, ULONG DataRegister, PULONG Output,
                              ULONG Count, ULONG FirstIndex);
// 79: the words at +0 and +8 of the 16-byte Request; the answer lands in Output.
int G7Nic_VbdMdioAccess(CommonCtx* Common, const UCHAR* Request, PVOID Output);
int G7Nic_VbdDiag30(CommonCtx* Common, ULONG Address, ULONG Count, PVOID Output);
int G7Nic_VbdDiag31(CommonCtx* Common, PVOID Output, PVOID Second);
int G7Nic_VbdDiag32(CommonCtx* Common, PVOID Output, PVOID Second);
int G7Nic_VbdDiag33(CommonCtx* Common, PVOID Output, PVOID Second, PVOID Third);
int G7Nic_VbdDiag34(CommonCtx* Common, UCHAR QueueIndex, PVOID Output, ULONG WordCount);
int G7Nic_VbdDiag35(CommonCtx* Common, UCHAR QueueIndex, PVOID Output, ULONG WordCount);
int G7Nic_VbdDiag36(CommonCtx* Common, PVOID Output);
int G7Nic_VbdDiag38(CommonCtx* Common, PVOID Output);
int G7Nic_VbdDiag39(CommonCtx* Common, PVOID Buffer, ULONG Length);
int G7Nic_VbdDiag40(CommonCtx* Common, PVOID Buffer, ULONG Length);
// 42: Output and Second at +0x30 and +0x38; Selector and Length are not sent. Returns 0.
int G7Nic_VbdDiag42(CommonCtx* Common, ULONG Selector, PVOID Output, ULONG Length, PVOID Second);
int G7Nic_VbdDiag50(CommonCtx* Common, PVOID Output, PVOID Second, PVOID Pointer, ULONG64 Value);
// 54, 55. Return 0.
int G7Nic_VbdDiag54(CommonCtx* Common, PVOID Output);
int G7Nic_VbdDiag55(CommonCtx* Common, PVOID Output);
// 56 and 57 (a 32-bit answer each, at Output +0 and +4), then 58 for indexes 0-7 (12
// bytes each from Output +8). Returns 0.
int G7Nic_VbdDiag56(CommonCtx* Common, PVOID Output);
// 59 for indexes 0-127, 8 bytes each. Returns 0.
int G7Nic_VbdDiag59(CommonCtx* Common, PVOID Output);
// 81: Data may be NULL.
int G7Nic_VbdDiag81(CommonCtx* Common, PVOID Data, ULONG Value, ULONG Count);
int G7Nic_VbdDiag82(CommonCtx* Common, ULONG First, ULONG Size, PVOID Output, ULONG Last);
int G7Nic_VbdDiag84(CommonCtx* Common, PVOID Data, ULONG Count);

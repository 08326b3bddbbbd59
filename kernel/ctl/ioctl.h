// The control device's request handlers, shared by the dispatcher of the physical
// function (G7Nic_DeviceIoctl) and the virtual function's. Each gets the request's one
// system buffer with the input and output lengths of the stack location, writes its
// answer within them and sets *BytesReturned; a refused request writes nothing.
#pragma once

#include <ndis.h>

#include "ctl/control_device.h"
#include "ctl/ioctl_codes.h"

struct NicCtx;
struct CommonCtx;

// --- Answers of the dispatcher's own (the adapter's identity and state).

// 0x90d: the 104-byte adapter identity.
NTSTATUS G7Nic_IoctlAdapterIdentity(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                    PULONG BytesReturned);
// 0x91c: reads, applies or saves the receive coalescing pair.
NTSTATUS G7Nic_IoctlQueueCoalesce(NicDeviceExtension* Extension, PVOID Buffer, ULONG InputLength,
                                  PULONG BytesReturned);
// 0x929: the connection-id summary.
NTSTATUS G7Nic_IoctlTidInfo(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength, PULONG BytesReturned);
// The version word of the register dump and the hardware context answers:
// 0x10000 | revision << 10 | generation, from the adapter's chip code byte.
ULONG G7Nic_IoctlVersionWord(const CommonCtx* Common);

// --- The register dump (register_dump.cpp).

// 0x905 with an output of at least G7NIC_REG_DUMP_BUFFER_SIZE bytes.
void G7Nic_IoctlDumpRegisters(CommonCtx* Common, PUCHAR Buffer, PULONG BytesReturned);

// --- Statistics text (stats_text.cpp).

// 0x91d: STATUS_INVALID_PARAMETER without a buffer or below one row of output.
NTSTATUS G7Nic_IoctlStatistics(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength,
                               PVOID OutputBuffer, ULONG OutputLength, PULONG BytesReturned);

// --- Diagnostic text tables (diag_text.cpp). STATUS_INVALID_PARAMETER without a buffer
// or below one row of output.

// 0x933: the adapter table.
NTSTATUS G7Nic_IoctlAdapterInfo(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                PULONG BytesReturned);
// 0x92f: the queue table.
NTSTATUS G7Nic_IoctlQueueTable(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                               PULONG BytesReturned);
// 0x952: sets the trace or event-log gates (a short request is logged and succeeds).
NTSTATUS G7Nic_IoctlSetTraceParams(PVOID Buffer, ULONG InputLength);
// 0x954: the trace and event-log gates.
NTSTATUS _IoctlTraceSettingsText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                 PULONG BytesReturned);
// The name of a trace level after "TRACE_LEVEL_": NONE to VERBOSE, UNKNOWN above.
const char* G7Nic_TraceLevelName(ULONG Level);

// --- Port commands (port_commands.cpp).

// 0x94a, 0x949, 0x951, 0x925.
NTSTATUS _IoctlLinkCfg(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                       ULONG OutputLength, PULONG BytesReturned);
NTSTATUS _IoctlLinkMode(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                        ULONG OutputLength, PULONG BytesReturned);
NTSTATUS _IoctlPauseConfig(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                           ULONG OutputLength, PULONG BytesReturned);
NTSTATUS _IoctlPortMirror(NicDeviceExtension* Extension, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                          ULONG OutputLength, PULONG BytesReturned);
// 0x938.
NTSTATUS _IoctlSendFwPortCmd(NicDeviceExtension* Extension, PVOID Buffer, ULONG InputLength, PULONG BytesReturned);
// The link-mode mask of a port type's capability bits.
ULONG64 _PortCapsToLinkModes(UCHAR PortType, ULONG Capabilities);
// The media code of the link configuration answer for a port and module type.
UCHAR G7Nic_PortMediaCode(UCHAR PortType, UCHAR ModuleType);
// The number of enabled mirror slots, or -1 when a slot cannot be read.
int _IoctlCountMirrors(NicDeviceExtension* Extension);

// --- IP filters and the filter table (ip_filter.cpp).

// 0x94b, sub-code 1: programs the request's IPv4 and IPv6 filters (or the one type it
// names) into one slot. 0x94b, sub-code 2: takes the slot at +4 out of the hardware.
NTSTATUS _IoctlSetFilter(NicDeviceExtension* Extension, PVOID Request, ULONG InputLength);
NTSTATUS _IoctlRemoveFilter(NicDeviceExtension* Extension, PVOID Request, ULONG InputLength);
// 0x94b, other sub-codes: the IP filters of the slots; 0x942: every filter entry.
NTSTATUS _IoctlIpFilterListText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                PULONG BytesReturned);
NTSTATUS _IoctlFilterTableText(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength, PULONG BytesReturned);
// Fills the entry of FilterId from an IP-filter request and sends it (the entry then
// pending): 0, or -7 (no such filter id), -1 or -16 (the entry is another's; the id is
// given back), -95 or -34 (refused by the filter mode or out of range) or the send's
// error, after which the id is given back and the entry cleared.
int G7Nic_SetIoctlFilter(CommonCtx* Common, ULONG FilterId, const UCHAR* Request);
// Adds (Add TRUE: *MacIndex receives the entry) or frees (*MacIndex) the function's
// exact-match MAC entry for MacAddress: the bus's result, negative on failure (-28
// when the address got no exact-match entry).
int UpdateMpsFilter(CommonCtx* Common, const UCHAR* MacAddress, ULONG* MacIndex, BOOLEAN Add);

// --- Raw frames (ioctl_frame.cpp).

// 0x937: STATUS_PENDING once the request is the frame's; a refusal before that.
NTSTATUS _IoctlSendFrame(NicDeviceExtension* Extension, PIRP Irp, PVOID Buffer, ULONG InputLength);

// A register of the adapter's register window, when Width bytes at Offset lie inside it
// (else NULL), and a 32-bit read of one (all ones outside the window).
volatile UCHAR* G7Nic_CtlRegisterAt(CommonCtx* Common, ULONG64 Offset, ULONG Width);
ULONG G7Nic_CtlReadReg(CommonCtx* Common, ULONG Offset);

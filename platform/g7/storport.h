// The Storport host of a simulated machine, for tests and g7sim: what a virtual
// miniport registered, the adapters Storport makes for it, driving them through PnP and
// power, the bus scan and its device list, and a small block interface (a request with
// its CDB, buffer and time-out) standing in for the disk class driver above.
//
// Adapters. StorportAddDevice plays the PnP manager and Storport when a device of the
// miniport's class appears: Storport creates the adapter's functional device object on
// the miniport's driver object, attaches it over the physical device object and
// allocates the zeroed device extension. StorportStartDevice then calls HwFindAdapter
// (the virtual form: extension, PDO, FDO, lower device, argument string, port
// configuration), HwInitialize, and scans the buses (INQUIRY to LUN 0 of every target,
// REPORT LUNS where one answers, INQUIRY of each unit it reports, and READ CAPACITY of
// each direct-access unit, as the disk class driver asks once it claims one). A bus
// change the miniport reports queues a new scan; the removal queues none, stops a
// running one at its next request and waits for it (bounded).
//
// Requests. HwStartIo runs at DISPATCH_LEVEL on the processor the request names, so a
// full-duplex miniport sees requests on several processors at once (half duplex: under
// the port's StartIo lock). The port holds a request while its unit is paused, busy or
// at its queue depth, or while the adapter is paused, stopped or powered down; retries a
// request completed SRB_STATUS_BUSY every 250 ms until its time-out, and a class
// request (class_retries) completed SRB_STATUS_BUS_RESET at once, at most 4 times. A
// unit's request that outlives its TimeOutValue brings resets until the miniport gives
// it back: a logical-unit reset SRB, a target reset SRB (when the miniport declared
// ResetTargetSupported), then HwResetBus, each given kStorportResetStepSeconds to clear
// it and the ladder again from its start while it stays; a request of no unit brings
// HwResetBus (again each further time-out).
//
// Storport's rules are checked in the verifier's manner: a request completed twice, a
// completion of an SRB the port never gave out, SRB_STATUS_PENDING as a completion
// status, a handler that returns at another IRQL, an extension or timer handle the
// port does not know: each stops the machine with a bug check naming the rule.
//
// Fault points: "StorPortInitialize" (it returns the rule's status); "StorPortAddDevice"
// (Storport fails the add before any device exists); "StorPortGetSystemAddress" and
// "StorPortGetDeviceObjects" (the extended function answers STOR_STATUS_UNSUCCESSFUL);
// "StorPortAllocatePool" (no memory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "g7/iomgr.h"
#include "g7/machine.h"
#include <storport.h>

namespace g7 {

// ---------------------------------------------------------------------------
// Registered miniports.

struct StorportDriverInfo {
    VIRTUAL_HW_INITIALIZATION_DATA init{};
    PVOID hw_context = nullptr;
    size_t adapters = 0;
};
std::optional<StorportDriverInfo> StorportRegisteredDriver(Machine& machine, PDRIVER_OBJECT driver);

// A system without virtual-miniport support: StorPortInitialize then fails with
// STATUS_NOT_SUPPORTED (default: supported).
void StorportSetVirtualSupported(Machine& machine, bool supported);

// ---------------------------------------------------------------------------
// Adapters.

struct StorportAdapter;

enum class StorportAdapterState {
    Added,        // the FDO exists; not started
    Started,      // found and initialised; requests flow
    Stopped,      // HwAdapterControl(ScsiStopAdapter) after a PnP stop
    PoweredDown,  // the same after a system power action
    Failed,       // HwFindAdapter or HwInitialize refused, or a restart failed
};
const char* StorportAdapterStateName(StorportAdapterState state);

struct StorportStartOptions {
    std::string argument_string;  // empty: no argument string
    ULONG system_io_bus_number = 0;
    ULONG slot_number = 0;
    bool scan = true;  // scan the buses once initialised
    // A crash-dump start: the port hands HwFindAdapter a zeroed dump region of this
    // many bytes in DumpRegion (0: none), as the dump stack does.
    ULONG dump_region_bytes = 0;
    // The crash-dump stack's load (see StorportDumpExecute): HwFindAdapter gets
    // `miniport_dump_data` in MiniportDumpData, as the boot disk's adapter reported it
    // for SRB_FUNCTION_DUMP_POINTERS. HwInitialize runs on the caller's thread in the
    // machine's crash-dump mode (CrashDumpScope: one processor, no interrupt, DPC or work
    // item, no wait, no pool); HwFindAdapter runs before it, outside that mode: a miniport
    // whose transport needs another driver's connection set-up (which has no polled form)
    // makes its connections there.
    bool crash_dump = false;
    PVOID miniport_dump_data = nullptr;
    // A completed SRB's extension is filled with garbage at the completion, so that a
    // miniport that still reads it (it is the port's again) fails there.
    bool poison_completed_extensions = false;
};

// Call from a thread of the machine at PASSIVE_LEVEL. On failure nothing is left.
NTSTATUS StorportAddDevice(Machine& machine, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, StorportAdapter** adapter);
// HwFindAdapter, HwInitialize and (unless told not to) the scan. A refusal leaves the
// adapter Failed: STATUS_NO_SUCH_DEVICE (not found), STATUS_ADAPTER_HARDWARE_ERROR
// (HwInitialize FALSE), STATUS_INVALID_PARAMETER (a port configuration Storport does
// not accept).
NTSTATUS StorportStartDevice(StorportAdapter* adapter, const StorportStartOptions& options = {});
// A PnP stop: SRB_FUNCTION_PNP (StorStopDevice) to the adapter, then
// HwAdapterControl(ScsiStopAdapter). Requests wait until the restart.
NTSTATUS StorportStopDevice(StorportAdapter* adapter);
// The start after a stop: HwAdapterControl(ScsiRestartAdapter) when the miniport
// supports it, else HwFindAdapter and HwInitialize again; then a scan.
NTSTATUS StorportRestartDevice(StorportAdapter* adapter, bool scan = true);
// A system power transition away from working (Sleep, Hibernate, Shutdown, ...):
// SRB_FUNCTION_POWER with the action to the adapter, then ScsiStopAdapter.
NTSTATUS StorportSetSystemPower(StorportAdapter* adapter, STOR_POWER_ACTION action);
// Back to working: ScsiRestartAdapter, then a scan.
NTSTATUS StorportResumePower(StorportAdapter* adapter, bool scan = true);
// The removal: from its start new requests end SRB_STATUS_NO_HBA and no scan is queued;
// a running scan is waited for (bounded; one still running after that is a finding and
// the adapter stays); outstanding service requests are handed to HwCompleteServiceIrp, a
// started adapter is stopped (ScsiStopAdapter), HwFreeAdapterResources runs, waiting
// requests complete SRB_STATUS_NO_HBA, and the FDO and extension go.
void StorportRemoveDevice(StorportAdapter* adapter);

PVOID StorportDeviceExtension(StorportAdapter* adapter);
PDEVICE_OBJECT StorportFdo(StorportAdapter* adapter);
StorportAdapterState StorportStateOf(StorportAdapter* adapter);
// The port configuration as HwFindAdapter left it.
PORT_CONFIGURATION_INFORMATION StorportPortConfiguration(StorportAdapter* adapter);
// The driver (software) key the add bound to the PDO when PnP had not bound one,
// under the SCSI adapter class: ...\Control\Class\{4d36e97b-e325-11ce-bfc1-08002be10318}\NNNN.
// IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER) of the PDO opens it.
std::string StorportDriverKeyPath(StorportAdapter* adapter);
// The miniport's Parameters\Device key (global) or Parameters\DeviceN key that
// StorPortRegistryRead reads.
std::string StorportParametersKeyPath(StorportAdapter* adapter, bool global = true);
// The performance options (STOR_PERF_*) the miniport set.
ULONG StorportPerfOptions(StorportAdapter* adapter);

// The adapter whose device extension this is, on the calling machine (nullptr: none).
StorportAdapter* StorportAdapterOf(PVOID device_extension);

// The handlers the port called, in order, other than HwStartIo and timer routines:
// "HwFindAdapter", "HwInitialize", "HwAdapterControl(0)", "HwResetBus(0)",
// "HwFreeAdapterResources", "HwProcessServiceRequest", "HwCompleteServiceIrp",
// "HwCleanupTracing".
std::vector<std::string> StorportHandlerLog(StorportAdapter* adapter);

// How long the port's recovery of a request past its time-out gives each of its resets
// (logical unit, target, bus) before it widens to the next.
constexpr ULONG kStorportResetStepSeconds = 30;

struct StorportCounters {
    uint64_t start_io = 0;         // HwStartIo calls
    uint64_t completions = 0;      // RequestComplete notifications
    uint64_t busy_retries = 0;     // requests issued again after SRB_STATUS_BUSY
    uint64_t bus_reset_retries = 0;  // requests issued again after SRB_STATUS_BUS_RESET
    uint64_t time_outs = 0;        // requests found past their time-out
    uint64_t unit_resets = 0;      // logical-unit resets the port sent for overdue requests
    uint64_t target_resets = 0;    // target resets the port sent for overdue requests
    uint64_t bus_resets = 0;       // HwResetBus calls
    uint64_t bus_changes = 0;      // BusChangeDetected notifications
    uint64_t resets_detected = 0;  // ResetDetected notifications
    uint64_t scans = 0;            // bus scans finished
    uint32_t most_in_start_io = 0; // the most HwStartIo calls running at once
};
StorportCounters StorportCountersOf(StorportAdapter* adapter);

// ---------------------------------------------------------------------------
// Devices.

struct StorportDevice {
    UCHAR path_id = 0;
    UCHAR target_id = 0;
    UCHAR lun = 0;
    std::vector<uint8_t> inquiry;  // the standard INQUIRY data it answered
    // What READ CAPACITY answered for a direct-access unit (READ CAPACITY (16) when the
    // 10-byte form reports 0xFFFFFFFF): the number of blocks and their size; 0 when the
    // unit is of another type or did not answer.
    ULONGLONG blocks = 0;
    ULONG block_size = 0;
};
// The units the last scans found, in address order.
std::vector<StorportDevice> StorportDevices(StorportAdapter* adapter);
// Scans now, on the calling thread (PASSIVE_LEVEL), and waits for it.
void StorportScan(StorportAdapter* adapter);
// Waits until no scan is queued or running.
void StorportWaitForScans(StorportAdapter* adapter);
// True when no scan is queued or running, without waiting: for a caller that must keep
// the wire to the target moving while a scan's commands are out (a scan waited for on
// the thread that pumps the wire never ends).
bool StorportScansIdle(StorportAdapter* adapter);

struct StorportUnitState {
    bool known = false;    // the port has a record of the unit
    bool present = false;  // the last scan found it
    bool paused = false;
    bool busy = false;  // StorPortDeviceBusy in force
    ULONG queue_depth = 0;
    ULONG outstanding = 0;  // with the miniport
    ULONG waiting = 0;      // held by the port
    ULONG overdue = 0;      // with the miniport past their time-out (the recovery waits for them)
};
StorportUnitState StorportUnitStateOf(StorportAdapter* adapter, UCHAR path_id, UCHAR target_id, UCHAR lun);

// What the miniport has asked of the whole adapter (StorPortPause/Resume, StorPortBusy/
// Ready), as the port holds its requests.
struct StorportAdapterHold {
    bool paused = false;
    bool busy = false;
    ULONG busy_remaining = 0;  // completions until the busy state ends (0: until ready)
    ULONG in_miniport = 0;     // requests with the miniport
};
StorportAdapterHold StorportAdapterHoldOf(StorportAdapter* adapter);

// ---------------------------------------------------------------------------
// Requests: the block interface, and the port's other SRBs.

using StorportTicket = uint64_t;

struct StorportRequest {
    UCHAR function = SRB_FUNCTION_EXECUTE_SCSI;
    UCHAR path_id = 0;
    UCHAR target_id = 0;
    UCHAR lun = 0;
    std::vector<uint8_t> cdb;
    ULONG srb_flags = 0;        // SRB_FLAGS_DATA_IN / _DATA_OUT
    std::vector<uint8_t> data;  // sent with DATA_OUT; its size is the buffer's
    ULONG timeout_seconds = 10;
    // Sent as the disk class driver sends its reads, writes and scan: a request ended
    // SRB_STATUS_BUS_RESET goes again, at most 4 times. A tool's pass-through (false)
    // gets each status as the miniport gave it.
    bool class_retries = false;
    UCHAR sense_length = 32;
    // Where HwStartIo runs: a processor index, or -1 for the submitting thread's.
    int processor = -1;
    // SRB_FUNCTION_ABORT_COMMAND: the request to abort (its SRB becomes NextSrb).
    StorportTicket abort_ticket = 0;
    // SRB_FUNCTION_WMI: sub-function, flags, and the data path the WMI library reads;
    // `data` holds the input (wmi_input_size bytes) and receives the output.
    UCHAR wmi_sub_function = 0;
    UCHAR wmi_flags = 0;
    GUID wmi_guid{};
    ULONG wmi_instance_index = 0;
    ULONG wmi_item_or_method_id = 0;
    ULONG wmi_input_size = 0;
    // SRB_FUNCTION_POWER and SRB_FUNCTION_PNP.
    STOR_POWER_ACTION power_action = StorPowerActionNone;
    STOR_DEVICE_POWER_STATE device_power_state = StorPowerDeviceUnspecified;
    UCHAR srb_power_flags = 0;
    STOR_PNP_ACTION pnp_action = StorStartDevice;
    ULONG srb_pnp_flags = 0;
};

struct StorportResult {
    UCHAR srb_status = SRB_STATUS_PENDING;
    UCHAR scsi_status = 0;
    ULONG data_transfer_length = 0;
    std::vector<uint8_t> data;   // the buffer as the request ended (DataTransferLength bytes of it)
    std::vector<uint8_t> sense;  // when SRB_STATUS_AUTOSENSE_VALID
    uint64_t busy_retries = 0;
    uint64_t bus_reset_retries = 0;
};

// Queues the request (any thread of the machine, up to DISPATCH_LEVEL).
StorportTicket StorportSubmit(StorportAdapter* adapter, const StorportRequest& request);
// Waits (as a machine thread, PASSIVE_LEVEL) for the request to end and takes its
// result; nullopt when it has not ended within `timeout` (it stays the port's).
std::optional<StorportResult> StorportWait(StorportAdapter* adapter, StorportTicket ticket,
                                           Ticks timeout = Seconds(3600));
bool StorportEnded(StorportAdapter* adapter, StorportTicket ticket);
// Submit and wait.
// The crash-dump stack's request to an adapter started with `crash_dump`: HwStartIo on the
// caller's thread at DISPATCH_LEVEL, then the completion looked for between processor
// stalls for at most `limit`; no interrupt, DPC or work item of the port's. Nothing when
// the request did not end in time. Call at PASSIVE_LEVEL.
std::optional<StorportResult> StorportDumpExecute(StorportAdapter* adapter, const StorportRequest& request,
                                                  Ticks limit = Seconds(30));
std::optional<StorportResult> StorportExecute(StorportAdapter* adapter, const StorportRequest& request,
                                              Ticks timeout = Seconds(3600));

// A service request (IOCTL_MINIPORT_PROCESS_SERVICE_IRP) to the adapter, handed to
// HwProcessServiceRequest; the result once the miniport completed it (or the removal
// did, through HwCompleteServiceIrp).
struct StorportServiceTicket;
StorportServiceTicket* StorportSendServiceRequest(StorportAdapter* adapter);
std::optional<IrpResult> StorportServiceResult(StorportServiceTicket* ticket, Ticks timeout = Seconds(60));

// The WMI data path a WMI request carries (what the platform's WMI library reads from
// SCSI_WMI_REQUEST_BLOCK.DataPath). The data itself travels without WNODE headers: the
// input at the start of the buffer, the output written over it.
struct StorportWmiDataPath {
    GUID guid;
    ULONG instance_index;
    ULONG item_or_method_id;
    ULONG input_size;
};

}  // namespace g7

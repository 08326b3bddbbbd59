// Internal records of the Storport host: the per-machine state, the block kept for each
// registered miniport, the adapter (whose address tests hold), its logical units and
// the request records behind every SRB the port hands out.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../kernel/core.h"
#include "g7/storport.h"
#include "g7/verifier.h"
#include <storport.h>

namespace g7 {

constexpr ULONG kStorDriverMagic = 0x53504452;   // "SPDR"
constexpr ULONG kStorAdapterMagic = 0x53504144;  // "SPAD"
constexpr ULONG kStorRequestMagic = 0x53505251;  // "SPRQ"
constexpr ULONG kStorTimerMagic = 0x5350544D;    // "SPTM"

// Pool tags of what the port allocates on a miniport's behalf ("StDE" and so on as the
// debugger shows them).
constexpr ULONG kStorExtensionTag = 'EDtS';
constexpr ULONG kStorUnitTag = 'ULtS';
constexpr ULONG kStorSrbExtensionTag = 'ESTS';

// The deepest queue Storport gives a logical unit.
constexpr ULONG kStorMaximumQueueDepth = 254;
// A request completed SRB_STATUS_BUSY goes again after this long.
constexpr Ticks kStorBusyRetryDelay = Milliseconds(250);
// Requests without a time-out of their own retry BUSY this long.
constexpr Ticks kStorBusyRetryLimit = Seconds(10);
// How long the port waits for its own requests and for the miniport to drain.
constexpr Ticks kStorInternalWait = Seconds(120);
// The largest buffer one MDL describes wherever in its first page it starts: an MDL's
// Size is 16 bits, so its page array holds at most (0xFFFF - header) / 8 frames. The
// port refuses a larger request, as Windows' transfer limits keep one from being built.
constexpr size_t kStorLargestMdlTransfer = ((0xFFFF - sizeof(MDL)) / sizeof(PFN_NUMBER) - 1) * PAGE_SIZE;
// A class request completed SRB_STATUS_BUS_RESET goes again at most this many times.
constexpr ULONG kStorBusResetRetries = 4;

// Recovery of a unit whose request passed its time-out. The port does not end an
// overdue request itself (the miniport still owns it and may be using its buffers); it
// asks the miniport to, with ever wider resets, one step at a time:
//   1. a logical-unit reset (SRB_FUNCTION_RESET_LOGICAL_UNIT) for the unit;
//   2. a target reset (SRB_FUNCTION_RESET_DEVICE) for its target, when the miniport
//      declared ResetTargetSupported;
//   3. a bus reset (HwResetBus) of its path.
// A step is over when its reset request ends or when kStorResetStepWait has passed
// without that (a reset that is itself stuck); the bus reset gets the same time. When
// the unit's overdue requests have all come back by then, the recovery is done;
// otherwise the next step follows at once, and after the bus reset the ladder starts
// again from the logical-unit reset, so a miniport that refused a reset (busy, one
// already running) is asked again, never more often than once per step wait.
enum class StorResetStep : UCHAR { None, LogicalUnit, Target, Bus };
constexpr ULONG kStorResetStepSeconds = kStorportResetStepSeconds;
constexpr Ticks kStorResetStepWait = Seconds(kStorResetStepSeconds);

struct StorDriverBlock {
    ULONG magic = kStorDriverMagic;
    MachineState* machine = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    VIRTUAL_HW_INITIALIZATION_DATA init{};
    PVOID hw_context = nullptr;
    PDRIVER_UNLOAD saved_unload = nullptr;
    std::set<StorportAdapter*> adapters;
};

struct StorRequest;

struct StorUnit {
    UCHAR path_id = 0;
    UCHAR target_id = 0;
    UCHAR lun = 0;
    PVOID extension = nullptr;  // SpecificLuExtensionSize bytes, zeroed
    bool present = false;       // the last scan found it
    std::vector<uint8_t> inquiry;
    ULONGLONG blocks = 0;   // READ CAPACITY of the last scan (0: not answered)
    ULONG block_size = 0;
    ULONG depth = 1;
    Ticks paused_until = 0;  // paused while the clock is below this
    bool busy = false;
    ULONG busy_remaining = 0;  // completions until the busy state ends (0: until ready)
    ULONG outstanding = 0;
    std::deque<StorRequest*> waiting;
    // The recovery of its overdue requests (see StorResetStep): the step under way, the
    // port's reset request of that step (none for the bus reset), and when the step is
    // given up on.
    StorResetStep reset_step = StorResetStep::None;
    StorRequest* reset_request = nullptr;
    Ticks reset_deadline = 0;
    // Its requests marked overdue that are still with the miniport: the recovery goes on
    // while any is, and the tick reads this rather than looking through every record.
    ULONG overdue = 0;
};

struct StorRequest {
    enum class Stage { Free, Waiting, Starting, InMiniport, Completed, Ended };

    ULONG magic = kStorRequestMagic;
    StorportAdapter* adapter = nullptr;
    union {
        SCSI_REQUEST_BLOCK srb;
        SCSI_WMI_REQUEST_BLOCK wmi;
        SCSI_POWER_REQUEST_BLOCK power;
        SCSI_PNP_REQUEST_BLOCK pnp;
    };
    SCSI_REQUEST_BLOCK original{};  // the SRB as the port first built it; each issue starts from it
    PVOID srb_extension = nullptr;
    ULONG srb_extension_size = 0;
    std::vector<uint8_t> buffer;  // the data buffer the SRB points to
    PMDL mdl = nullptr;           // describes `buffer`
    UCHAR sense[255] = {};
    StorportWmiDataPath wmi_path{};
    Stage stage = Stage::Free;
    StorUnit* unit = nullptr;  // EXECUTE_SCSI requests: the unit's queue they wait on
    bool bypass_state = false;  // the port's own PnP and power requests
    bool class_retries = false;  // a bus reset sends it again (StorportRequest::class_retries)
    bool overdue = false;     // passed its time-out in this issue: its unit's recovery waits for it
    bool port_reset = false;  // the port's own reset request of a unit's recovery
    Ticks submitted = 0;
    Ticks deadline = 0;        // the recovery begins past this (0: no time-out)
    Ticks retry_until = 0;     // BUSY is retried until this
    Ticks retry_at = 0;
    uint64_t busy_retries = 0;
    uint64_t bus_reset_retries = 0;
    int processor = 0;
    StorportTicket ticket = 0;
    bool abandoned = false;  // nobody will take the result: free it when it ends
    KEVENT ended{};
    StorportResult result;

    StorRequest() : srb{} {}
};

struct StorTimer {
    ULONG magic = kStorTimerMagic;
    StorportAdapter* adapter = nullptr;
    KTIMER timer{};
    KDPC dpc{};
    PHW_TIMER_EX callback = nullptr;
    PVOID context = nullptr;
    bool freed = false;  // StorPortFreeTimer ran; the record stays until the adapter goes
};

struct StorServiceRequest;

}  // namespace g7

struct g7::StorportAdapter {
    ULONG magic = kStorAdapterMagic;
    MachineState* machine = nullptr;
    StorDriverBlock* driver = nullptr;
    StorportAdapterState state = StorportAdapterState::Added;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PVOID extension = nullptr;
    ULONG extension_size = 0;
    PORT_CONFIGURATION_INFORMATION config{};
    std::string argument_string;
    bool found = false;  // HwFindAdapter answered SP_RETURN_FOUND at some time
    bool supports_stop = false;
    bool supports_restart = false;
    const char* busy_handler = nullptr;  // the lifecycle handler running, if any
    std::vector<std::string> handler_log;
    StorportCounters counters;
    std::atomic<uint32_t> in_start_io{0};

    // Requests.
    std::set<StorRequest*> records;  // every record of the adapter, free ones too
    std::vector<StorRequest*> free_records;
    std::map<StorportTicket, StorRequest*> tickets;
    StorportTicket next_ticket = 0;
    std::map<uint32_t, std::unique_ptr<StorUnit>> units;  // by path << 16 | target << 8 | lun
    std::set<StorUnit*> units_with_waiting;
    std::deque<StorRequest*> direct_waiting;  // requests that go to no unit's queue
    std::vector<std::vector<StorRequest*>> start_lists;  // per processor
    std::vector<StorRequest*> completed;
    std::vector<std::unique_ptr<KDPC>> port_dpcs;  // per processor
    ULONG in_miniport = 0;
    Ticks paused_until = 0;
    bool busy = false;
    ULONG busy_remaining = 0;
    KSPIN_LOCK start_io_lock = 0;
    KSPIN_LOCK interrupt_lock = 0;

    // Timers: the port's own tick (time-outs, pause expiry) and BUSY retries, the
    // miniport's timer call, and the timers of StorPortInitializeTimer.
    KTIMER tick_timer{};
    KDPC tick_dpc{};
    bool tick_armed = false;
    KTIMER retry_timer{};
    KDPC retry_dpc{};
    KTIMER call_timer{};
    KDPC call_dpc{};
    PHW_TIMER call_routine = nullptr;
    std::set<StorTimer*> timers;

    // Scans.
    KMUTEX scan_mutex{};
    PIO_WORKITEM scan_item = nullptr;
    bool scan_queued = false;
    // Scan work items started and not yet ended: one may wait for another's scan to end
    // (scan_mutex), so the scans are idle only when none is queued and none is running.
    ULONG scans_running = 0;
    KEVENT scans_idle{};
    // The removal has begun: no scan is queued any more and a running one stops at its
    // next request, so the removal's bounded wait for it ends.
    bool removing = false;

    // Service requests the miniport has not completed.
    std::set<StorServiceRequest*> service_requests;

    // Port services of miniport_services.cpp: the performance options set, the
    // contiguous blocks handed out (with their sizes), registry buffers handed out, the
    // dump region a crash-dump start hands the miniport.
    ULONG perf_flags = 0;
    ULONG number = 0;         // the adapter's number among its miniport's (Parameters\DeviceN)
    std::string driver_key;   // the PDO's driver key, bound at the add
    bool bound_driver_key = false;  // the add bound it (and the removal unbinds it)
    std::map<PVOID, SIZE_T> contiguous;
    std::set<PVOID> registry_buffers;
    std::vector<uint8_t> dump_region;
    // The crash-dump stack's load of the miniport: no port DPC runs for it (requests are
    // started and their completions looked for by StorportDumpExecute, polled), and a
    // DPC the miniport issues is a finding.
    bool crash_dump = false;
    bool poison_completed_extensions = false;  // see StorportStartOptions
};

namespace g7 {

// The Storport lock guards every record above; never held while a miniport handler
// runs or while the holder waits.
std::mutex& StorLock();

struct StorMachine {
    bool virtual_supported = true;
    std::set<StorDriverBlock*> drivers;
    std::set<StorportAdapter*> adapters;
    std::vector<VerifierFinding> findings;
};
StorMachine& StorStateLocked(MachineState& m);
StorDriverBlock* StorDriverOfLocked(MachineState& m, PDRIVER_OBJECT driver);
void StorRememberExtensionLocked(PVOID extension, StorportAdapter* a);
void StorForgetExtensionLocked(PVOID extension);

// The adapter of a device extension the miniport passes in, or a bug check naming the
// call when the port gave out no such extension.
StorportAdapter* StorAdapterOfExtension(PVOID extension, const char* call);
// The same for the test calls; a platform misuse otherwise.
StorportAdapter* StorAdapterOrMisuse(StorportAdapter* adapter, const char* call);

// Requests (requests.cpp).
StorportTicket StorSubmitLocked(StorportAdapter* a, const StorportRequest& request, bool bypass_state,
                                std::vector<int>* dpcs_to_queue);
void StorIssueLocked(StorportAdapter* a, std::vector<int>* dpcs_to_queue);
void StorQueuePortDpcs(StorportAdapter* a, const std::vector<int>& processors);
// Ends every request that waits in the port (not those with the miniport) with the
// status; the lock is held.
void StorFlushWaitingLocked(StorportAdapter* a, UCHAR srb_status, std::vector<StorRequest*>* ended);
// A miniport's completion of one SRB, with the port's checks.
void StorRequestCompleted(StorportAdapter* a, PSCSI_REQUEST_BLOCK srb, const char* call);
// Marks every request with the miniport at the address completed with the status;
// true when there was one. The lock is held.
bool StorCompleteMatchingLocked(StorportAdapter* a, UCHAR path_id, UCHAR target_id, UCHAR lun, UCHAR srb_status);
// Zeroed, 16-byte aligned memory the port hands a miniport (extensions); free() frees it.
PVOID StorPortAllocateForMiniport(size_t bytes);
void StorFreeRequestsAtRemoval(StorportAdapter* a);
// Ensures the port's tick runs (lock held).
void StorArmTickLocked(StorportAdapter* a);
KDEFERRED_ROUTINE StorPortDpc;
KDEFERRED_ROUTINE StorTickDpc;
KDEFERRED_ROUTINE StorRetryDpc;
KDEFERRED_ROUTINE StorTimerCallDpc;
KDEFERRED_ROUTINE StorExTimerDpc;
StorUnit* StorUnitLocked(StorportAdapter* a, UCHAR path_id, UCHAR target_id, UCHAR lun, bool create);
void StorDeleteUnitLocked(StorportAdapter* a, StorUnit* unit);

// Runs a lifecycle handler on the calling thread with the IRQL and lock checks.
class StorHandlerScope {
public:
    StorHandlerScope(StorportAdapter* a, const char* handler);
    ~StorHandlerScope();
    StorHandlerScope(const StorHandlerScope&) = delete;
    StorHandlerScope& operator=(const StorHandlerScope&) = delete;

private:
    StorportAdapter* a_;
    const char* handler_;
    KIRQL irql_;
    int spin_locks_;
};

// Scans (enumeration.cpp).
void StorScan(StorportAdapter* a);
void StorQueueScan(StorportAdapter* a);
IO_WORKITEM_ROUTINE StorScanWork;

// Service requests (services.cpp).
void StorEndServiceRequestsAtRemoval(StorportAdapter* a);
void StorFreeTimersAtRemoval(StorportAdapter* a);
// What a removal finds left of the miniport's contiguous blocks and registry buffers
// (miniport_services.cpp): findings, and the blocks freed.
void StorFreeMiniportMemoryAtRemoval(StorportAdapter* a);

// Address key of a unit.
inline uint32_t StorUnitKey(UCHAR path_id, UCHAR target_id, UCHAR lun)
{
    return (uint32_t{path_id} << 16) | (uint32_t{target_id} << 8) | lun;
}

}  // namespace g7

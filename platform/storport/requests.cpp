// The request path of the Storport host: submission, the per-unit queues (pause, busy,
// queue depth), HwStartIo on the requests' processors, RequestComplete with its checks,
// BUSY retries, the time-out tick with the recovery of overdue requests (logical-unit,
// target and bus resets), and the results the block interface hands back.
#include <cstdio>
#include <cstdlib>

#include "host.h"

namespace g7 {

namespace {

// Freed records are reused only after this many others, so that a second completion
// of an SRB shortly after its first still finds the record ended, not reused.
constexpr size_t kReuseDistance = 64;
// What a completed SRB's extension is filled with: a pointer read from it is no address.
constexpr int kCompletedExtensionFill = 0xDB;

int CurrentProcessorIndex() { return CurrentThread()->processor; }

// The request leaves the miniport (completed, or its record freed): an overdue one no
// longer holds its unit's recovery.
void LeaveMiniportLocked(StorRequest* r)
{
    if (r->overdue && r->unit != nullptr) r->unit->overdue--;
    r->overdue = false;
}

void ReleaseRecordLocked(StorportAdapter* a, StorRequest* r)
{
    if (r->ticket != 0) a->tickets.erase(r->ticket);
    r->ticket = 0;
    r->stage = StorRequest::Stage::Free;
    r->unit = nullptr;
    r->abandoned = false;
    a->free_records.push_back(r);
}

StorRequest* AllocRecordLocked(StorportAdapter* a)
{
    StorRequest* r;
    if (a->free_records.size() > kReuseDistance) {
        r = a->free_records.front();
        a->free_records.erase(a->free_records.begin());
    } else {
        r = new StorRequest();
        r->adapter = a;
        a->records.insert(r);
    }
    ULONG ext_size = a->config.SrbExtensionSize > a->driver->init.SrbExtensionSize ? a->config.SrbExtensionSize
                                                                                    : a->driver->init.SrbExtensionSize;
    if (r->srb_extension_size < ext_size) {
        free(r->srb_extension);
        r->srb_extension = StorPortAllocateForMiniport(ext_size);
        r->srb_extension_size = ext_size;
    }
    if (r->mdl != nullptr) {
        free(r->mdl);
        r->mdl = nullptr;
    }
    r->result = StorportResult{};
    r->busy_retries = 0;
    r->bus_reset_retries = 0;
    r->retry_at = 0;
    r->deadline = 0;
    r->bypass_state = false;
    r->class_retries = false;
    r->overdue = false;
    r->port_reset = false;
    return r;
}

// The result as the request ended; signals a waiter or frees an abandoned record.
void EndLocked(StorportAdapter* a, StorRequest* r)
{
    StorportResult& res = r->result;
    res.srb_status = r->srb.SrbStatus;
    res.scsi_status = r->srb.Function == SRB_FUNCTION_EXECUTE_SCSI ? r->srb.ScsiStatus : 0;
    res.data_transfer_length = r->srb.DataTransferLength;
    size_t n = r->srb.DataTransferLength < r->buffer.size() ? r->srb.DataTransferLength : r->buffer.size();
    res.data.assign(r->buffer.begin(), r->buffer.begin() + static_cast<ptrdiff_t>(n));
    if (r->srb.Function == SRB_FUNCTION_EXECUTE_SCSI && (r->srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0)
        res.sense.assign(r->sense, r->sense + r->srb.SenseInfoBufferLength);
    res.busy_retries = r->busy_retries;
    res.bus_reset_retries = r->bus_reset_retries;
    r->stage = StorRequest::Stage::Ended;
    if (r->abandoned) {
        ReleaseRecordLocked(a, r);
        return;
    }
    // Signalled under the lock: a waiter that timed out meanwhile may otherwise take
    // the record back and see it reused before this signal lands.
    KeSetEvent(&r->ended, IO_NO_INCREMENT, FALSE);
}

// Ends a request the miniport never saw with the status.
void EndUnstartedLocked(StorportAdapter* a, StorRequest* r, UCHAR srb_status)
{
    r->srb.SrbStatus = srb_status;
    r->srb.DataTransferLength = 0;
    EndLocked(a, r);
}

void StartLocked(StorportAdapter* a, StorRequest* r, Ticks now, std::vector<int>* dpcs)
{
    r->stage = StorRequest::Stage::Starting;
    r->overdue = false;
    r->deadline = r->srb.TimeOutValue != 0 ? now + Seconds(r->srb.TimeOutValue) : 0;
    a->in_miniport++;
    a->start_lists[static_cast<size_t>(r->processor)].push_back(r);
    dpcs->push_back(r->processor);
    if (r->deadline != 0) StorArmTickLocked(a);
}

bool UnitHeldLocked(const StorUnit* u, Ticks now) { return u->paused_until > now || u->busy; }

// Puts a request the miniport completed back at the head of its queue, to go at `at`.
void RequeueLocked(StorportAdapter* a, StorRequest* r, Ticks at)
{
    r->stage = StorRequest::Stage::Waiting;
    r->retry_at = at;
    if (StorUnit* u = r->unit) {
        u->waiting.push_front(r);
        a->units_with_waiting.insert(u);
    } else {
        a->direct_waiting.push_front(r);
    }
}

void ProcessCompletionLocked(StorportAdapter* a, StorRequest* r, Ticks now)
{
    a->in_miniport--;
    if (StorUnit* u = r->unit) {
        u->outstanding--;
        if (u->busy && u->busy_remaining != 0 && --u->busy_remaining == 0) u->busy = false;
    }
    if (a->busy && a->busy_remaining != 0 && --a->busy_remaining == 0) a->busy = false;
    // A bus reset ended the request through no fault of its own: the class driver sends
    // it again at once, a bounded number of times.
    if (SRB_STATUS(r->srb.SrbStatus) == SRB_STATUS_BUS_RESET && r->class_retries && !a->removing &&
        r->bus_reset_retries < kStorBusResetRetries) {
        r->bus_reset_retries++;
        a->counters.bus_reset_retries++;
        RequeueLocked(a, r, now);
        return;
    }
    if (SRB_STATUS(r->srb.SrbStatus) == SRB_STATUS_BUSY && now + kStorBusyRetryDelay <= r->retry_until) {
        r->busy_retries++;
        a->counters.busy_retries++;
        RequeueLocked(a, r, now + kStorBusyRetryDelay);
        LARGE_INTEGER due;
        due.QuadPart = -kStorBusyRetryDelay;
        KeSetTimer(&a->retry_timer, due, &a->retry_dpc);
        return;
    }
    const bool port_reset = r->port_reset;
    EndLocked(a, r);
    // A reset of a unit's recovery ended: the tick looks at once whether it cleared the
    // overdue requests or the next step must follow.
    if (port_reset) {
        a->tick_armed = true;
        LARGE_INTEGER due;
        due.QuadPart = -1;
        KeSetTimer(&a->tick_timer, due, &a->tick_dpc);
    }
}

bool TickNeededLocked(StorportAdapter* a)
{
    if (a->paused_until != 0) return true;
    for (auto& [key, u] : a->units)
        if (u->paused_until != 0 || u->reset_step != StorResetStep::None) return true;
    for (StorRequest* r : a->records)
        if (r->stage == StorRequest::Stage::InMiniport && r->deadline != 0) return true;
    return false;
}

void BuildSrbLocked(StorRequest* r, const StorportRequest& q, StorportAdapter* a)
{
    r->srb = SCSI_REQUEST_BLOCK{};
    SCSI_REQUEST_BLOCK& s = r->srb;
    s.Length = sizeof(SCSI_REQUEST_BLOCK);
    s.Function = q.function;
    s.PathId = q.path_id;
    s.TargetId = q.target_id;
    s.Lun = q.lun;
    s.QueueTag = SP_UNTAGGED;
    s.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    s.SrbFlags = q.srb_flags;
    s.TimeOutValue = q.timeout_seconds;
    r->buffer = q.data;
    s.DataBuffer = r->buffer.empty() ? nullptr : r->buffer.data();
    s.DataTransferLength = static_cast<ULONG>(r->buffer.size());
    // A buffer no MDL can describe gets none; the submission refuses its request.
    if (!r->buffer.empty() && r->buffer.size() <= kStorLargestMdlTransfer) {
        size_t bytes = MmSizeOfMdl(s.DataBuffer, r->buffer.size());
        r->mdl = static_cast<PMDL>(StorPortAllocateForMiniport(bytes));
        MmInitializeMdl(r->mdl, s.DataBuffer, r->buffer.size());
        MmBuildMdlForNonPagedPool(r->mdl);
    }
    switch (q.function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        if (q.cdb.size() > sizeof(s.Cdb)) BugCheck(kPlatformMisuse, "StorportSubmit: a CDB of %zu bytes", q.cdb.size());
        s.CdbLength = static_cast<UCHAR>(q.cdb.size());
        memcpy(s.Cdb, q.cdb.data(), q.cdb.size());
        s.SenseInfoBuffer = r->sense;
        s.SenseInfoBufferLength = q.sense_length;
        break;
    case SRB_FUNCTION_WMI:
        r->wmi.WMISubFunction = q.wmi_sub_function;
        r->wmi.WMIFlags = q.wmi_flags;
        r->wmi_path = StorportWmiDataPath{q.wmi_guid, q.wmi_instance_index, q.wmi_item_or_method_id,
                                          q.wmi_input_size};
        r->wmi.DataPath = &r->wmi_path;
        break;
    case SRB_FUNCTION_POWER:
        r->power.DevicePowerState = q.device_power_state;
        r->power.PowerAction = q.power_action;
        r->power.SrbPowerFlags = q.srb_power_flags;
        break;
    case SRB_FUNCTION_PNP:
        r->pnp.PnPAction = q.pnp_action;
        r->pnp.SrbPnPFlags = q.srb_pnp_flags;
        break;
    case SRB_FUNCTION_ABORT_COMMAND: {
        auto it = a->tickets.find(q.abort_ticket);
        if (it != a->tickets.end() && it->second->stage != StorRequest::Stage::Ended) s.NextSrb = &it->second->srb;
        break;
    }
    default:
        break;
    }
    s.OriginalRequest = r;
    s.SrbExtension = r->srb_extension_size != 0 ? r->srb_extension : nullptr;
    r->original = s;
}

// The status of a SCSI request the port refuses before the miniport sees it, or 0: one
// addressed outside what the miniport reported, or one past its transfer limit (a
// miniport sizes its per-request descriptors by the limit it reported).
UCHAR RefusalLocked(StorportAdapter* a, const StorportRequest& q)
{
    if (q.data.size() > a->config.MaximumTransferLength) return SRB_STATUS_INVALID_REQUEST;
    if (q.path_id >= a->config.NumberOfBuses) return SRB_STATUS_INVALID_PATH_ID;
    if (q.target_id >= a->config.MaximumNumberOfTargets) return SRB_STATUS_INVALID_TARGET_ID;
    if (q.lun >= a->config.MaximumNumberOfLogicalUnits) return SRB_STATUS_INVALID_LUN;
    return 0;
}

}  // namespace

StorUnit* StorUnitLocked(StorportAdapter* a, UCHAR path_id, UCHAR target_id, UCHAR lun, bool create)
{
    uint32_t key = StorUnitKey(path_id, target_id, lun);
    auto it = a->units.find(key);
    if (it != a->units.end()) return it->second.get();
    if (!create) return nullptr;
    auto u = std::make_unique<StorUnit>();
    u->path_id = path_id;
    u->target_id = target_id;
    u->lun = lun;
    ULONG lu_size = a->config.SpecificLuExtensionSize;
    if (lu_size != 0) u->extension = StorPortAllocateForMiniport(lu_size);
    u->depth = a->config.InitialLunQueueDepth != 0 ? a->config.InitialLunQueueDepth
               : a->config.MultipleRequestPerLu    ? 20
                                                   : 1;
    StorUnit* raw = u.get();
    a->units.emplace(key, std::move(u));
    return raw;
}

void StorDeleteUnitLocked(StorportAdapter* a, StorUnit* u)
{
    // A reset of its recovery still running frees itself when it ends.
    if (StorRequest* q = u->reset_request) {
        if (q->stage == StorRequest::Stage::Ended)
            ReleaseRecordLocked(a, q);
        else
            q->abandoned = true;
    }
    a->units_with_waiting.erase(u);
    free(u->extension);
    a->units.erase(StorUnitKey(u->path_id, u->target_id, u->lun));
}

void StorArmTickLocked(StorportAdapter* a)
{
    if (a->tick_armed) return;
    a->tick_armed = true;
    LARGE_INTEGER due;
    due.QuadPart = -Seconds(1);
    KeSetTimer(&a->tick_timer, due, &a->tick_dpc);
}

StorportTicket StorSubmitLocked(StorportAdapter* a, const StorportRequest& q, bool bypass_state,
                                std::vector<int>* dpcs)
{
    StorRequest* r = AllocRecordLocked(a);
    BuildSrbLocked(r, q, a);
    r->bypass_state = bypass_state;
    r->class_retries = q.function == SRB_FUNCTION_EXECUTE_SCSI && q.class_retries;
    r->processor = q.processor >= 0 && q.processor < static_cast<int>(a->start_lists.size()) ? q.processor
                                                                                              : CurrentProcessorIndex();
    r->ticket = ++a->next_ticket;
    a->tickets[r->ticket] = r;
    KeInitializeEvent(&r->ended, NotificationEvent, FALSE);
    Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
    r->submitted = now;
    r->retry_until = now + (q.timeout_seconds != 0 ? Seconds(q.timeout_seconds) : kStorBusyRetryLimit);
    r->stage = StorRequest::Stage::Waiting;

    if (a->state == StorportAdapterState::Failed || (a->removing && !bypass_state)) {
        EndUnstartedLocked(a, r, SRB_STATUS_NO_HBA);
        return r->ticket;
    }
    if (q.data.size() > kStorLargestMdlTransfer) {
        EndUnstartedLocked(a, r, SRB_STATUS_INVALID_REQUEST);
        return r->ticket;
    }
    if (q.function == SRB_FUNCTION_EXECUTE_SCSI) {
        if (a->state != StorportAdapterState::Added) {
            if (UCHAR refusal = RefusalLocked(a, q)) {
                EndUnstartedLocked(a, r, refusal);
                return r->ticket;
            }
        }
        StorUnit* u = StorUnitLocked(a, q.path_id, q.target_id, q.lun, true);
        r->unit = u;
        u->waiting.push_back(r);
        a->units_with_waiting.insert(u);
    } else {
        a->direct_waiting.push_back(r);
    }
    StorIssueLocked(a, dpcs);
    return r->ticket;
}

void StorIssueLocked(StorportAdapter* a, std::vector<int>* dpcs)
{
    Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
    bool running = a->state == StorportAdapterState::Started;
    for (auto it = a->direct_waiting.begin(); it != a->direct_waiting.end();) {
        StorRequest* r = *it;
        if ((running || r->bypass_state) && r->retry_at <= now) {
            it = a->direct_waiting.erase(it);
            StartLocked(a, r, now, dpcs);
        } else {
            ++it;
        }
    }
    if (!running || a->paused_until > now || a->busy) return;
    for (auto it = a->units_with_waiting.begin(); it != a->units_with_waiting.end();) {
        StorUnit* u = *it;
        while (!u->waiting.empty() && !UnitHeldLocked(u, now) && u->outstanding < u->depth &&
               u->waiting.front()->retry_at <= now) {
            StorRequest* r = u->waiting.front();
            u->waiting.pop_front();
            u->outstanding++;
            StartLocked(a, r, now, dpcs);
        }
        it = u->waiting.empty() ? a->units_with_waiting.erase(it) : std::next(it);
    }
}

void StorQueuePortDpcs(StorportAdapter* a, const std::vector<int>& processors)
{
    // The dump stack's requests start on the thread that polls for them; its removal (a
    // test's, after the dump) runs as any adapter's.
    if (a->crash_dump) {
        std::lock_guard<std::mutex> lk(StorLock());
        if (!a->removing) return;
    }
    for (int p : processors) KeInsertQueueDpc(a->port_dpcs[static_cast<size_t>(p)].get(), nullptr, nullptr);
}

void StorFlushWaitingLocked(StorportAdapter* a, UCHAR srb_status, std::vector<StorRequest*>* ended)
{
    std::vector<StorRequest*> flushed(a->direct_waiting.begin(), a->direct_waiting.end());
    a->direct_waiting.clear();
    for (StorUnit* u : a->units_with_waiting) {
        flushed.insert(flushed.end(), u->waiting.begin(), u->waiting.end());
        u->waiting.clear();
    }
    a->units_with_waiting.clear();
    for (StorRequest* r : flushed) {
        if (ended != nullptr) ended->push_back(r);
        EndUnstartedLocked(a, r, srb_status);
    }
}

void StorFreeRequestsAtRemoval(StorportAdapter* a)
{
    std::lock_guard<std::mutex> lk(StorLock());
    StorFlushWaitingLocked(a, SRB_STATUS_NO_HBA, nullptr);
    for (StorRequest* r : a->records) {
        if (r->stage == StorRequest::Stage::InMiniport) LeaveMiniportLocked(r);
        if (r->stage == StorRequest::Stage::Starting || r->stage == StorRequest::Stage::InMiniport ||
            r->stage == StorRequest::Stage::Completed) {
            char text[200];
            snprintf(text, sizeof(text), "adapter %p removed with SRB %p (function 0x%02x) still with the miniport",
                     static_cast<void*>(a), static_cast<void*>(&r->srb), r->srb.Function);
            StorStateLocked(*a->machine).findings.push_back({"storport", text});
        }
        free(r->srb_extension);
        free(r->mdl);
        delete r;
    }
    a->records.clear();
    a->free_records.clear();
    a->tickets.clear();
    a->completed.clear();
    for (auto& list : a->start_lists) list.clear();
}

// ---------------------------------------------------------------------------
// DPCs.

void StorPortDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<StorportAdapter*>(context);
    int p = CurrentProcessorIndex();
    std::vector<StorRequest*> starts;
    std::vector<int> dpcs;
    bool half_duplex;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
        std::vector<StorRequest*> completions;
        completions.swap(a->completed);
        for (StorRequest* r : completions) ProcessCompletionLocked(a, r, now);
        if (!completions.empty()) StorIssueLocked(a, &dpcs);
        starts.swap(a->start_lists[static_cast<size_t>(p)]);
        for (StorRequest* r : starts) {
            // Every issue starts from the SRB the port built, with a zeroed extension.
            r->srb = r->original;
            r->srb.SrbStatus = SRB_STATUS_PENDING;
            if (a->poison_completed_extensions && r->srb_extension != nullptr) memset(r->srb_extension, 0, r->srb_extension_size);
            r->stage = StorRequest::Stage::InMiniport;
        }
        half_duplex = a->config.SynchronizationModel == StorSynchronizeHalfDuplex;
    }
    for (int q : dpcs)
        if (q != p) KeInsertQueueDpc(a->port_dpcs[static_cast<size_t>(q)].get(), nullptr, nullptr);
    for (StorRequest* r : starts) {
        int locks = CurrentThread()->spin_locks_held;
        if (half_duplex) KeAcquireSpinLockAtDpcLevel(&a->start_io_lock);
        uint32_t running = a->in_start_io.fetch_add(1) + 1;
        {
            // Counted before the call: the miniport may complete the request inside it, and
            // whoever waits for that completion may read the counters at once.
            std::lock_guard<std::mutex> lk(StorLock());
            a->counters.start_io++;
            if (running > a->counters.most_in_start_io) a->counters.most_in_start_io = running;
        }
        a->driver->init.HwStartIo(a->extension, &r->srb);
        a->in_start_io.fetch_sub(1);
        if (half_duplex) KeReleaseSpinLockFromDpcLevel(&a->start_io_lock);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "HwStartIo returned at %s", IrqlName(KeGetCurrentIrql()));
        if (CurrentThread()->spin_locks_held != locks)
            BugCheck(kDriverVerifierDetectedViolation, "HwStartIo returned holding a spin lock");
    }
    // Our own processor's requests issued meanwhile run in the next pass.
    for (int q : dpcs)
        if (q == p) KeInsertQueueDpc(a->port_dpcs[static_cast<size_t>(q)].get(), nullptr, nullptr);
}

void StorRetryDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<StorportAdapter*>(context);
    std::vector<int> dpcs;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        StorIssueLocked(a, &dpcs);
        // A request retried later than the others keeps the timer going.
        Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
        Ticks next = 0;
        auto consider = [&](StorRequest* r) {
            if (r->retry_at > now && (next == 0 || r->retry_at < next)) next = r->retry_at;
        };
        for (StorRequest* r : a->direct_waiting) consider(r);
        for (StorUnit* u : a->units_with_waiting)
            if (!u->waiting.empty()) consider(u->waiting.front());
        if (next != 0) {
            LARGE_INTEGER due;
            due.QuadPart = -(next - now);
            KeSetTimer(&a->retry_timer, due, &a->retry_dpc);
        }
    }
    StorQueuePortDpcs(a, dpcs);
}

namespace {

// Whether a request of the unit that passed its time-out is still with the miniport.
bool UnitOverdueLocked(const StorUnit* u) { return u->overdue != 0; }

// Sends the port's reset request of a recovery step for the unit.
void SendUnitResetLocked(StorportAdapter* a, StorUnit* u, UCHAR function, std::vector<int>* dpcs)
{
    StorportRequest q;
    q.function = function;
    q.path_id = u->path_id;
    q.target_id = u->target_id;
    q.lun = function == SRB_FUNCTION_RESET_LOGICAL_UNIT ? u->lun : 0;
    q.timeout_seconds = kStorResetStepSeconds;
    StorportTicket ticket = StorSubmitLocked(a, q, false, dpcs);
    StorRequest* r = a->tickets.at(ticket);
    // The step's own wait bounds it, not the request's time-out: a stuck reset leads to
    // the next step, never to a recovery of its own.
    r->port_reset = true;
    r->deadline = 0;
    u->reset_request = r;
    if (function == SRB_FUNCTION_RESET_LOGICAL_UNIT)
        a->counters.unit_resets++;
    else
        a->counters.target_resets++;
}

// Moves the unit's recovery to its next step (from None: the first). A bus reset to run
// once the lock is released adds its path to `bus_resets`.
void NextResetStepLocked(StorportAdapter* a, StorUnit* u, Ticks now, std::vector<int>* dpcs,
                         std::set<UCHAR>* bus_resets)
{
    switch (u->reset_step) {
    case StorResetStep::None:
    case StorResetStep::Bus:
        u->reset_step = StorResetStep::LogicalUnit;
        break;
    case StorResetStep::LogicalUnit:
        u->reset_step = a->config.ResetTargetSupported ? StorResetStep::Target : StorResetStep::Bus;
        break;
    case StorResetStep::Target:
        u->reset_step = StorResetStep::Bus;
        break;
    }
    u->reset_deadline = now + kStorResetStepWait;
    if (u->reset_step == StorResetStep::LogicalUnit)
        SendUnitResetLocked(a, u, SRB_FUNCTION_RESET_LOGICAL_UNIT, dpcs);
    else if (u->reset_step == StorResetStep::Target)
        SendUnitResetLocked(a, u, SRB_FUNCTION_RESET_DEVICE, dpcs);
    else
        bus_resets->insert(u->path_id);
}

// One look at a unit in recovery: the step goes on, the recovery ends (its overdue
// requests came back) or the next step follows.
void AdvanceRecoveryLocked(StorportAdapter* a, StorUnit* u, Ticks now, std::vector<int>* dpcs,
                           std::set<UCHAR>* bus_resets)
{
    StorRequest* q = u->reset_request;
    const bool overdue = UnitOverdueLocked(u);
    bool over = now >= u->reset_deadline;
    if (q != nullptr && q->stage == StorRequest::Stage::Ended) over = true;
    // The bus reset has no request to wait for: it is over once nothing is overdue.
    if (q == nullptr && !overdue) over = true;
    if (!over) return;
    if (q != nullptr) {
        if (q->stage == StorRequest::Stage::Waiting) {
            // Never sent (the adapter does not run): a later start would reset a unit
            // whose recovery has moved on.
            std::erase(a->direct_waiting, q);
            q->abandoned = true;
            EndUnstartedLocked(a, q, SRB_STATUS_ABORTED);
        } else if (q->stage == StorRequest::Stage::Ended) {
            ReleaseRecordLocked(a, q);
        } else {
            q->abandoned = true;  // frees itself when the miniport ends it
        }
        u->reset_request = nullptr;
    }
    if (!overdue) {
        u->reset_step = StorResetStep::None;
        u->reset_deadline = 0;
        return;
    }
    NextResetStepLocked(a, u, now, dpcs, bus_resets);
}

}  // namespace

void StorTickDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<StorportAdapter*>(context);
    std::set<UCHAR> paths;
    std::vector<int> dpcs;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        a->tick_armed = false;
        Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
        std::set<StorUnit*> starting;
        for (StorRequest* r : a->records) {
            if (r->stage != StorRequest::Stage::InMiniport || r->deadline == 0 || now < r->deadline) continue;
            a->counters.time_outs++;
            if (r->unit != nullptr) {
                // Counted once per issue; its unit's recovery takes it from here.
                r->overdue = true;
                r->unit->overdue++;
                r->deadline = 0;
                if (r->unit->reset_step == StorResetStep::None) starting.insert(r->unit);
                continue;
            }
            // A request of no unit (WMI, I/O control and the like): no unit or target to
            // reset, so its path is reset, and again each time-out while it stays.
            paths.insert(r->srb.PathId);
            r->deadline = now + Seconds(r->srb.TimeOutValue);
        }
        for (StorUnit* u : starting) NextResetStepLocked(a, u, now, &dpcs, &paths);
        for (auto& [key, u] : a->units)
            if (u->reset_step != StorResetStep::None && starting.count(u.get()) == 0)
                AdvanceRecoveryLocked(a, u.get(), now, &dpcs, &paths);
        bool resume = false;
        if (a->paused_until != 0 && a->paused_until <= now) {
            a->paused_until = 0;
            resume = true;
        }
        for (auto& [key, u] : a->units) {
            if (u->paused_until != 0 && u->paused_until <= now) {
                u->paused_until = 0;
                resume = true;
            }
        }
        if (resume) StorIssueLocked(a, &dpcs);
        if (TickNeededLocked(a)) StorArmTickLocked(a);
    }
    StorQueuePortDpcs(a, dpcs);
    for (UCHAR path : paths) {
        char name[32];
        snprintf(name, sizeof(name), "HwResetBus(%u)", path);
        {
            StorHandlerScope scope(a, name);
            a->driver->init.HwResetBus(a->extension, path);
        }
        std::lock_guard<std::mutex> lk(StorLock());
        a->counters.bus_resets++;
    }
}

void StorTimerCallDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* a = static_cast<StorportAdapter*>(context);
    PHW_TIMER routine;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        routine = a->call_routine;
    }
    if (routine == nullptr) return;
    routine(a->extension);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "the miniport's timer routine returned at %s", IrqlName(KeGetCurrentIrql()));
}

// ---------------------------------------------------------------------------
// The completion a miniport reports.

void StorRequestCompleted(StorportAdapter* a, PSCSI_REQUEST_BLOCK srb, const char* call)
{
    if (srb == nullptr) BugCheck(kDriverVerifierDetectedViolation, "%s: completion of a NULL SRB", call);
    {
        std::lock_guard<std::mutex> lk(StorLock());
        auto* r = static_cast<StorRequest*>(srb->OriginalRequest);
        if (a->records.count(r) == 0 || &r->srb != srb)
            BugCheck(kDriverVerifierDetectedViolation, "%s: SRB %p was not handed out by Storport for adapter %p", call,
                     static_cast<void*>(srb), static_cast<void*>(a));
        if (r->stage != StorRequest::Stage::InMiniport)
            BugCheck(kDriverVerifierDetectedViolation,
                     "%s: SRB %p (function 0x%02x) completed while it is not with the miniport (completed twice?)",
                     call, static_cast<void*>(srb), srb->Function);
        if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_PENDING)
            BugCheck(kDriverVerifierDetectedViolation, "%s: SRB %p completed with SRB_STATUS_PENDING", call,
                     static_cast<void*>(srb));
        LeaveMiniportLocked(r);
        r->stage = StorRequest::Stage::Completed;
        // The extension is the port's again: a miniport that reads it after the completion
        // finds garbage, as it would once the port hands it to the next request.
        if (a->poison_completed_extensions && r->srb_extension != nullptr) memset(r->srb_extension, kCompletedExtensionFill, r->srb_extension_size);
        a->completed.push_back(r);
        a->counters.completions++;
        // The dump stack polls for it.
        if (a->crash_dump && !a->removing) return;
    }
    KeInsertQueueDpc(a->port_dpcs[static_cast<size_t>(CurrentProcessorIndex())].get(), nullptr, nullptr);
}

bool StorCompleteMatchingLocked(StorportAdapter* a, UCHAR path_id, UCHAR target_id, UCHAR lun, UCHAR srb_status)
{
    bool any = false;
    for (StorRequest* r : a->records) {
        if (r->stage != StorRequest::Stage::InMiniport) continue;
        if (path_id != SP_UNTAGGED && r->srb.PathId != path_id) continue;
        if (target_id != SP_UNTAGGED && r->srb.TargetId != target_id) continue;
        if (lun != SP_UNTAGGED && r->srb.Lun != lun) continue;
        r->srb.SrbStatus = srb_status;
        LeaveMiniportLocked(r);
        r->stage = StorRequest::Stage::Completed;
        a->completed.push_back(r);
        a->counters.completions++;
        any = true;
    }
    return any;
}

// ---------------------------------------------------------------------------
// The block interface.

StorportTicket StorportSubmit(StorportAdapter* adapter, const StorportRequest& request)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportSubmit");
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorportSubmit");
    std::vector<int> dpcs;
    StorportTicket ticket;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        ticket = StorSubmitLocked(a, request, false, &dpcs);
    }
    StorQueuePortDpcs(a, dpcs);
    return ticket;
}

std::optional<StorportResult> StorportWait(StorportAdapter* adapter, StorportTicket ticket, Ticks timeout)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportWait");
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorportWait");
    StorRequest* r;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        auto it = a->tickets.find(ticket);
        if (it == a->tickets.end()) BugCheck(kPlatformMisuse, "StorportWait: ticket %llu is not outstanding",
                                             static_cast<unsigned long long>(ticket));
        r = it->second;
    }
    LARGE_INTEGER wait;
    wait.QuadPart = -timeout;
    KeWaitForSingleObject(&r->ended, Executive, KernelMode, FALSE, &wait);
    std::lock_guard<std::mutex> lk(StorLock());
    if (r->stage != StorRequest::Stage::Ended) {
        r->abandoned = true;
        a->tickets.erase(ticket);
        r->ticket = 0;
        return std::nullopt;
    }
    StorportResult result = std::move(r->result);
    ReleaseRecordLocked(a, r);
    return result;
}

bool StorportEnded(StorportAdapter* adapter, StorportTicket ticket)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportEnded");
    std::lock_guard<std::mutex> lk(StorLock());
    auto it = a->tickets.find(ticket);
    return it != a->tickets.end() && it->second->stage == StorRequest::Stage::Ended;
}

namespace {

// The dump stack's pass over an adapter: completions taken, what may start handed to
// HwStartIo on this thread at DISPATCH_LEVEL. True when `ticket` has ended.
bool DumpPass(StorportAdapter* a, StorportTicket ticket)
{
    std::vector<StorRequest*> starts;
    bool ended;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
        std::vector<StorRequest*> completions;
        completions.swap(a->completed);
        for (StorRequest* r : completions) ProcessCompletionLocked(a, r, now);
        std::vector<int> unused;
        StorIssueLocked(a, &unused);
        for (auto& list : a->start_lists) {
            starts.insert(starts.end(), list.begin(), list.end());
            list.clear();
        }
        for (StorRequest* r : starts) {
            r->srb = r->original;
            r->srb.SrbStatus = SRB_STATUS_PENDING;
            if (a->poison_completed_extensions && r->srb_extension != nullptr) memset(r->srb_extension, 0, r->srb_extension_size);
            r->stage = StorRequest::Stage::InMiniport;
            a->counters.start_io++;
        }
        auto it = a->tickets.find(ticket);
        ended = it == a->tickets.end() || it->second->stage == StorRequest::Stage::Ended;
    }
    if (starts.empty()) return ended;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (StorRequest* r : starts) {
        const int locks = CurrentThread()->spin_locks_held;
        a->driver->init.HwStartIo(a->extension, &r->srb);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "HwStartIo returned at %s", IrqlName(KeGetCurrentIrql()));
        if (CurrentThread()->spin_locks_held != locks)
            BugCheck(kDriverVerifierDetectedViolation, "HwStartIo returned holding a spin lock");
    }
    KeLowerIrql(old);
    return false;
}

}  // namespace

std::optional<StorportResult> StorportDumpExecute(StorportAdapter* adapter, const StorportRequest& request, Ticks limit)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportDumpExecute");
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorportDumpExecute");
    if (!a->crash_dump) BugCheck(kPlatformMisuse, "StorportDumpExecute: adapter %p is not the dump stack's", static_cast<void*>(a));
    StorportTicket ticket;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        std::vector<int> unused;
        ticket = StorSubmitLocked(a, request, false, &unused);
    }
    constexpr ULONG kPollUs = 100;
    for (Ticks waited = 0; !DumpPass(a, ticket) && waited < limit; waited += Microseconds(kPollUs))
        KeStallExecutionProcessor(kPollUs);
    return StorportWait(adapter, ticket, 0);
}

std::optional<StorportResult> StorportExecute(StorportAdapter* adapter, const StorportRequest& request, Ticks timeout)
{
    return StorportWait(adapter, StorportSubmit(adapter, request), timeout);
}

StorportUnitState StorportUnitStateOf(StorportAdapter* adapter, UCHAR path_id, UCHAR target_id, UCHAR lun)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportUnitStateOf");
    std::lock_guard<std::mutex> lk(StorLock());
    StorportUnitState s;
    StorUnit* u = StorUnitLocked(a, path_id, target_id, lun, false);
    if (u == nullptr) return s;
    Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
    s.known = true;
    s.present = u->present;
    s.paused = u->paused_until > now;
    s.busy = u->busy;
    s.queue_depth = u->depth;
    s.outstanding = u->outstanding;
    s.waiting = static_cast<ULONG>(u->waiting.size());
    s.overdue = u->overdue;
    return s;
}

StorportAdapterHold StorportAdapterHoldOf(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportAdapterHoldOf");
    std::lock_guard<std::mutex> lk(StorLock());
    StorportAdapterHold h;
    h.paused = a->paused_until > static_cast<Ticks>(KeQueryInterruptTime());
    h.busy = a->busy;
    h.busy_remaining = a->busy_remaining;
    h.in_miniport = a->in_miniport;
    return h;
}

}  // namespace g7

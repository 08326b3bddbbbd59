// What the stress rounds of qviserx64 and qvnvmfx64 share (see stress_storage.h).
#include "stress_storage.h"

#include <cstdio>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/ndis_receive.h"
#include "g7bus.h"

namespace g7sim {

g7::BackToBackOptions StorageRound::PairOptions()
{
    g7::BackToBackOptions o;
    o.chip = g7::ChipGeneration::G9;
    o.keywords = {{"*NetworkDirect", 1}};
    // A connection's close runs in a work item that waits for the NDK connector's own,
    // and a stop, sleep or removal waits in one for those closes: with a pool as small as
    // four, the system's worker threads (which grow when their items block) ran out, and
    // a close waited for the stop's bounds to lapse.
    o.worker_threads = 8;
    return o;
}

// The handler captures the adapter pointer held at the time of this call, so Recover calls this
// again once the network function is back. A host with no adapter is skipped. Lists indicated with
// NDIS_RECEIVE_FLAGS_RESOURCES are not returned, because NDIS takes those back itself as soon as
// the handler returns.
void StorageRound::ReturnReceives()
{
    for (g7::BackToBackHost* h : {&env_.pair().a(), &env_.pair().b()}) {
        g7::NdisAdapter* adapter = h->adapter;
        if (adapter == nullptr) continue;
        g7::MachineScope scope(*h->machine);
        g7::NdisSetReceiveHandler(adapter, [adapter](const g7::NdisReceiveIndication& indication) {
            if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
                g7::NdisReturnNetBufferLists(adapter, indication.chain);
        });
    }
}

// With no adapter the ticket stays 0, which Adopt handles just as it does a refusal by the port,
// so callers may submit while the storage function is gone.
g7::StorportTicket StorageRound::Submit(const g7::StorportRequest& r, const std::string& kind, bool must_succeed)
{
    g7::StorportTicket ticket = 0;
    {
        g7::MachineScope scope(env_.a());
        if (Adapter() != nullptr) ticket = g7::StorportSubmit(Adapter(), r);
    }
    Adopt(ticket, kind, must_succeed);
    return ticket;
}

// Tracking starts before the ticket is looked at, so a refused request is counted and ended like
// the others and cannot leave the round waiting. A refusal is a failure only for work that must
// succeed; during the event it is expected.
void StorageRound::Adopt(g7::StorportTicket ticket, const std::string& kind, bool must_succeed)
{
    Tracked* t = Track(kind);
    requests_++;
    if (ticket == 0) {
        End(t);
        if (must_succeed) carry_failures_.push_back(kind + ": the port refused it");
        return;
    }
    requests_list_.push_back({ticket, t, must_succeed, kind});
}

// Requests stay in the list after they end; the `ends` check is what makes each result be taken
// once, however often this runs. With no adapter there is nothing to ask, and RemoveStorage has
// already ended what was left.
void StorageRound::Poll()
{
    if (Adapter() == nullptr) return;
    g7::MachineScope scope(env_.a());
    for (Request& r : requests_list_) {
        if (r.tracked->ends != 0 || !g7::StorportEnded(Adapter(), r.ticket)) continue;
        // StorportEnded has just answered yes, so a wait of 0 is enough to collect the result.
        const auto result = g7::StorportWait(Adapter(), r.ticket, 0);
        // Ended before the result is examined, so a request that yields no result still stops
        // counting as outstanding.
        End(r.tracked);
        if (!result) continue;
        if (r.must_succeed && result->srb_status != SRB_STATUS_SUCCESS)
            carry_failures_.push_back(r.kind + Printf(": SRB status %#x, SCSI status %#x", result->srb_status,
                                                      result->scsi_status));
        Result(r.kind, *result);
    }
}

bool StorageRound::WorkEnded()
{
    // Poll must come first: a request that the port has completed counts as unended until Poll
    // marks it.
    Poll();
    return Unended() == 0;
}

bool StorageRound::CarriedWorkEnded()
{
    if (!env_.Wait([&] { return WorkEnded(); }, g7::Seconds(120))) {
        env_.outcome().Fail("after the recovery: requests not ended: " + UnendedText());
        return false;
    }
    if (!carry_failures_.empty()) {
        env_.outcome().Fail(Printf("after the recovery: %zu request(s) failed, the first: ", carry_failures_.size()) +
                            carry_failures_.front());
        return false;
    }
    return true;
}

// Returns true at once when the device is already gone, so a teardown after a removal is harmless.
// The bookkeeping below is done even when the removal did not finish within its bound; only the
// return value tells of that.
bool StorageRound::RemoveStorage()
{
    if (Adapter() == nullptr) return true;
    // Results already available are taken now, since the tickets cannot be asked about once the
    // adapter is gone.
    Poll();
    g7::StorportAdapter* adapter = Adapter();
    const bool ok = env_.OnA([&] { g7::StorportRemoveDevice(adapter); }, std::string(Label()) + ": removal", kEventBound);
    // What the port still held ended with the removal (NO_HBA); what the miniport held is
    // the verifier's to find.
    for (Request& r : requests_list_)
        if (r.tracked->ends == 0) End(r.tracked);
    requests_list_.clear();
    Adapter() = nullptr;
    // Called after the pointer is cleared, because the derived round reads it there: the NVMe
    // round then drops its device extension pointer too.
    AdapterChanged();
    removed_ = true;
    return ok;
}

// False means that a step did not complete, not that a driver call answered with an error: a
// failed stop, start, sleep or resume is only printed, and Recover then decides from the adapter's
// state what to do.
bool StorageRound::Strike(StressEvent event)
{
    g7::StorportAdapter* adapter = Adapter();
    auto fatal = [&] {
        // The card's firmware fails under both functions.
        {
            g7::MachineScope scope(env_.a());
            Bus().FireEvent(VbdCallbackFatalError, nullptr, DISPATCH_LEVEL);
        }
        return NicFatalError(env_);
    };
    switch (event) {
    case StressEvent::Halt:
        return NicPauseAndHalt(env_, NdisHaltDeviceDisabled);
    case StressEvent::PnpStopStart: {
        NTSTATUS stopped = STATUS_SUCCESS, started = STATUS_SUCCESS;
        if (!env_.OnA([&] {
                stopped = g7::StorportStopDevice(adapter);
                // The restart is attempted whatever the stop answered; both statuses are reported
                // together afterwards.
                started = g7::StorportRestartDevice(adapter);
            }, std::string(Label()) + ": PnP stop and start", kEventBound))
            return false;
        if (!NT_SUCCESS(stopped) || !NT_SUCCESS(started))
            printf("%s: the stop answered %#x, the start %#x\n", Label(), static_cast<unsigned>(stopped),
                   static_cast<unsigned>(started));
        return true;
    }
    case StressEvent::SurpriseRemoval:
        return RemoveStorage();
    case StressEvent::FatalError:
        return fatal();
    case StressEvent::FatalThenRemoval:
        // The hardware goes: both functions' devices with it.
        if (!fatal() || !RemoveStorage() || !NicSurpriseRemoval(env_)) return false;
        NicRemoveDevice(env_);
        nic_removed_ = true;
        return true;
    case StressEvent::PowerCycle: {
        // A system sleep: the storage function goes down first, its network function
        // after it, and they come back the other way round.
        NTSTATUS down = STATUS_SUCCESS, up = STATUS_SUCCESS;
        if (!env_.OnA([&] { down = g7::StorportSetSystemPower(adapter, StorPowerActionSleep); },
                      std::string(Label()) + ": sleep", kEventBound))
            return false;
        // This sets power_refused_, which makes Recover ask for a restart of the network function.
        if (!NicPowerCycle(env_, &power_refused_)) return false;
        if (!env_.OnA([&] { up = g7::StorportResumePower(adapter); }, std::string(Label()) + ": resume", kEventBound))
            return false;
        if (!NT_SUCCESS(down) || !NT_SUCCESS(up))
            printf("%s: the sleep answered %#x, the resume %#x\n", Label(), static_cast<unsigned>(down),
                   static_cast<unsigned>(up));
        return true;
    }
    default:
        // Events without a case above touch neither function here and count as struck.
        return true;
    }
}

// Works from the bottom up: network function, receive handlers, storage function, then the
// driver's session or target. Each layer needs the one below it, so the first failure ends the
// recovery.
bool StorageRound::Recover(StressEvent event)
{
    const bool restart = event == StressEvent::FatalError || event == StressEvent::FatalThenRemoval ||
                         power_refused_ || (event == StressEvent::FirmwareSilent && NicFailed(env_));
    // A removed network function is not also restarted. After FatalThenRemoval, for example,
    // `restart` is true but nic_removed_ is true as well, so the last argument is false; after
    // FatalError alone it is true.
    if (!NicBackUp(env_, IfIndex(), restart && !nic_removed_)) return false;
    nic_removed_ = false;
    ReturnReceives();
    // A failed or stopped storage function is taken down and added again, as PnP does
    // with a device that failed.
    if (!removed_) {
        g7::StorportAdapterState state;
        {
            g7::MachineScope scope(env_.a());
            state = g7::StorportStateOf(Adapter());
        }
        // After a fatal error the device is replaced even if Storport still reports it as Started,
        // since that state does not show that the hardware under it failed.
        if (state != g7::StorportAdapterState::Started || event == StressEvent::FatalError) {
            printf("%s: %s; the system removes it and adds it again\n", Label(), g7::StorportAdapterStateName(state));
            if (!RemoveStorage()) return false;
        } else if (DriverGaveUp()) {
            printf("%s: started, but its driver gave it up after the event; the system removes it and adds it again\n",
                   Label());
            if (!RemoveStorage()) return false;
        }
    }
    // Reached both when the event itself removed the device and when the block above just did, so
    // the two cases share one path for adding it.
    if (removed_) {
        g7::StorportAdapter* adapter = nullptr;
        NTSTATUS added = STATUS_UNSUCCESSFUL, started = STATUS_UNSUCCESSFUL;
        if (!env_.OnA([&] {
                added = g7::StorportAddDevice(env_.a(), Image().driver_object(), Bus().pdo(), &adapter);
                // A failed add leaves no adapter to start, so `started` keeps its initial failure
                // status.
                if (NT_SUCCESS(added)) started = g7::StorportStartDevice(adapter);
            }, std::string(Label()) + ": add and start again", kEventBound))
            return false;
        if (!NT_SUCCESS(added)) {
            env_.outcome().Fail(std::string(Label()) + Printf(": Storport could not add it again (%#x)",
                                                              static_cast<unsigned>(added)));
            return false;
        }
        // The adapter is recorded before the start status is checked, so a device that was added
        // but failed to start can still be taken down by RemoveStorage.
        Adapter() = adapter;
        AdapterChanged();
        removed_ = false;
        added_again_ = true;
        if (!NT_SUCCESS(started)) {
            env_.outcome().Fail(std::string(Label()) +
                                Printf(": find and initialise failed after the event (%#x)", static_cast<unsigned>(started)));
            return false;
        }
    }
    // Runs last, with added_again_ already set: the NVMe round uses that flag to forget the target
    // of the earlier device and add it anew.
    return Reconnect();
}

}  // namespace g7sim

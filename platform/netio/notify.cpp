// Change notifications of the IP helper: registrations, and their delivery at
// PASSIVE_LEVEL on a system worker, one callback at a time in the order of the changes.
#include "g7/faults.h"
#include "netio_state.h"

namespace g7::netio {

// The work item that empties a machine's pending notifications.
struct Delivery {
    // Embedded, so the work item lives exactly as long as the Delivery. The Delivery is also the
    // context the worker receives, and the worker frees it.
    IO_WORKITEM item;
    MachineState* machine;
};

namespace {

// The family is that of the change. A registration for AF_UNSPEC takes changes of every family,
// and a cancelled one takes none, which keeps new entries out while its cancel waits.
bool Matches(const Registration& r, NotifyKind kind, ADDRESS_FAMILY family)
{
    return !r.cancelled && r.kind == kind && (r.family == AF_UNSPEC || r.family == family);
}

// Runs callbacks until the queue is empty, including entries added meanwhile, then frees its own
// Delivery. The lock is dropped around each callback, so a callback may query tables, register or
// cancel another registration.
void DeliverPending(PVOID io_object, PVOID context, PIO_WORKITEM item)
{
    UNREFERENCED_PARAMETER(io_object);
    UNREFERENCED_PARAMETER(item);
    auto* delivery = static_cast<Delivery*>(context);
    MachineState& m = *delivery->machine;
    for (;;) {
        PendingNotification n;
        {
            std::lock_guard<std::mutex> lk(Lock());
            State& s = StateOf(m);
            if (s.pending.empty()) {
                // Cleared under the same lock that saw the queue empty. A change queued afterwards
                // finds no delivery and schedules a new one, so no entry is stranded.
                s.delivery = nullptr;
                break;
            }
            n = s.pending.front();
            s.pending.pop_front();
            // Cancellation drops a registration's pending entries, so this one is live.
            n.registration->running++;
            // Lets CancelMibChangeNotify2 recognise a cancel made from inside the callback itself.
            n.registration->running_thread = CurrentThread();
            // The event is cleared before the lock is released, so a cancel that comes next sees
            // the callback as running and waits.
            KeClearEvent(&n.registration->idle);
        }
        Registration* r = n.registration;
        if (r->kind == NotifyKind::UnicastAddress)
            r->address_callback(r->context, n.has_row ? &n.address_row : nullptr, n.type);
        else
            r->route_callback(r->context, n.has_row ? &n.route_row : nullptr, n.type);
        std::lock_guard<std::mutex> lk(Lock());
        r->running_thread = nullptr;
        // The event is set with the lock held. A cancel woken by it needs the lock before it can
        // free the registration, so this thread is done with r by then.
        if (--r->running == 0) KeSetEvent(&r->idle, IO_NO_INCREMENT, FALSE);
    }
    IoUninitializeWorkItem(&delivery->item);
    delete delivery;
}

void Schedule(State& s)
{
    // At most one delivery exists per machine, which is what keeps callbacks one at a time and in
    // order.
    if (s.delivery != nullptr || s.pending.empty()) return;
    auto* delivery = new Delivery{};
    delivery->machine = s.machine;
    IoInitializeWorkItem(nullptr, &delivery->item);
    // Recorded before the item is queued; the lock held by the caller keeps the worker from
    // reading the queue until both are done.
    s.delivery = delivery;
    IoQueueWorkItemEx(&delivery->item, DeliverPending, DelayedWorkQueue, delivery);
}

void Queue(State& s, Registration* only, NotifyKind kind, ADDRESS_FAMILY family, const PendingNotification& proto)
{
    for (auto& r : s.registrations) {
        // With 'only' set, kind and family are not examined and just that registration gets the
        // entry. Otherwise each matching registration gets its own copy.
        if (only != nullptr ? r.get() != only : !Matches(*r, kind, family)) continue;
        PendingNotification n = proto;
        n.registration = r.get();
        s.pending.push_back(n);
    }
    Schedule(s);
}

NETIO_STATUS Register(NotifyKind kind, ADDRESS_FAMILY family, PVOID callback, PVOID context, BOOLEAN initial,
                      HANDLE* handle, const char* call)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    NTSTATUS status;
    if (ShouldFail(call, &status)) return status;
    if (callback == nullptr || handle == nullptr || (family != AF_UNSPEC && !IsKnownFamily(family)))
        return STATUS_INVALID_PARAMETER;
    auto r = std::make_unique<Registration>();
    r->kind = kind;
    r->family = family;
    if (kind == NotifyKind::UnicastAddress)
        r->address_callback = reinterpret_cast<PUNICAST_IPADDRESS_CHANGE_CALLBACK>(callback);
    else
        r->route_callback = reinterpret_cast<PIPFORWARD_CHANGE_CALLBACK>(callback);
    r->context = context;
    // Starts signalled, so cancelling a registration whose callback never ran does not block.
    KeInitializeEvent(&r->idle, NotificationEvent, TRUE);
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    Registration* raw = r.get();
    s.registrations.push_back(std::move(r));
    // The lock is still held, so the initial callback cannot start until *handle has been stored.
    if (initial) QueueInitialNotification(s, raw);
    *handle = raw;
    return STATUS_SUCCESS;
}

}  // namespace

void QueueAddressNotification(State& s, const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type)
{
    // As on Windows, the row names the address; the caller reads the rest with a query.
    PendingNotification n;
    n.type = type;
    n.has_row = true;
    // The other fields keep their initial values, so a callback must not read them as the
    // address's settings.
    n.address_row.Address = row.Address;
    n.address_row.InterfaceLuid = row.InterfaceLuid;
    n.address_row.InterfaceIndex = row.InterfaceIndex;
    Queue(s, nullptr, NotifyKind::UnicastAddress, row.Address.si_family, n);
}

void QueueRouteNotification(State& s, const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type)
{
    PendingNotification n;
    n.type = type;
    n.has_row = true;
    n.route_row.InterfaceLuid = row.InterfaceLuid;
    n.route_row.InterfaceIndex = row.InterfaceIndex;
    n.route_row.DestinationPrefix = row.DestinationPrefix;
    n.route_row.NextHop = row.NextHop;
    Queue(s, nullptr, NotifyKind::Route, row.DestinationPrefix.Prefix.si_family, n);
}

void QueueInitialNotification(State& s, Registration* registration)
{
    // has_row stays false, so the callback gets a null row with the initial type. It goes through
    // the same queue as changes and so keeps its place among them.
    PendingNotification n;
    n.type = MibInitialNotification;
    Queue(s, registration, registration->kind, AF_UNSPEC, n);
}

void ForgetDeliveries(State& s)
{
    // A delivery still queued when its machine is gone never runs; the verifier has
    // reported its work item already.
    delete s.delivery;
    s.delivery = nullptr;
    // Pending entries hold raw pointers to registrations, so both lists are emptied together.
    s.pending.clear();
    s.registrations.clear();
}

}  // namespace g7::netio

using namespace g7;
using namespace g7::netio;

NETIO_STATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                          PVOID CallerContext, BOOLEAN InitialNotification,
                                          HANDLE* NotificationHandle)
{
    return Register(NotifyKind::UnicastAddress, Family, reinterpret_cast<PVOID>(Callback), CallerContext,
                    InitialNotification, NotificationHandle, "NotifyUnicastIpAddressChange");
}

NETIO_STATUS NotifyRouteChange2(ADDRESS_FAMILY AddressFamily, PIPFORWARD_CHANGE_CALLBACK Callback,
                                PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle)
{
    return Register(NotifyKind::Route, AddressFamily, reinterpret_cast<PVOID>(Callback), CallerContext,
                    InitialNotification, NotificationHandle, "NotifyRouteChange2");
}

NETIO_STATUS CancelMibChangeNotify2(HANDLE NotificationHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "CancelMibChangeNotify2");
    NTSTATUS status;
    if (ShouldFail("CancelMibChangeNotify2", &status)) return status;
    Registration* r = nullptr;
    {
        std::lock_guard<std::mutex> lk(Lock());
        State& s = StateOf(CurrentState());
        // The handle is only compared with known registrations and never dereferenced, so a stale
        // or foreign value gives STATUS_INVALID_PARAMETER. A second cancel while the first still
        // waits gets the same answer.
        for (auto& each : s.registrations)
            if (each.get() == NotificationHandle) r = each.get();
        if (r == nullptr || r->cancelled) return STATUS_INVALID_PARAMETER;
        if (r->running > 0 && r->running_thread == CurrentThread())
            BugCheck(kDriverVerifierDetectedViolation,
                     "CancelMibChangeNotify2 of %p from its own callback, which it would wait for forever",
                     NotificationHandle);
        r->cancelled = true;
        // Entries not yet started are dropped, so after this only a callback already in progress
        // can still use r.
        std::erase_if(s.pending, [&](const PendingNotification& n) { return n.registration == r; });
    }
    // The wait must be outside the lock, since the worker needs the lock to mark the callback
    // finished. Once the call returns, no callback of this registration runs, and the caller may
    // free its context.
    KeWaitForSingleObject(&r->idle, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    // The registration is destroyed only here, after the wait, because the worker and the event
    // both use it until then.
    s.registrations.remove_if([&](const std::unique_ptr<Registration>& each) { return each.get() == r; });
    return STATUS_SUCCESS;
}

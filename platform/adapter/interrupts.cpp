// The holdoff model of an ingress queue and the delivery of its interrupts.
//
// An update word with timer index 0-6 arms the queue (7 only returns entries). An
// armed queue that holds unread entries raises its interrupt once its holdoff timer
// (index 0-5, started by the arming update) has run out, at once when the packet
// count is enabled and the unread entries reach the threshold of its packet-count
// index, or at once for index 6; raising disarms it. A timer that runs out with
// nothing unread leaves the queue armed and expired, so the next entry raises at once.
//
// An egress update whose work request did not ask for an interrupt (update bit 31
// clear) is written and counted as unread, but triggers nothing by itself: it neither
// fires an immediate or expired arm nor completes a packet count. It reaches the
// driver with the queue's next interrupt (its holdoff timer, other traffic, or the
// next arming while it is still unread). This keeps completion-only updates from
// costing an interrupt each, which is what the work request's two bits distinguish.
#include "adapter/sim_adapter_state.h"
#include "g7/machine.h"
#include "../kernel/stress_hooks.h"

namespace g7 {

namespace {

// The lists of one thread, by nesting depth. Plain pointers in a thread-local of fixed
// layout: reaching them is one load, with no guard and no call for the thread's copy.
// The lists are made on first use and freed as the thread ends.
constexpr int kKeptBatchDepth = 8;
struct BatchLists {
    std::vector<PendingInterrupt>* lists[kKeptBatchDepth];
    int depth;
};
constinit thread_local BatchLists t_batch_lists __attribute__((tls_model("initial-exec"))) = {};

struct BatchListsRelease {
    ~BatchListsRelease()
    {
        for (std::vector<PendingInterrupt>*& list : t_batch_lists.lists) {
            delete list;
            list = nullptr;
        }
    }
};

std::vector<PendingInterrupt>* MakeBatchList(int depth)
{
    // Touched once per thread, when its first list is made: it frees them at the end.
    thread_local BatchListsRelease release;
    (void)release;
    auto* list = new std::vector<PendingInterrupt>();
    list->reserve(8);
    t_batch_lists.lists[depth] = list;
    return list;
}

// The bus's own interrupt forwarding runs the registered routine at device level.
constexpr KIRQL kBusInterruptIrql = 6;

void HoldoffTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* timer = static_cast<HoldoffTimer*>(context);
    SimAdapter::State& state = *timer->state;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    {
        AdapterLock lk(state.mu);
        if (state.dying) return;
        state.TimerExpired(timer->iq_qid, out);
    }
    state.Deliver(out);
}

}  // namespace

InterruptBatch::InterruptBatch()
{
    BatchLists& kept = t_batch_lists;
    const int depth = kept.depth++;
    if (depth < kKeptBatchDepth) {
        list_ = kept.lists[depth] != nullptr ? kept.lists[depth] : MakeBatchList(depth);
    } else {
        list_ = new std::vector<PendingInterrupt>();
        owned_ = true;
    }
    list_->clear();
}

InterruptBatch::~InterruptBatch()
{
    t_batch_lists.depth--;
    if (owned_)
        delete list_;
    else
        list_->clear();
}

void SimAdapter::State::IngressUpdate(IngressContext& iq, ULONG word, std::vector<PendingInterrupt>& out)
{
    ReturnIngressCredits(iq, word & G7NIC_IQ_UPDATE_CONSUMED_MASK);
    const ULONG timer_index = (word >> G7NIC_IQ_UPDATE_TIMER_SHIFT) & G7NIC_IQ_UPDATE_TIMER_MASK;
    iq.timer_index = timer_index;
    iq.count_enable = (word & G7NIC_IQ_UPDATE_COUNT_ENABLE) != 0;
    if (timer_index == 7) return;
    iq.armed = true;
    iq.timer_expired = false;
    CancelHoldoffTimer(iq);
    if (timer_index < 6) StartHoldoffTimer(iq, config.holdoff_timer_us[timer_index]);
    // Entries the driver left unread when it re-armed count as news.
    EvaluateHoldoff(iq, true, out);
}

void SimAdapter::State::EvaluateHoldoff(IngressContext& iq, bool may_interrupt, std::vector<PendingInterrupt>& out)
{
    if (!iq.armed || !may_interrupt) return;
    const ULONG unread = (iq.entries - 1) - iq.credits;
    if (unread == 0) return;
    const bool count_reached = iq.count_enable && unread >= config.holdoff_count[iq.packet_count_index & 3];
    if (iq.timer_index == 6 || count_reached || iq.timer_expired) Raise(iq, out);
}

void SimAdapter::State::Raise(IngressContext& iq, std::vector<PendingInterrupt>& out)
{
    iq.armed = false;
    iq.timer_expired = false;
    CancelHoldoffTimer(iq);
    iq.interrupts++;
    if (iq.forwarded) {
        // Bus-owned mode: the firmware forwards to the bus's queue and the bus runs
        // what command 8 registered for this queue.
        auto it = bus_interrupts.find(static_cast<USHORT>(iq.absolute_id));
        if (it != bus_interrupts.end()) {
            out.push_back(PendingInterrupt{nullptr, 0, it->second.routine, it->second.context});
            return;
        }
        // A queue forwarded to another of the function's ingress queues (a raw queue's,
        // to its provider's RDMA queue) posts a notification entry there, naming itself
        // and its latest entry, as a CQ does; nothing else registered loses it.
        const ULONG target = iq.interrupt_index;
        if (target == iq.qid || ingress.count(target) == 0) return;
        const ULONG latest = (iq.next_entry + iq.entries - 2) % (iq.entries - 1);
        if (!PostRdmaNotificationLocked(target, iq.qid, latest, out))
            Fault(FormatText("ingress queue %u cannot take the notification of ingress queue %u", target, iq.qid));
        return;
    }
    if (!interrupt_device || iq.interrupt_index >= interrupt_messages) {
        Fault(FormatText("ingress queue %u: interrupt index %u has no interrupt line (%u lines)", iq.qid,
                         iq.interrupt_index, interrupt_messages));
        return;
    }
    out.push_back(PendingInterrupt{interrupt_device, iq.interrupt_index, nullptr, nullptr});
}

void SimAdapter::State::StartHoldoffTimer(IngressContext& iq, ULONG microseconds)
{
    HoldoffTimer& t = timers[iq.qid];
    if (!t.initialized) {
        KeInitializeTimer(&t.timer);
        KeInitializeDpc(&t.dpc, HoldoffTimerDpc, &t);
        t.initialized = true;
    }
    const int64_t ticks = Microseconds(microseconds);
    iq.timer_running = true;
    iq.timer_deadline = machine->Now() + ticks;
    LARGE_INTEGER due;
    due.QuadPart = -ticks;
    KeSetTimer(&t.timer, due, &t.dpc);
}

void SimAdapter::State::CancelHoldoffTimer(IngressContext& iq)
{
    if (!iq.timer_running) return;
    iq.timer_running = false;
    HoldoffTimer& t = timers[iq.qid];
    if (t.initialized) KeCancelTimer(&t.timer);
}

void SimAdapter::State::TimerExpired(ULONG qid, std::vector<PendingInterrupt>& out)
{
    auto it = ingress.find(qid);
    if (it == ingress.end()) return;
    IngressContext& iq = it->second;
    // A DPC of an earlier arming may still have been queued: only the current
    // timer's deadline counts.
    if (!iq.timer_running || machine->Now() < iq.timer_deadline) return;
    iq.timer_running = false;
    if (!iq.armed) return;
    iq.timer_expired = true;
    EvaluateHoldoff(iq, true, out);
}

void SimAdapter::State::CancelAllTimers()
{
    bool queued = false;
    for (HoldoffTimer& t : timers) {
        if (!t.initialized) continue;
        KeCancelTimer(&t.timer);
        if (!KeRemoveQueueDpc(&t.dpc)) queued = true;
    }
    // A timer DPC already running finishes on its own thread; wait for it before the
    // state goes (the adapter is destroyed on a thread of its machine).
    if (queued && KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
}

void SimAdapter::State::Deliver(const std::vector<PendingInterrupt>& interrupts, bool frames_taken)
{
    // Frames leave before the interrupts that report their work requests done.
    DeliverFrames(frames_taken);
    auto raise = [](const PendingInterrupt& p) {
        if (p.device)
            FireInterrupt(p.device, p.message);
        else
            RunInterruptRoutine(p.routine, p.context, kBusInterruptIrql);
    };
    const PerturbDraw perturbed =
        interrupts.empty() ? PerturbDraw{} : PerturbDrawHere(PerturbPoint::AdapterDelivery);
    if (!perturbed.perturbed) {
        for (const PendingInterrupt& p : interrupts) raise(p);
    } else {
        // Each interrupt reports its own queue, whose entries stay in ring order; the
        // messages of one batch may reach the processors in any order, and late.
        std::vector<PendingInterrupt> order(interrupts);
        uint64_t x = perturbed.bits;
        for (size_t i = order.size(); i > 1; i--) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            std::swap(order[i - 1], order[(x >> 33) % i]);
        }
        for (const PendingInterrupt& p : order) {
            PerturbYieldHere(perturbed);
            raise(p);
        }
    }
    // Then what the RDMA engine put on its links for adapters of this machine.
    DeliverRdmaLinks();
}

}  // namespace g7

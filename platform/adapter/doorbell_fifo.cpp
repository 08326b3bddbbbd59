// The doorbell FIFO. Kernel doorbells wait in it until the adapter has taken them; it
// drains at a fixed rate in machine time. Register 0x10A4 shows its level (bits 0-17)
// and threshold (bits 18-29). Reaching the threshold is reported full, falling below it
// again empty; a doorbell lost (at capacity, or by the test knob) is reported dropped,
// and its queue's producer index stays behind the driver's until the driver resyncs it.
//
// The model applies an admitted doorbell to its queue at once: the level only tells the
// driver how far behind a real FIFO would be, which is all its flow control reads.
#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

constexpr ULONG kThresholdShift = 18;
constexpr ULONG kThresholdMask = 0xFFF;
constexpr ULONG kLevelMask = G7NIC_DB_FIFO_COUNT_MASK;

// The empty report: once the level has fallen below the threshold, and never before the
// function heard the full report it ends.
void EmptyDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* s = static_cast<SimAdapter::State*>(context);
    SimAdapter::DoorbellFifoSink sink;
    {
        AdapterLock lk(s->mu);
        SimAdapter::State::DoorbellFifo& f = s->db_fifo;
        f.timer_armed = false;
        if (s->dying || !f.full) return;
        s->SettleDoorbellFifo();
        if (!f.full_delivered || f.level >= s->config.db_fifo_threshold) {
            s->ArmDoorbellFifoTimer();
            return;
        }
        f.full = false;
        f.drop_reported = false;
        f.counts.empty_events++;
        sink = f.sink;
    }
    if (sink) sink(SimDoorbellFifoEvent::Empty);
}

void EventDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* s = static_cast<SimAdapter::State*>(context);
    for (;;) {
        SimAdapter::DoorbellFifoSink sink;
        SimDoorbellFifoEvent event;
        {
            AdapterLock lk(s->mu);
            SimAdapter::State::DoorbellFifo& f = s->db_fifo;
            if (f.queued.empty()) {
                f.events_queued.store(false, std::memory_order_relaxed);
                return;
            }
            event = f.queued.front();
            f.queued.erase(f.queued.begin());
            sink = f.sink;
        }
        if (sink) sink(event);
        AdapterLock lk(s->mu);
        s->db_fifo.full_delivered = true;  // the empty report may follow
    }
}

}  // namespace

void SimAdapter::State::InitDoorbellFifo()
{
    DoorbellFifo& f = db_fifo;
    f.drain_per_us = config.db_fifo_drain_per_us;
    f.drain_budget = UINT64_MAX;
    f.settled = machine->Now();
    KeInitializeTimer(&f.empty_timer);
    KeInitializeDpc(&f.empty_dpc, EmptyDpc, this);
    KeSetTargetProcessorDpc(&f.empty_dpc, 0);
    KeInitializeDpc(&f.event_dpc, EventDpc, this);
    // Apart from the empty report, so that a full report can reach the function while
    // it is still handling the last empty one.
    KeSetTargetProcessorDpc(&f.event_dpc, static_cast<CHAR>(machine->processor_count() - 1));
}

void SimAdapter::State::SettleDoorbellFifo()
{
    DoorbellFifo& f = db_fifo;
    const Ticks now = machine->Now();
    if (f.level == 0 || f.drain_per_us == 0 || now <= f.settled) {
        if (f.level == 0 || f.drain_per_us == 0) f.settled = now;
        return;
    }
    uint64_t drained = static_cast<uint64_t>(now - f.settled) * f.drain_per_us / kTicksPerMicrosecond;
    const bool budget_spent = drained >= f.drain_budget;
    if (budget_spent) drained = f.drain_budget;
    if (drained >= f.level) drained = f.level;
    f.level -= static_cast<ULONG>(drained);
    f.drain_budget -= drained;
    // Keep the part of a doorbell's time not yet drained.
    f.settled += static_cast<Ticks>(drained * kTicksPerMicrosecond / f.drain_per_us);
    if (f.level == 0) f.settled = now;
    if (budget_spent) {
        f.drain_per_us = 0;  // the test's budget is spent: the FIFO holds from here
        f.settled = now;
    }
}

void SimAdapter::State::ArmDoorbellFifoTimer()
{
    DoorbellFifo& f = db_fifo;
    if (f.timer_armed || f.drain_per_us == 0 || dying) return;
    const ULONG threshold = config.db_fifo_threshold;
    const ULONG over = f.level >= threshold ? f.level - threshold + 1 : 0;
    // Round up, and at least one tick: the report comes once the level is below.
    Ticks wait = static_cast<Ticks>((uint64_t{over} * kTicksPerMicrosecond + f.drain_per_us - 1) / f.drain_per_us);
    if (wait == 0) wait = 1;
    LARGE_INTEGER due;
    due.QuadPart = -wait;
    f.timer_armed = true;
    KeSetTimer(&f.empty_timer, due, &f.empty_dpc);
}

bool SimAdapter::State::AdmitKernelDoorbell()
{
    DoorbellFifo& f = db_fifo;
    SettleDoorbellFifo();
    bool lost = false;
    if (f.drop_next > 0) {
        f.drop_next--;
        lost = true;
    } else if (f.level >= config.db_fifo_capacity) {
        lost = true;
    }
    if (lost) {
        f.counts.dropped++;
        // One report per overflow: the function recovers every queue at once, and the
        // FIFO is reported again only after it has drained.
        if (!f.drop_reported) {
            f.drop_reported = true;
            f.counts.drop_events++;
            f.queued.push_back(SimDoorbellFifoEvent::Dropped);
            f.events_queued.store(true, std::memory_order_relaxed);
        }
        // A FIFO that loses doorbells has overflowed: the function holds its doorbells
        // after the recovery until it hears the FIFO drained.
        if (!f.full) {
            f.full = true;
            f.full_delivered = false;
            ArmDoorbellFifoTimer();
        }
        return false;
    }
    f.level++;
    if (!f.full && f.level >= config.db_fifo_threshold) {
        f.full = true;
        f.full_delivered = false;
        f.counts.full_events++;
        f.queued.push_back(SimDoorbellFifoEvent::Full);
        f.events_queued.store(true, std::memory_order_relaxed);
        ArmDoorbellFifoTimer();
    }
    return true;
}

ULONG SimAdapter::State::DoorbellFifoStatus()
{
    SettleDoorbellFifo();
    return (db_fifo.level & kLevelMask) | (config.db_fifo_threshold & kThresholdMask) << kThresholdShift;
}

void SimAdapter::State::KickDoorbellFifoEvents()
{
    if (!db_fifo.events_queued.load(std::memory_order_relaxed)) return;
    KeInsertQueueDpc(&db_fifo.event_dpc, nullptr, nullptr);
}

void SimAdapter::State::CancelDoorbellFifo()
{
    KeCancelTimer(&db_fifo.empty_timer);
    const bool empty_queued = !KeRemoveQueueDpc(&db_fifo.empty_dpc);
    const bool event_queued = !KeRemoveQueueDpc(&db_fifo.event_dpc);
    if ((empty_queued || event_queued) && KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
}

void SimAdapter::SetDoorbellFifoSink(DoorbellFifoSink sink)
{
    AdapterLock lk(state_->mu);
    state_->db_fifo.sink = std::move(sink);
}

SimDoorbellFifoState SimAdapter::DoorbellFifo() const
{
    AdapterLock lk(state_->mu);
    state_->SettleDoorbellFifo();
    SimDoorbellFifoState out = state_->db_fifo.counts;
    out.level = state_->db_fifo.level;
    out.threshold = state_->config.db_fifo_threshold;
    out.full = state_->db_fifo.full;
    return out;
}

void SimAdapter::SetDoorbellFifoDrainRate(ULONG per_us, uint64_t budget)
{
    AdapterLock lk(state_->mu);
    State& s = *state_;
    s.SettleDoorbellFifo();
    s.db_fifo.drain_per_us = budget == 0 ? 0 : per_us;
    s.db_fifo.drain_budget = budget;
    s.db_fifo.settled = s.machine->Now();
    if (s.db_fifo.full) s.ArmDoorbellFifoTimer();
}

void SimAdapter::DropKernelDoorbells(ULONG count)
{
    AdapterLock lk(state_->mu);
    state_->db_fifo.drop_next = count;
}

}  // namespace g7

// The simulated adapter as a whole: creation and teardown of its windows, DMA adapter
// and timers, and the harness that tests read it through.
#include <cstdarg>
#include <cstdio>

#include "adapter/sim_adapter_state.h"
#include "g7/machine.h"

namespace g7 {

// Builds the simulated adapter's shared State, takes it down again, and gives callers locked
// access to it in between. Most queries take the one recursive lock, find a context by id in the
// ingress, free-list or egress map, and return a copy, so a result is a snapshot that may be out
// of date once the lock is gone. PostIngressEntry goes further: it writes to a ring under the lock
// and delivers the resulting interrupts after dropping it. Bus addresses pass through State::Dma,
// which records a failed translation as a fault that Faults later returns; ReadRing translates for
// itself and records none.
std::string FormatText(const char* format, ...)
{
    // Longer text is cut to 255 characters plus the terminator, because vsnprintf is given the
    // buffer size.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

void SimAdapter::State::Fault(std::string text)
{
    faults.push_back(std::move(text));
}

// Needs `mu` held, since a failure appends to `faults`. Callers must handle null, which is
// returned both without a DMA adapter and when the range does not translate.
uint8_t* SimAdapter::State::Dma(ULONG64 bus, size_t length, const char* what, ULONG a, ULONG b)
{
    void* host = dma ? TranslateBusAddress(dma, bus, length) : nullptr;
    if (!host) {
        // The name is formatted only on failure, so a successful access pays nothing for it. A
        // `what` without conversions, such as "free-list buffer", simply ignores `a` and `b`.
        char name[96];
        std::snprintf(name, sizeof(name), what, a, b);
        Fault(FormatText("%s: bus address %#llx (+%zu) is not registered with the DMA adapter", name,
                         static_cast<unsigned long long>(bus), length));
    }
    return static_cast<uint8_t*>(host);
}

SimAdapter::SimAdapter(Machine& machine, const SimAdapterConfig& config) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.self = this;
    s.machine = &machine;
    s.config = config;
    s.rdma.memory.Configure(config.rdma_ranges);
    s.dma = CreateDmaAdapter(machine, config.dma);
    // The handlers must exist before the windows are mapped, because each mapping is given a raw
    // pointer to its handler. State keeps ownership.
    s.bar0_handler = std::make_unique<RegisterWindow>(s, false);
    s.doorbell_handler = std::make_unique<RegisterWindow>(s, true);
    s.bar0 = MapRegisterWindow(machine, config.register_window_size, s.bar0_handler.get());
    s.doorbells = MapRegisterWindow(machine, config.doorbell_window_size, s.doorbell_handler.get());
    for (ULONG port = 0; port < kSimPorts; port++) s.DcbDefaults(port);
    s.InitDoorbellFifo();
    // Slot i serves the ingress queue with id i for the adapter's whole life. The back pointer
    // stays valid because State is heap-allocated and does not move.
    for (ULONG i = 0; i < kMaxContexts; i++) {
        HoldoffTimer& t = s.timers[i];
        t.state = &s;
        t.iq_qid = i;
    }
}

SimAdapter::~SimAdapter()
{
    State& s = *state_;
    {
        // The lock covers only the flag. It is released before the cancels below, so a callback on
        // another thread that is waiting for it can still finish.
        AdapterLock lk(s.mu);
        s.dying = true;
    }
    s.CancelDcbxTimers();
    s.CancelAllTimers();
    s.CancelOffloadTimer();
    s.CancelTcpTimer();
    s.CancelDoorbellFifo();
    // The windows go while their handlers still exist: State, which owns the handlers, is
    // destroyed only after this body ends.
    if (s.bar0) UnmapRegisterWindow(s.bar0);
    if (s.doorbells) UnmapRegisterWindow(s.doorbells);
    if (s.dma) FreeDmaAdapter(s.dma);
}

// This and the following accessors take no lock; they return what the constructor put in place.
Machine& SimAdapter::machine() const { return *state_->machine; }

const SimAdapterConfig& SimAdapter::config() const { return state_->config; }
PUCHAR SimAdapter::register_window() const { return state_->bar0; }
ULONG SimAdapter::register_window_size() const { return state_->config.register_window_size; }
PUCHAR SimAdapter::doorbell_window() const { return state_->doorbells; }
ULONG SimAdapter::doorbell_window_size() const { return state_->config.doorbell_window_size; }
PDMA_ADAPTER SimAdapter::dma_adapter() const { return state_->dma; }

void SimAdapter::SetInterruptDevice(PDEVICE_OBJECT device, ULONG message_count)
{
    AdapterLock lk(state_->mu);
    state_->interrupt_device = device;
    state_->interrupt_messages = message_count;
}

void SimAdapter::ConnectBusInterrupt(USHORT absolute_id, PKSERVICE_ROUTINE routine, PVOID context)
{
    AdapterLock lk(state_->mu);
    // Assignment replaces an earlier registration for the same id.
    state_->bus_interrupts[absolute_id] = BusInterrupt{routine, context};
}

void SimAdapter::DisconnectBusInterrupt(USHORT absolute_id)
{
    AdapterLock lk(state_->mu);
    state_->bus_interrupts.erase(absolute_id);
}

// The contexts stay in their maps, so Queues and ReadRing still find them, while PostIngressEntry
// and TakeFreeListBuffer refuse a queue that is not started.
void SimAdapter::StopFunction()
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    for (auto& [qid, iq] : s.ingress) s.StopIngress(iq);
    for (auto& [qid, eq] : s.egress) eq.started = false;
    for (auto& [id, fl] : s.free_lists) fl.started = false;
}

// Lists ingress queues, then free lists, then egress queues, each group in ascending id order
// because the maps are sorted.
std::vector<SimQueueInfo> SimAdapter::Queues() const
{
    const State& s = *state_;
    AdapterLock lk(s.mu);
    std::vector<SimQueueInfo> out;
    for (const auto& [qid, iq] : s.ingress) out.push_back(s.InfoOf(iq));
    for (const auto& [id, fl] : s.free_lists) out.push_back(s.InfoOf(fl));
    for (const auto& [qid, eq] : s.egress) out.push_back(s.InfoOf(eq));
    return out;
}

std::optional<SimQueueInfo> SimAdapter::Queue(SimQueueKind kind, ULONG qid) const
{
    const State& s = *state_;
    AdapterLock lk(s.mu);
    if (kind == SimQueueKind::Ingress) {
        auto it = s.ingress.find(qid);
        if (it != s.ingress.end()) return s.InfoOf(it->second);
    } else if (kind == SimQueueKind::FreeList) {
        auto it = s.free_lists.find(qid);
        if (it != s.free_lists.end()) return s.InfoOf(it->second);
    } else {
        auto it = s.egress.find(qid);
        // One map holds several egress kinds, so an id that exists under another kind counts as
        // not found.
        if (it != s.egress.end() && it->second.kind == kind) return s.InfoOf(it->second);
    }
    return std::nullopt;
}

std::optional<ULONG> SimAdapter::FirmwareEventQueue() const
{
    const State& s = *state_;
    AdapterLock lk(s.mu);
    // A virtual function names its event queue; a physical function's is the one
    // ingress queue without free lists.
    for (const auto& [qid, iq] : s.ingress)
        if (iq.started && iq.event_queue_bit) return qid;
    // A separate second pass, so a marked queue wins whatever its id: if queue 8 has no free lists
    // and queue 9 has the event bit, the answer is 9.
    for (const auto& [qid, iq] : s.ingress)
        if (iq.started && iq.free_lists[0] == G7NIC_FW_NO_FREE_LIST && iq.free_lists[1] == G7NIC_FW_NO_FREE_LIST)
            return qid;
    return std::nullopt;
}

// False means either that the queue is unknown or not started, or that it had no credit for the
// entry.
bool SimAdapter::PostIngressEntry(ULONG iq_qid, const uint8_t (&entry)[64])
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool written = false;
    {
        AdapterLock lk(s.mu);
        auto it = s.ingress.find(iq_qid);
        if (it == s.ingress.end() || !it->second.started) return false;
        written = s.WriteIngressEntry(it->second, entry, true, out);
    }
    // Deliver must run without this function's hold of `mu`, hence the inner block above; the
    // interrupts wait in the batch until then.
    s.Deliver(out);
    return written;
}

// This really takes the buffer from the list, so a second call does not return the same one again.
std::optional<SimFreeListBuffer> SimAdapter::TakeFreeListBuffer(ULONG fl_qid)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    auto it = s.free_lists.find(fl_qid);
    if (it == s.free_lists.end() || !it->second.started) return std::nullopt;
    return s.TakeBuffer(it->second);
}

// Translates the buffer's full capacity. Unlike ReadRing, a failure here returns null and adds a
// fault.
void* SimAdapter::FreeListBufferMemory(const SimFreeListBuffer& buffer)
{
    AdapterLock lk(state_->mu);
    return state_->Dma(buffer.bus_address, buffer.capacity, "free-list buffer");
}

std::optional<SimHoldoffState> SimAdapter::Holdoff(ULONG iq_qid) const
{
    const State& s = *state_;
    AdapterLock lk(s.mu);
    auto it = s.ingress.find(iq_qid);
    if (it == s.ingress.end()) return std::nullopt;
    const IngressContext& iq = it->second;
    // The last value is the number of usable entries in use. One slot of the ring is not usable,
    // so 64 entries with 60 credits give 63 - 60 = 3.
    return SimHoldoffState{iq.armed, iq.timer_index, iq.count_enable, iq.timer_expired, (iq.entries - 1) - iq.credits};
}

std::vector<uint8_t> SimAdapter::ReadRing(SimQueueKind kind, ULONG qid) const
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    ULONG64 ring = 0;
    size_t bytes = 0;
    if (kind == SimQueueKind::Ingress) {
        auto it = s.ingress.find(qid);
        if (it == s.ingress.end()) return {};
        ring = it->second.ring;
        // Widening to size_t comes before the multiplication, so the product is not computed in
        // ULONG. An ingress ring has no status page added, unlike the other two kinds.
        bytes = size_t{it->second.entries} * G7NIC_RSP_ENTRY_SIZE;
    } else if (kind == SimQueueKind::FreeList) {
        auto it = s.free_lists.find(qid);
        if (it == s.free_lists.end()) return {};
        ring = it->second.ring;
        bytes = size_t{it->second.entries} * G7NIC_FL_HW_ELEM_SIZE + G7NIC_STATUS_PAGE_SIZE;
    } else {
        auto it = s.egress.find(qid);
        if (it == s.egress.end() || it->second.kind != kind) return {};
        ring = it->second.ring;
        // For 128 entries this is 128 * 64 = 8192 bytes plus the status page, which follows the
        // descriptors in the returned bytes.
        bytes = size_t{it->second.entries} * kEgressDescriptorSize + G7NIC_STATUS_PAGE_SIZE;
    }
    // A harness read is not a device access: no fault when the memory is gone.
    const void* host = s.dma ? TranslateBusAddress(s.dma, ring, bytes) : nullptr;
    // An empty vector therefore stands for an unknown queue, a kind mismatch or unregistered
    // memory alike.
    if (!host) return {};
    const auto* p = static_cast<const uint8_t*>(host);
    return std::vector<uint8_t>(p, p + bytes);
}

// Zero is also a valid index, so use Queue to tell an unknown id from an idle queue. The same
// holds for the credit and interrupt counts below.
ULONG SimAdapter::EgressProducerIndex(ULONG eq_qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->egress.find(eq_qid);
    return it == state_->egress.end() ? 0 : it->second.producer;
}

ULONG SimAdapter::FreeListCredits(ULONG fl_qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->free_lists.find(fl_qid);
    return it == state_->free_lists.end() ? 0 : it->second.credits;
}

ULONG SimAdapter::IngressCredits(ULONG iq_qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->ingress.find(iq_qid);
    return it == state_->ingress.end() ? 0 : it->second.credits;
}

// The count lives in the queue's context, so it reads 0 once that context is gone.
uint64_t SimAdapter::InterruptsRaised(ULONG iq_qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->ingress.find(iq_qid);
    return it == state_->ingress.end() ? 0 : it->second.interrupts;
}

// Returns a full copy made under the lock, so the caller can walk it while the adapter keeps
// logging.
std::vector<std::vector<uint8_t>> SimAdapter::MailboxLog() const
{
    AdapterLock lk(state_->mu);
    return state_->mailbox_log;
}

std::vector<ULONG> SimAdapter::KernelDoorbellLog() const
{
    AdapterLock lk(state_->mu);
    return state_->kernel_doorbell_log;
}

std::vector<ULONG> SimAdapter::WorkQueueDoorbellLog() const
{
    AdapterLock lk(state_->mu);
    return state_->wq_doorbell_log;
}

std::vector<ULONG> SimAdapter::GtsLog() const
{
    AdapterLock lk(state_->mu);
    return state_->gts_log;
}

// Overwrites the whole injection, so whatever remained of an earlier one is dropped. Parameter
// failures are kept separately and are not affected.
void SimAdapter::InjectMailboxFailure(int result, ULONG count, ULONG skip)
{
    AdapterLock lk(state_->mu);
    state_->mailbox_injection = State::Injection{result, count, skip};
}

void SimAdapter::InjectParamsFailure(int result, ULONG count, ULONG skip)
{
    AdapterLock lk(state_->mu);
    state_->params_injection = State::Injection{result, count, skip};
}

std::vector<std::string> SimAdapter::Faults() const
{
    AdapterLock lk(state_->mu);
    return state_->faults;
}

// The handler runs under the same lock, so a replacement from another thread waits until a running
// call has ended.
void SimAdapter::SetEgressWorkRequestHandler(EgressWorkRequestHandler handler)
{
    AdapterLock lk(state_->mu);
    state_->egress_handler = std::move(handler);
}

}  // namespace g7

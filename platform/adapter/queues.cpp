// Queue contexts and their rings: ingress rings written with the generation bit and
// only against credit, free lists consumed in ring order against the doorbells'
// credits, egress rings consumed work request by work request with their status
// pages. Later engines (transmit, receive) build on these primitives.
#include "adapter/sim_adapter_state.h"

#include <cstring>

#include <g7_rdma_formats.h>

namespace g7 {

namespace {
constexpr ULONG kFreeListIncrementUnits = 0x1fff;
}  // namespace

ULONG SimAdapter::State::AllocateId(bool ingress_space)
{
    auto& used = ingress_space ? ingress_ids_used : egress_ids_used;
    for (ULONG id = ingress_space ? kFirstIngressId : kFirstEgressId; id < kMaxContexts; id++) {
        if (!used[id]) {
            used[id] = true;
            return id;
        }
    }
    return 0;
}

void SimAdapter::State::ReleaseId(bool ingress_space, ULONG id)
{
    if (id < kMaxContexts) (ingress_space ? ingress_ids_used : egress_ids_used)[id] = false;
}

SimQueueInfo SimAdapter::State::InfoOf(const IngressContext& iq) const
{
    SimQueueInfo info{};
    info.kind = SimQueueKind::Ingress;
    info.qid = iq.qid;
    info.absolute_id = iq.absolute_id;
    info.entries = iq.entries;
    info.ring_bus_address = iq.ring;
    info.started = iq.started;
    info.interrupt_index = iq.interrupt_index;
    info.forwarded = iq.forwarded;
    info.update_iq = 0;
    info.channel = iq.channel;
    info.vi = iq.vi;
    info.free_list_ids[0] = iq.free_lists[0];
    info.free_list_ids[1] = iq.free_lists[1];
    info.producer_index = iq.next_entry;
    info.credits = iq.credits;
    info.generation = iq.generation;
    info.packet_count_index = iq.packet_count_index;
    info.congestion = iq.congestion;
    return info;
}

SimQueueInfo SimAdapter::State::InfoOf(const EgressContext& eq) const
{
    SimQueueInfo info{};
    info.kind = eq.kind;
    info.qid = eq.qid;
    info.absolute_id = eq.absolute_id;
    info.entries = eq.entries;
    info.ring_bus_address = eq.ring;
    info.started = eq.started;
    info.update_iq = eq.update_iq;
    info.completion_iq = eq.completion_iq;
    info.channel = eq.channel;
    info.vi = eq.vi;
    info.settings = eq.settings;
    info.producer_index = eq.producer;
    info.consumer_index = eq.consumer;
    return info;
}

SimQueueInfo SimAdapter::State::InfoOf(const FreeListContext& fl) const
{
    SimQueueInfo info{};
    info.kind = SimQueueKind::FreeList;
    info.qid = fl.id;
    info.absolute_id = fl.absolute_id;
    info.entries = fl.entries;
    info.ring_bus_address = fl.ring;
    info.started = fl.started;
    info.owner_iq = fl.owner_iq;
    info.settings = fl.settings;
    info.fetch_settings = fl.fetch;
    info.producer_index = fl.producer_units;
    info.consumer_index = fl.next_slot;
    info.credits = fl.credits;
    return info;
}

bool SimAdapter::State::WriteIngressEntry(IngressContext& iq, const uint8_t* entry, bool may_interrupt,
                                          std::vector<PendingInterrupt>& out)
{
    if (!iq.started || iq.credits == 0) return false;
    uint8_t* slot = Dma(iq.ring + ULONG64{iq.next_entry} * G7NIC_RSP_ENTRY_SIZE, G7NIC_RSP_ENTRY_SIZE,
                        "ingress queue %u entry %u", iq.qid, iq.next_entry);
    if (!slot) return false;
    std::memcpy(slot, entry, G7NIC_RSP_GEN_BYTE);
    constexpr ULONG kAfterControl = G7NIC_RSP_GEN_BYTE + 1;
    std::memcpy(slot + kAfterControl, entry + kAfterControl, G7NIC_RSP_ENTRY_SIZE - kAfterControl);
    // The generation bit goes last: the driver takes an entry as soon as it sees it.
    const uint8_t generation = iq.generation ? G7NIC_RSP_GEN_BIT : 0;
    const uint8_t control = static_cast<uint8_t>((entry[G7NIC_RSP_GEN_BYTE] & ~G7NIC_RSP_GEN_BIT) | generation);
    __atomic_store_n(slot + G7NIC_RSP_GEN_BYTE, control, __ATOMIC_RELEASE);
    // Entry N-1 is the status entry: the adapter wraps after N-1 entries.
    if (++iq.next_entry == iq.entries - 1) {
        iq.next_entry = 0;
        iq.generation ^= 1;
    }
    iq.credits--;
    EvaluateHoldoff(iq, may_interrupt, out);
    return true;
}

void SimAdapter::State::ReturnIngressCredits(IngressContext& iq, ULONG consumed)
{
    const ULONG limit = iq.entries - 1;
    if (iq.credits + consumed > limit) {
        Fault(FormatText("ingress queue %u: update returns %u entries, only %u were written", iq.qid, consumed,
                         limit - iq.credits));
        iq.credits = limit;
        return;
    }
    iq.credits += consumed;
}

void SimAdapter::State::FreeListDoorbell(FreeListContext& fl, ULONG units)
{
    // Bit 13 of a free-list doorbell marks its kind (the PacketDirect path sets it with
    // bit 14); no ring holds 8192 units, so it is never part of the increment.
    units &= kFreeListIncrementUnits;
    const ULONG buffers = units * 8;
    // The adapter can never hold a buffer in every slot: producer == consumer would
    // read as empty.
    if (units > fl.entries || fl.credits + buffers > fl.entries - 1) {
        Fault(FormatText("free list %u: doorbell of %u buffers exceeds the ring (%u held, %u slots)", fl.id, buffers,
                         fl.credits, fl.entries));
        return;
    }
    fl.credits += buffers;
    fl.producer_units = (fl.producer_units + units) % (fl.entries / 8);
}

std::optional<SimFreeListBuffer> SimAdapter::State::TakeBuffer(FreeListContext& fl)
{
    if (fl.credits == 0) return std::nullopt;
    const uint8_t* slot = Dma(fl.ring + ULONG64{fl.next_slot} * G7NIC_FL_HW_ELEM_SIZE, G7NIC_FL_HW_ELEM_SIZE,
                              "free list %u slot %u", fl.id, fl.next_slot);
    if (!slot) return std::nullopt;
    const ULONG64 address = G7GetBe64(slot);
    SimFreeListBuffer buffer{};
    buffer.slot = fl.next_slot;
    buffer.size_index = static_cast<ULONG>(address & G7NIC_FL_SIZE_INDEX_MASK);
    buffer.bus_address = address & ~G7NIC_FL_SIZE_INDEX_MASK;
    buffer.capacity = buffer.size_index < 10 ? config.free_list_buffer_sizes[buffer.size_index] : 0;
    if (buffer.capacity == 0) {
        Fault(FormatText("free list %u slot %u: size index %u names no buffer size", fl.id, fl.next_slot,
                         buffer.size_index));
        return std::nullopt;
    }
    fl.next_slot = (fl.next_slot + 1) % fl.entries;
    fl.credits--;
    WriteStatusPage(fl.ring, fl.entries, G7NIC_FL_HW_ELEM_SIZE, fl.next_slot, "free-list status page");
    return buffer;
}

namespace {

// The status page's consumer index: one 16-bit store, as the hardware's status-page
// write is, so the driver never sees half of an update.
void StoreStatusIndex(uint8_t* page, ULONG index)
{
    uint16_t cidx;
    G7PutBe16(reinterpret_cast<uint8_t*>(&cidx), static_cast<uint16_t>(index));
    __atomic_store_n(reinterpret_cast<uint16_t*>(page + 4), cidx, __ATOMIC_RELEASE);
}

}  // namespace

void SimAdapter::State::WriteStatusPage(ULONG64 ring, ULONG entries, ULONG entry_size, ULONG index, const char* what)
{
    uint8_t* page = Dma(ring + ULONG64{entries} * entry_size, G7NIC_STATUS_PAGE_SIZE, what);
    if (!page) return;
    StoreStatusIndex(page, index);
}

void SimAdapter::State::EgressDoorbell(EgressContext& eq, ULONG count, std::vector<PendingInterrupt>& out)
{
    const ULONG in_flight = (eq.producer + eq.entries - eq.consumer) % eq.entries;
    if (in_flight + count > eq.entries - 1) {
        Fault(FormatText("egress queue %u: doorbell of %u descriptors overruns the ring (%u in flight, %u slots)", eq.qid,
                         count, in_flight, eq.entries));
        return;
    }
    eq.producer = (eq.producer + count) % eq.entries;
    if (config.process_egress_on_doorbell) ConsumeEgress(eq, out);
}

ULONG SimAdapter::State::ConsumeEgress(EgressContext& eq, std::vector<PendingInterrupt>& out)
{
    ULONG taken = 0;
    // The ring and its status page in one translation for the pass, as the engine holds
    // a queue's context while it serves a doorbell. A ring the DMA adapter does not hold
    // whole is read descriptor by descriptor, and each unregistered one faults alone.
    uint8_t* ring = nullptr;
    const size_t ring_bytes = size_t{eq.entries} * kEgressDescriptorSize;
    auto translate_ring = [&] {
        ring = dma == nullptr ? nullptr
                              : static_cast<uint8_t*>(TranslateBusAddress(dma, eq.ring, ring_bytes + G7NIC_STATUS_PAGE_SIZE));
    };
    if (eq.started && !eq.stalled && eq.consumer != eq.producer) translate_ring();
    auto descriptor = [&](ULONG index) -> const uint8_t* {
        if (ring != nullptr) return ring + size_t{index} * kEgressDescriptorSize;
        return Dma(eq.ring + ULONG64{index} * kEgressDescriptorSize, kEgressDescriptorSize,
                   "egress queue %u descriptor %u", eq.qid, index);
    };
    auto write_status = [&] {
        if (ring != nullptr)
            StoreStatusIndex(ring + ring_bytes, eq.consumer);
        else
            WriteStatusPage(eq.ring, eq.entries, kEgressDescriptorSize, eq.consumer, "egress status page");
    };
    while (eq.started && !eq.stalled && eq.consumer != eq.producer) {
        const ULONG available = (eq.producer + eq.entries - eq.consumer) % eq.entries;
        const uint8_t* first = descriptor(eq.consumer);
        if (!first) {
            eq.stalled = true;
            break;
        }
        const ULONG len16 = first[7];
        const ULONG bytes = len16 * 16;
        const ULONG descriptors = (bytes + kEgressDescriptorSize - 1) / kEgressDescriptorSize;
        if (len16 == 0 || descriptors > available) {
            // The hardware stops at a work request it cannot take; so does the model.
            Fault(FormatText("egress queue %u: work request at %u has length %u (16-byte units) with %u descriptors "
                             "announced",
                             eq.qid, eq.consumer, len16, available));
            eq.stalled = true;
            break;
        }
        eq.wr_buffer.resize(bytes);
        ULONG copied = 0;
        ULONG index = eq.consumer;
        bool ok = true;
        if (ring != nullptr && eq.consumer + descriptors <= eq.entries) {
            std::memcpy(eq.wr_buffer.data(), first, bytes);
            copied = bytes;
        }
        while (copied < bytes) {
            const ULONG chunk = std::min<ULONG>(kEgressDescriptorSize, bytes - copied);
            const uint8_t* d = descriptor(index);
            if (!d) {
                ok = false;
                break;
            }
            std::memcpy(eq.wr_buffer.data() + copied, d, chunk);
            copied += chunk;
            index = (index + 1) % eq.entries;  // a work request may cross the ring end
        }
        if (!ok) {
            eq.stalled = true;
            break;
        }
        consume_depth++;
        const bool ethernet = eq.kind == SimQueueKind::EthernetEgress;
        bool served = false;
        if (ethernet) TransmitWorkRequest(eq, eq.wr_buffer.data(), bytes);
        else served = OffloadWorkRequest(eq, eq.wr_buffer.data(), bytes, out);
        if (egress_handler) {
            egress_handler(*self, InfoOf(eq), eq.wr_buffer.data(), bytes);
            // A test's hook may have changed what the DMA adapter holds.
            if (ring != nullptr) translate_ring();
        }
        consume_depth--;
        eq.consumer = (eq.consumer + descriptors) % eq.entries;
        taken++;
        const ULONG flags = G7GetBe32(eq.wr_buffer.data() + 4);
        // An offload request's header has no update bits: the adapter reports every
        // one it serves, so that its owner gets it back.
        const bool update_interrupt = served || (flags & 0x80000000u) != 0;
        const bool update_request = (flags & 0x40000000u) != 0;
        auto raw_cq = ethernet ? rdma.raw_completion_cqs.find(eq.qid) : rdma.raw_completion_cqs.end();
        if (raw_cq != rdma.raw_completion_cqs.end()) {
            // A raw queue reports each request that asks for it on its CQ instead.
            if (update_interrupt) {
                uint8_t cqe[64] = {};
                G7PutBe32(cqe + G7NIC_CQE_HEADER, eq.qid << G7NIC_CQE_QPID_SHIFT | G7NIC_CQE_TYPE_SQ);
                WriteCqe(raw_cq->second, cqe, false, out);
            }
        } else if (update_request || update_interrupt) {
            write_status();
            PostEgressUpdateLocked(eq, update_interrupt, out);
        }
    }
    if (taken) write_status();
    return taken;
}

void SimAdapter::State::StopIngress(IngressContext& iq)
{
    iq.started = false;
    iq.armed = false;
    iq.timer_expired = false;
    CancelHoldoffTimer(iq);
    for (USHORT id : iq.free_lists) {
        auto fl = free_lists.find(id);
        if (fl != free_lists.end()) fl->second.started = false;
    }
}

void SimAdapter::State::FreeIngress(ULONG qid)
{
    auto it = ingress.find(qid);
    if (it == ingress.end()) return;
    StopIngress(it->second);
    // The free lists belong to the ingress context: they go with it, free list 1
    // included, although the free command names only free list 0.
    for (USHORT id : it->second.free_lists) {
        if (free_lists.erase(id)) ReleaseId(false, id);
    }
    ReleaseId(true, qid);
    ingress.erase(it);
}

bool SimAdapter::State::EgressContextInfo(ULONG id, ULONG* producer)
{
    auto eq = egress.find(id);
    if (eq != egress.end()) {
        *producer = eq->second.producer;
        return true;
    }
    auto fl = free_lists.find(id);
    if (fl != free_lists.end()) {
        *producer = fl->second.producer_units;
        return true;
    }
    // An RDMA send or receive queue: its producer in 64-byte units, as its doorbells
    // announced it.
    auto wq = rdma.wqs.find(id);
    if (wq != rdma.wqs.end()) {
        *producer = wq->second.producer;
        return true;
    }
    return false;
}

void SimAdapter::SetProcessEgressOnDoorbell(bool on)
{
    AdapterLock lk(state_->mu);
    state_->config.process_egress_on_doorbell = on;
}

ULONG SimAdapter::ProcessEgress(ULONG eq_qid)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    ULONG taken = 0;
    {
        AdapterLock lk(s.mu);
        auto it = s.egress.find(eq_qid);
        if (it == s.egress.end()) return 0;
        taken = s.ConsumeEgress(it->second, out);
    }
    s.Deliver(out);
    return taken;
}

}  // namespace g7

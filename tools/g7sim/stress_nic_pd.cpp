// The PacketDirect part of qvg7ndis's stress round: a PacketDirect client (a protocol
// bound to A's adapter) opens a provider through OID_PD_OPEN_PROVIDER, allocates a
// transmit queue and keeps frames posted on it, each to B from an address of its own
// (B counts what arrives). In NIC-switch rounds the provider is opened on a host VPort
// of its own, whose receive queues it takes: buffers are kept posted there, and B sends
// lists to the VPort's address, which must land in them. The client's buffers lie in
// memory the adapter reaches (common buffers of the function's DMA adapter). Each frame
// posted for sending is a request that ends when the provider hands its buffer back;
// each receive buffer must come back exactly once (with a frame, or flushed). Before the
// system pauses A's adapter the client unbinds: it flushes its receive queues, takes
// back every buffer (a buffer of a device that failed may never come back: it goes with
// its queue), frees its queues and closes the provider. Afterwards it binds again and
// frames must flow both ways.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "kernel/virt/pd_client.h"
#include "sriov_run.h"
#include "stress_nic.h"

namespace g7sim {

namespace {

constexpr ULONG kPdVPort = 3;
constexpr ULONG kPdVPortFilter = 3;
constexpr ULONG kPdVPortPairs = 2;
constexpr ULONG kStride = 2048;
constexpr ULONG kTxBuffers = 32;
constexpr ULONG kRxBuffersPerQueue = 32;
constexpr ULONG kMaxRxQueues = 4;
constexpr uint64_t kTxStream = 3000;  // frames the stream posts in all
constexpr int kCarried = 4;
const std::array<uint8_t, 6> kPdMac{0x02, 0x16, 0x3e, 0x00, 0x30, 0x03};

class PacketDirectWork : public NicWork {
public:
    PacketDirectWork(NicRoundServices& round, NicVirtualisation mode) : NicWork(round), on_vport_(mode == NicVirtualisation::NicSwitch) {}

    void Prepare(g7::BackToBackOptions& o) override
    {
        // PacketDirect is offered with NDK and user-mode NetworkDirect.
        o.keywords.insert(o.keywords.end(), {{"*PacketDirect", 1}, {"UserModeNetworkDirect", 1}});
        auto before = o.prepare;
        o.prepare = [before](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
            if (before) before(machine, child, receiver);
            g7::NdisSetRoutinePresent(machine, "NdisMTriggerPDDrainNotification", true);
        };
    }

    bool SetUp() override { return (!on_vport_ || MakeVPort()) && Bind(); }

    void Start() override
    {
        std::lock_guard<std::mutex> lk(mu_);
        streaming_ = true;
        Stream();
        FramesToTheVPort(16);
    }

    void Tick() override
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!bound_ || unbinding_) return;
        g7::MachineScope scope(env().a());
        Drain();
        Stream();
    }

    void Leave(bool hardware_gone) override
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!bound_ || unbinding_) return;
            // From here on the ticks leave the queues to the unbind.
            unbinding_ = true;
        }
        printf("the PacketDirect client unbinds\n");
        Unbind(hardware_gone);
    }

    bool Recover(bool new_adapter) override
    {
        if (bound_) return true;
        return (!on_vport_ || !new_adapter || MakeVPort()) && Bind();
    }

    void Carry() override
    {
        std::lock_guard<std::mutex> lk(mu_);
        before_rx_ = received_;
        before_at_b_ = round_.ReceivedOnBFrom(kPdMac);
        g7::MachineScope scope(env().a());
        for (int i = 0; i < kCarried; i++) PostTx();
        FramesToTheVPort(kCarried);
    }

    std::string Carried() override
    {
        const bool arrived = env().Wait([&] {
            std::lock_guard<std::mutex> lk(mu_);
            return round_.ReceivedOnBFrom(kPdMac) >= before_at_b_ + kCarried &&
                   (!on_vport_ || received_ >= before_rx_ + kCarried);
        }, g7::Seconds(10));
        if (arrived) return "";
        return Printf("B took %llu of the PacketDirect queue's %d frames, its receive queues %llu of B's %d",
                      (unsigned long long)(round_.ReceivedOnBFrom(kPdMac) - before_at_b_), kCarried,
                      (unsigned long long)(received_ - before_rx_), on_vport_ ? kCarried : 0);
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!bound_) return;
            unbinding_ = true;
        }
        bool running = false;
        if (env().pair().a().adapter != nullptr) {
            g7::MachineScope scope(env().a());
            running = g7::NdisAdapterStateOf(env().pair().a().adapter) == g7::NdisAdapterRunState::Running;
        }
        if (!running) {
            // A's adapter went without the unbind (the round failed on the way): its
            // provider went with it; only the client's own memory is left.
            FreeMemory();
            return;
        }
        Unbind(false);
        if (on_vport_) {
            std::vector<uint8_t> b(12, 0);
            b[0] = NDIS_OBJECT_TYPE_DEFAULT;
            b[1] = 1;
            b[2] = 12;
            memcpy(b.data() + 8, &kPdVPort, 4);
            const NDIS_STATUS s = sriov::HostOid(env().pair().a(), NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, &b);
            if (s != NDIS_STATUS_SUCCESS) outcome().Fail(Printf("A: the PacketDirect VPort did not go: %#x", static_cast<unsigned>(s)));
        }
    }

    std::string Counts() override
    {
        return Printf("PacketDirect: %llu frame(s) sent (%llu went with their queue), %llu received on %lu queue(s)",
                      (unsigned long long)sent_, (unsigned long long)left_with_queue_, (unsigned long long)received_,
                      static_cast<unsigned long>(rx_queues_.size()));
    }

private:
    struct Buffer {
        PD_BUFFER* pd;
        Tracked* tracked = nullptr;  // a transmit buffer's request while it is posted
        bool posted = false;
    };

    // The client's own host VPort, as the host's NDIS makes one for it.
    bool MakeVPort()
    {
        std::string why;
        if (MakeHostVPort(env().pair().a(), kPdVPort, kPdVPortPairs, kPdVPortFilter, kPdMac, &why)) return true;
        return Fail("A: the PacketDirect client's " + why);
    }

    // The provider opened (on the client's VPort in NIC-switch rounds), its receive
    // queues taken there, a transmit queue, and the buffers over common-buffer memory.
    bool Bind()
    {
        g7::BackToBackHost& a = env().pair().a();
        g7::MachineScope scope(env().a());
        NDIS_PD_OPEN_PROVIDER_PARAMETERS open =
            pdclient::OpenParameters(on_vport_ ? NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID : 0, kPdVPort);
        std::vector<uint8_t> b(sizeof(open));
        memcpy(b.data(), &open, sizeof(open));
        const NDIS_STATUS s = sriov::AdapterOid(a.adapter, NdisRequestMethod, OID_PD_OPEN_PROVIDER, &b);
        memcpy(&open, b.data(), sizeof(open));
        if (s != NDIS_STATUS_SUCCESS || open.ProviderHandle == nullptr || open.ProviderDispatch == nullptr)
            return Fail(Printf("A: no PacketDirect provider opened: %#x", static_cast<unsigned>(s)));
        provider_ = open.ProviderHandle;
        dispatch_ = open.ProviderDispatch;
        bound_ = true;
        // The memory, before any queue may be handed a buffer.
        dma_ = a.sim().dma_adapter();
        const ULONG bytes = (kTxBuffers + kMaxRxQueues * kRxBuffersPerQueue) * kStride;
        memory_ = static_cast<PUCHAR>(dma_->DmaOperations->AllocateCommonBuffer(dma_, bytes, &bus_, TRUE));
        if (memory_ == nullptr) return Fail("A: no memory for the PacketDirect buffers");
        memory_bytes_ = bytes;
        pd_buffers_.assign(kTxBuffers + kMaxRxQueues * kRxBuffersPerQueue, PD_BUFFER{});
        pdclient::LayBuffers(pd_buffers_, memory_, static_cast<ULONG64>(bus_.QuadPart), kStride, 64, 0);
        buffers_.clear();
        for (PD_BUFFER& pd : pd_buffers_) buffers_.push_back(Buffer{&pd});

        NDIS_PD_QUEUE_PARAMETERS tx = pdclient::TransmitQueueParameters();
        NTSTATUS q = dispatch_->NdisPDAllocateQueue(provider_, &tx, &tx_);
        if (q != STATUS_SUCCESS || tx_ == nullptr) return Fail(Printf("A: no PacketDirect transmit queue: %#x", static_cast<unsigned>(q)));
        if (on_vport_) {
            NDIS_PD_QUEUE* queues[kMaxRxQueues] = {};
            NDIS_PD_QUEUE_PARAMETERS params[kMaxRxQueues] = {};
            ULONG count = kMaxRxQueues, size = sizeof(params), element = 0;
            q = dispatch_->NdisPDAcquireReceiveQueues(provider_, 0, queues, &count, params, &size, &element);
            if (q != STATUS_SUCCESS) return Fail(Printf("A: the PacketDirect client took no receive queue: %#x", static_cast<unsigned>(q)));
            acquired_ = true;
            rx_queues_.assign(queues, queues + count);
            for (ULONG i = 0; i < count; i++) PostRx(i);
        }
        return true;
    }

    Buffer& TxBuffer(ULONG i) { return buffers_[i]; }
    Buffer& RxBuffer(ULONG queue, ULONG i) { return buffers_[kTxBuffers + queue * kRxBuffersPerQueue + i]; }

    // Every receive buffer of queue `queue` that is not posted goes to it. Under mu_.
    void PostRx(ULONG queue)
    {
        PD_BUFFER* head = nullptr;
        PD_BUFFER** link = &head;
        for (ULONG i = 0; i < kRxBuffersPerQueue; i++) {
            Buffer& b = RxBuffer(queue, i);
            if (b.posted) continue;
            b.posted = true;
            b.pd->DataStart = 0;
            b.pd->DataLength = 0;
            *link = b.pd;
            link = &b.pd->NextPDBuffer;
        }
        *link = nullptr;
        if (head == nullptr) return;
        NDIS_PD_QUEUE* q = rx_queues_[queue];
        PD_BUFFER** tail = nullptr;
        q->Dispatch->PDPostAndDrainBufferList(q, &head, &tail, 0);
        // What the queue would not take is the client's again.
        for (PD_BUFFER* p = head; p != nullptr; p = p->NextPDBuffer) ByPd(p)->posted = false;
    }

    // One frame to B on the transmit queue, when a buffer is free. Under mu_.
    bool PostTx()
    {
        for (ULONG i = 0; i < kTxBuffers; i++) {
            Buffer& b = TxBuffer(i);
            if (b.posted) continue;
            const std::array<uint8_t, 6> to = env().pair().b().mac();
            // Lengths from the count, not the round's draws: the ticks post these, and
            // how many ticks pass before a draw is up to the threads.
            const std::vector<uint8_t> frame = pdclient::LocalFrame(to.data(), kPdMac.data(), 60 + (sent_ * 167) % 1400,
                                                                    static_cast<uint8_t>(sent_));
            b.pd->DataStart = 64;
            b.pd->DataLength = static_cast<ULONG>(frame.size());
            memcpy(b.pd->DataBufferVirtualAddress + 64, frame.data(), frame.size());
            b.pd->NextPDBuffer = nullptr;
            b.posted = true;
            b.tracked = round_.Track("PD send");
            PD_BUFFER* post = b.pd;
            PD_BUFFER** tail = nullptr;
            tx_->Dispatch->PDPostAndDrainBufferList(tx_, &post, &tail, 0);
            if (post != nullptr) {
                // The queue is full: the frame waits for another turn.
                b.posted = false;
                round_.End(b.tracked);
                return false;
            }
            sent_++;
            return true;
        }
        return false;
    }

    // Frames kept posted on the transmit queue up to the stream's length. Under mu_.
    void Stream()
    {
        if (!streaming_) return;
        g7::MachineScope scope(env().a());
        while (sent_ < kTxStream && PostTx()) {
        }
    }

    // `count` lists from B to the client's VPort (NIC-switch rounds).
    void FramesToTheVPort(int count)
    {
        if (!on_vport_) return;
        for (int i = 0; i < count; i++) {
            g7::FrameFields flow;
            flow.src_mac = env().pair().b().mac();
            flow.dst_mac = kPdMac;
            flow.l4 = g7::kIpProtoUdp;
            flow.src_port = static_cast<uint16_t>(32000 + i);
            flow.dst_port = 7000;
            flow.payload_length = 32 + static_cast<size_t>(env().Draw(1000));
            round_.SendList(false, flow, 1, "B list", 0);
        }
    }

    Buffer* ByPd(PD_BUFFER* pd)
    {
        const size_t i = static_cast<size_t>(pd - pd_buffers_.data());
        return i < buffers_.size() ? &buffers_[i] : nullptr;
    }

    // What the queues hand back: transmit buffers end their requests, receive buffers
    // count their frames and go back to their queue. A buffer the client did not post
    // fails the round. Under mu_, in A's scope.
    void Drain()
    {
        const auto take = [&](NDIS_PD_QUEUE* q, bool receive) {
            for (;;) {
                PD_BUFFER* drained = nullptr;
                PD_BUFFER** tail = &drained;
                PD_BUFFER* none = nullptr;
                const ULONG n = q->Dispatch->PDPostAndDrainBufferList(q, &none, &tail, 64);
                for (PD_BUFFER* p = drained; p != nullptr; p = p->NextPDBuffer) {
                    Buffer* b = ByPd(p);
                    if (b == nullptr || !b->posted) {
                        outcome().Fail("PacketDirect: a queue handed back a buffer that was not posted on it");
                        continue;
                    }
                    b->posted = false;
                    if (receive) {
                        if (p->DataLength != 0) received_++;
                    } else {
                        round_.End(b->tracked);
                        b->tracked = nullptr;
                    }
                }
                if (n < 64) break;
            }
        };
        if (tx_ != nullptr) take(tx_, false);
        for (ULONG i = 0; i < rx_queues_.size(); i++) {
            take(rx_queues_[i], true);
            if (!unbinding_) PostRx(i);
        }
    }

    size_t Posted(bool receive) const
    {
        size_t n = 0;
        for (size_t i = 0; i < buffers_.size(); i++)
            if (buffers_[i].posted && (i >= kTxBuffers) == receive) n++;
        return n;
    }

    // The unbind: receive queues flushed and every buffer taken back, the queues freed,
    // the provider closed, the memory freed. On a thread of A; the ticks keep off. mu_ is
    // never held across a call that may wait for machine time (freeing a queue waits for
    // the firmware's answers): the thread that moves the time ticks this work and would
    // wait for mu_ itself, and time would stand still.
    void Unbind(bool hardware_gone)
    {
        g7::MachineScope scope(env().a());
        for (NDIS_PD_QUEUE* q : rx_queues_) q->Dispatch->PDFlushQueue(q);
        // Transmit buffers come back once the adapter sent them; a device that failed may
        // never send them.
        for (int ms = 0; ms < 2000; ms++) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                Drain();
                if (Posted(false) == 0 && Posted(true) == 0) break;
            }
            env().a().Advance(g7::Milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            // A failed device cannot stop its receive queues: their buffers stay theirs and
            // go with them.
            if (Posted(true) != 0 && !hardware_gone)
                outcome().Fail(Printf("PacketDirect: %zu receive buffer(s) not handed back after the flush", Posted(true)));
            if (Posted(false) != 0 && !hardware_gone)
                outcome().Fail(Printf("PacketDirect: %zu transmit buffer(s) not handed back 2 s after they were posted",
                                      Posted(false)));
            for (Buffer& b : buffers_) {
                if (b.tracked == nullptr) continue;
                left_with_queue_++;
                round_.End(b.tracked);
                b.tracked = nullptr;
                b.posted = false;
            }
        }
        if (acquired_) dispatch_->NdisPDReleaseReceiveQueues(provider_);
        acquired_ = false;
        rx_queues_.clear();
        if (tx_ != nullptr) dispatch_->NdisPDFreeQueue(tx_);
        tx_ = nullptr;
        NDIS_PD_CLOSE_PROVIDER_PARAMETERS close = pdclient::CloseParameters(provider_);
        std::vector<uint8_t> b(sizeof(close));
        memcpy(b.data(), &close, sizeof(close));
        const NDIS_STATUS s = sriov::HostOid(env().pair().a(), NdisRequestSetInformation, OID_PD_CLOSE_PROVIDER, &b);
        if (s != NDIS_STATUS_SUCCESS)
            outcome().Fail(Printf("A: the PacketDirect provider did not close: %#x", static_cast<unsigned>(s)));
        provider_ = nullptr;
        dispatch_ = nullptr;
        FreeMemory();
    }

    // Once no queue holds a buffer of it.
    void FreeMemory()
    {
        {
            g7::MachineScope scope(env().a());
            if (memory_ != nullptr) dma_->DmaOperations->FreeCommonBuffer(dma_, memory_bytes_, bus_, memory_, TRUE);
        }
        // The ticks read these.
        std::lock_guard<std::mutex> lk(mu_);
        memory_ = nullptr;
        bound_ = false;
        unbinding_ = false;
    }

    bool Fail(const std::string& why)
    {
        outcome().Fail(why);
        return false;
    }

    const bool on_vport_;
    std::mutex mu_;
    bool bound_ = false;
    bool unbinding_ = false;
    bool streaming_ = false;
    NDIS_PD_PROVIDER_HANDLE provider_ = nullptr;
    const NDIS_PD_PROVIDER_DISPATCH* dispatch_ = nullptr;
    NDIS_PD_QUEUE* tx_ = nullptr;
    std::vector<NDIS_PD_QUEUE*> rx_queues_;
    bool acquired_ = false;
    PDMA_ADAPTER dma_ = nullptr;
    PUCHAR memory_ = nullptr;
    ULONG memory_bytes_ = 0;
    PHYSICAL_ADDRESS bus_{};
    std::vector<PD_BUFFER> pd_buffers_;
    std::vector<Buffer> buffers_;
    uint64_t sent_ = 0, received_ = 0, left_with_queue_ = 0;
    uint64_t before_rx_ = 0, before_at_b_ = 0;
};

}  // namespace

std::unique_ptr<NicWork> MakePacketDirectWork(NicRoundServices& round, NicVirtualisation mode)
{
    return std::make_unique<PacketDirectWork>(round, mode);
}

}  // namespace g7sim

// What the adapter writes into a running adapter's ingress queues, as the driver's
// receive path takes it: raw 64-byte response entries (CPL messages, firmware messages,
// egress updates) into the firmware event queue or a receive queue, frames in free-list
// buffers behind a receive message of any content, and frames arriving at the port,
// which the adapter's receive engine classifies itself. What NDIS is handed goes back
// to the driver after each record.
//
// The machine and its adapter stay up from one input to the next while the inputs share
// their options byte: a frame's work is done once NDIS has its lists back and the driver
// has refilled its free lists, as on any running adapter (the rings' positions move on).
// A port message that changed the link or the module is undone by a port message of
// what the adapter came up with. What else a raw entry may change cannot be undone: an
// egress update moves a transmit ring's consumer index and credits, and a message that
// names more or fewer free-list buffers than the adapter filled leaves the driver's view
// of the free list apart from the adapter's. An input after which the link, a transmit
// ring or a free list differs from what the adapter came up with, or the adapter model
// reports a fault, brings a new machine, and so does every thousandth input; so every
// input starts from such an adapter and replays alone. As each machine ends its adapter is halted and removed and the machine
// shut down: a leak or verifier finding is a finding.
//
// Input: one byte of options (bit 0 a G8 adapter, bit 1 RSS off), then records: a byte
// of kind (low two bits: entry, frame with message, frame at the port) and queue, then
// for an entry its 64 bytes; for a frame with message the 40 message bytes, two bytes
// of length (mod 2048) and the frame; for a frame at the port two bytes of length and
// the frame.
#include <cstring>
#include <optional>
#include <vector>

#include "adapter_fixture.h"
#include "fuzz_input.h"
#include "nic_kept_adapter.h"

#include "g7/adapter.h"
#include "g7/ndis_receive.h"

namespace {

struct Queue {
    ULONG iq;
    std::optional<ULONG> fl;
};

// What a receive input may leave changed and the next input would see.
struct AdapterState {
    VbdLinkBlock link;
    UCHAR module;
    NicLinkState link_state;
    struct Ring {
        ULONG producer, consumer;
        LONG credits;
    } tx[G7NIC_TX_QUE_COUNT];
    // Per free list, the buffers the adapter holds and those the driver took from it but
    // has not given back yet (refilled but not announced, or not refilled): constant
    // while the two agree on what the adapter used.
    std::vector<ULONG> free_list_buffers;

    bool operator==(const AdapterState& o) const
    {
        return memcmp(&link, &o.link, sizeof(link)) == 0 && module == o.module &&
               memcmp(&link_state, &o.link_state, sizeof(link_state)) == 0 &&
               memcmp(tx, o.tx, sizeof(tx)) == 0 && free_list_buffers == o.free_list_buffers;
    }
};

class RxHarness : public nictest::NicAdapterTest {
public:
    // The options byte: chip and RSS, which the adapter reads as it comes up.
    using Setup = uint8_t;
    static Setup ReadSetup(g7_fuzz::FuzzInput& in) { return in.Byte() & 3; }

    void TestBody() override {}
    void Begin(Setup options)
    {
        SetUp();
        bool up;
        {
            g7_fuzz::TracesOff quiet;
            a_ = AddBusAdapter((options & 1) ? g7::ChipGeneration::G8 : g7::ChipGeneration::G9);
            if (options & 2) SetAdapterDword(a_, "*RSS", 0);
            for (const auto& [name, value] : g7_fuzz::kSmallestRings) SetAdapterDword(a_, name, value);
            up = InitializeAdapter(a_) == NDIS_STATUS_SUCCESS && g7::NdisRestartAdapter(ndis(a_)) == NDIS_STATUS_SUCCESS;
            machine().Drain();
        }
        if (!up) {
            ADD_FAILURE() << "the adapter did not come up";
            return;
        }
        started_ = true;
        NicCtx* n = nic(a_);
        if (auto fw = sim(a_).FirmwareEventQueue()) queues_.push_back({*fw, std::nullopt});
        for (const NicRespQue& q : n->RespQue)
            if ((q.Header.Flags & G7NIC_QUE_ALLOCATED) != 0)
                queues_.push_back({q.Header.RelQueueId, (q.FreeList[0].Header.Flags & G7NIC_QUE_ALLOCATED) != 0
                                                            ? std::optional<ULONG>(q.FreeList[0].Header.RelQueueId)
                                                            : std::nullopt});
        if (queues_.size() < 2) {
            ADD_FAILURE() << "no receive queue";
            return;
        }
        first_ = State();
    }
    void End()
    {
        if (started_) ReturnReceived();
        g7_fuzz::TracesOff quiet;
        TearDown();
    }
    // A port message's change is undone by the adapter's reply of the link and module it
    // came up with, as the firmware would send when they come back.
    void Reset()
    {
        if (!first_.has_value()) return;
        NicCtx* n = nic(a_);
        const VbdLinkBlock& link = first_->link;
        if (memcmp(&n->Common.LldPort.Link, &link, sizeof(link)) != 0 ||
            n->Common.LldPort.PortChannel[1] != first_->module) {
            (void)sim(a_).PostPortReply(0, link.LinkUp != 0, link.SpeedMbps, link.PauseBits, first_->module);
            machine().Drain();
        }
    }
    bool Clean() { return first_.has_value() && State() == *first_ && sim(a_).Faults().empty(); }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (!first_.has_value()) return;
        for (int records = 0; !in.Empty() && records < 64; records++) {
            const uint8_t kind = in.Byte();
            const Queue& q = queues_[(kind >> 2) % queues_.size()];
            switch (kind & 3) {
            case 0: {
                uint8_t entry[64];
                in.Fill(entry, sizeof(entry));
                (void)sim(a_).PostIngressEntry(q.iq, entry);
                break;
            }
            case 1: {
                uint8_t cpl[40];
                in.Fill(cpl, sizeof(cpl));
                const std::vector<uint8_t> frame = in.Bytes(in.U16() % 2048);
                if (q.fl.has_value() && !frame.empty())
                    (void)sim(a_).PostReceiveBuffer(q.iq, *q.fl, frame.data(), frame.size(), cpl);
                break;
            }
            default: {
                const std::vector<uint8_t> frame = in.Bytes(in.U16() % 2048);
                if (!frame.empty()) sim(a_).ReceiveFromPort(0, frame.data(), frame.size());
                break;
            }
            }
            machine().Drain();
            ReturnReceived();
        }
    }

private:
    // NDIS gives every list back, as a protocol would.
    void ReturnReceived()
    {
        machine().Drain();
        std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
        if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(a_), nbls);
        machine().Drain();
    }

    AdapterState State()
    {
        NicCtx* n = nic(a_);
        AdapterState s{};
        s.link = n->Common.LldPort.Link;
        s.module = n->Common.LldPort.PortChannel[1];
        s.link_state = n->LinkState;
        for (ULONG i = 0; i < G7NIC_TX_QUE_COUNT; i++) {
            const NicTxQue& t = n->TxQue[i];
            s.tx[i] = {t.Header.ProducerIndex, t.Header.ConsumerIndex, t.CreditsAvail};
        }
        for (const NicRespQue& q : n->RespQue) {
            const NicFreeList& f = q.FreeList[0];
            const NicQueHeader& h = f.Header;
            if ((h.Flags & G7NIC_QUE_ALLOCATED) == 0 || h.ElementCount == 0) continue;
            s.free_list_buffers.push_back(sim(a_).FreeListCredits(h.RelQueueId) +
                                          (h.ConsumerIndex + h.ElementCount - h.ProducerIndex) % h.ElementCount +
                                          f.PendingDoorbellCount);
        }
        return s;
    }

    size_t a_ = 0;
    bool started_ = false;
    std::vector<Queue> queues_;
    std::optional<AdapterState> first_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<RxHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

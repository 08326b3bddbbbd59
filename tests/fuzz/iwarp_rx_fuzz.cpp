// What the adapter sends to an iWARP device's RDMA ingress queue, as the receive DPC and
// the provider's receive entry take it: raw 64-byte response entries, RDMA messages of
// any length (inside the entry or in a free-list buffer) and notification entries. Every
// message the provider copies is handled at once or on the device's work list. One
// adapter serves many inputs; an input that leaves the device changed (its flags, an
// endpoint or an abort counted) brings a new machine, and so does every thousandth;
// as a machine ends the adapter is halted and removed and the machine shut down: a leak
// or verifier finding is a finding.
//
// Input: records of a kind byte (low two bits: raw entry, message, notification) and
// then, for a raw entry its 64 bytes; for a message two bytes of length (mod 1024, at
// least 1) and its bytes; for a notification eight bytes (index, queue). Each input
// ends once the connection manager's thread has handled what it queued. What the device
// keeps in pool does not grow as the same (clean) input runs again.
#include "iwarp_fuzz_harness.h"

#include <g7_formats.h>

#include <memory>

#include "iwarp/work_queue.h"


namespace {

class IwarpRxHarness : public g7_fuzz::IwarpFuzzHarness {
public:
    void Begin()
    {
        IwarpFuzzHarness::Begin();
        if (::testing::Test::HasFailure() || (dev_ = BringUpIwarpAdapter(&a_, /*restart=*/true)) == nullptr) return;
        ctx_ = nic(a_)->UldContext;
        flags_ = dev_->rdev.flags;
        live_eps_ = ctx_->live_eps;
    }
    g7::Machine* KeptMachine() { return dev_ != nullptr ? &machine() : nullptr; }
    // Whether the input left the device as it found it.
    bool Clean() const
    {
        return dev_ != nullptr && dev_->rdev.flags == flags_ && ctx_->live_eps == live_eps_ &&
               ctx_->pending_aborts == 1;
    }
    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (dev_ == nullptr) return;
        const size_t a = a_;
        const NicRespQue& q = nic(a)->RespQue[G7NIC_RX_RDMA_FIRST];
        const ULONG iq = q.Header.RelQueueId;
        for (int records = 0; !in.Empty() && records < 64; records++) {
            switch (in.Byte() & 3) {
            case 0: {
                uint8_t entry[64];
                in.Fill(entry, sizeof(entry));
                (void)sim(a).PostIngressEntry(iq, entry);
                break;
            }
            case 1: {
                const std::vector<uint8_t> m = in.Bytes(in.U16() % 1024 + 1);
                if (!m.empty()) (void)sim(a).PostRdmaMessage(iq, m.data(), m.size());
                break;
            }
            default: {
                uint8_t words[8];
                in.Fill(words, sizeof(words));
                (void)sim(a).PostRdmaNotification(iq, G7GetBe32(words + 4), G7GetBe32(words));
                break;
            }
            }
            machine().Drain();
        }
        Settle();
    }

private:
    static void SignalMarker(work_struct* work) { KeSetEvent(reinterpret_cast<KEVENT*>(work->data), 0, FALSE); }

    // Until the connection manager's thread has handled what the input queued for it: a
    // marker queued behind the messages runs once they are. Without it the messages
    // would wait on the device's list until the device goes, and what the input costs
    // would show only then.
    void Settle()
    {
        machine().Drain();
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        work_struct marker;
        INIT_WORK(&marker, SignalMarker);
        marker.data = reinterpret_cast<ULONG_PTR>(&done);
        _enqueue_and_signal(dev_->workq, &marker);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        machine().Drain();
    }

    size_t a_ = 0;
    xriw_dev* dev_ = nullptr;
    xriw_uld_context* ctx_ = nullptr;
    LONG flags_ = 0;
    LONG live_eps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<IwarpRxHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

// DDP segments from a peer into a running QP of the simulated adapter's RDMA engine:
// two adapters joined by a link, both QPs in RDMA mode, A with registered memory and
// posted receives; the input's segments reach A as if B had sent them, and A places,
// answers, refuses or terminates as they ask. At the end the adapters go and the
// machine's pool must hold nothing of them.
//
// Input: one byte of options (bits 0-1: receives A posts, 0-3), then records: two bytes
// of length (mod 2048) and the segment's bytes.
#include "fuzz_input.h"
#include "rdma_engine_fixture.h"

namespace {

using namespace rdmatest;

class SegmentHarness : public ::testing::Test {
public:
    void TestBody() override {}
    void Begin() { scope_ = std::make_unique<g7::MachineScope>(g7_fuzz::ProcessMachine()); }
    void End()
    {
        link_.reset();
        a_.reset();
        b_.reset();
        scope_.reset();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        g7::Machine& machine = g7_fuzz::ProcessMachine();
        a_ = std::make_unique<Side>(machine, Config());
        b_ = std::make_unique<Side>(machine, Config());
        link_ = std::make_unique<g7::SimRdmaLink>(a_->adapter(), 10, b_->adapter(), 20);
        Cq cq_a, cq_b;
        Qp qp_a, qp_b;
        if (a_->CreateCq(cq_a, 1024) != 0 || b_->CreateCq(cq_b, 1024) != 0 || a_->CreateQp(qp_a, 1100, 1101, 1024) != 0 ||
            b_->CreateQp(qp_b, 1100, 1101, 1024) != 0)
            return;
        Buffer mem = a_->Alloc(2 * kPage);
        if (a_->RegisterMemory(Stag(3, 0x11), kPd, 0xF, {mem.bus, mem.bus + kPage}, 0, 2 * kPage) != 0) return;
        if (b_->Init(20, qp_b, 1024, 1024, false) != 0 || a_->Init(10, qp_a, 1024, 1024, true) != 0) return;
        const uint8_t options = in.Byte();
        for (USHORT i = 0; i < (options & 3); i++)
            a_->PostReceive(qp_a, {{Stag(3, 0x11), 700, ULONG{i} * 1024}, {Stag(3, 0x11), 300, 5000}}, i);
        for (int records = 0; !in.Empty() && records < 32; records++) {
            const std::vector<uint8_t> segment = in.Bytes(in.U16() % 2048);
            if (!segment.empty()) link_->InjectSegment(true, segment.data(), segment.size());
        }
        // What A wrote is read as a driver reads it.
        (void)Side::Poll(cq_a);
        (void)a_->Messages();
    }

private:
    std::unique_ptr<g7::MachineScope> scope_;
    std::unique_ptr<Side> a_, b_;
    std::unique_ptr<g7::SimRdmaLink> link_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<SegmentHarness>(data, size);
    return 0;
}

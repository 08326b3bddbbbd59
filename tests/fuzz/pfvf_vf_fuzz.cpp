// What the physical function answers a virtual function, as the VF end of the PF-VF
// channel reads it: read answers of any bytes straight into the reader's walk, and
// responses of any bytes through a scripted physical function's ring and its reads
// (forwarded CPLs with any lengths, answers with any cookies). The channel is then
// closed: a leak, a verifier finding or a stray write is a finding.
//
// Input: records of a kind byte (low bit): 0 a read answer (u16 length mod 1025, bytes);
// 1 a response for the ring (u16 length mod 868 + 1, bytes), read at once.
#include "adapter_fixture.h"
#include "fuzz_input.h"
#include "pfvf_pf_script.h"

#include "iwarp/device.h"
#include "iwarp/rx_handler_seams.h"
#include "nic/adapter.h"
#include "nic/receive.h"
#include "virt/pfvf_vf.h"

namespace {

pfvftest::ScriptedPf* g_pf;
int BusEntry(ULONG Command, PVOID Block) { return g_pf->Command(Command, static_cast<VbdCmdBlock*>(Block)); }
int Provider(xriw_uld_context*, const UCHAR* Entry, NicRxBufList* BufList)
{
    // Touch what was handed over, so that a bad length shows.
    volatile UCHAR sink = Entry[63];
    if (BufList != nullptr && BufList->PayloadLength != 0)
        sink = ((const UCHAR*)BufList->FirstBuffer)[BufList->PayloadLength - 1];
    (void)sink;
    return 0;
}
int g_uld;

class PfVfVfHarness : public nictest::NicAdapterTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        pf_ = new pfvftest::ScriptedPf();
        g_pf = pf_;
        xriw_uld_rx_handlerTestHook = Provider;
        vf_ = (NicCtx*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(NicCtx), 'zfvp');
        vf_->ChildRecord.CommandEntry = BusEntry;
        vf_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_uld);
    }
    void End()
    {
        if (vf_ != nullptr) {
            PfVf_Vf_Iwarp_Deinit(vf_);
            ExFreePoolWithTag(vf_, 'zfvp');
        }
        xriw_uld_rx_handlerTestHook = nullptr;
        delete pf_;
        TearDown();
    }
    void Feed(g7_fuzz::FuzzInput& in)
    {
        tarnet_lower_layer_info info{};
        if (PfVf_Vf_Iwarp_Init(vf_, &info) != 0) {
            ADD_FAILURE() << "the channel did not open";
            return;
        }
        PfVf_Vf_StopPollThread(vf_);
        for (int records = 0; !in.Empty() && records < 64; records++) {
            if ((in.Byte() & 1) == 0) {
                std::vector<uint8_t> answer(PFVF_STAGE_SIZE, 0);
                const std::vector<uint8_t> b = in.Bytes(in.U16() % (PFVF_STAGE_SIZE + 1));
                std::copy(b.begin(), b.end(), answer.begin());
                (void)PfVf_Vf_InterpretBlock(vf_, answer.data(), (ULONG)b.size());
            } else {
                const std::vector<uint8_t> r = in.Bytes(in.U16() % PFVF_READ_MAX_RESPONSE + 1);
                if (r.empty()) continue;
                {
                    std::lock_guard<std::mutex> g(pf_->lock);
                    (void)PfVfRingPut(&pf_->ring, r.data(), (ULONG)r.size());
                }
                (void)PfVf_Vf_ReadBlocks(vf_);
            }
        }
    }

private:
    pfvftest::ScriptedPf* pf_ = nullptr;
    NicCtx* vf_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<PfVfVfHarness>(data, size);
    return 0;
}

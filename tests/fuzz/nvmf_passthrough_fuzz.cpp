// What a management tool hands qvnvmfx64's pass-through ("NvmeMini" SRB_IO_CONTROL
// requests) on an adapter whose target 0 is a connected controller (the tests' scripted
// controller over the fake NDK objects, answering every command): any opcode, queue,
// direction, lengths, command dwords and buffer size, under any controller capabilities.
// After each request: it ended; a success claims no more than its buffer; and every
// keyed SGL the controller was given lies within the request's data (the controller's
// RDMA of a region past the SRB is a finding; the Identify that follows a Format NVM or an
// attach reads into the driver's own records).
//
// The machine, the adapter and its connected target stay up from one input to the next.
// The capabilities an item sets are put back after each input. A request that changed
// what later requests see (a Format NVM or namespace change, an add or a removal of a
// target, the target's state) cannot be undone as the driver would: a new machine comes
// up after such an input, and after every thousandth, so every input starts from the
// target as it was added and replays alone. As each machine ends the adapter is removed
// and the machine shut down: a leak or verifier finding is a finding.
//
// Input: items, each: a byte of capabilities (bits 0-3 OACS bits 0-3, bit 4 AVSCC, bit 5
// NVSCC, bits 6-7 AERL), a byte of opcode, a byte of queue (0 admin, else I/O), a byte
// of direction, two bytes of buffer size (mod 8192, at least 28), four each of data
// length and return length, CDW10, CDW11, CDW12 and NSID, and a byte of signature
// choice (odd: a wrong signature). Little-endian; the buffer is zero past the header.
#include <array>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "nvmf_kept_target.h"
#include "scripted_controller.h"

namespace {

class PassThroughHarness : public nvmf_test::NvmfControllerTest {
public:
    void TestBody() override {}
    void Begin()
    {
        if (!SetUpWithTarget("nqn.2026-12.io.qv.test:fuzz")) return;
        NvmeNamespaceRecord* ns = ext_->Targets[0].Namespaces[0];
        ns->Nsid = 1;
        ns->State = 2;
        ns->UsableState = 1;
        ns->Identify[NVME_IDNS_LBAF + 2] = 9;
        machine_.Drain();
        const UCHAR* data = ext_->Targets[0].ControllerData;
        capabilities_ = {data[NVME_IDCTRL_OACS], data[NVME_IDCTRL_AVSCC], data[NVME_IDCTRL_NVSCC],
                         data[NVME_IDCTRL_AERL]};
        first_ = g7_fuzz::NvmfTargetState(ext_);
        live_ = fake_->Live();
    }
    void End() { TearDown(); }
    // What the items set goes back; what the controller saw of this input goes.
    void Reset()
    {
        if (first_.empty()) return;
        machine_.Drain();
        UCHAR* data = ext_->Targets[0].ControllerData;
        data[NVME_IDCTRL_OACS] = capabilities_[0];
        data[NVME_IDCTRL_AVSCC] = capabilities_[1];
        data[NVME_IDCTRL_NVSCC] = capabilities_[2];
        data[NVME_IDCTRL_AERL] = capabilities_[3];
        ctl.seen.clear();
    }
    bool Clean() const { return !first_.empty() && g7_fuzz::NvmfTargetState(ext_) == first_ && fake_->Live() == live_; }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (first_.empty()) return;
        for (int items = 0; !in.Empty() && items < 8; items++) {
            const uint8_t caps = in.Byte();
            NvmeTargetSlot* slot = &ext_->Targets[0];
            slot->ControllerData[NVME_IDCTRL_OACS] = caps & 0xF;
            slot->ControllerData[NVME_IDCTRL_AVSCC] = (caps >> 4) & 1;
            slot->ControllerData[NVME_IDCTRL_NVSCC] = (caps >> 5) & 1;
            slot->ControllerData[NVME_IDCTRL_AERL] = caps >> 6;
            const uint8_t opcode = in.Byte();
            const uint8_t queue = in.Byte();
            const uint8_t direction = in.Byte();
            size_t size = in.U16() % 8192;
            if (size < 28) size = 28;
            std::vector<uint8_t> r(size, 0);
            uint8_t fields[4 * 6];
            for (auto& f : fields) f = in.Byte();
            const bool bad_signature = (in.Byte() & 1) != 0;
            nvmf_test::SetLe32(&r[0], 28);
            memcpy(&r[4], bad_signature ? "NvmeMinx" : "NvmeMini", 8);
            nvmf_test::SetLe32(&r[16], NVME_IOCTL_PASS_THROUGH);
            nvmf_test::SetLe32(&r[24], static_cast<uint32_t>(size - 28));
            auto put = [&](size_t at, const uint8_t* v, size_t n) {
                for (size_t i = 0; i < n && at + i < size; i++) r[at + i] = v[i];
            };
            put(52, &opcode, 1);
            put(92, fields + 8, 12);       // CDW10-12
            put(56, fields + 20, 4);       // NSID
            const uint8_t qid[4] = {queue, 0, 0, 0}, dir[4] = {direction, 0, 0, 0};
            put(132, dir, 4);
            put(136, qid, 4);
            put(140, fields, 4);           // data length
            put(152, fields + 4, 4);       // return length
            const size_t seen = ctl.seen.size();
            const std::optional<g7::StorportResult> result = Finish(Submit(r));
            ASSERT_TRUE(result.has_value()) << "item " << items << " never ended";
            if (result->srb_status == SRB_STATUS_SUCCESS) {
                EXPECT_LE(result->data_transfer_length, size) << "item " << items;
            }
            for (size_t i = seen; i < ctl.seen.size(); i++) {
                if (ctl.seen[i].sgl_type != 0x4F || ctl.seen[i].opcode() == 0x7F) continue;
                // The Identify a Format NVM or an attach sends next reads into the target's
                // own records, not into the request.
                if (ctl.seen[i].opcode() == 0x06 && opcode != 0x06) continue;
                EXPECT_LE(156 + static_cast<size_t>(ctl.seen[i].length), size)
                    << "item " << items << ": a keyed SGL past the request's data";
            }
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    std::array<UCHAR, 4> capabilities_{};  // OACS, AVSCC, NVSCC, AERL as the target was added
    std::vector<uint8_t> first_;
    int live_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<PassThroughHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

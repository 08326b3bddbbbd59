// What a class driver or a tool's SCSI pass-through hands qvnvmfx64 as SCSI requests, on
// an adapter whose target 0 is a connected controller (the tests' scripted controller
// over the fake NDK objects, answering every command with data) with namespace 0 served:
// any CDB, logical unit, buffer and data, under any controller capabilities. After each
// request: it ended; it claims no more data than its buffer; sense data fits the fixed
// format; every keyed SGL the controller was given lies within the request's buffer. At
// the end the adapter is removed and the machine shut down: a leak or verifier finding
// is a finding.
//
// Input: items, each: a byte of capabilities (bit 0 volatile write cache, bit 1
// reservations, bit 2 SMART per namespace, bits 3-4 the namespace's LBADS - 9 (0..3),
// bit 5 a controller of version 2), a byte of logical unit (bit 0), a byte of CDB
// length (6, 10, 12 or 16 by its low 2 bits), 16 CDB bytes, two bytes of buffer size
// (mod 4096), a byte of direction (bit 0: data out), then for data out the buffer's
// bytes (zero past the input).
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "nvmf_kept_target.h"
#include "scripted_controller.h"

namespace {

class ScsiHarness : public nvmf_test::NvmfControllerTest {
public:
    void TestBody() override {}
    void Begin()
    {
        if (!SetUpWithTarget("nqn.2026-12.io.qv.test:fuzz")) return;
        NvmeTargetSlot* slot = &ext_->Targets[0];
        for (ULONG i = 0; i < slot->ProcessorCount; i++) slot->Cores[i] = NvmeCoreEntry{0, 0, 0, 0, 1};
        slot->LearnedQueues = slot->ProcessorCount;
        slot->NamespaceCount = 2;
        NvmeNamespaceRecord* ns = slot->Namespaces[0];
        const ULONG64 nsze = 0x4000;
        memcpy(ns->Identify + NVME_IDNS_NSZE, &nsze, 8);
        memcpy(ns->Identify + NVME_IDNS_NCAP, &nsze, 8);
        ns->Nsid = 1;
        ns->State = 2;
        ns->UsableState = 1;
        machine_.Drain();
        capabilities_ = Capabilities();
        first_ = g7_fuzz::NvmfTargetState(ext_);
        live_ = fake_->Live();
    }
    void End() { TearDown(); }
    // What the items set goes back; what the controller saw of this input goes.
    void Reset()
    {
        if (first_.empty()) return;
        machine_.Drain();
        SetCapabilities(capabilities_);
        ctl.seen.clear();
    }
    bool Clean() const { return !first_.empty() && g7_fuzz::NvmfTargetState(ext_) == first_ && fake_->Live() == live_; }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        static const UCHAR kLengths[4] = {6, 10, 12, 16};
        if (first_.empty()) return;
        for (int items = 0; !in.Empty() && items < 8; items++) {
            const uint8_t caps = in.Byte();
            SetCapabilities({static_cast<UCHAR>(caps & 1), static_cast<UCHAR>((caps & 2) ? 0x20 : 0),
                             static_cast<UCHAR>((caps >> 2) & 1), static_cast<UCHAR>(9 + ((caps >> 3) & 3)),
                             (caps & 0x20) ? 0x20000u : 0x10400u});
            g7::StorportRequest r;
            r.lun = in.Byte() & 1;
            r.cdb.resize(kLengths[in.Byte() & 3]);
            uint8_t cdb[16];
            for (auto& b : cdb) b = in.Byte();
            memcpy(r.cdb.data(), cdb, r.cdb.size());
            const size_t size = in.U16() % 4096;
            const bool out = (in.Byte() & 1) != 0;
            r.data.assign(size, 0);
            if (out)
                for (auto& b : r.data) b = in.Byte();
            r.srb_flags = size == 0 ? 0 : (out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
            const size_t seen = ctl.seen.size();
            const std::optional<g7::StorportResult> result = Finish(g7::StorportSubmit(adapter_, r));
            ASSERT_TRUE(result.has_value()) << "item " << items << " never ended";
            EXPECT_NE(result->srb_status, SRB_STATUS_PENDING) << "item " << items;
            EXPECT_LE(result->data_transfer_length, size) << "item " << items;
            EXPECT_LE(result->sense.size(), 18u) << "item " << items;
            for (size_t i = seen; i < ctl.seen.size(); i++) {
                if (ctl.seen[i].sgl_type != 0x4F) continue;
                EXPECT_LE(static_cast<size_t>(ctl.seen[i].length), size < 124 ? 124 : size)
                    << "item " << items << ": a keyed SGL past the request's buffer";
            }
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    // What an item sets: the volatile write cache, reservations and SMART per namespace
    // bytes of Identify Controller, namespace 1's LBADS and the controller's version.
    struct Caps {
        UCHAR vwc, oncs_reservations, lpa;
        UCHAR lbads;
        ULONG version;
    };
    Caps Capabilities() const
    {
        const NvmeTargetSlot& slot = ext_->Targets[0];
        return {slot.ControllerData[525], slot.ControllerData[520], slot.ControllerData[261],
                slot.Namespaces[0]->Identify[128 + 2], ext_->ControllerVersion};
    }
    void SetCapabilities(const Caps& c)
    {
        NvmeTargetSlot* slot = &ext_->Targets[0];
        slot->ControllerData[525] = c.vwc;
        slot->ControllerData[520] = c.oncs_reservations;
        slot->ControllerData[261] = c.lpa;
        slot->Namespaces[0]->Identify[128 + 2] = c.lbads;
        ext_->ControllerVersion = c.version;
    }

    Caps capabilities_{};
    std::vector<uint8_t> first_;
    int live_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<ScsiHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

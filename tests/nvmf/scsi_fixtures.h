// The two SCSI fixtures of qvnvmfx64's tests, shared by the unit tests and the checks
// that feed the pages and sense the driver builds to sg3_utils:
// - NvmfScsiTest: a hand-filled ready target with 40 namespaces and no queues; requests
//   the driver answers itself complete at once, a command it builds fails to go out.
// - NvmfScsiCommandTest: a target added through the scripted controller on the connected
//   admin queue (every processor's queue is made queue 0), one namespace (NSID 7) with a
//   volatile write cache and SMART per namespace; requests go out as NVMe commands.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvmf_fixture.h"
#include "scripted_controller.h"
#include "scsi_translation.h"

namespace nvmf_test {

inline constexpr ULONG kNamespaces = 40;

class NvmfScsiTest : public NvmfDriverTest {
protected:
    void SetUp() override
    {
        NvmfDriverTest::SetUp();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        machine_.Drain();
        records_ = std::make_unique<NvmeNamespaceRecord[]>(kNamespaces);
        NvmeTargetSlot* slot = &ext_->Targets[0];
        const USHORT vid = 0x1D1D;
        memcpy(slot->ControllerData, &vid, 2);
        memcpy(slot->ControllerData + 4, "SN0123456789ABCDEFGH", 20);
        memset(slot->ControllerData + 24, ' ', 40);
        memcpy(slot->ControllerData + 24, "G7 Fabric Disk", 14);
        memcpy(slot->ControllerData + 64, "1.2.3   ", 8);
        slot->ControllerData[73] = 0x00;
        slot->ControllerData[74] = 0x47;
        slot->ControllerData[75] = 0x37;
        for (ULONG i = 0; i < kNamespaces; i++) SetNamespace(i, 0x100000, 9);
        slot->NamespaceCount = kNamespaces;
        // Storport addresses every record's unit (the Namespaces setting's count of them).
        ext_->Namespaces = kNamespaces;
        slot->State = NVME_TARGET_STATE_READY;
        slot->Ready = 1;
        ext_->ControllerVersion = 0x10400;
    }

    void TearDown() override
    {
        if (ext_ != nullptr)
            for (auto& p : ext_->Targets[0].Namespaces) p = nullptr;
        NvmfDriverTest::TearDown();
    }

    void SetNamespace(ULONG i, ULONG64 nsze, UCHAR lbads, UCHAR dps = 0)
    {
        NvmeNamespaceRecord& r = records_[i];
        memset(r.Identify, 0, sizeof(r.Identify));
        memcpy(r.Identify + NVME_IDNS_NSZE, &nsze, 8);
        memcpy(r.Identify + NVME_IDNS_NCAP, &nsze, 8);
        r.Identify[26] = 0;
        r.Identify[29] = dps;
        r.Identify[130] = lbads;
        r.Nsid = i + 1;
        r.UsableState = 1;
        ext_->Targets[0].Namespaces[i] = &r;
    }

    g7::StorportResult Scsi(std::vector<uint8_t> cdb, size_t buffer, UCHAR lun = 0, bool out = false,
                            std::vector<uint8_t> data = {})
    {
        cdb.resize(cdb.size() < 6 ? 6 : cdb.size());
        g7::StorportRequest r;
        r.lun = lun;
        r.cdb = std::move(cdb);
        r.srb_flags = out ? SRB_FLAGS_DATA_OUT : (buffer != 0 ? SRB_FLAGS_DATA_IN : 0);
        r.data = data.empty() ? std::vector<uint8_t>(buffer, 0xEE) : std::move(data);
        auto result = g7::StorportExecute(adapter_, r);
        EXPECT_TRUE(result);
        return result ? *result : g7::StorportResult{};
    }

    // CHECK CONDITION with the sense key and ASC given.
    static void ExpectSense(const g7::StorportResult& r, UCHAR srb, UCHAR key, UCHAR asc)
    {
        EXPECT_EQ(SRB_STATUS(r.srb_status), srb);
        EXPECT_EQ(r.scsi_status, 0x02);
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], key);
        EXPECT_EQ(r.sense[12], asc);
        EXPECT_EQ(r.data_transfer_length, 0u);
    }

    static std::string Text(const g7::StorportResult& r, size_t at, size_t n)
    {
        return std::string(reinterpret_cast<const char*>(r.data.data() + at), n);
    }

    std::unique_ptr<NvmeNamespaceRecord[]> records_;
};

inline constexpr char kDiscovery[] = "nqn.2014-08.org.nvmexpress.discovery";
inline constexpr char kHostNqn[] = "nqn.2014-08.org.nvmexpress:uuid:host-a";

class NvmfScsiCommandTest : public NvmfControllerTest {
protected:
    void SetUp() override
    {
        NvmfControllerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(AddTargetAndSettle(kDiscovery, kHostNqn));
        NvmeTargetSlot* slot = &ext_->Targets[0];
        ASSERT_NE(slot->Cores, nullptr);
        ASSERT_NE(slot->Namespaces[0], nullptr);
        for (ULONG i = 0; i < slot->ProcessorCount; i++) slot->Cores[i] = NvmeCoreEntry{0, 0, 0, 0, 1};
        slot->LearnedQueues = slot->ProcessorCount;
        slot->ControllerData[525] = 1;  // a volatile write cache
        slot->ControllerData[261] = 1;  // SMART per namespace
        NvmeNamespaceRecord* ns = slot->Namespaces[0];
        const ULONG64 nsze = 0x10000;
        memcpy(ns->Identify + NVME_IDNS_NSZE, &nsze, 8);
        memcpy(ns->Identify + NVME_IDNS_NCAP, &nsze, 8);
        ns->Identify[130] = 9;
        ns->Nsid = 7;
        ns->UsableState = 1;
        slot->NamespaceCount = 1;
        ctl.seen.clear();
    }

    g7::StorportResult Scsi(std::vector<uint8_t> cdb, size_t buffer, bool out = false, std::vector<uint8_t> data = {})
    {
        g7::StorportRequest r;
        r.cdb = std::move(cdb);
        r.srb_flags = out ? SRB_FLAGS_DATA_OUT : (buffer != 0 ? SRB_FLAGS_DATA_IN : 0);
        r.data = data.empty() ? std::vector<uint8_t>(buffer, 0xEE) : std::move(data);
        const g7::StorportTicket t = g7::StorportSubmit(adapter_, r);
        PumpUntil([&] { return g7::StorportEnded(adapter_, t); });
        EXPECT_TRUE(g7::StorportEnded(adapter_, t));
        if (!g7::StorportEnded(adapter_, t)) return {};
        auto result = g7::StorportWait(adapter_, t, 0);
        return result ? *result : g7::StorportResult{};
    }

    static void ExpectSenseAsc(const g7::StorportResult& r, UCHAR asc)
    {
        EXPECT_EQ(r.scsi_status, 0x02);
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[12], asc);
    }

    std::vector<uint8_t> Opcodes() const
    {
        std::vector<uint8_t> o;
        for (const Capsule& c : ctl.seen) o.push_back(c.opcode());
        return o;
    }
};

}  // namespace nvmf_test

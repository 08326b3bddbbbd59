// The fixture of the controller's connected tests: adapters A and B of one machine joined
// by a wire (CmTwoAdapterTest), the controller on B's NDK adapter listening on
// 10.9.0.2:4420, and scripted host queues on A's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../kernel/iwarp/cm_two_adapter_fixture.h"
#include "ndk_consumer.h"
#include "nvmf_controller.h"
#include "rdma/ndk_objects.h"
#include "scripted_host.h"

namespace nvmfctltest {


inline const uint8_t kHostId[16] = {0x51, 0x76, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x68, 0x6f, 0x73, 0x74, 0x00, 0x00, 0x00, 0x01};
inline const char kHostNqn[] = "nqn.2026-12.io.qv.test:host-a";

class ControllerOverNdkTest : public iwarptest::CmTwoAdapterTest {
protected:
    virtual Profile TheProfile() { return RichProfile(); }
    // Whether the controller opens B's NDK adapter itself, by B's interface index.
    virtual bool OpensItsAdapter() { return false; }

    void SetUp() override
    {
        started_ = true;
        CmTwoAdapterTest::SetUp();
        if (HasFatalFailure()) return;
        _SetupNdkDispatchTables();
        NicCtx* na = nic(a_.adapter);
        NicCtx* nb = nic(b_.adapter);
        host_ = std::make_unique<ndktest::Consumer>(machine(), na);
        ASSERT_EQ(host_->Open(G7Ndk_Version(), na->NetIfIndex), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host_->CreatePd(&host_pd_), STATUS_SUCCESS);
        target_ = std::make_unique<ndktest::Consumer>(machine(), nb);
        ASSERT_EQ(target_->Open(G7Ndk_Version(), nb->NetIfIndex), NDIS_STATUS_SUCCESS);
        ctl_ = std::make_unique<NvmfController>(TheProfile());
        if (OpensItsAdapter()) {
            ASSERT_EQ(ctl_->Start(machine(), nb->NetIfIndex, "10.9.0.2", 4420), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ctl_->Start(machine(), target_->adapter(), "10.9.0.2", 4420), STATUS_SUCCESS);
        }
    }
    void TearDown() override
    {
        if (!started_) return;  // skipped before the machine was made
        queues_.clear();
        if (ctl_ != nullptr) ctl_->Stop();
        ctl_.reset();
        if (host_pd_ != nullptr) {
            EXPECT_EQ(host_->Close(ndktest::H(host_pd_)), STATUS_SUCCESS);
        }
        if (host_ != nullptr && host_->adapter() != nullptr) host_->CloseAdapter();
        if (target_ != nullptr && target_->adapter() != nullptr) target_->CloseAdapter();
        CmTwoAdapterTest::TearDown();
    }

    HostQueue& NewQueue()
    {
        queues_.push_back(std::make_unique<HostQueue>(machine(), *host_, host_pd_));
        return *queues_.back();
    }

    // Fabrics Connect of `q` (queue `qid`), its Connect data read by the controller.
    Cqe FabricsConnect(HostQueue& q, uint16_t qid, uint16_t sqsize, uint16_t cntlid, const std::string& subnqn)
    {
        uint8_t e[kSqeSize];
        BuildConnect(e, static_cast<uint16_t>(0x100 + qid), ConnectFields{qid, sqsize, 0, 0});
        BuildConnectData(q.data(), kHostId, cntlid, subnqn, kHostNqn);
        EXPECT_TRUE(q.Offer(e, kConnectDataSize));
        auto a = q.Exchange(e);
        EXPECT_TRUE(a.has_value()) << "no answer to Connect";
        if (!a) return Cqe{0, 0, 0, 0, 0, 0xFFFF, false};
        q.Settled(*a);
        return a->cqe();
    }
    Cqe Property(HostQueue& q, bool set, uint32_t offset, uint64_t value = 0, bool eight = false)
    {
        uint8_t e[kSqeSize];
        if (set) BuildPropertySet(e, 7, offset, value);
        else BuildPropertyGet(e, 7, offset, eight);
        auto a = q.Exchange(e);
        EXPECT_TRUE(a.has_value());
        return a ? a->cqe() : Cqe{};
    }
    // An admin queue connected and the controller enabled and ready; its CNTLID.
    uint16_t BringUp(HostQueue& admin)
    {
        EXPECT_EQ(admin.Connect("10.9.0.2", 4420, 0, 32, 31), STATUS_SUCCESS);
        const Cqe c = FabricsConnect(admin, 0, 31, 0xFFFF, ctl_->profile().subnqn);
        EXPECT_EQ(c.status, kScSuccess);
        EXPECT_EQ(Property(admin, true, kPropCc, 0x460001).status, kScSuccess);
        EXPECT_TRUE(ctl_->Until([&] { return (Property(admin, false, kPropCsts).dw0 & kCstsRdy) != 0; }));
        return static_cast<uint16_t>(c.dw0);
    }
    // A read or write of `blocks` blocks of 512 bytes at `lba` of namespace 1.
    std::optional<Arrival> Io(HostQueue& q, uint8_t opcode, uint16_t cid, uint64_t lba, uint32_t blocks,
                              bool invalidate = true)
    {
        uint8_t e[kSqeSize];
        BuildCommand(e, opcode, cid, 1);
        PutLe64(e + sqe::kCdw10, lba);
        SetCdw(e, sqe::kCdw12, blocks - 1);
        EXPECT_TRUE(q.Offer(e, blocks * 512, invalidate));
        return q.Exchange(e);
    }

    bool started_ = false;
    std::unique_ptr<ndktest::Consumer> host_, target_;
    NDK_PD* host_pd_ = nullptr;
    std::unique_ptr<NvmfController> ctl_;
    std::vector<std::unique_ptr<HostQueue>> queues_;
};

}  // namespace nvmfctltest

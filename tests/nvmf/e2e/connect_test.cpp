// A controller added through the pass-through as a tool adds it, brought up over its
// own RDMA connections (admin queue, then the I/O queues), read back through the
// pass-through (Identify, Compare with the controller's data) and removed, for each of
// the controller profiles whose bring-up differs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace nvmf_e2e {
namespace {

struct ProfileCase {
    const char* name;
    nvmfctl::Profile (*make)();
    uint32_t io_queues;     // asked in the add
    uint16_t io_sqsize;     // what the I/O Connects must carry
};

nvmfctl::Profile Rich() { return nvmfctl::RichProfile(); }
nvmfctl::Profile Nvmet() { return nvmfctl::NvmetLikeProfile(); }
nvmfctl::Profile Mqes63() { return nvmfctl::Mqes63Profile(); }
// A second namespace whose format carries 8 bytes of metadata, on a controller without
// the LBA Range Type feature.
nvmfctl::Profile NvmetMetadata()
{
    nvmfctl::Profile p = nvmfctl::NvmetLikeProfile();
    nvmfctl::NamespaceLayout ns;
    ns.nsid = 2;
    ns.blocks = 1024;
    ns.metadata = 8;
    p.namespaces.push_back(ns);
    return p;
}

const ProfileCase kProfiles[] = {
    {"rich", Rich, 2, 127},
    // NN 1024 with one active namespace: the active list finds it, no identify of 1,024.
    {"nvmet", Nvmet, 1, 127},
    // The I/O queues must not ask more than CAP.MQES allows.
    {"mqes63", Mqes63, 2, 63},
    // The driver moves no metadata: such a namespace is not used, whatever the range type.
    {"nvmet_metadata", NvmetMetadata, 1, 127},
};

class NvmfConnectTest : public NvmfE2eTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(NvmfConnectTest, AddsConnectsReadsBackAndRemovesTheController)
{
    const ProfileCase& c = GetParam();
    nvmfctl::NvmfController& ctl = m_.AddController(c.make(), 4420);
    const int index = Add(4420, ctl.SubNqn(), c.io_queues);
    ASSERT_GE(index, 0);
    const NvmeTargetSlot& slot = m_.slot(static_cast<uint32_t>(index));
    EXPECT_EQ(slot.State, NVME_TARGET_STATE_READY);
    EXPECT_TRUE(slot.Ready);
    EXPECT_FALSE(NVMeTargetFailed(&slot));
    EXPECT_EQ(slot.ErrorWord, 0u);
    EXPECT_EQ(m_.info(static_cast<uint32_t>(index)).Flags, NVME_TARGET_INFO_CONNECTED | NVME_TARGET_INFO_ALLOCATED);
    EXPECT_STREQ(m_.info(static_cast<uint32_t>(index)).SubsystemNqn, ctl.SubNqn().c_str());
    EXPECT_EQ(slot.IoQueuesCreated, c.io_queues);

    // What the controller saw: one connection per queue with the sizes of the transport's
    // request data, every queue connected to the one controller id the admin Connect got.
    const std::vector<nvmfctl::QueueView> queues = ctl.Queues();
    ASSERT_EQ(queues.size(), 1 + c.io_queues);
    for (const nvmfctl::QueueView& q : queues) {
        SCOPED_TRACE("qid " + std::to_string(q.qid));
        EXPECT_TRUE(q.connected);
        EXPECT_EQ(q.cntlid, NVMeGet16(slot.ControllerData, NVME_IDCTRL_CNTLID));
        EXPECT_EQ(q.hrqsize, q.qid == 0 ? NVME_ADMIN_HRQSIZE : NVME_IO_HRQSIZE);
        EXPECT_EQ(q.hsqsize, q.qid == 0 ? NVME_ADMIN_SQSIZE : NVME_IO_SQSIZE);
        EXPECT_EQ(q.sqsize, q.qid == 0 ? NVME_ADMIN_SQSIZE : c.io_sqsize);
    }

    // Identify Controller through the pass-through is the controller's own data.
    const Answer id = Identify(static_cast<uint32_t>(index), 1);
    ASSERT_TRUE(id.ended);
    ASSERT_EQ(id.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(id.Status() >> 1, 0);
    std::vector<uint8_t> model = ctl.IdentifyControllerData();
    ASSERT_EQ(id.data.size(), NVME_PT_DATA + NVME_IDENTIFY_BYTES);
    // The controller id is the connection's, which the model's own copy leaves open.
    model[NVME_IDCTRL_CNTLID] = id.data[NVME_PT_DATA + NVME_IDCTRL_CNTLID];
    model[NVME_IDCTRL_CNTLID + 1] = id.data[NVME_PT_DATA + NVME_IDCTRL_CNTLID + 1];
    EXPECT_TRUE(std::equal(model.begin(), model.end(), id.data.begin() + NVME_PT_DATA));

    // Every namespace of the controller is usable with its size; a Compare with its
    // pattern passes and with one bit changed fails with Compare Failure.
    size_t usable = 0;
    for (const nvmfctl::NamespaceLayout& ns : ctl.Namespaces()) usable += ns.metadata == 0;
    EXPECT_EQ(slot.UsableNamespaces, usable);
    for (const nvmfctl::NamespaceLayout& ns : ctl.Namespaces()) {
        SCOPED_TRACE("NSID " + std::to_string(ns.nsid));
        if (ns.metadata != 0) {
            const std::vector<uint8_t> block(1u << ns.lbads);
            EXPECT_EQ(Compare(static_cast<uint32_t>(index), ns.nsid, block, 1).ReturnCode(), NVME_PT_NOT_CONNECTED);
            continue;
        }
        const Answer idns = Identify(static_cast<uint32_t>(index), 0, ns.nsid);
        ASSERT_EQ(idns.ReturnCode(), NVME_PT_SUCCESS);
        EXPECT_EQ(NVMeGet64(idns.data.data() + NVME_PT_DATA, 0), ns.blocks) << "NSZE";
        const uint32_t block = 1u << ns.lbads;
        std::vector<uint8_t> pattern(2 * block);
        for (uint32_t i = 0; i < 2 * block; i++) pattern[i] = nvmfctl::PatternByte(ns.nsid, i / block, i % block);
        const Answer same = Compare(static_cast<uint32_t>(index), ns.nsid, pattern, 2);
        ASSERT_EQ(same.ReturnCode(), NVME_PT_SUCCESS);
        EXPECT_EQ(same.Status() >> 1, 0);
        pattern[block + 7] ^= 0x10;
        const Answer changed = Compare(static_cast<uint32_t>(index), ns.nsid, pattern, 2);
        ASSERT_EQ(changed.ReturnCode(), NVME_PT_SUCCESS);
        EXPECT_EQ(NVMeStatusType(changed.Status()), 2);
        EXPECT_EQ(NVMeStatusCode(changed.Status()), 0x85);
    }

    // The query names the paired network function's interface.
    const Answer query = m_.Call(PassThroughRequest(4, 0xC2, 0, 0));
    EXPECT_EQ(query.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(query.Get32(NVME_PT_DATA), m_.a_if());

    const nvmfctl::ControllerStats before = ctl.stats();
    EXPECT_EQ(before.connections, 1 + c.io_queues);
    EXPECT_EQ(before.transport_errors, 0u);
    Remove(static_cast<uint32_t>(index));
    EXPECT_TRUE(m_.Until([&] { return ctl.stats().disconnects == before.connections; }))
        << ctl.stats().disconnects << " of " << before.connections << " connections ended";
}

INSTANTIATE_TEST_SUITE_P(Profiles, NvmfConnectTest, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<ProfileCase>& i) { return std::string(i.param.name); });

// Windows Server 2019 (10.0.17763) has NDK 2 but neither ExAllocatePool2 nor the kernel's
// own zeroing of pool, which came with build 19041: the driver brings a controller up
// and takes it down there too.
class NvmfOlderSystemTest : public NvmfE2eTest {
protected:
    TwoMachines::Options Topology() override
    {
        TwoMachines::Options o;
        o.a_os_major = 10;
        o.a_os_minor = 0;
        o.a_os_build = 17763;
        return o;
    }
};

TEST_F(NvmfOlderSystemTest, ConnectsAndRemovesTheControllerOnServer2019)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    const int index = Add(4420, ctl.SubNqn(), 2);
    ASSERT_GE(index, 0);
    EXPECT_EQ(m_.slot(static_cast<uint32_t>(index)).State, NVME_TARGET_STATE_READY);
    EXPECT_EQ(ctl.stats().connections, 3u);
    const nvmfctl::ControllerStats before = ctl.stats();
    Remove(static_cast<uint32_t>(index));
    EXPECT_TRUE(m_.Until([&] { return ctl.stats().disconnects == before.connections; }));
}

}  // namespace
}  // namespace nvmf_e2e

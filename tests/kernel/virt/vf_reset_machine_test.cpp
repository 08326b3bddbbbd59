// A virtual function reset by NDIS while its guest holds RDMA objects over a live PF-VF
// channel: the host gives back everything the function held (ids, and the CQ its
// adapter kept in the guest's memory) before the function-level reset reaches the
// function. The guest's later closes of those objects come too late: the host answers
// them without touching what it no longer holds, and the guest's driver stops cleanly.
#include <atomic>

#include <ndkpi.h>

#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "vf_machine.h"
#include "virt/pfvf_pf.h"

namespace {

class VfResetTest : public virttest::VfMachineTest {
protected:
    VfResetTest() { through_switch_ = true; }

    PFVF_VF_CHANNEL* HostChannel()
    {
        PfVfChannel* area = HostNic()->PfVfChannel;
        return area == nullptr ? nullptr : PfVf_Pf_ChannelAt(area, vf_id_);
    }
    ULONG HeldInAll()
    {
        PFVF_VF_CHANNEL* channel = HostChannel();
        ULONG total = 0;
        if (channel != nullptr)
            for (ULONG kind = 0; kind < PFVF_RES_KINDS; kind++) total += channel->ResCount[kind];
        return total;
    }

};

TEST_F(VfResetTest, AResetReleasesWhatTheFunctionHeldAndItsLateClosesAreHarmless)
{
    ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Settle());
    ASSERT_NE(HostChannel(), nullptr);

    NDK_ADAPTER* ndk = nullptr;
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    {
        g7::MachineScope scope(*guest_);
        ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, kGuestIfIndex, &ndk), STATUS_SUCCESS);
        Done pdDone, cqDone;
        ASSERT_EQ(Complete(ndk->Dispatch->NdkCreatePd(ndk, Done::Create, &pdDone, &pd), pdDone), STATUS_SUCCESS);
        ASSERT_EQ(Complete(ndk->Dispatch->NdkCreateCq(ndk, 16, nullptr, nullptr, nullptr, Done::Create, &cqDone, &cq),
                           cqDone),
                  STATUS_SUCCESS);
    }
    PFVF_VF_CHANNEL* channel = HostChannel();
    ASSERT_EQ(channel->ResCount[PFVF_RES_PDID], 1u);
    ASSERT_EQ(channel->ResCount[PFVF_RES_CQ], 1u);
    ASSERT_FALSE(IsListEmpty(&channel->ResLists[PFVF_RES_CQ]));
    const ULONG cqid = CONTAINING_RECORD(channel->ResLists[PFVF_RES_CQ].Flink, PFVF_RES_REC, Link)->Id;
    ASSERT_TRUE(host().sim().RdmaCqInfo(cqid).has_value());

    // NDIS resets the function: the host lets go of all it held for it, then the reset
    // reaches the function through its configuration space.
    const ULONG resetsBefore = host().bus->VirtualFunctionResets(vf_id_);
    std::vector<uint8_t> reset(6, 0);
    PutHeader(reset, 1);
    const USHORT id = static_cast<USHORT>(vf_id_);
    memcpy(reset.data() + 4, &id, sizeof(id));
    ASSERT_EQ(HostOid(NdisRequestSetInformation, OID_SRIOV_RESET_VF, &reset), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host().bus->VirtualFunctionResets(vf_id_), resetsBefore + 1);
    EXPECT_EQ(HeldInAll(), 0u);
    EXPECT_FALSE(host().sim().RdmaCqInfo(cqid).has_value());

    // The guest closes what it had: each close is answered, none frees anything twice.
    {
        g7::MachineScope scope(*guest_);
        Done closeCq, closePd;
        (void)Complete(cq->Dispatch->NdkCloseCq(reinterpret_cast<NDK_OBJECT_HEADER*>(cq), Done::Close, &closeCq),
                       closeCq);
        EXPECT_TRUE(closeCq.done);
        (void)Complete(pd->Dispatch->NdkClosePd(reinterpret_cast<NDK_OBJECT_HEADER*>(pd), Done::Close, &closePd),
                       closePd);
        EXPECT_TRUE(closePd.done);
        EXPECT_EQ(g7::NdkCloseAdapterForClient(nullptr, ndk), STATUS_SUCCESS);
    }
    ASSERT_TRUE(Settle());
    EXPECT_EQ(HeldInAll(), 0u);
    for (const std::string& f : host().sim().Faults()) ADD_FAILURE() << f;
}

}  // namespace

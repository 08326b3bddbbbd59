// The PF-VF channel's two real ends: a guest's qvg7ndis VF opens the channel to the
// host's qvg7ndis at its NDK start, through configuration blocks that cross as OIDs, and
// its iWARP lower layer comes up on the host's CQ and QP ranges; the guest's stop closes
// the channel and the host keeps nothing of the function.
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "vf_machine.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_vf.h"

namespace {

class VfChannelTest : public virttest::VfMachineTest {
protected:
    VfChannelTest() { through_switch_ = true; }

    NicCtx* HostNic() { return static_cast<NicCtx*>(g7::NdisAdapterContext(host().adapter)); }
    NicCtx* GuestNic() { return static_cast<NicCtx*>(g7::NdisAdapterContext(guest_adapter_)); }
    PFVF_VF_CHANNEL* HostChannel()
    {
        PfVfChannel* area = HostNic()->PfVfChannel;
        return area == nullptr ? nullptr : PfVf_Pf_ChannelAt(area, vf_id_);
    }
};

TEST_F(VfChannelTest, GuestNdkStartOpensTheChannelAndItsLowerLayerComesUpOnTheHostsRanges)
{
    ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Settle());
    NicCtx* guest = GuestNic();
    NicCtx* pf = HostNic();
    ASSERT_NE(guest->VfChannel, nullptr) << "the guest's channel did not open";
    ASSERT_NE(guest->UldContext, nullptr) << "the guest's lower layer did not come up";
    PFVF_VF_CHANNEL* channel = HostChannel();
    ASSERT_NE(channel, nullptr) << "the host keeps no channel for the function";
    EXPECT_EQ(guest->VfId, vf_id_);

    // The init answer went out as writes and came back as reads of the host's blocks.
    EXPECT_GE(guest_bus_->CommandCount(G7_VF_WRITE_CFG_BLOCK), 1u);
    EXPECT_GE(guest_bus_->CommandCount(G7_VF_READ_CFG_BLOCK), 2u);

    // The function's CQ and QP ids are the host's, less the 20 it never hands out, and
    // the adapter-wide start the host sent in the upper halves is gone from the words.
    const NicResourceRanges& g = guest->Common.ResourceRanges;
    const NicResourceRanges& h = pf->Common.ResourceRanges;
    EXPECT_EQ(g.QpId.Start, h.QpId.Start);
    EXPECT_EQ(g.QpId.Size, h.QpId.Size - 20);
    EXPECT_EQ(g.CqId.Start, h.CqId.Start);
    EXPECT_EQ(g.CqId.Size, h.CqId.Size - 20);
    EXPECT_EQ(g.Pbl.Start, h.Pbl.Start);
    // The provider's record names the guest's own adapter, window and tables.
    const tarnet_lower_layer_info& lli = guest->UldContext->lldi;
    EXPECT_EQ(lli.adapter, guest);
    EXPECT_EQ(lli.tids, guest->Common.TidTables);
    EXPECT_EQ(lli.gts_reg, reinterpret_cast<volatile ULONG*>(guest->Common.RegisterWindow + 4));
    EXPECT_EQ(lli.db_reg, reinterpret_cast<volatile ULONG*>(guest->Common.RegisterWindow));
    EXPECT_EQ(lli.cq_physid_off, 0);
    EXPECT_EQ(lli.qp_physid_off, 0);
    ASSERT_NE(guest->Common.TidTables, nullptr);
    EXPECT_EQ(guest->Common.TidTables->ntids, pf->Common.TidTables->ntids);

    // The guest's stop closes the channel: the host lets the function go and keeps no
    // record of anything it held.
    StopGuest();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(HostChannel(), nullptr);
    EXPECT_TRUE(host().sim().Faults().empty());
}

}  // namespace

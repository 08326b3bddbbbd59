// The PF-VF channel's two real ends: a guest's qvg7ndis VF opens the channel to the
// host's qvg7ndis at its NDK start, through configuration blocks that cross as OIDs, and
// its iWARP lower layer comes up on the host's CQ and QP ranges; the guest's stop closes
// the channel and the host keeps nothing of the function.
#include <atomic>
#include <optional>

#include <ndkpi.h>

#include "iwarp/device.h"
#include "g7/hw.h"
#include "ndk/ndk.h"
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
    // An NDK request's completion.
    struct Done {
        std::atomic<bool> done{false};
        NTSTATUS status = STATUS_PENDING;
        NDK_OBJECT_HEADER* object = nullptr;
        static void Create(PVOID ctx, NTSTATUS status, NDK_OBJECT_HEADER* object)
        {
            auto* d = static_cast<Done*>(ctx);
            d->status = status;
            d->object = object;
            d->done = true;
        }
        static void Close(PVOID ctx)
        {
            auto* d = static_cast<Done*>(ctx);
            d->status = STATUS_SUCCESS;
            d->done = true;
        }
    };
    // A request on the guest: its status once it completed, machine time passing while it
    // waits (the channel's answers come with the guest's next read).
    NTSTATUS Complete(NTSTATUS returned, Done& d)
    {
        if (returned != STATUS_PENDING) return returned;
        for (int ms = 0; ms < 5000 && !d.done; ms++) guest_->Advance(g7::Milliseconds(1));
        return d.done ? d.status : STATUS_TIMEOUT;
    }
    ULONG Held(ULONG kind)
    {
        PFVF_VF_CHANNEL* channel = HostChannel();
        return channel == nullptr ? 0 : channel->ResCount[kind];
    }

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

// The guest's NDK objects are made over the channel: their ids come from the host's
// tables, their queues are created by the host's adapter in the guest's memory, and
// closing them gives everything back.
TEST_F(VfChannelTest, GuestNdkObjectsTakeHostIdsAndGiveThemBack)
{
    ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Settle());
    ASSERT_NE(HostChannel(), nullptr);
    g7::MachineScope scope(*guest_);
    NDK_ADAPTER* ndk = nullptr;
    ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, kGuestIfIndex, &ndk), STATUS_SUCCESS);
    Done pdDone;
    NDK_PD* pd = nullptr;
    ASSERT_EQ(Complete(ndk->Dispatch->NdkCreatePd(ndk, Done::Create, &pdDone, &pd), pdDone), STATUS_SUCCESS);
    EXPECT_EQ(Held(PFVF_RES_PDID), 1u);
    Done cqDone;
    NDK_CQ* cq = nullptr;
    ASSERT_EQ(Complete(ndk->Dispatch->NdkCreateCq(ndk, 16, nullptr, nullptr, nullptr, Done::Create, &cqDone, &cq),
                       cqDone),
              STATUS_SUCCESS);
    EXPECT_EQ(Held(PFVF_RES_CQ), 1u);
    EXPECT_GE(Held(PFVF_RES_QID), 1u);
    // The host's adapter made the CQ as the function's: its ring is in the guest's
    // memory, which only the guest's registrations lead to.
    PFVF_VF_CHANNEL* channel = HostChannel();
    ASSERT_FALSE(IsListEmpty(&channel->ResLists[PFVF_RES_CQ]));
    const ULONG cqid = CONTAINING_RECORD(channel->ResLists[PFVF_RES_CQ].Flink, PFVF_RES_REC, Link)->Id;
    std::optional<g7::SimRdmaCqInfo> info = host().sim().RdmaCqInfo(cqid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->function, vf_id_ + 1);
    EXPECT_EQ(g7::TranslateBusAddress(host().sim().dma_adapter(), info->ring, 64), nullptr);
    EXPECT_NE(g7::TranslateBusAddress(guest_bus_->adapter().dma_adapter(), info->ring, 64), nullptr);
    EXPECT_EQ(host().sim().FunctionDmaRefused(), 0u);

    Done closeCq, closePd;
    auto* cqHeader = reinterpret_cast<NDK_OBJECT_HEADER*>(cq);
    auto* pdHeader = reinterpret_cast<NDK_OBJECT_HEADER*>(pd);
    EXPECT_EQ(Complete(cq->Dispatch->NdkCloseCq(cqHeader, Done::Close, &closeCq), closeCq), STATUS_SUCCESS);
    EXPECT_EQ(Complete(pd->Dispatch->NdkClosePd(pdHeader, Done::Close, &closePd), closePd), STATUS_SUCCESS);
    EXPECT_EQ(g7::NdkCloseAdapterForClient(nullptr, ndk), STATUS_SUCCESS);
    for (int ms = 0; ms < 500; ms++) guest_->Advance(g7::Milliseconds(1));
    EXPECT_EQ(Held(PFVF_RES_CQ), 0u);
    EXPECT_EQ(Held(PFVF_RES_PDID), 0u);
    EXPECT_FALSE(host().sim().RdmaCqInfo(cqid).has_value());
    EXPECT_TRUE(host().sim().Faults().empty());
}

}  // namespace

// The PF-VF channel's two real ends: a guest's qvg7ndis VF opens the channel to the
// host's qvg7ndis at its NDK start, through configuration blocks that cross as OIDs, and
// its iWARP lower layer comes up on the host's CQ and QP ranges; the guest's stop closes
// the channel and the host keeps nothing of the function.
#include <atomic>
#include <optional>

#include <ndkpi.h>

#include "g7/hw.h"
#include "g7_rdma_formats.h"
#include "iwarp/device.h"
#include "iwarp/qp.h"
#include "rdma/ndk_objects.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "vf_machine.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_vf.h"

namespace {

class VfChannelTest : public virttest::VfMachineTest {
protected:
    VfChannelTest() { through_switch_ = true; }

    ULONG Held(ULONG kind)
    {
        PFVF_VF_CHANNEL* channel = HostChannel();
        return channel == nullptr ? 0 : channel->ResCount[kind];
    }

    // The guest's NDK adapter, a PD and a CQ of 16 whose notifications count in `calls`.
    struct GuestCq {
        NDK_ADAPTER* ndk = nullptr;
        NDK_PD* pd = nullptr;
        NDK_CQ* cq = nullptr;
        NDK_QP* qp = nullptr;  // receives on `cq`
        ULONG cqid = 0;  // the host adapter's id of it
        ULONG qpid = 0;
        std::atomic<int> calls{0};
        static void Notify(PVOID ctx, NTSTATUS) { static_cast<GuestCq*>(ctx)->calls++; }
    };
    void OpenGuestCq(GuestCq& g)
    {
        g7::MachineScope scope(*guest_);
        ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, kGuestIfIndex, &g.ndk), STATUS_SUCCESS);
        Done pdDone, cqDone;
        ASSERT_EQ(Complete(g.ndk->Dispatch->NdkCreatePd(g.ndk, Done::Create, &pdDone, &g.pd), pdDone), STATUS_SUCCESS);
        ASSERT_EQ(Complete(g.ndk->Dispatch->NdkCreateCq(g.ndk, 16, GuestCq::Notify, &g, nullptr, Done::Create, &cqDone,
                                                         &g.cq),
                           cqDone),
                  STATUS_SUCCESS);
        // A QP with one receive waiting, so that a completion on it is one the consumer takes.
        Done qpDone;
        ASSERT_EQ(Complete(g.pd->Dispatch->NdkCreateQp(g.pd, g.cq, g.cq, nullptr, 4, 4, 1, 1, 0, Done::Create, &qpDone,
                                                       &g.qp),
                           qpDone),
                  STATUS_SUCCESS);
        g.qpid = to_xriw_qp(reinterpret_cast<G7NDK_QP_CTX*>(g.qp)->Qp)->wq.sq.qid;
        NDK_SGE sge{};
        sge.Length = 8;
        ASSERT_EQ(g.qp->Dispatch->NdkReceive(g.qp, nullptr, &sge, 1), STATUS_SUCCESS);
        PFVF_VF_CHANNEL* channel = HostChannel();
        ASSERT_NE(channel, nullptr);
        ASSERT_FALSE(IsListEmpty(&channel->ResLists[PFVF_RES_CQ]));
        g.cqid = CONTAINING_RECORD(channel->ResLists[PFVF_RES_CQ].Flink, PFVF_RES_REC, Link)->Id;
    }
    void CloseGuestCq(GuestCq& g)
    {
        g7::MachineScope scope(*guest_);
        Done closeQp, closeCq, closePd;
        if (g.qp != nullptr) {
            auto* header = reinterpret_cast<NDK_OBJECT_HEADER*>(g.qp);
            EXPECT_EQ(Complete(g.qp->Dispatch->NdkCloseQp(header, Done::Close, &closeQp), closeQp), STATUS_SUCCESS);
        }
        if (g.cq != nullptr) {
            auto* header = reinterpret_cast<NDK_OBJECT_HEADER*>(g.cq);
            EXPECT_EQ(Complete(g.cq->Dispatch->NdkCloseCq(header, Done::Close, &closeCq), closeCq), STATUS_SUCCESS);
        }
        if (g.pd != nullptr) {
            auto* header = reinterpret_cast<NDK_OBJECT_HEADER*>(g.pd);
            EXPECT_EQ(Complete(g.pd->Dispatch->NdkClosePd(header, Done::Close, &closePd), closePd), STATUS_SUCCESS);
        }
        if (g.ndk != nullptr) {
            EXPECT_EQ(g7::NdkCloseAdapterForClient(nullptr, g.ndk), STATUS_SUCCESS);
        }
        g.qp = nullptr;
        g.cq = nullptr;
        g.pd = nullptr;
        g.ndk = nullptr;
    }
    // A receive completion written by the host's adapter into the guest's CQ.
    bool CompleteOnHost(const GuestCq& g)
    {
        uint8_t cqe[64] = {};
        G7PutBe32(cqe + G7NIC_CQE_HEADER, G7CqeHeader(g.qpid, 0, FALSE, G7NIC_CQE_OP_SEND));
        G7PutBe32(cqe + G7NIC_CQE_LEN, 8);
        g7::MachineScope scope(*host().machine);
        return host().sim().InjectRdmaCqe(g.cqid, cqe, false);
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
    // Answers to the function's RDMA work come to the host's RDMA queue, where the host
    // takes the function's messages from; its offload engine's MTUs are the host's.
    ASSERT_NE(lli.rxq_ids, nullptr);
    EXPECT_EQ(lli.rxq_ids[0], pf->UldRxQueIds[0]);
    ASSERT_NE(lli.mtus, nullptr);
    EXPECT_EQ(std::memcmp(lli.mtus, pf->Common.Identity + VBD_IDENTITY_MTU_TABLE, 32), 0);
    // A page of its window mapped into a process is mapped by the address the bus gave
    // the function, within the window's size.
    EXPECT_NE(lli.reg_bus_base, 0u);
    EXPECT_EQ(lli.reg_bus_base, guest->ChildRecord.RegisterBase);
    EXPECT_EQ(lli.reg_length, guest->ChildRecord.RegisterLength);
    EXPECT_NE(lli.reg_bus_base, pf->ChildRecord.RegisterBase);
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

// A guest arms its CQ through the CQ's doorbell page on its own function: the host's
// adapter, which holds the CQ, takes the arm; the completion it writes into the guest's
// memory brings the notification through the guest's own RDMA ingress queue, on the
// guest's machine and not before its turn comes. Another function naming the CQ is
// refused.
TEST_F(VfChannelTest, AnArmedGuestCqIsNotifiedThroughTheFunctionsOwnIngressQueue)
{
    ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Settle());
    GuestCq g;
    ASSERT_NO_FATAL_FAILURE(OpenGuestCq(g));
    // The CQ got a doorbell page of its own from the guest's device, by its id.
    int cqPages = 0;
    for (const g7::BusCommand& c : guest_bus_->Commands()) {
        if (c.code != G7_VF_MAP_QUEUE_DB || c.U32(0x08) != 1 || c.U32(0x0C) != g.cqid) continue;
        EXPECT_EQ(c.result, 0);
        cqPages++;
    }
    EXPECT_EQ(cqPages, 1);
    {
        g7::MachineScope scope(*guest_);
        g.cq->Dispatch->NdkArmCq(g.cq, NDK_CQ_NOTIFY_ANY);
    }
    std::optional<g7::SimRdmaCqInfo> info = host().sim().RdmaCqInfo(g.cqid);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->armed) << "the guest's arm did not reach the adapter that holds its CQ";

    // Another function cannot return entries of, or arm, a CQ that is not its own.
    const ULONG arm = g.cqid << G7NIC_GTS_QUEUE_SHIFT | G7NIC_CQ_GTS_ARM_TIMER << G7NIC_CQ_GTS_TIMER_SHIFT;
    EXPECT_FALSE(host().sim().VirtualFunctionCqDoorbell(vf_id_ + 1, arm));
    EXPECT_EQ(host().sim().RdmaCounters().function_doorbells_refused, 1u);

    const ULONG hostNotices = host().sim().RdmaCounters().notifications;
    ASSERT_TRUE(CompleteOnHost(g));
    EXPECT_EQ(host().sim().RdmaCounters().notifications, hostNotices + 1);
    EXPECT_EQ(g.calls, 0) << "the notification ran on the host's thread, not the guest's machine";
    ASSERT_TRUE(Settle());
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(guest_bus_->VirtualFunctionNotificationsLost(), 0u);
    // Not armed again: the next completion brings nothing.
    ASSERT_TRUE(CompleteOnHost(g));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(g.calls, 1);

    CloseGuestCq(g);
    EXPECT_TRUE(host().sim().Faults().empty());
    EXPECT_TRUE(guest_bus_->adapter().Faults().empty());
}

// The guest's queue-pair doorbells: its driver maps a page for each of its queues on its
// own device and rings there; the host's adapter, which holds the queues, takes the
// doorbell for the function's own queue alone. A doorbell naming it from another
// function, or one overrunning its ring, is refused and counted, and the host's adapter
// does not fault.
TEST_F(VfChannelTest, GuestQueueDoorbellsReachTheHostsAdapterForItsOwnQueuesOnly)
{
    ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Settle());
    GuestCq g;
    ASSERT_NO_FATAL_FAILURE(OpenGuestCq(g));
    const ULONG rq = to_xriw_qp(reinterpret_cast<G7NDK_QP_CTX*>(g.qp)->Qp)->wq.rq.qid;
    // Both work queues of the QP got their pages from the guest's device.
    int mapped = 0;
    for (const g7::BusCommand& c : guest_bus_->Commands()) {
        if (c.code != G7_VF_MAP_QUEUE_DB || c.U32(0x08) != 0 || (c.U32(0x0C) != rq && c.U32(0x0C) != g.qpid)) continue;
        EXPECT_EQ(c.result, 0) << "queue " << c.U32(0x0C);
        mapped++;
    }
    EXPECT_EQ(mapped, 2);
    // The guest's device maps a page only for an id of the function's own QP and CQ ranges
    // (which are the adapter-wide ids its queues carry): one outside them gets none.
    {
        g7::MachineScope scope(*guest_);
        NicCtx* guest = GuestNic();
        xriw_rdev* rdev = &guest->UldContext->dev->rdev;
        const NicResourceRanges& r = HostNic()->Common.ResourceRanges;
        struct Mapping {
            ULONG ingress, id;
            bool mapped;
        } mappings[] = {
            {0, r.QpId.Start, true},
            {0, r.QpId.Start + r.QpId.Size - 1, true},
            {1, r.CqId.Start, true},
            {0, r.QpId.Start - 1, false},
            {0, r.QpId.Start + r.QpId.Size, false},
            {1, r.CqId.Start + r.CqId.Size, false},
            {0, 0, false},
        };
        for (const Mapping& m : mappings) {
            SCOPED_TRACE(testing::Message() << "id " << m.id << (m.ingress != 0 ? " (CQ)" : ""));
            ULONG inPage = 0xFFFFFFFF;
            const ULONG64 page = guest->IwarpModeOps->map_db_page(rdev, m.ingress, m.id, &inPage);
            EXPECT_EQ(page != 0, m.mapped);
        }
    }
    // The receive OpenGuestCq posted moved the receive queue the host's adapter holds.
    const ULONG posted = host().sim().RdmaWorkQueueProducer(rq).value_or(0);
    EXPECT_NE(posted, 0u) << "the guest's receive doorbell did not reach the adapter that holds its queue";
    {
        g7::MachineScope scope(*guest_);
        NDK_SGE sge{};
        sge.Length = 8;
        ASSERT_EQ(g.qp->Dispatch->NdkReceive(g.qp, nullptr, &sge, 1), STATUS_SUCCESS);
    }
    EXPECT_GT(host().sim().RdmaWorkQueueProducer(rq).value_or(0), posted);

    struct Hostile {
        const char* what;
        ULONG vf;
        ULONG qid;
        ULONG units;
    };
    const Hostile cases[] = {
        {"another function's doorbell for the guest's queue", vf_id_ + 1, rq, 1},
        {"a queue no function holds", vf_id_, 2000, 1},
        {"a doorbell past the ring's room", vf_id_, rq, 0x7fff},
    };
    const ULONG before = host().sim().RdmaWorkQueueProducer(rq).value_or(0);
    ULONG refused = host().sim().RdmaCounters().function_doorbells_refused;
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.what);
        EXPECT_FALSE(host().sim().VirtualFunctionQueueDoorbell(h.vf, h.qid, h.units));
        EXPECT_EQ(host().sim().RdmaCounters().function_doorbells_refused, ++refused);
        EXPECT_EQ(host().sim().RdmaWorkQueueProducer(rq).value_or(0), before);
    }
    EXPECT_TRUE(host().sim().Faults().empty());
    EXPECT_EQ(host().sim().FunctionDmaRefused(), 0u);

    CloseGuestCq(g);
    EXPECT_TRUE(guest_bus_->adapter().Faults().empty());
}

// A notification still on its way when the function's driver stops, or when the function
// goes, reaches nothing: the stopped device's queue is not written, the host's adapter
// does not fault, and nothing is touched after the guest's device is gone (ASan).
TEST_F(VfChannelTest, AGuestCqNotificationOnItsWayIsDroppedWhenTheFunctionStops)
{
    for (const bool childGoes : {false, true}) {
        SCOPED_TRACE(childGoes ? "the guest's device goes" : "the guest's driver halts");
        ASSERT_EQ(StartGuest({{"*NetworkDirect", 1}}), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(Settle());
        GuestCq g;
        ASSERT_NO_FATAL_FAILURE(OpenGuestCq(g));
        {
            g7::MachineScope scope(*guest_);
            g.cq->Dispatch->NdkArmCq(g.cq, NDK_CQ_NOTIFY_ANY);
        }
        ASSERT_TRUE(CompleteOnHost(g));
        // The CQ goes over the channel while its notification waits for the guest.
        // (closing the QP flushes its receive, which the guest's driver reports itself)
        CloseGuestCq(g);
        const int calls = g.calls;
        EXPECT_FALSE(host().sim().RdmaCqInfo(g.cqid).has_value());
        if (childGoes) {
            StopGuest();
            ASSERT_TRUE(Settle());
        } else {
            {
                g7::MachineScope scope(*guest_);
                ASSERT_EQ(g7::NdisPauseAdapter(guest_adapter_), NDIS_STATUS_SUCCESS);
                g7::NdisHaltAdapter(guest_adapter_, NdisHaltDeviceDisabled);
                guest_->Drain();
            }
            EXPECT_TRUE(guest_bus_->DeliverToVirtualFunction());
            EXPECT_EQ(guest_bus_->VirtualFunctionNotificationsLost(), 1u);
            EXPECT_EQ(g.calls, calls);
            EXPECT_TRUE(guest_bus_->adapter().Faults().empty());
            StopGuest();
        }
        EXPECT_EQ(g.calls, calls);
        EXPECT_EQ(HostChannel(), nullptr);
        EXPECT_TRUE(host().sim().Faults().empty());
    }
}

}  // namespace

// PacketDirect on the VPorts of a NIC switch, and the RSS settings NDIS gives a VPort:
// a provider opened on a host VPort takes over its queue pairs (the VPort's RSS table,
// or the filters of a VPort without RSS, steered to the PD queues) and gives them back;
// a VPort's indirection table and hash types are programmed on its own VI with its own
// queue pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "g7/frames.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "receive_filter_request.h"
#include "switch_request.h"
#include "g7/trace.h"
#include "nic/rss.h"
#include "nic/rss_internal.h"
#include "pd_fixture.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr UCHAR kMacA[6] = {0x02, 0x16, 0x3e, 0x00, 0x00, 0x0a};
constexpr UCHAR kMacB[6] = {0x02, 0x16, 0x3e, 0x00, 0x00, 0x0b};
constexpr ULONG kVPort = 2;

class PdVPortTest : public pdtest::PdTest {
protected:
    void StartSwitch(bool rssOnHostVPorts)
    {
        g7::NdisSetRoutinePresent(machine(), "NdisMTriggerPDDrainNotification", true);
        // VPort free lists take their buffers from NDIS shared memory.
        g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
        g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
        g7::BusChildConfig c = iwarptest::ChipConfig(5);
        c.capability_flags |= VBD_CAP_SRIOV;
        c.vf_count = 4;
        c.rss_vport_count = 8;
        c.max_vis = 16;
        a_ = AddBusAdapter(c);
        SetAdapterDword(a_, "*NetworkDirect", 1);
        SetAdapterDword(a_, "*SRIOV", 1);
        SetAdapterDword(a_, "*SriovPreferred", 1);
        SetAdapterDword(a_, "*RssOnHostVPorts", rssOnHostVPorts ? 1 : 0);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
        started_ = true;
        Bytes b = virttest::CreateSwitchRequest();
        ASSERT_EQ(Oid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &b), NDIS_STATUS_SUCCESS);
        ASSERT_NE(VPortRecord(0), nullptr);
    }
    void TearDown() override
    {
        for (G7PD_PROVIDER_CTX* p : vportAcquired_) G7PD_PDOffVportReceiveQueues(p);
        PdTest::TearDown();
    }

    NDIS_STATUS Oid(NDIS_REQUEST_TYPE type, NDIS_OID oid, Bytes* b)
    {
        return g7::NdisOidRequest(ndis(a_), type, oid, b).status;
    }
    NDIS_STATUS CreateVPort(ULONG id, ULONG pairs, ULONG64 affinity = 1)
    {
        Bytes b = virttest::CreateVPortRequest(id, 0xFFFF, pairs, affinity);
        return Oid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &b);
    }
    NDIS_STATUS Activate(ULONG id)
    {
        Bytes b = virttest::ActivateVPortRequest(id);
        return Oid(NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, &b);
    }
    NDIS_STATUS SetFilter(ULONG vport, ULONG filterId, const UCHAR* mac)
    {
        Bytes b = virttest::MacFilterRequest(vport, filterId, mac);
        return Oid(NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &b);
    }

    G7NIC_VPORT_CTX* VPortRecord(ULONG id) { return G7Nic_VPortAt(nic(a_), id); }
    USHORT PairQueueId(ULONG id, ULONG pair) { return (USHORT)VPortRecord(id)->QPairs[pair].RxQueue.Header.AbsQueueId; }
    std::vector<USHORT> RssTable(ULONG vi)
    {
        auto state = adapter().ViReceiveState(static_cast<USHORT>(vi));
        return state ? state->rss_table : std::vector<USHORT>{};
    }
    std::optional<ULONG> DefaultQueue(ULONG vi)
    {
        auto state = adapter().ViReceiveState(static_cast<USHORT>(vi));
        return state ? state->rss_default_queue : std::nullopt;
    }
    // The queues the ids of a table name, once each.
    static std::set<USHORT> Named(const std::vector<USHORT>& table) { return {table.begin(), table.end()}; }
    // How many of the adapter's filters steer to queue Id.
    size_t FiltersOn(ULONG id)
    {
        size_t n = 0;
        for (const g7::SimFilter& f : adapter().Filters()) n += f.queue == id ? 1 : 0;
        return n;
    }

    G7PD_PROVIDER_CTX* OpenOn(ULONG vport)
    {
        G7PD_PROVIDER_CTX* p = nullptr;
        EXPECT_EQ(Open(NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, vport, &p), NDIS_STATUS_SUCCESS);
        return p;
    }
    struct Acquired {
        NTSTATUS status;
        std::vector<G7PD_QUEUE_CTX*> queues;
        std::vector<NDIS_PD_QUEUE_PARAMETERS> params;
    };
    Acquired Acquire(G7PD_PROVIDER_CTX* p, ULONG n)
    {
        Acquired r;
        std::vector<NDIS_PD_QUEUE*> queues(n);
        r.params.resize(n);
        ULONG count = n, size = n * NDIS_PD_QUEUE_PARAMETERS_SIZE, element = 0;
        r.status = p->Adapter != nullptr ? G7PD_PDOnVportReceiveQueues(p, 0, queues.data(), &count, r.params.data(),
                                                                       &size, &element)
                                         : STATUS_UNSUCCESSFUL;
        machine().Drain();
        if (NT_SUCCESS(r.status)) {
            vportAcquired_.push_back(p);
            for (NDIS_PD_QUEUE* q : queues) r.queues.push_back(reinterpret_cast<G7PD_QUEUE_CTX*>(q));
        }
        return r;
    }
    void Release(G7PD_PROVIDER_CTX* p)
    {
        std::erase(vportAcquired_, p);
        G7PD_PDOffVportReceiveQueues(p);
        machine().Drain();
    }

    std::vector<G7PD_PROVIDER_CTX*> vportAcquired_;
};

TEST_F(PdVPortTest, OpenTakesAHostVPortOncePerProvider)
{
    StartSwitch(true);
    ASSERT_EQ(CreateVPort(kVPort, 2), NDIS_STATUS_SUCCESS);
    struct Row {
        const char* name;
        ULONG flags, vport;
        NDIS_STATUS status;
        const NDIS_PD_PROVIDER_DISPATCH* dispatch;
    };
    const Row rows[] = {
        {"host VPort", NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, kVPort, NDIS_STATUS_SUCCESS, &G7PD_VPortProviderDispatch},
        {"the same VPort again", NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, kVPort, NDIS_STATUS_INVALID_PARAMETER, nullptr},
        {"no such VPort", NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, 5, NDIS_STATUS_INVALID_PARAMETER, nullptr},
        {"default VPort", NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, 0, NDIS_STATUS_SUCCESS, &G7PD_VPortProviderDispatch},
        {"VPort id not valid", 0, kVPort, NDIS_STATUS_SUCCESS, &G7PD_RssProviderDispatch},
        {"VPort 64", NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, 64, NDIS_STATUS_SUCCESS, &G7PD_RssProviderDispatch},
    };
    G7PD_PROVIDER_CTX* onVPort = nullptr;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        G7PD_PROVIDER_CTX* p = nullptr;
        lastDispatch_ = nullptr;
        ASSERT_EQ(Open(r.flags, r.vport, &p), r.status);
        if (r.dispatch == nullptr) continue;
        EXPECT_EQ(lastDispatch_, r.dispatch);
        if (r.vport == kVPort && r.flags != 0) onVPort = p;
    }
    ASSERT_NE(onVPort, nullptr);
    EXPECT_EQ(VPortRecord(kVPort)->PdProvider, onVPort);
    // Closing gives the VPort back to the next provider.
    std::erase(providers_, onVPort);
    ASSERT_EQ(Close(onVPort), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPortRecord(kVPort)->PdProvider, nullptr);
    G7PD_PROVIDER_CTX* again = OpenOn(kVPort);
    EXPECT_EQ(VPortRecord(kVPort)->PdProvider, again);
}

TEST_F(PdVPortTest, RssVPortAcquirePointsItsTableAtThePdQueuesAndReleaseGivesItsOwnBack)
{
    StartSwitch(true);
    ASSERT_EQ(CreateVPort(kVPort, 2, 0b1010), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* vp = VPortRecord(kVPort);
    ASSERT_TRUE(vp->fvRssEnabled);
    G7PD_PROVIDER_CTX* p = OpenOn(kVPort);

    // Not yet activated: the PD queues take the pairs all the same.
    {
        const Acquired early = Acquire(p, 2);
        ASSERT_EQ(early.status, STATUS_SUCCESS);
        EXPECT_EQ(early.queues.size(), 2u);
        EXPECT_EQ(vp->fPDEnabled, 1);
        Release(p);
        EXPECT_EQ(vp->fPDEnabled, 0);
    }
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    const std::vector<USHORT> own = RssTable(vp->ViId);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(Named(own), std::set<USHORT>{PairQueueId(kVPort, 0)});

    // The size negotiation: too small a count or size is answered with what is needed
    // and leaves the VPort's steering alone.
    NDIS_PD_QUEUE* queues[2] = {};
    NDIS_PD_QUEUE_PARAMETERS params[2] = {};
    ULONG count = 1, size = 2 * NDIS_PD_QUEUE_PARAMETERS_SIZE, element = 0;
    EXPECT_EQ(G7PD_PDOnVportReceiveQueues(p, 0, queues, &count, params, &size, &element), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    size = 2 * NDIS_PD_QUEUE_PARAMETERS_SIZE - 1;
    EXPECT_EQ(G7PD_PDOnVportReceiveQueues(p, 0, queues, &count, params, &size, &element), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * NDIS_PD_QUEUE_PARAMETERS_SIZE);
    EXPECT_EQ(vp->fPDEnabled, 0);
    EXPECT_EQ(RssTable(vp->ViId), own);

    const Acquired got = Acquire(p, 2);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    ASSERT_EQ(got.queues.size(), 2u);
    const std::set<USHORT> pd = {(USHORT)got.queues[0]->Qp->RxIq.Id, (USHORT)got.queues[1]->Qp->RxIq.Id};
    EXPECT_EQ(Named(RssTable(vp->ViId)), pd);
    EXPECT_EQ(vp->fPDEnabled, 1);
    for (ULONG i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vp->QPairs[i].PdIngressQueueId, got.queues[i]->Qp->RxIq.Id);
        // Each PD queue is served where the pair it stands in for was.
        EXPECT_EQ(got.params[i].Affinity, 1ull << vp->QPairs[i].RxQueue.TargetProcessor.Number);
        EXPECT_EQ(got.params[i].CounterHandle, got.queues[i]->OwnCounter);
    }
    // A second acquire while the queues are out is refused.
    EXPECT_EQ(Acquire(p, 2).status, STATUS_INVALID_DEVICE_STATE);

    // RSS that NDIS sets meanwhile spreads over the PD queues, not the pairs they hold.
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 rss = {};
    rss.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2, NDIS_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1,
                  NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1};
    rss.Flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED;
    rss.NumberOfIndirectionTableEntries = 8;
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(pd.count(id)) << id;

    Release(p);
    EXPECT_EQ(vp->fPDEnabled, 0);
    // No slot names a destroyed queue: the pairs' own queues are back.
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(id == PairQueueId(kVPort, 0) || id == PairQueueId(kVPort, 1)) << id;
    for (USHORT id : RssTable(vp->ViId)) EXPECT_FALSE(pd.count(id)) << id;
}

// D3 takes the function with the VPort's VI and pairs: after D0 the VPort has them again,
// with the RSS NDIS set on it, and a provider opened then takes its pairs over.
TEST_F(PdVPortTest, AfterAPowerCycleTheVPortsRssIsBackAndAProviderTakesItsPairs)
{
    StartSwitch(true);
    ASSERT_EQ(CreateVPort(kVPort, 2, 0b1010), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 rss = virttest::RssParamsV2(NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4);
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);

    // The adapter was never restarted: it is paused, as NDIS wants it for a power change.
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a_), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a_), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    machine().Drain();

    G7NIC_VPORT_CTX* vp = VPortRecord(kVPort);
    ASSERT_NE(vp->ViId, 0u);
    ASSERT_NE(vp->fQPairEnabled, 0);
    auto state = adapter().ViReceiveState((USHORT)vp->ViId);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->rss_hash_flags, G7Nic_RssHashFlags(rss.HashInformation));
    const std::set<USHORT> pairs = {PairQueueId(kVPort, 0), PairQueueId(kVPort, 1)};
    ASSERT_FALSE(state->rss_table.empty());
    for (USHORT id : state->rss_table) EXPECT_TRUE(pairs.count(id)) << id;

    G7PD_PROVIDER_CTX* p = OpenOn(kVPort);
    ASSERT_NE(p, nullptr);
    const Acquired got = Acquire(p, 2);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    const std::set<USHORT> pd = {(USHORT)got.queues[0]->Qp->RxIq.Id, (USHORT)got.queues[1]->Qp->RxIq.Id};
    EXPECT_EQ(Named(RssTable(vp->ViId)), pd);
    Release(p);
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(pairs.count(id)) << id;
}

TEST_F(PdVPortTest, DefaultVPortRewritesTableAndDefaultQueueWithoutRssOnHostVPorts)
{
    StartSwitch(false);
    G7NIC_VPORT_CTX* vp = VPortRecord(0);
    ASSERT_FALSE(vp->fvRssEnabled);
    G7PD_PROVIDER_CTX* p = OpenOn(0);
    const Acquired got = Acquire(p, 1);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    const USHORT pd = (USHORT)got.queues[0]->Qp->RxIq.Id;
    EXPECT_EQ(Named(RssTable(vp->ViId)), std::set<USHORT>{pd});
    EXPECT_EQ(DefaultQueue(vp->ViId), std::optional<ULONG>(pd));
    Release(p);
    EXPECT_EQ(Named(RssTable(vp->ViId)), std::set<USHORT>{PairQueueId(0, 0)});
    EXPECT_EQ(DefaultQueue(vp->ViId), std::optional<ULONG>(PairQueueId(0, 0)));
}

// A VPort's RSS table or its VI's set-up refused by the bus: the acquire fails and gives
// back what it did (the VPort's own steering, no PD queue, PD off), and the next acquire
// is taken.
TEST_F(PdVPortTest, AnAcquireTheBusRefusesSteeringToLeavesTheVPortAsItWas)
{
    StartSwitch(false);
    G7NIC_VPORT_CTX* vp = VPortRecord(0);
    G7PD_PROVIDER_CTX* p = OpenOn(0);
    const std::vector<USHORT> own = RssTable(vp->ViId);
    const std::optional<ULONG> ownDefault = DefaultQueue(vp->ViId);
    for (ULONG command : {(ULONG)G7_SET_RSS_TABLE, (ULONG)G7_CONFIG_RSS}) {
        SCOPED_TRACE(command);
        bus(a_).InjectCommandFailure(command, -5);
        EXPECT_EQ(Acquire(p, 1).status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(p->RxQueueCount, 0u);
        EXPECT_EQ(p->RxQueues[0], nullptr);
        EXPECT_EQ(vp->fPDEnabled, 0);
        EXPECT_EQ(vp->QPairs[0].PdIngressQueueId, 0);
        EXPECT_EQ(RssTable(vp->ViId), own);
        EXPECT_EQ(DefaultQueue(vp->ViId), ownDefault);
    }
    ASSERT_EQ(Acquire(p, 1).status, STATUS_SUCCESS);
    Release(p);
}

TEST_F(PdVPortTest, VPortWithoutRssMovesItsFiltersToThePdQueueAndBack)
{
    StartSwitch(false);
    ASSERT_EQ(CreateVPort(kVPort, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(kVPort, 3, kMacA), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(kVPort, 5, kMacB), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    const ULONG own = PairQueueId(kVPort, 0);
    G7PD_PROVIDER_CTX* p = OpenOn(kVPort);
    // A filter the firmware will not move fails the acquire with nothing left behind:
    // no PD queue, the RSS routines back on the pair's own queue.
    adapter().SetOffloadReplyStatus(g7::SimOffloadReply::Ipv4Filter, G7NIC_FILTER_RPL_SMT_FULL);
    EXPECT_EQ(Acquire(p, 1).status, STATUS_UNSUCCESSFUL);
    adapter().SetOffloadReplyStatus(g7::SimOffloadReply::Ipv4Filter, std::nullopt);
    EXPECT_EQ(p->RxQueueCount, 0u);
    EXPECT_EQ(p->RxQueues[0], nullptr);
    EXPECT_EQ(VPortRecord(kVPort)->fPDEnabled, 0);

    const Acquired got = Acquire(p, 1);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    const ULONG pd = got.queues[0]->Qp->RxIq.Id;
    // Both filters, each with its IPv4 and IPv6 entry, steer to the PD queue.
    EXPECT_EQ(FiltersOn(pd), 4u);
    EXPECT_EQ(FiltersOn(own), 0u);
    EXPECT_EQ(nic(a_)->RxFilters[2].Started, 1);
    EXPECT_EQ(nic(a_)->RxFilters[4].Started, 1);
    Release(p);
    EXPECT_EQ(FiltersOn(pd), 0u);
    EXPECT_EQ(FiltersOn(own), 4u);
}

TEST_F(PdVPortTest, PdFilterStartFailsWhenEitherFamilyIsRefused)
{
    StartSwitch(false);
    ASSERT_EQ(CreateVPort(kVPort, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(kVPort, 3, kMacA), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    constexpr ULONG kSlot = 2;
    const ULONG own = PairQueueId(kVPort, 0);
    struct Row {
        const char* name;
        std::optional<UCHAR> all, ipv4;
        int result;
        size_t steered;  // filter entries left on the queue
    };
    const Row rows[] = {
        {"both accepted", std::nullopt, std::nullopt, 0, 2},
        {"IPv4 refused, IPv6 accepted", std::nullopt, G7NIC_FILTER_RPL_SMT_FULL, -1, 1},
        {"both refused", G7NIC_FILTER_RPL_SMT_FULL, std::nullopt, -1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(G7Nic_StopPDFilter(nic(a_), kSlot), 0);
        EXPECT_EQ(nic(a_)->RxFilters[kSlot].Started, 0);
        EXPECT_EQ(FiltersOn(own), 0u);
        adapter().SetOffloadReplyStatus(g7::SimOffloadReply::Filter, r.all);
        adapter().SetOffloadReplyStatus(g7::SimOffloadReply::Ipv4Filter, r.ipv4);
        EXPECT_EQ(G7Nic_StartPDFilter(nic(a_), own, kSlot), r.result);
        EXPECT_EQ(nic(a_)->RxFilters[kSlot].Started, r.result == 0 ? 1 : 0);
        EXPECT_EQ(FiltersOn(own), r.steered);
        adapter().SetOffloadReplyStatus(g7::SimOffloadReply::Filter, std::nullopt);
        adapter().SetOffloadReplyStatus(g7::SimOffloadReply::Ipv4Filter, std::nullopt);
    }
}

// A PD filter entry the firmware never answers: after a second the start counts it as
// refused, still tries the other family and fails. Each entry it gave up has a delete
// behind its create: the late answers leave no filter, and the stop finds nothing to do.
TEST_F(PdVPortTest, PdFilterStartCountsAnUnansweredEntryAsRefusedAndStopLetsItGo)
{
    StartSwitch(false);
    ASSERT_EQ(CreateVPort(kVPort, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(kVPort, 3, kMacA), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    constexpr ULONG kSlot = 2;
    const ULONG own = PairQueueId(kVPort, 0);
    ASSERT_EQ(G7Nic_StopPDFilter(nic(a_), kSlot), 0);

    adapter().WithholdOffloadReplies(true);
    g7::Ticks start = machine().Now();
    EXPECT_EQ(G7Nic_StartPDFilter(nic(a_), own, kSlot), -1);
    EXPECT_GE(machine().Now() - start, 2 * g7::Seconds(1)) << "both families waited for";
    EXPECT_EQ(nic(a_)->RxFilters[kSlot].Started, 0);
    EXPECT_EQ(adapter().ReleaseOffloadReplies(), 4u) << "a create and a delete for each family";
    machine().Drain();
    EXPECT_EQ(FiltersOn(own), 0u);

    start = machine().Now();
    EXPECT_EQ(G7Nic_StopPDFilter(nic(a_), kSlot), 0);
    EXPECT_LT(machine().Now() - start, g7::Seconds(1)) << "nothing left to wait for";
    adapter().WithholdOffloadReplies(false);
    EXPECT_EQ(adapter().ReleaseOffloadReplies(), 0u);
    machine().Drain();
    EXPECT_EQ(FiltersOn(own), 0u);
}

TEST_F(PdVPortTest, RssV2OnAVPortProgramsItsOwnViWithItsPairs)
{
    StartSwitch(true);
    NDIS_RSS_PROCESSOR_INFO* info = nic(a_)->AddDeviceContext->RssProcessorInfo;
    ASSERT_GE(info->RssProcessorCount, 4u);
    // Processors 1 and 3: activation puts the pairs on 1 and the next one in the list.
    ASSERT_EQ(CreateVPort(kVPort, 2, 0b1010), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* vp = VPortRecord(kVPort);
    const USHORT portVi = (USHORT)nic(a_)->Common.LldPort.ViId;
    const std::vector<USHORT> portTable = RssTable(portVi);

    NDIS_RECEIVE_SCALE_PARAMETERS_V2 rss = virttest::RssParamsV2(NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4);
    ULONG function = 0;
    ASSERT_EQ(_ReqVerifyRssParamsv2(nic(a_), kVPort, &rss, sizeof(rss), &function), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    // The VPort's settings, its VI, its pairs; the adapter's VI keeps its own.
    EXPECT_EQ(vp->Rss.Enabled, 1);
    EXPECT_EQ(vp->Rss.TableSize, 4u);
    EXPECT_EQ(nic(a_)->Rss.TableSize, 0u);
    auto state = adapter().ViReceiveState((USHORT)vp->ViId);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->rss_hash_flags, G7Nic_RssHashFlags(rss.HashInformation));
    EXPECT_EQ(state->rss_default_queue, std::optional<ULONG>(PairQueueId(kVPort, 0)));
    for (USHORT id : state->rss_table) EXPECT_TRUE(id == PairQueueId(kVPort, 0) || id == PairQueueId(kVPort, 1)) << id;
    EXPECT_EQ(RssTable(portVi), portTable);

    // Each distinct processor needs a pair of its own: the default processor (1, the
    // affinity's) and a table entry on processor 2 (as an earlier entries request would
    // have left it) do not fit on one.
    ASSERT_EQ(vp->Rss.DefaultProcessor.Number, 1);
    vp->Rss.EntryTable[0].TargetProcessorNumber.Number = 2;
    rss.Flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED;
    rss.NumberOfQueues = 1;
    EXPECT_EQ(_ReqVerifyRssParamsv2(nic(a_), kVPort, &rss, sizeof(rss), &function), NDIS_STATUS_NO_QUEUES);
    rss.NumberOfQueues = 2;
    EXPECT_EQ(_ReqVerifyRssParamsv2(nic(a_), kVPort, &rss, sizeof(rss), &function), NDIS_STATUS_SUCCESS);

    // Entries that would spread the table over four processors on two pairs are
    // refused in every entry of their run, and change nothing.
    auto request = virttest::RssEntries<2>(kVPort, {{{1, 3}, {2, 0}}});
    const PROCESSOR_NUMBER before = vp->Rss.EntryTable[1].TargetProcessorNumber;
    ASSERT_EQ(G7Nic_NicUpdateRssEntries(nic(a_), &request.header), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(request.entries[0].EntryStatus, (ULONG)NDIS_STATUS_NO_QUEUES);
    EXPECT_EQ(request.entries[1].EntryStatus, (ULONG)NDIS_STATUS_NO_QUEUES);
    EXPECT_EQ(vp->Rss.EntryTable[1].TargetProcessorNumber.Number, before.Number);

    // Disabling hands the pairs the processors of the VPort's affinity, in bit order.
    rss.Flags = 0;
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vp->Rss.Enabled, 0);
    EXPECT_EQ(vp->QPairs[0].RxQueue.TargetProcessor.Number, 1);
    EXPECT_EQ(vp->QPairs[1].RxQueue.TargetProcessor.Number, 3);
}

TEST_F(PdVPortTest, FramesOnAVPortCarryTheHashTypesEnabledOnIt)
{
    StartSwitch(true);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CreateVPort(kVPort, 2, 0b11), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(kVPort, 3, kMacA), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    std::mutex lock;
    std::vector<ULONG> hashTypes;
    g7::NdisSetReceiveHandler(ndis(a_), [&](const g7::NdisReceiveIndication& indication) {
        std::lock_guard<std::mutex> g(lock);
        for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            hashTypes.push_back(NET_BUFFER_LIST_GET_HASH_TYPE(nbl));
    });
    g7::FrameFields flow;
    std::memcpy(flow.dst_mac.data(), kMacA, 6);
    flow.payload_length = 100;
    const std::vector<uint8_t> frame = g7::BuildFrame(flow);
    auto receive = [&]() {
        adapter().ReceiveFromPort(0, frame.data(), frame.size());
        machine().Drain();
        std::lock_guard<std::mutex> g(lock);
        std::vector<ULONG> got;
        got.swap(hashTypes);
        return got;
    };

    NDIS_RECEIVE_SCALE_PARAMETERS_V2 rss = virttest::RssParamsV2(NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4);
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(receive(), std::vector<ULONG>{NDIS_HASH_TCP_IPV4});

    // RSS off on the VPort: its frames go up without a hash.
    rss.Flags = 0;
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(receive(), std::vector<ULONG>{0});
    g7::NdisSetReceiveHandler(ndis(a_), {});
}

TEST_F(PdVPortTest, VPortWithoutRssKeepsItsSettingsButProgramsNoVi)
{
    StartSwitch(false);
    ASSERT_EQ(CreateVPort(kVPort, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    const size_t tables = bus(a_).CommandCount(G7_SET_RSS_TABLE);
    const size_t configs = bus(a_).CommandCount(G7_CONFIG_RSS);
    const size_t keys = bus(a_).CommandCount(G7_SET_RSS_KEY);
    virttest::KeyedRssParamsV2 rss = virttest::KeyedRssParams(NDIS_HASH_IPV4);
    std::memset(rss.key, 0x5a, sizeof(rss.key));
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss.p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPortRecord(kVPort)->Rss.HashInformation, rss.p.HashInformation);
    // Its VI is none of its own: nothing may land on the port's VI or key slot.
    EXPECT_EQ(bus(a_).CommandCount(G7_SET_RSS_TABLE), tables);
    EXPECT_EQ(bus(a_).CommandCount(G7_CONFIG_RSS), configs);
    EXPECT_EQ(bus(a_).CommandCount(G7_SET_RSS_KEY), keys);
}

// NDIS changes the pair count of a VPort whose receive queues a provider holds: the
// change is refused (the PD queues stand in for the pairs there were), so the VPort's
// table names only queues that are there, never queue 0 for a pair the provider never
// stood in for; after the release the same change goes through and the VPort steers to
// its own pairs.
TEST_F(PdVPortTest, APairCountChangeWhileThePdQueuesAreOutNamesNoQueueThatIsNotThere)
{
    StartSwitch(true);
    ASSERT_EQ(CreateVPort(kVPort, 2, 0b1010), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(kVPort), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* vp = VPortRecord(kVPort);
    ASSERT_TRUE(vp->fvRssEnabled);
    G7PD_PROVIDER_CTX* p = OpenOn(kVPort);
    const Acquired got = Acquire(p, 2);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    std::set<USHORT> pd = {(USHORT)got.queues[0]->Qp->RxIq.Id, (USHORT)got.queues[1]->Qp->RxIq.Id};

    NDIS_NIC_SWITCH_VPORT_PARAMETERS params = virttest::VPortParams(kVPort);
    params.Flags = 0x800000;  // the pair count changed
    params.NumQueuePairs = 4;
    Bytes b = virttest::VPortRequest(params);
    const NDIS_STATUS st = Oid(NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, &b);
    machine().Drain();
    EXPECT_NE(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vp->Params.NumQueuePairs, 2u);
    std::set<USHORT> there = pd;
    for (ULONG i = 0; i < vp->Params.NumQueuePairs; i++) there.insert(PairQueueId(kVPort, i));
    for (ULONG i = 0; i < vp->Params.NumQueuePairs; i++)
        EXPECT_TRUE(vp->fPDEnabled == 0 || vp->QPairs[i].PdIngressQueueId != 0) << "pair " << i << " status " << st;
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(there.count(id)) << "table names queue " << id;
    // RSS that NDIS sets afterwards spreads over the VPort's four pairs (an entry on each
    // of four processors): every slot must name a queue that is there.
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 rss = virttest::RssParamsV2(NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4);
    ULONG function = 0;
    ASSERT_EQ(_ReqVerifyRssParamsv2(nic(a_), kVPort, &rss, sizeof(rss), &function), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    // The table's entries on four processors (as entry requests would have left them),
    // then the settings applied again.
    for (ULONG i = 0; i < 4; i++) vp->Rss.EntryTable[i].TargetProcessorNumber.Number = (UCHAR)i;
    rss.Flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED;
    rss.NumberOfQueues = 4;
    ASSERT_EQ(_ReqVerifyRssParamsv2(nic(a_), kVPort, &rss, sizeof(rss), &function), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(G7Nic_NicSetRssv2(nic(a_), kVPort, &rss), NDIS_STATUS_SUCCESS);
    machine().Drain();
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(there.count(id)) << "after RSS the table names queue " << id;

    Release(p);
    std::set<USHORT> own;
    for (ULONG i = 0; i < vp->Params.NumQueuePairs; i++) own.insert(PairQueueId(kVPort, i));
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(own.count(id)) << "after release the table names queue " << id;

    b = virttest::VPortRequest(params);
    ASSERT_EQ(Oid(NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, &b), NDIS_STATUS_SUCCESS);
    machine().Drain();
    EXPECT_EQ(vp->Params.NumQueuePairs, 4u);
    own.clear();
    for (ULONG i = 0; i < vp->Params.NumQueuePairs; i++) own.insert(PairQueueId(kVPort, i));
    for (USHORT id : RssTable(vp->ViId)) EXPECT_TRUE(own.count(id)) << "after the change the table names queue " << id;
}

}  // namespace

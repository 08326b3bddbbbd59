// VPorts end to end: frames for a host VPort's filters arrive on its queue pairs and go up
// with the VPort's id; sends naming the VPort leave through its pairs' transmit queues
// and complete.
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "g7/ndis_send.h"
#include "receive_filter_request.h"
#include "switch_request.h"
#include "virt/vport.h"
#include "virt/vswitch.h"
#include "vmq_fixture.h"

namespace virttest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kVPort = 3;

class VPortEndToEnd : public VmqTest {
protected:
    // A G9 adapter offering SR-IOV, initialised in switch mode, restarted, with the NIC
    // switch created (its default VPort with one pair).
    size_t SwitchAdapter(bool rssOnHostVPorts)
    {
        size_t a = AddBusAdapter(SwitchChild());
        SetAdapterDword(a, "*SRIOV", 1);
        SetAdapterDword(a, "*SriovPreferred", 1);
        SetAdapterDword(a, "*RssOnHostVPorts", rssOnHostVPorts ? 1 : 0);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        Bytes b = CreateSwitchRequest();
        EXPECT_EQ(Oid(a, NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &b), NDIS_STATUS_SUCCESS);
        return a;
    }

    NDIS_STATUS Oid(size_t a, NDIS_REQUEST_TYPE type, NDIS_OID oid, Bytes* b)
    {
        return g7::NdisOidRequest(ndis(a), type, oid, b).status;
    }
    NDIS_STATUS CreateVPort(size_t a, ULONG id, ULONG pairs, ULONG64 affinity = 1)
    {
        Bytes b = CreateVPortRequest(id, 0xFFFF, pairs, affinity);
        return Oid(a, NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &b);
    }
    NDIS_STATUS Activate(size_t a, ULONG id)
    {
        Bytes b = ActivateVPortRequest(id);
        return Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, &b);
    }
    NDIS_STATUS DeleteVPort(size_t a, ULONG id)
    {
        Bytes b = DeleteVPortRequest(id);
        return Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, &b);
    }
    NDIS_STATUS SetVPortFilter(size_t a, ULONG vport, ULONG filterId, std::array<uint8_t, 6> mac)
    {
        Bytes b = MacFilterRequest(vport, filterId, mac.data());
        return Oid(a, NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &b);
    }

    G7NIC_VPORT_CTX* VPort(size_t a, ULONG id) { return G7Nic_VPortAt(nic(a), id); }
    ULONG64 FramesOnPairs(size_t a, ULONG id)
    {
        ULONG64 frames = 0;
        G7NIC_VPORT_CTX* v = VPort(a, id);
        for (ULONG i = 0; i < v->Params.NumQueuePairs; i++) frames += v->QPairs[i].RxQueue.Counters.UnicastFrames;
        return frames;
    }
    ULONG64 SentOnPair(size_t a, ULONG id, ULONG pair) { return VPort(a, id)->QPairs[pair].TxQueue.Counters.NblsCompleted; }

    // Sends one frame to kOtherVmMac naming queue id `id` (as NDIS names a VPort's
    // sends); the completions NDIS got back, all of which must have succeeded.
    size_t SendNaming(size_t a, ULONG id, uint8_t seed)
    {
        PNET_BUFFER_LIST nbl = Factory().Build({{FrameTo(kOtherVmMac, 300, 4, std::nullopt, seed), {}, 0, 0}});
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering{};
        filtering.FilteringInfo.QueueId = (USHORT)id;
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = filtering.Value;
        g7::NdisSendNetBufferLists(ndis(a), nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        machine().Drain();
        size_t completed = 0;
        for (PNET_BUFFER_LIST done : g7::NdisTakeSendCompletions(ndis(a))) {
            EXPECT_EQ(NET_BUFFER_LIST_STATUS(done), NDIS_STATUS_SUCCESS);
            Factory().Release(done);
            completed++;
        }
        return completed;
    }

    // Lists are made inside the test's machine, and go before it.
    g7::SendNblFactory& Factory()
    {
        if (!factory_) factory_ = std::make_unique<g7::SendNblFactory>();
        return *factory_;
    }
    void TearDown() override
    {
        factory_.reset();
        VmqTest::TearDown();
    }

private:
    std::unique_ptr<g7::SendNblFactory> factory_;
};

// A VPort without RSS has its filters steer to its first pair's queue; one with RSS to
// its own VI, whose table names its pairs.
struct VPortKind {
    const char* what;
    bool rss;
    ULONG pairs;
};
constexpr VPortKind kVPortKinds[] = {
    {"OnePairWithoutRss", false, 1},
    {"TwoPairsWithRss", true, 2},
};

class VPortFrames : public VPortEndToEnd, public ::testing::WithParamInterface<VPortKind> {
protected:
    // The switch with VPort kVPort of this kind, its filter for kVmMac set, not yet
    // activated.
    size_t VPortAdapter()
    {
        size_t a = SwitchAdapter(GetParam().rss);
        EXPECT_EQ(CreateVPort(a, kVPort, GetParam().pairs, 0b11), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(SetVPortFilter(a, kVPort, 2, kVmMac), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(VPort(a, kVPort)->fvRssEnabled != 0, GetParam().rss);
        return a;
    }
};
INSTANTIATE_TEST_SUITE_P(Kinds, VPortFrames, ::testing::ValuesIn(kVPortKinds),
                         [](const ::testing::TestParamInfo<VPortKind>& info) { return std::string(info.param.what); });

TEST_P(VPortFrames, FramesForItsFilterGoUpOnItsPairsWithItsId)
{
    size_t a = VPortAdapter();
    Capture(a);
    ASSERT_EQ(Activate(a, kVPort), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(VPort(a, kVPort)->Params.NumQueuePairs, GetParam().pairs);

    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 12; i++)
        frames.push_back(FrameTo(kVmMac, 64 + 120 * i, i % 2 == 0 ? 4 : 6, std::nullopt, static_cast<uint8_t>(i)));
    for (const auto& f : frames) Put(a, f);
    std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].queue_id, kVPort) << "frame " << i;
        EXPECT_NE(got[i].flags & NDIS_RECEIVE_FLAGS_SINGLE_QUEUE, 0u) << "frame " << i;
        EXPECT_NE(got[i].flags & NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID, 0u) << "frame " << i;
        EXPECT_EQ(got[i].frame, frames[i]) << "frame " << i;
    }
    EXPECT_EQ(FramesOnPairs(a, kVPort), frames.size());

    // The adapter's own address is the default VPort's, and none of this VPort's queues
    // sees it.
    std::array<uint8_t, 6> own{};
    memcpy(own.data(), bus(a).config().mac_address, 6);
    Put(a, FrameTo(own, 200));
    got = TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].queue_id, 0u);
    EXPECT_EQ(FramesOnPairs(a, kVPort), frames.size());
    EXPECT_EQ(DeleteVPort(a, kVPort), NDIS_STATUS_SUCCESS);
}

TEST_P(VPortFrames, SendsNamingItLeaveThroughItsTransmitQueueAndComplete)
{
    size_t a = VPortAdapter();
    sim(a).TakeTransmittedFrames(0);

    // Before its pairs run the VPort does not send: the adapter's first queue does.
    const ULONG64 onFirst = nic(a)->TxQue[0].Counters.NblsCompleted;
    EXPECT_EQ(SendNaming(a, kVPort, 1), 1u);
    EXPECT_EQ(nic(a)->TxQue[0].Counters.NblsCompleted - onFirst, 1u);

    ASSERT_EQ(Activate(a, kVPort), NDIS_STATUS_SUCCESS);
    // Each send completes back to NDIS: the pair's receive queue reclaims its transmit
    // queue's ring as the egress updates arrive. More than a ring's worth shows it.
    const ULONG ring = VPort(a, kVPort)->QPairs[0].TxQueue.Header.ElementCount;
    const ULONG sends = ring + 8;
    for (ULONG i = 0; i < sends; i++) ASSERT_EQ(SendNaming(a, kVPort, static_cast<uint8_t>(i)), 1u) << "send " << i;
    // No RSS settings yet: the VPort's transmit map names its first pair.
    EXPECT_EQ(SentOnPair(a, kVPort, 0), sends);
    EXPECT_EQ(nic(a)->TxQue[0].Counters.NblsCompleted - onFirst, 1u);
    const std::vector<std::vector<uint8_t>> wire = sim(a).TakeTransmittedFrames(0);
    ASSERT_EQ(wire.size(), sends + 1);
    for (ULONG i = 0; i < sends; i++)
        EXPECT_EQ(wire[i + 1], FrameTo(kOtherVmMac, 300, 4, std::nullopt, static_cast<uint8_t>(i))) << "send " << i;

    // An id with no VPort sends on the adapter's first queue.
    EXPECT_EQ(SendNaming(a, 9, 1), 1u);
    EXPECT_EQ(nic(a)->TxQue[0].Counters.NblsCompleted - onFirst, 2u);
    EXPECT_EQ(DeleteVPort(a, kVPort), NDIS_STATUS_SUCCESS);
}

// A power cycle takes the function, and with it every VI, queue and address entry the
// VPorts held, away: after D0 the VPort receives on its pairs again, the default VPort
// takes the adapter's own address, and a second cycle does it again (nothing taken twice
// or left behind).
TEST_P(VPortFrames, APowerCycleBringsTheVPortsPairsAndFiltersBack)
{
    size_t a = VPortAdapter();
    Capture(a);
    ASSERT_EQ(Activate(a, kVPort), NDIS_STATUS_SUCCESS);
    // Activation starts the lowest filter; one set on the running VPort starts at once.
    ASSERT_EQ(SetVPortFilter(a, kVPort, 5, kOtherVmMac), NDIS_STATUS_SUCCESS);
    std::array<uint8_t, 6> own{};
    memcpy(own.data(), bus(a).config().mac_address, 6);
    const size_t resources = bus(a).VmResourcesInUse();
    for (int cycle = 0; cycle < 2; cycle++) {
        SCOPED_TRACE(cycle == 0 ? "first power cycle" : "second power cycle");
        ASSERT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(bus(a).VmResourcesInUse(), 0u);
        EXPECT_TRUE(sim(a).Filters().empty());
        ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(bus(a).VmResourcesInUse(), resources);
        G7NIC_VPORT_CTX* v = VPort(a, kVPort);
        ASSERT_NE(v, nullptr);
        EXPECT_NE(v->fQPairEnabled, 0);
        EXPECT_EQ(v->Params.NumQueuePairs, GetParam().pairs);

        const ULONG64 before = FramesOnPairs(a, kVPort);
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < 8; i++)
            frames.push_back(FrameTo(i % 2 == 0 ? kVmMac : kOtherVmMac, 64 + 100 * i, i % 4 < 2 ? 4 : 6, std::nullopt,
                                     static_cast<uint8_t>(i + 16 * cycle)));
        for (const auto& f : frames) Put(a, f);
        std::vector<Received> got = TakeReceived();
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].queue_id, kVPort) << "frame " << i;
            EXPECT_EQ(got[i].frame, frames[i]) << "frame " << i;
        }
        EXPECT_EQ(FramesOnPairs(a, kVPort) - before, frames.size());

        const ULONG64 onDefault = FramesOnPairs(a, 0);
        Put(a, FrameTo(own, 200, 4, std::nullopt, static_cast<uint8_t>(cycle)));
        got = TakeReceived();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].queue_id, 0u);
        EXPECT_EQ(FramesOnPairs(a, 0) - onDefault, 1u);
        EXPECT_EQ(SendNaming(a, kVPort, static_cast<uint8_t>(cycle)), 1u);
    }
    for (const auto& f : sim(a).Faults()) ADD_FAILURE() << "adapter fault: " << f;
    EXPECT_EQ(DeleteVPort(a, kVPort), NDIS_STATUS_SUCCESS);
}

// The VPort's queue takes a frame its filter does not name (here: tagged with a VLAN the
// filter does not carry): it goes up as the default VPort's, not as a single queue's.
TEST_F(VPortEndToEnd, AFrameNoFilterOfTheVPortNamesGoesUpAsTheDefaultVPorts)
{
    size_t a = SwitchAdapter(false);
    Capture(a);
    ASSERT_EQ(CreateVPort(a, kVPort, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetVPortFilter(a, kVPort, 2, kVmMac), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, kVPort), NDIS_STATUS_SUCCESS);
    NicRespQue* rx = &VPort(a, kVPort)->QPairs[0].RxQueue;

    const struct {
        const char* what;
        std::optional<uint16_t> tci;
        ULONG id;
    } cases[] = {
        {"untagged", std::nullopt, kVPort},
        {"tagged", 7, 0},
    };
    for (const auto& c : cases) {
        const ULONG64 mismatches = rx->Counters.FilterMismatches;
        const ULONG64 frames = rx->Counters.UnicastFrames;
        Put(a, FrameTo(kVmMac, 64, 4, c.tci));
        std::vector<Received> got = TakeReceived();
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(rx->Counters.UnicastFrames - frames, 1u) << c.what;
        EXPECT_EQ(got[0].queue_id, c.id) << c.what;
        EXPECT_EQ((got[0].flags & NDIS_RECEIVE_FLAGS_SINGLE_QUEUE) != 0, c.id != 0) << c.what;
        EXPECT_EQ(rx->Counters.FilterMismatches - mismatches, c.id != 0 ? 0u : 1u) << c.what;
    }
}

// The switch answers a VPort's frame on the same VPort: a reply carrying the received
// list's filtering information leaves through that VPort's transmit queue.
TEST_F(VPortEndToEnd, AReplyToAVPortsFrameLeavesThroughThatVPort)
{
    size_t a = SwitchAdapter(false);
    ASSERT_EQ(CreateVPort(a, kVPort, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetVPortFilter(a, kVPort, 2, kVmMac), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, kVPort), NDIS_STATUS_SUCCESS);
    std::mutex lock;
    std::vector<PVOID> filtering;
    g7::NdisSetReceiveHandler(ndis(a), [&](const g7::NdisReceiveIndication& indication) {
        std::lock_guard<std::mutex> g(lock);
        for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            filtering.push_back(NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo));
        g7::NdisReturnNetBufferLists(ndis(a), indication.chain);
    });
    Put(a, FrameTo(kVmMac, 100));
    g7::NdisSetReceiveHandler(ndis(a), {});
    ASSERT_EQ(filtering.size(), 1u);

    PNET_BUFFER_LIST reply = Factory().Build({{FrameTo(kOtherVmMac, 120), {}, 0, 0}});
    NET_BUFFER_LIST_INFO(reply, NetBufferListFilteringInfo) = filtering[0];
    g7::NdisSendNetBufferLists(ndis(a), reply, NDIS_DEFAULT_PORT_NUMBER, 0);
    machine().Drain();
    std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(done[0]), NDIS_STATUS_SUCCESS);
    Factory().Release(done[0]);
    EXPECT_EQ(SentOnPair(a, kVPort, 0), 1u);
}


// With RSS spreading a VPort's flows over its pairs, a reply carrying what the received
// list carried (the VPort's id and the flow's hash) leaves through the pair its flow
// arrived on.
TEST_F(VPortEndToEnd, RepliesLeaveThroughThePairTheirFlowArrivedOn)
{
    size_t a = SwitchAdapter(true);
    ASSERT_EQ(CreateVPort(a, kVPort, 2, 0b11), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetVPortFilter(a, kVPort, 2, kVmMac), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Activate(a, kVPort), NDIS_STATUS_SUCCESS);
    G7NIC_VPORT_CTX* v = VPort(a, kVPort);
    ASSERT_EQ(v->QPairs[0].RxQueue.TargetProcessor.Number, 0);
    ASSERT_EQ(v->QPairs[1].RxQueue.TargetProcessor.Number, 1);

    g7::NdisOidOptions onVPort;
    onVPort.revision = NDIS_OID_REQUEST_REVISION_2;
    onVPort.vport_id = kVPort;
    onVPort.flags = NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID;
    KeyedRssParamsV2 rss = KeyedRssParams(NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4);
    for (size_t i = 0; i < sizeof(rss.key); i++) rss.key[i] = static_cast<UCHAR>(0x6d + 29 * i);
    Bytes b(sizeof(rss));
    std::memcpy(b.data(), &rss, sizeof(rss));
    ASSERT_EQ(g7::NdisOidRequest(ndis(a), NdisRequestSetInformation, OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, &b, onVPort)
                  .status,
              NDIS_STATUS_SUCCESS);
    // Entries 1 and 3 on processor 1: half the table names the second pair.
    auto request = RssEntries<4>(kVPort, {{{0, 0}, {1, 1}, {2, 0}, {3, 1}}});
    b.resize(sizeof(request));
    std::memcpy(b.data(), &request, sizeof(request));
    ASSERT_EQ(g7::NdisOidRequest(ndis(a), NdisRequestMethod, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, &b).status,
              NDIS_STATUS_SUCCESS);
    std::memcpy(&request, b.data(), sizeof(request));
    for (const auto& e : request.entries) ASSERT_EQ(e.EntryStatus, (ULONG)NDIS_STATUS_SUCCESS);

    struct Arrival {
        PVOID filtering;
        ULONG hash;
    };
    std::mutex lock;
    std::vector<Arrival> arrivals;
    g7::NdisSetReceiveHandler(ndis(a), [&](const g7::NdisReceiveIndication& indication) {
        std::lock_guard<std::mutex> g(lock);
        for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            arrivals.push_back({NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo),
                                NET_BUFFER_LIST_GET_HASH_VALUE(nbl)});
        g7::NdisReturnNetBufferLists(ndis(a), indication.chain);
    });
    std::set<ULONG> pairsUsed;
    for (uint16_t flow = 0; flow < 24; flow++) {
        g7::FrameFields f;
        f.dst_mac = kVmMac;
        f.src_port = static_cast<uint16_t>(40000 + 7 * flow);
        f.payload_length = 80;
        const std::vector<uint8_t> frame = g7::BuildFrame(f);
        ULONG64 before[2] = {v->QPairs[0].RxQueue.Counters.UnicastFrames, v->QPairs[1].RxQueue.Counters.UnicastFrames};
        Put(a, frame);
        ASSERT_EQ(arrivals.size(), 1u) << "flow " << flow;
        const ULONG pair = v->QPairs[1].RxQueue.Counters.UnicastFrames != before[1] ? 1 : 0;
        ASSERT_EQ(v->QPairs[pair].RxQueue.Counters.UnicastFrames - before[pair], 1u) << "flow " << flow;
        pairsUsed.insert(pair);

        PNET_BUFFER_LIST reply = Factory().Build({{FrameTo(kOtherVmMac, 120), {}, 0, 0}});
        NET_BUFFER_LIST_INFO(reply, NetBufferListFilteringInfo) = arrivals[0].filtering;
        NET_BUFFER_LIST_SET_HASH_VALUE(reply, arrivals[0].hash);
        arrivals.clear();
        const ULONG64 sent[2] = {SentOnPair(a, kVPort, 0), SentOnPair(a, kVPort, 1)};
        g7::NdisSendNetBufferLists(ndis(a), reply, NDIS_DEFAULT_PORT_NUMBER, 0);
        machine().Drain();
        std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
        ASSERT_EQ(done.size(), 1u) << "flow " << flow;
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(done[0]), NDIS_STATUS_SUCCESS);
        Factory().Release(done[0]);
        EXPECT_EQ(SentOnPair(a, kVPort, pair) - sent[pair], 1u) << "flow " << flow << " arrived on pair " << pair;
    }
    g7::NdisSetReceiveHandler(ndis(a), {});
    EXPECT_EQ(pairsUsed.size(), 2u);
    EXPECT_EQ(DeleteVPort(a, kVPort), NDIS_STATUS_SUCCESS);
}

// The default VPort's pairs took the port's RSS table at switch creation; once the
// switch is deleted and they are gone, the adapter's own address must still be received
// (on the adapter's own queues), not steered to queues that no longer exist. With RSS on
// host VPorts the default VPort has several pairs.
TEST_F(VPortEndToEnd, AfterTheSwitchIsDeletedTheAdaptersOwnFramesStillArrive)
{
    for (bool rss : {false, true}) {
        SCOPED_TRACE(rss ? "RSS on host VPorts" : "no RSS on host VPorts");
        size_t a = SwitchAdapter(rss);
        Capture(a);
        std::array<uint8_t, 6> own{};
        memcpy(own.data(), bus(a).config().mac_address, 6);
        Put(a, FrameTo(own, 200, 4, std::nullopt, 1));
        ASSERT_EQ(TakeReceived().size(), 1u);
        // As NDIS does it: the adapter paused, the switch deleted, the adapter restarted.
        ASSERT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        Bytes b = NdisHeader(12);
        ASSERT_EQ(Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &b), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        for (uint8_t i = 0; i < 8; i++) Put(a, FrameTo(own, 200, 4, std::nullopt, (uint8_t)(i + 2)));
        EXPECT_EQ(TakeReceived().size(), 8u);
        for (const auto& f : sim(a).Faults()) ADD_FAILURE() << "adapter fault: " << f;
    }
}

}  // namespace
}  // namespace virttest

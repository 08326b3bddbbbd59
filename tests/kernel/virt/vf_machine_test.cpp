// A guest machine's qvg7ndis drives a virtual function of the host's adapter: it attaches
// through the bus with the VF's commands, takes its MAC address and VLAN from the bus
// and the host, maps a doorbell page per queue and rings its doorbells there.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "g7/bus_dump.h"
#include "g7/frames.h"
#include "g7/trace.h"
#include "g7/ndis_send.h"
#include "nic/adapter.h"
#include "vf_machine.h"

namespace {

using virttest::VfMachineTest;

TEST_F(VfMachineTest, GuestComesUpAsVirtualFunctionThroughItsOwnCommands)
{
    ASSERT_EQ(StartGuest(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisAdapterStateOf(guest_adapter_), g7::NdisAdapterRunState::Running);
    const g7::BusChild& bus = *guest_bus_;
    // The VF's attach: the receive offset, the adapter information through the host's
    // configuration block, its MAC; never the physical function's parameter command.
    for (ULONG code : {G7_VF_GET_QUEUE_PARAM, G7_VF_GET_ADAPTER_INFO, G7_VF_READ_CFG_BLOCK, G7_VF_GET_MAC_ADDR})
        EXPECT_GE(bus.CommandCount(code), 1u) << "command " << code;
    EXPECT_EQ(bus.CommandCount(G7_GET_CHILD_PARAMS), 0u);
    EXPECT_EQ(bus.CommandCount(G7_REGISTER_DB_CALLBACKS), 0u);
    // The attach asked for 7 queues at least and 8 wanted.
    for (const g7::BusCommand& c : bus.Commands()) {
        if (c.code != G7_ALLOC_CHILD_RESOURCES) continue;
        EXPECT_EQ(c.U32(0x20), (8u << 16) | 7u);
    }
    // Every queue has its doorbell page: transmit, free lists, ingress.
    EXPECT_GE(bus.CommandCount(G7_VF_MAP_QUEUE_DB), 3u);
    for (const g7::BusCommand& c : bus.Commands()) {
        if (c.code != G7_VF_MAP_QUEUE_DB) continue;
        EXPECT_EQ(c.result, 0) << "queue " << c.U32(0x0C);
    }
    // The free lists' doorbells reached the device through those pages: no fault, and
    // buffers posted.
    EXPECT_TRUE(guest_bus_->adapter().Faults().empty());
}

// A virtual function registers the bus's surprise-removal event and the NIC and iWARP
// dumps (kinds 0, 3 and 4), never the NIC switch dump (kind 5), which only a physical
// function has; its kind-3 dump shows its own adapter and queues.
TEST_F(VfMachineTest, TheFunctionRegistersItsDumpsButNotTheSwitchOnes)
{
    ASSERT_EQ(StartGuest(), NDIS_STATUS_SUCCESS);
    for (ULONG kind : {ULONG{VbdCallbackSurpriseRemoval}, ULONG{VbdCallbackNicDump}, ULONG{VbdCallbackIwarpDump}})
        EXPECT_TRUE(guest_bus_->EventCallback(kind).has_value()) << "kind " << kind;
    EXPECT_FALSE(guest_bus_->EventCallback(VbdCallbackVswitchDump).has_value());
    g7::MachineScope scope(*guest_);
    EXPECT_FALSE(g7::BusDebugDump(*guest_bus_, VbdCallbackVswitchDump, 0).has_value());
    NicCtx* guest = static_cast<NicCtx*>(g7::NdisAdapterContext(guest_adapter_));
    const std::optional<std::string> adapter = g7::BusDebugDump(*guest_bus_, VbdCallbackNicDump, 0);
    ASSERT_TRUE(adapter.has_value());
    char context[64];
    std::snprintf(context, sizeof(context), "%016llX", (unsigned long long)(uintptr_t)guest);
    EXPECT_NE(adapter->find(context), std::string::npos) << adapter->substr(0, 300);
    // Selector 1, the receive queues: the function's own, as it built them.
    const std::optional<std::string> queues = g7::BusDebugDump(*guest_bus_, VbdCallbackNicDump, 1);
    ASSERT_TRUE(queues.has_value());
    EXPECT_NE(queues->find("Response queue:" + std::to_string(guest->RespQue[0].Header.RelQueueId) + "\n"),
              std::string::npos)
        << queues->substr(0, 300);
    EXPECT_TRUE(guest_bus_->adapter().Faults().empty());
}

// A UDP frame from `src` to `dst` with `payload` bytes.
g7::FrameFields Udp(const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst, size_t payload, uint8_t seed)
{
    g7::FrameFields f;
    f.src_mac = src;
    f.dst_mac = dst;
    f.l4 = g7::kIpProtoUdp;
    f.dst_port = 5001;
    f.payload_length = payload;
    f.payload_seed = seed;
    return f;
}

TEST_F(VfMachineTest, GuestAndPeerExchangeFramesThroughTheFunction)
{
    ASSERT_EQ(StartGuest(), NDIS_STATUS_SUCCESS);
    std::array<uint8_t, 6> guest_mac;
    std::copy(std::begin(virttest::kGuestMac), std::end(virttest::kGuestMac), guest_mac.begin());
    const std::array<uint8_t, 6> peer_mac = peer().mac();

    g7::ReceiveCheck at_peer(peer().adapter);
    g7::ReceiveCheck at_guest(guest_adapter_);
    pair_.SetFrameObserver([&](bool from_a, const uint8_t* frame, size_t length) {
        if (length < 12) return;
        if (from_a && std::equal(guest_mac.begin(), guest_mac.end(), frame + 6)) at_peer.Expect(frame, length);
        if (!from_a && std::equal(guest_mac.begin(), guest_mac.end(), frame)) at_guest.Expect(frame, length);
    });
    const uint64_t host_frames_before = host().sim().ReceiveCounters().frames;

    // Out: a short frame, one whose first 16 bytes are split over two buffers, and a
    // long one, each through the VF's 32-byte header.
    struct Shape {
        size_t payload;
        std::vector<ULONG> mdls;
    } shapes[] = {{18, {}}, {200, {10}}, {1400, {}}};
    std::mutex done_mu;
    std::vector<PNET_BUFFER_LIST> done, peer_done;
    std::unique_ptr<g7::SendNblFactory> factory, peer_factory;
    {
        g7::MachineScope scope(*guest_);
        factory = std::make_unique<g7::SendNblFactory>();
        g7::NdisSetSendCompleteHandler(guest_adapter_, [&](PNET_BUFFER_LIST chain) {
            std::lock_guard<std::mutex> lk(done_mu);
            for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) done.push_back(nbl);
        });
        uint8_t seed = 1;
        for (const Shape& shape : shapes) {
            g7::SendNblFactory::Nb nb;
            nb.frame = g7::BuildFrame(Udp(guest_mac, peer_mac, shape.payload, seed++), true);
            nb.mdl_lengths = shape.mdls;
            PNET_BUFFER_LIST nbl = factory->Build({nb});
            NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
            NdisSendNetBufferLists(guest_adapter_, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        }
    }
    ASSERT_TRUE(Settle());
    {
        std::lock_guard<std::mutex> lk(done_mu);
        ASSERT_EQ(done.size(), 3u);
        for (PNET_BUFFER_LIST nbl : done) EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
    }
    g7::ReceiveCheck::Totals peer_saw = at_peer.totals();
    EXPECT_EQ(peer_saw.expected_frames, 3u);
    EXPECT_EQ(peer_saw.matched_frames, 3u);
    EXPECT_EQ(peer_saw.unexpected, 0u);

    // In: the peer's frames for the guest's address reach the guest, not the host.
    {
        g7::MachineScope scope(*peer().machine);
        peer_factory = std::make_unique<g7::SendNblFactory>();
        g7::NdisSetSendCompleteHandler(peer().adapter, [&](PNET_BUFFER_LIST chain) {
            std::lock_guard<std::mutex> lk(done_mu);
            for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                peer_done.push_back(nbl);
        });
    }
    for (size_t payload : {60u, 900u}) {
        g7::MachineScope scope(*peer().machine);
        g7::SendNblFactory::Nb nb;
        nb.frame = g7::BuildFrame(Udp(peer_mac, guest_mac, payload, 7), true);
        PNET_BUFFER_LIST nbl = peer_factory->Build({nb});
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        NdisSendNetBufferLists(peer().adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
    }
    ASSERT_TRUE(Settle());
    g7::ReceiveCheck::Totals guest_saw = at_guest.totals();
    EXPECT_EQ(guest_saw.expected_frames, 2u);
    EXPECT_EQ(guest_saw.matched_frames, 2u);
    EXPECT_EQ(guest_saw.unexpected, 0u);
    EXPECT_EQ(host().sim().VirtualFunctionPortCounters(vf_id_).to_function, 2u);
    EXPECT_EQ(host().sim().VirtualFunctionPortCounters(vf_id_).from_function, 3u);
    EXPECT_EQ(host().sim().ReceiveCounters().frames, host_frames_before);

    {
        g7::MachineScope scope(*peer().machine);
        g7::NdisSetSendCompleteHandler(peer().adapter, {});
        for (PNET_BUFFER_LIST nbl : peer_done) peer_factory->Release(nbl);
        peer_factory.reset();
    }
    g7::MachineScope scope(*guest_);
    g7::NdisSetSendCompleteHandler(guest_adapter_, {});
    for (PNET_BUFFER_LIST nbl : done) factory->Release(nbl);
    factory.reset();
    pair_.SetFrameObserver({});
}

// The function's MAC address comes from the bus; a bus that refuses it, or answers all
// zeros, leaves the permanent address the attach gave (with a warning) and the guest still
// comes up. With "LinkUp" on, the link is reported up at start.
TEST_F(VfMachineTest, TheMacFallsBackWhenTheBusGivesNoneAndLinkUpReportsTheLink)
{
    const struct {
        const char* name;
        std::function<void(g7::BusChild&)> prepare;
        bool fallback;
    } cases[] = {
        {"the bus's address", {}, false},
        {"the bus refuses", [](g7::BusChild& b) { b.SetCommandResult(G7_VF_GET_MAC_ADDR, -5); }, true},
        {"all zeros", [](g7::BusChild& b) { b.SetCommandResult(G7_VF_GET_MAC_ADDR, 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare_guest_bus_ = c.prepare;
        ASSERT_EQ(StartGuest({{"LinkUp", 1}}), NDIS_STATUS_SUCCESS);
        NicCtx* guest = static_cast<NicCtx*>(g7::NdisAdapterContext(guest_adapter_));
        const lld_port& port = guest->Common.LldPort;
        static const UCHAR kNone[6] = {};
        EXPECT_EQ(std::memcmp(port.CurrentMacAddress, port.PermanentMacAddress, 6), 0);
        EXPECT_NE(std::memcmp(port.CurrentMacAddress, kNone, 6), 0);
        if (!c.fallback) {
            EXPECT_EQ(std::memcmp(port.CurrentMacAddress, virttest::kGuestMac, 6), 0);
        }
        EXPECT_EQ(port.Link.LinkUp, 1);
        StopGuest();
    }
    prepare_guest_bus_ = {};
}

// The function's attach fails whole: a refused attach logs the bus's error and detaches
// nothing; an identity the driver does not match (command 51 refused) logs the mismatch
// and detaches the function again. The adapter does not start either way.
TEST_F(VfMachineTest, AnAttachTheBusRefusesOrAVersionMismatchFailsTheStart)
{
    const struct {
        const char* name;
        ULONG code;
        int result;
        const char* traced;
        size_t detaches;
    } cases[] = {
        {"attach refused", G7_ALLOC_CHILD_RESOURCES, -12, "Vbd_AllocateResourcesForChild failed -12", 0},
        {"version mismatch", G7_QUERY_INFO, -22, "VBD and NDIS mismatch -22", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare_guest_bus_ = [&](g7::BusChild& b) {
            g7::SetTraceCapacity(*guest_, 1 << 12);
            b.InjectCommandFailure(c.code, c.result, 0, 0);
        };
        EXPECT_NE(StartGuest(), NDIS_STATUS_SUCCESS);
        EXPECT_NE(g7::NdisAdapterStateOf(guest_adapter_), g7::NdisAdapterRunState::Running);
        EXPECT_EQ(g7::TraceCount(*guest_, c.traced), 1u);
        EXPECT_EQ(guest_bus_->CommandCount(G7_FREE_CHILD_RESOURCES), c.detaches);
        // Nothing past the failed step was asked of the bus.
        EXPECT_EQ(guest_bus_->CommandCount(G7_VF_GET_ADAPTER_INFO), 0u);
        StopGuest();
    }
    prepare_guest_bus_ = {};
}

}  // namespace

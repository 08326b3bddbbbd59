// A running adapter with its iWARP device (and so its chip's L2T) on interface 12 of the
// machine's IP helper, for the L2T and route-resolution tests: the L2T write requests
// the simulated adapter took, and an operation table whose offload send can be made to
// refuse.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <g7_rdma_formats.h>

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "nic/mode_ops.h"
#include "rdma/mem.h"

namespace l2ttest {

using Bytes = std::vector<uint8_t>;

constexpr NET_IFINDEX kLan = 12;
constexpr ULONG kL2tSize = 8;

// The offload send in place of the adapter's while a test refuses it: Before (if set)
// runs first, as another caller would meanwhile, then -5.
inline void (*g_before_refusal)() = nullptr;
inline int g_refusals = 0;
inline int RefusingOfldSend(lld_port*, pkt_ctx*)
{
    g_refusals++;
    if (g_before_refusal != nullptr) g_before_refusal();
    return -5;
}

// The offload send in place of the adapter's while a test holds it back: g_before_send
// (if set) runs once first, as another caller would meanwhile, then the adapter's send.
inline std::function<void()> g_before_send;
inline const IWARP_MODE_OPS* g_adapter_ops = nullptr;
inline int HeldBackOfldSend(lld_port* port, pkt_ctx* packet)
{
    std::function<void()> before = std::exchange(g_before_send, nullptr);
    if (before) before();
    return g_adapter_ops->ofld_send(port, packet);
}

class L2tAdapterTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
        g7::SetTraceCapacity(machine(), 1 << 14);
        savedFlags_ = WindbgTraceFlags;
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceFlags |= TRACE_FLAG_NDK_CM;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        g_before_refusal = nullptr;
        g_refusals = 0;

        g7::NetInterfaceConfig lan;
        lan.index = kLan;
        lan.mtu = 9000;
        ASSERT_EQ(g7::AddNetInterface(machine(), lan), kLan);

        g7::BusChildConfig config = iwarptest::ChipConfig(3);
        config.resource_ranges[12] = kL2tSize;
        a_ = AddBusAdapter(config);
        SetAdapterDword(a_, "*NetworkDirect", 1);
        g7::NdisInitializeOptions options;
        options.if_index = kLan;
        ASSERT_EQ(InitializeAdapter(a_, options), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
        ASSERT_NE(table(), nullptr);
        refusing_ = *nic(a_)->IwarpModeOps;
        refusing_.ofld_send = RefusingOfldSend;
        holding_ = *nic(a_)->IwarpModeOps;
        holding_.ofld_send = HeldBackOfldSend;
        g_before_send = nullptr;
    }
    void TearDown() override
    {
        if (nic(a_) != nullptr && (nic(a_)->IwarpModeOps == &refusing_ || nic(a_)->IwarpModeOps == &holding_))
            nic(a_)->IwarpModeOps = own_;
        g_before_send = nullptr;
        DropAdapters();
        // The table went with the adapter's slot: nothing of it is left.
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("l2t_")), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("pfx_")), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("l2t2")), 0u);
        WindbgTraceFlags = savedFlags_;
        WindbgTraceLevel = savedLevel_;
        NicAdapterTest::TearDown();
    }

    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    xriw_rdev* rdev() { return &dev()->rdev; }
    l2t_table* table() { return dev()->rdev.slot->l2t; }
    ULONG channel() { return nic(a_)->Common.LldPort.PortChannel[0]; }

    void RefuseSends()
    {
        own_ = nic(a_)->IwarpModeOps;
        nic(a_)->IwarpModeOps = &refusing_;
    }
    void AcceptSends() { nic(a_)->IwarpModeOps = own_; }
    // Runs `before` inside the next offload send, ahead of the adapter's own send.
    void HoldBackNextSend(std::function<void()> before)
    {
        own_ = nic(a_)->IwarpModeOps;
        g_adapter_ops = own_;
        g_before_send = std::move(before);
        nic(a_)->IwarpModeOps = &holding_;
    }

    l2t_entry* Add(const SOCKADDR_INET& destination, const g7::MacAddress& mac, ULONG mtu = 1500)
    {
        return xriw_l2t_add(rdev(), nic(a_), (const SOCKADDR*)&destination, mac.data(), mtu, 0xFFFFFFFF);
    }

    // The L2T write requests the adapter took since the last call.
    std::vector<Bytes> Writes()
    {
        machine().Drain();
        std::vector<g7::SimOffloadRequest> all = sim(a_).OffloadRequests();
        std::vector<Bytes> out;
        for (size_t i = seen_; i < all.size(); i++)
            if (all[i].bytes.size() > G7NIC_L2T_WRITE_CPL && all[i].bytes[G7NIC_L2T_WRITE_CPL] == G7NIC_CPL_L2T_WRITE_REQ)
                out.push_back(all[i].bytes);
        seen_ = all.size();
        return out;
    }

    std::string Dump(ULONG length)
    {
        std::vector<char> buffer(length + 64, '#');
        const ULONG64 n = xriw_l2t_dump_table(nic(a_), buffer.data(), length);
        for (size_t i = length; i < buffer.size(); i++) EXPECT_EQ(buffer[i], '#') << "written beyond the output";
        EXPECT_LT(n, (ULONG64)length + (length == 0 ? 1 : 0));
        if (n != 0) {
            EXPECT_EQ(buffer[n], '\0');
        }
        return std::string(buffer.data(), (size_t)n);
    }

    size_t a_ = 0;
    size_t seen_ = 0;
    IWARP_MODE_OPS refusing_{};
    IWARP_MODE_OPS holding_{};
    const IWARP_MODE_OPS* own_ = nullptr;
    ULONG savedFlags_ = 0;
    ULONG savedLevel_ = 0;
};

}  // namespace l2ttest

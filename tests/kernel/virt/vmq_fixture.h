// VMQ tests: qvg7ndis on a machine whose NDIS hands out shared memory, an adapter on a
// simulated G9 (or older) adapter that offers VMQ, the virtual switch's calls on it
// through NDIS, frames put on its port and what NDIS is handed.
//
//   class MyTest : public virttest::VmqTest {};
//   TEST_F(MyTest, X) {
//       size_t a = VmqAdapter();
//       ASSERT_EQ(Allocate(a, 5).status, NDIS_STATUS_SUCCESS);
//       ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "g7/frames.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_vmq.h"
#include "kernel/nic/adapter_fixture.h"
#include "virt/vmq.h"

namespace virttest {

inline constexpr std::array<uint8_t, 6> kVmMac{0x02, 0x16, 0x3e, 0x00, 0x00, 0x05};
inline constexpr std::array<uint8_t, 6> kOtherVmMac{0x02, 0x16, 0x3e, 0x00, 0x00, 0x06};

// One list NDIS was handed: its queue id, the indication's flags and its bytes.
struct Received {
    ULONG queue_id = 0;
    ULONG flags = 0;
    USHORT vlan = 0;
    USHORT coalesced = 0;  // the segments receive coalescing merged into the frame
    std::vector<uint8_t> frame;
};

// A G9 bus child that offers SR-IOV (four VFs, eight RSS VPorts): what a NIC switch needs.
inline g7::BusChildConfig SwitchChild()
{
    g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    c.capability_flags |= VBD_CAP_SRIOV;
    c.vf_count = 4;
    c.rss_vport_count = 8;
    c.max_vis = 16;
    return c;
}

class VmqTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        // The driver finds them by name when it loads.
        g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
        g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
    }

    // A bus child that offers VMQ: without SR-IOV the adapter reports its receive
    // filters (with it, the NIC switch would).
    static g7::BusChildConfig VmqChild(g7::ChipGeneration chip)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(chip);
        config.capability_flags &= ~VBD_CAP_SRIOV;
        return config;
    }

    // An adapter initialised with *VMQ on (and the given keywords) and restarted.
    size_t VmqAdapter(g7::ChipGeneration chip = g7::ChipGeneration::G9,
                      const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        size_t a = AddBusAdapter(VmqChild(chip));
        SetAdapterDword(a, "*VMQ", 1);
        for (const auto& [name, value] : keywords) SetAdapterDword(a, name, value);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    // --- The switch's calls.
    g7::NdisOidResult Allocate(size_t a, ULONG id, ULONG lookahead = 0, ULONG suggested = 0,
                               GROUP_AFFINITY affinity = {1, 0, {0, 0, 0}})
    {
        g7::VmqQueueRequest r;
        r.queue_id = id;
        r.lookahead = lookahead;
        r.suggested_buffers = suggested;
        r.affinity = affinity;
        return g7::NdisVmqAllocateQueue(ndis(a), r);
    }
    g7::VmqCompletion Complete(size_t a, const std::vector<ULONG>& ids)
    {
        return g7::NdisVmqCompleteAllocation(ndis(a), ids);
    }
    g7::NdisOidResult SetFilter(size_t a, ULONG queue, ULONG filter, std::array<uint8_t, 6> mac,
                                std::optional<USHORT> vlan = std::nullopt, bool untagged = false)
    {
        g7::VmqFilter f;
        f.queue_id = queue;
        f.filter_id = filter;
        f.mac = mac;
        f.vlan = vlan;
        f.untagged_or_zero = untagged;
        return g7::NdisVmqSetFilter(ndis(a), f);
    }
    g7::NdisOidResult Clear(size_t a, ULONG queue, ULONG filter) { return g7::NdisVmqClearFilter(ndis(a), queue, filter); }
    g7::NdisOidResult Free(size_t a, ULONG queue) { return g7::NdisVmqFreeQueue(ndis(a), queue); }

    // A queue allocated, given one filter for `mac` and completed (state 4).
    void ReadyQueue(size_t a, ULONG id, ULONG filter, std::array<uint8_t, 6> mac, ULONG lookahead = 0)
    {
        ASSERT_EQ(Allocate(a, id, lookahead).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetFilter(a, id, filter, mac).status, NDIS_STATUS_SUCCESS);
        g7::VmqCompletion c = Complete(a, {id});
        ASSERT_EQ(c.result.status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(c.statuses.at(0), NDIS_STATUS_SUCCESS);
    }

    // The queue's state word, 0 when the id holds no queue.
    LONG State(size_t a, ULONG id)
    {
        G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), id);
        return vmq != nullptr ? InterlockedCompareExchange(&vmq->QueueState, 0, 0) : 0;
    }
    ULONG64 Bitmap(size_t a, ULONG id)
    {
        G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), id);
        return vmq != nullptr ? vmq->RxQueue.VmqMacFilterBitmap : 0;
    }

    // --- Frames. Indications are copied and the lists given back at once.
    void Capture(size_t a)
    {
        g7::NdisAdapter* adapter = ndis(a);
        g7::NdisSetReceiveHandler(adapter, [this, adapter](const g7::NdisReceiveIndication& indication) {
            std::lock_guard<std::mutex> g(lock_);
            for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
                filtering.Value = NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo);
                NDIS_NET_BUFFER_LIST_8021Q_INFO tag;
                tag.Value = NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
                NDIS_RSC_NBL_INFO rsc;
                rsc.Value = NET_BUFFER_LIST_INFO(nbl, TcpRecvSegCoalesceInfo);
                for (auto& frame : g7::NdisReceivedFrames(nbl))
                    received_.push_back({filtering.FilteringInfo.QueueId, indication.flags,
                                         static_cast<USHORT>(tag.TagHeader.VlanId), rsc.Info.CoalescedSegCount,
                                         std::move(frame)});
            }
            if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
                g7::NdisReturnNetBufferLists(adapter, indication.chain);
        });
        captured_.push_back(adapter);
    }
    void TearDown() override
    {
        for (g7::NdisAdapter* adapter : captured_) g7::NdisSetReceiveHandler(adapter, {});
        captured_.clear();
        NicAdapterTest::TearDown();
    }

    // A TCP frame to `mac` (IPv4 unless told), put on the adapter's port.
    static std::vector<uint8_t> FrameTo(std::array<uint8_t, 6> mac, size_t payload = 100, int ip_version = 4,
                                        std::optional<uint16_t> tci = std::nullopt, uint8_t seed = 1)
    {
        g7::FrameFields f;
        f.dst_mac = mac;
        f.ip_version = ip_version;
        if (ip_version == 6) {
            f.src_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            f.dst_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        }
        f.vlan_tci = tci;
        f.payload_length = payload;
        f.payload_seed = seed;
        return g7::BuildFrame(f);
    }
    void Put(size_t a, const std::vector<uint8_t>& frame)
    {
        sim(a).ReceiveFromPort(0, frame.data(), frame.size());
        machine().Drain();
    }
    std::vector<Received> TakeReceived()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Received> out;
        out.swap(received_);
        return out;
    }

private:
    std::mutex lock_;
    std::vector<Received> received_;
    std::vector<g7::NdisAdapter*> captured_;
};

}  // namespace virttest

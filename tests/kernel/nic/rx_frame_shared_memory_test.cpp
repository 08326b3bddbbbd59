// Receive coalescing on queues whose buffers lie in NDIS shared memory (VM queues and
// VPorts): a merged frame goes up with shared-memory segments that hold exactly its
// bytes, as NDIS checks on every such indication.
#include "ctl/ioctl_codes.h"
#include "g7/tool.h"
#include "g7_formats.h"
#include "kernel/virt/receive_filter_request.h"
#include "kernel/virt/switch_request.h"
#include "kernel/virt/vmq_fixture.h"
#include "nic/doorbell.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

namespace virttest {
namespace {

using Bytes = std::vector<uint8_t>;

class RxSharedMemoryCoalescing : public VmqTest {
protected:
    // In-order segments of one flow to `mac`.
    static std::vector<Bytes> Segments(std::array<uint8_t, 6> mac, const std::vector<size_t>& payloads)
    {
        std::vector<Bytes> out;
        uint32_t seq = 0x40000000;
        uint8_t seed = 1;
        for (size_t payload : payloads) {
            g7::FrameFields f;
            f.dst_mac = mac;
            f.tcp_seq = seq;
            f.tcp_flags = g7::kTcpAck;
            f.payload_length = payload;
            f.payload_seed = seed;
            out.push_back(g7::BuildFrame(f));
            seq += (uint32_t)payload;
            seed = (uint8_t)(seed + 77);
        }
        return out;
    }
    // Puts the frames on the port at once, for `queue` to see them in one receive pass:
    // its interrupt waits for a holdoff timer, which virtual time runs out only once
    // the test waits. A first frame re-arms the queue with that holdoff.
    void Burst(size_t a, NicRespQue* queue, std::array<uint8_t, 6> mac, const std::vector<Bytes>& frames)
    {
        ASSERT_EQ(G7Nic_SetQueHoldoff(queue, 100, 0), STATUS_SUCCESS);
        Put(a, FrameTo(mac, 10));
        TakeReceived();
        for (const Bytes& f : frames) sim(a).ReceiveFromPort(0, f.data(), f.size());
        machine().Advance(g7::Milliseconds(1));
        machine().Drain();
    }

    // What the segments become merged into one: the first frame's headers with the IP
    // length (and, for IPv4, no checksum) of the whole, the TCP checksum zeroed, then
    // every payload in order.
    static Bytes Merged(const std::vector<Bytes>& frames)
    {
        constexpr size_t kHeaders = 14 + 20 + 20;
        Bytes out(frames[0].begin(), frames[0].begin() + kHeaders);
        for (const Bytes& f : frames) out.insert(out.end(), f.begin() + kHeaders, f.end());
        G7PutBe16(out.data() + 14 + 2, (USHORT)(out.size() - 14));
        G7PutBe16(out.data() + 14 + 10, 0);
        G7PutBe16(out.data() + 34 + 16, 0);
        return out;
    }

};

TEST_F(RxSharedMemoryCoalescing, AVmQueueHandsUpMergedSegmentsFromItsSharedMemory)
{
    size_t a = VmqAdapter(g7::ChipGeneration::G9, {{"*RSCIPv4", 1}});
    Capture(a);
    ReadyQueue(a, 5, 3, kVmMac);
    const std::vector<Bytes> frames = Segments(kVmMac, {1000, 1000, 300});
    Burst(a, &G7Nic_GetVmqCtx(nic(a), 5)->RxQueue, kVmMac, frames);
    std::vector<Received> up = TakeReceived();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].queue_id, 5u);
    EXPECT_EQ(up[0].coalesced, 3u);
    EXPECT_EQ(up[0].frame, Merged(frames));
    EXPECT_EQ(G7Nic_GetVmqCtx(nic(a), 5)->RxQueue.Counters.CoalescedSegments, 2u);
}

// A held frame padded past its IP packet (the smallest Ethernet frame) is cut to the
// packet before the next payload joins it, in its shared memory as in its MDL.
TEST_F(RxSharedMemoryCoalescing, AVmQueueTrimsTheHeldFramesPaddingInItsSharedMemory)
{
    size_t a = VmqAdapter(g7::ChipGeneration::G9, {{"*RSCIPv4", 1}});
    Capture(a);
    ReadyQueue(a, 6, 2, kVmMac);
    std::vector<Bytes> frames = Segments(kVmMac, {2, 500});
    Bytes padded = frames[0];
    padded.resize(60, 0);
    Burst(a, &G7Nic_GetVmqCtx(nic(a), 6)->RxQueue, kVmMac, {padded, frames[1]});
    std::vector<Received> up = TakeReceived();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].coalesced, 2u);
    EXPECT_EQ(up[0].frame, Merged(frames));
}

TEST_F(RxSharedMemoryCoalescing, AVPortHandsUpMergedFullSizeSegmentsFromItsSharedMemory)
{
    size_t a = AddBusAdapter(SwitchChild());
    SetAdapterDword(a, "*SRIOV", 1);
    SetAdapterDword(a, "*SriovPreferred", 1);
    SetAdapterDword(a, "*RSCIPv4", 1);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    auto oid = [&](NDIS_REQUEST_TYPE type, NDIS_OID code, Bytes b) {
        return g7::NdisOidRequest(ndis(a), type, code, &b).status;
    };
    constexpr ULONG kVPort = 3;
    ASSERT_EQ(oid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, CreateSwitchRequest()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(oid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, CreateVPortRequest(kVPort, 0xFFFF, 1, 1)),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(oid(NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, MacFilterRequest(kVPort, 2, kVmMac.data())),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(oid(NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, ActivateVPortRequest(kVPort)),
              NDIS_STATUS_SUCCESS);
    Capture(a);

    const size_t full = nic(a)->RscMaxAlignedDataSize4;
    const std::vector<Bytes> frames = Segments(kVmMac, {full, full});
    Burst(a, &G7Nic_VPortAt(nic(a), kVPort)->QPairs[0].RxQueue, kVmMac, frames);
    std::vector<Received> up = TakeReceived();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].queue_id, kVPort);
    EXPECT_EQ(up[0].coalesced, 2u);
    EXPECT_EQ(up[0].frame, Merged(frames));
    ASSERT_EQ(oid(NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, DeleteVPortRequest(kVPort)),
              NDIS_STATUS_SUCCESS);
}

// The VM queue's statistics rows show what its receive path counted: segments
// coalescing had to leave alone (different TCP options) are its aborts.
TEST_F(RxSharedMemoryCoalescing, TheVmQueuesStatisticsShowTheCoalescingItsDataPathCounted)
{
    size_t a = VmqAdapter(g7::ChipGeneration::G9, {{"*RSCIPv4", 1}});
    Capture(a);
    ReadyQueue(a, 5, 3, kVmMac);
    std::vector<Bytes> frames;
    uint32_t seq = 0x50000000;
    for (uint8_t option : {1, 2, 3}) {
        g7::FrameFields f;
        f.dst_mac = kVmMac;
        f.tcp_seq = seq;
        f.tcp_flags = g7::kTcpAck;
        f.tcp_options = {1, 1, 8, 10, 0, 0, 0, option, 0, 0, 0, 1};
        f.payload_length = 400;
        frames.push_back(g7::BuildFrame(f));
        seq += 400;
    }
    Burst(a, &G7Nic_GetVmqCtx(nic(a), 5)->RxQueue, kVmMac, frames);
    EXPECT_EQ(TakeReceived().size(), 3u);

    std::unique_ptr<g7::ToolHandle> tool;
    ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\G7NIC" + std::to_string(addContext(a)->AdapterNumber),
                                   g7::Account::LocalSystem, &tool),
              STATUS_SUCCESS);
    std::vector<uint8_t> out(8192);
    const ULONG flags = G7NIC_STATS_RX_VMQ;
    g7::ToolResult r = tool->DeviceIoControl(G7NIC_IOCTL_GET_STATISTICS, &flags, sizeof(flags), out.data(),
                                             (ULONG)out.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ULONG rows;
    memcpy(&rows, out.data(), sizeof(rows));
    auto valueOf = [&](const std::string& label) -> std::string {
        for (ULONG i = 0; i < rows; i++) {
            std::string row(reinterpret_cast<const char*>(out.data()) + 4 + 200 * i);
            if (row.compare(0, label.size() + 1, label + " ") == 0) return row.substr(21, row.find(' ', 21) - 21);
        }
        return "";
    };
    // The second differs from the held first and empties the slot (an abort); the third
    // starts a flow of its own. None was merged.
    EXPECT_EQ(valueOf("Aborts"), "1");
    EXPECT_EQ(valueOf("UnalignedDataAborts"), "0");
    EXPECT_EQ(valueOf("CoalPkts"), "0");
    EXPECT_EQ(tool->Close(), STATUS_SUCCESS);
}

// A frame the adapter's tracer captured on a VM queue goes up from the queue's shared
// memory like any other frame of the queue: its segment holds exactly the captured
// bytes behind the trace header, and it names the queue it came in on.
TEST_F(RxSharedMemoryCoalescing, AVmQueuesTraceFrameGoesUpFromItsSharedMemory)
{
    size_t a = VmqAdapter(g7::ChipGeneration::G8);
    Capture(a);
    ReadyQueue(a, 5, 3, kVmMac);
    NicRespQue* queue = &G7Nic_GetVmqCtx(nic(a), 5)->RxQueue;
    const ULONG shift = nic(a)->PacketShift;
    // The trace header (captured length at bytes 6-7), then the captured frame.
    Bytes captured = g7::BuildFrame([] {
        g7::FrameFields f;
        f.dst_mac = kVmMac;
        f.payload_length = 80;
        return f;
    }());
    Bytes data(24 - shift, 0);
    G7PutBe16(data.data() + 6 - shift, (USHORT)captured.size());
    data.insert(data.end(), captured.begin(), captured.end());
    uint8_t cpl[40] = {};
    cpl[0] = G7NIC_CPL_TRACE_PKT_G8;
    G7PutBe16(cpl + G7NIC_RX_PKT_LENGTH - G7NIC_RSP_PAYLOAD, (USHORT)data.size());
    ASSERT_TRUE(sim(a).PostReceiveBuffer(queue->Header.RelQueueId, queue->FreeList[0].Header.RelQueueId, data.data(),
                                         data.size(), cpl));
    machine().Advance(g7::Milliseconds(1));
    machine().Drain();
    std::vector<Received> up = TakeReceived();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].frame, captured);
    EXPECT_EQ(up[0].queue_id, 5u);
}

}  // namespace
}  // namespace virttest

// The iWARP device on simulated adapters: started with the adapter's NDK side, it shares
// its chip's slot with the chip's other functions and gives everything back with the
// last of them; registration and slot failures leave nothing behind; each RDMA message
// is copied and handled at once, queued for the connection manager or dropped; the work
// list runs every message it is given on the device's thread and frees it; firmware
// replies wake only a record that waits for one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <g7_formats.h>

#include "../nic/adapter_fixture.h"
#include "g7/trace.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/provider_seams.h"
#include "iwarp/rx_handler.h"
#include "nic/bus_attach.h"
#include "nic/mode_ops.h"
#include "nic/receive.h"
#include "rdma/err.h"
#include "rdma/ndk_provider.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kDmaHandleTag = 'hamd';

// The part of the adapter's NDK start the device needs (the rest is the NDK provider's):
// the DMA handle the core's registration reads, the upper-layer context and the bus
// callbacks; and the stop in the NDK stop's order.
NTSTATUS StartDevice(NicCtx* Adapter)
{
    Adapter->DmaAdapterHandle =
        (vbd_dma_adapter_handle*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(vbd_dma_adapter_handle), kDmaHandleTag);
    if (Adapter->DmaAdapterHandle == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (Adapter->NicModeOps->UldAdd(Adapter) == NULL) {
        ExFreePoolWithTag(Adapter->DmaAdapterHandle, kDmaHandleTag);
        Adapter->DmaAdapterHandle = NULL;
        return STATUS_NOT_SUPPORTED;
    }
    Adapter->NicModeOps->RegisterUldCallbacks(Adapter);
    return STATUS_SUCCESS;
}

void StopDevice(NicCtx* Adapter)
{
    wait_for_all_ep_destroy(Adapter->UldContext);
    wait_for_pending_aborts(Adapter->UldContext);
    wait_for_tx_completions(Adapter->UldContext);
    G7Nic_DeregisterUldCallbacks(Adapter);
    Adapter->NicModeOps->UldRemove(Adapter);
    ExFreePoolWithTag(Adapter->DmaAdapterHandle, kDmaHandleTag);
    Adapter->DmaAdapterHandle = NULL;
}

void EmptyPollCq(ib_device* device) { device->poll_cq = NULL; }

// Ranges of one chip: stags, RQT, PBL, QP ids, CQ ids, on-chip queues, L2T size.
g7::BusChildConfig ChipConfig(ULONG slot)
{
    g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    const ULONG ranges[g7::kResourceRangeWords] = {0, 0x8000,   0x20000, 0x8000, 0x40000, 0x10000, 64,
                                                   1024, 64, 1024, 0,      0,      4096};
    std::memcpy(c.resource_ranges, ranges, sizeof(ranges));
    c.shared_resource_slot = slot;
    return c;
}

class IwarpDeviceTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_AdapterInitTestHook = StartDevice;
        G7Ndk_AdapterExitTestHook = StopDevice;
        g7::SetTraceCapacity(machine(), 1 << 16);
        savedFlags_ = WindbgTraceFlags;
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceFlags |= TRACE_FLAG_NDK_CM | TRACE_FLAG_INIT | TRACE_FLAG_NDK_CQ;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    }
    void TearDown() override
    {
        DropAdapters();
        xriw_register_deviceTestHook = nullptr;
        WindbgTraceFlags = savedFlags_;
        WindbgTraceLevel = savedLevel_;
        NicAdapterTest::TearDown();
    }

    size_t StartAdapter(ULONG slot)
    {
        size_t a = AddBusAdapter(ChipConfig(slot));
        SetAdapterDword(a, "*NetworkDirect", 1);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        return a;
    }
    xriw_dev* dev(size_t a) { return xriw_adapter_to_dev(nic(a)); }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    ULONG savedFlags_ = 0;
    ULONG savedLevel_ = 0;
};

TEST_F(IwarpDeviceTest, FunctionsOfOneSlotShareItAndTheLastToCloseEmptiesIt)
{
    const size_t first = StartAdapter(3);
    const size_t second = StartAdapter(3);
    ASSERT_NE(dev(first), nullptr);
    ASSERT_NE(dev(second), nullptr);
    xriw_shared_resources* slot = &xriw_shared_resource_slots[3];
    EXPECT_EQ(dev(first)->slot, slot);
    EXPECT_EQ(dev(second)->slot, slot);
    EXPECT_EQ(slot->refcount, 2);
    EXPECT_TRUE(slot->tables_ready && slot->pools_ready);
    ASSERT_NE(slot->l2t, nullptr);
    // The second function only borrowed the first one's pools.
    EXPECT_EQ(dev(second)->rdev.pbl_pool, dev(first)->rdev.pbl_pool);
    EXPECT_EQ(dev(first)->ibdev.reg_state, IB_DEV_REGISTERED);
    EXPECT_STRNE(dev(first)->ibdev.name, dev(second)->ibdev.name);
    // The status page tells user mode the chip's generation.
    EXPECT_EQ(*(ULONG*)(dev(first)->rdev.status_page + XRIW_STATUS_CHIP_GEN), 6u);

    HaltAdapter(first);
    EXPECT_EQ(slot->refcount, 1);
    EXPECT_TRUE(slot->tables_ready && slot->pools_ready);
    xriw_rdev* rdev = &dev(second)->rdev;
    const ULONG qpid = xriw_get_qpid(rdev, &rdev->resource_cache);
    EXPECT_GE(qpid, 64u);
    EXPECT_NE(xriw_pblpool_alloc(rdev, 4096), 0u);  // given back with the pool at the close

    HaltAdapter(second);
    EXPECT_EQ(slot->refcount, 0);
    EXPECT_FALSE(slot->tables_ready || slot->pools_ready);
    EXPECT_EQ(slot->l2t, nullptr);
    // Whatever is still allocated is found by the machine's verifier at the test's end.
}

TEST_F(IwarpDeviceTest, ASlotIndexBeyondTheEightGivesNoDevice)
{
    const size_t a = StartAdapter(8);
    EXPECT_EQ(nic(a)->UldContext, nullptr);
    EXPECT_EQ(Traced("shared resource slot 8 out of range"), 1u);
    for (const xriw_shared_resources& slot : xriw_shared_resource_slots) EXPECT_EQ(slot.refcount, 0);
}

TEST_F(IwarpDeviceTest, AFailedRegistrationLeavesNothingBehind)
{
    xriw_register_deviceTestHook = EmptyPollCq;
    const size_t a = StartAdapter(2);
    EXPECT_EQ(nic(a)->UldContext, nullptr);
    EXPECT_EQ(Traced("missing mandatory function poll_cq"), 1u);
    EXPECT_EQ(Traced("RDMA registration failed: -22"), 1u);
    EXPECT_EQ(xriw_shared_resource_slots[2].refcount, 0);
    EXPECT_FALSE(xriw_shared_resource_slots[2].tables_ready);
    EXPECT_EQ(xriw_shared_resource_slots[2].l2t, nullptr);
    EXPECT_TRUE(IsListEmpty(&xriw_uld_list));
    // The tables, id maps, work queue thread and status page: the verifier at the end.
}

TEST(IwarpDeviceLimits, DepthLimitsFollowThePaddingBoundary)
{
    struct Row {
        ULONG pad;
        ULONG expected[XRIW_LIMIT_COUNT];
    };
    const Row rows[] = {
        {32, {1, 65519, 65519, 8176, 65518, 8175, 65518, 64}},
        {64, {1, 65519, 65519, 8176, 65518, 8175, 65518, 64}},
        {65, {2, 65518, 65519, 8175, 65517, 8174, 65518, 64}},
        {128, {2, 65518, 65519, 8175, 65517, 8174, 65518, 64}},
    };
    for (const Row& r : rows) {
        ULONG limits[XRIW_LIMIT_COUNT];
        xriw_compute_limits(r.pad, 64, limits);
        for (ULONG i = 0; i < XRIW_LIMIT_COUNT; i++) EXPECT_EQ(limits[i], r.expected[i]) << "pad " << r.pad << " #" << i;
    }
}

// --- Receive dispatch and the work list.

struct Marker {
    work_struct work;
    KEVENT done;
};
void MarkerRuns(work_struct* work)
{
    auto* m = CONTAINING_RECORD(work, Marker, work);
    KeSetEvent(&m->done, 0, FALSE);
}

class IwarpRxTest : public IwarpDeviceTest {
protected:
    void SetUp() override
    {
        IwarpDeviceTest::SetUp();
        a_ = StartAdapter(1);
        ctx_ = nic(a_)->UldContext;
        ASSERT_NE(ctx_, nullptr);
        shift_ = dev(a_)->rdev.lli.packet_shift;
        g7::ClearTrace(machine());
    }
    // Waits until the work list has run everything queued before the call.
    void Flush()
    {
        Marker m;
        INIT_WORK(&m.work, MarkerRuns);
        KeInitializeEvent(&m.done, NotificationEvent, FALSE);
        _enqueue_and_signal(dev(a_)->workq, &m.work);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    }
    // A message inside its response entry.
    int Inline(const Bytes& msg)
    {
        UCHAR entry[64] = {};
        entry[0] = msg.at(0);
        std::memcpy(entry + 8, msg.data(), std::min<size_t>(msg.size(), 40));
        return Deliver(entry, nullptr);
    }
    // A message in one free-list buffer behind the packet shift; `length` counts the
    // shift as the adapter's word does.
    int InBuffer(const Bytes& msg, ULONG length)
    {
        UCHAR entry[64] = {};
        entry[0] = msg.at(0);
        std::memcpy(entry + 8, msg.data(), std::min<size_t>(msg.size(), 40));
        buffer_.assign(4096, 0xEE);
        std::memcpy(buffer_.data() + shift_, msg.data(), msg.size());
        NicRxBufList list = {};
        list.Buffers[0] = buffer_.data();
        list.FirstBuffer = buffer_.data();
        list.BufferCount = 1;
        list.PayloadLength = length;
        return Deliver(entry, &list);
    }
    int Deliver(const UCHAR* entry, NicRxBufList* list)
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        int r = xriw_uld_rx_handler(ctx_, entry, list);
        KeLowerIrql(old);
        return r;
    }
    static Bytes Message(UCHAR opcode, size_t size)
    {
        Bytes m(size, 0x5A);
        m[0] = opcode;
        return m;
    }

    size_t a_ = 0;
    xriw_uld_context* ctx_ = nullptr;
    ULONG shift_ = 0;
    Bytes buffer_;
};

TEST_F(IwarpRxTest, EachOpcodeIsQueuedHandledAtOnceOrDropped)
{
    struct Row {
        UCHAR opcode;
        const char* handler;  // what traces its receipt
        bool queued;          // on the work list rather than at once
    };
    const Row rows[] = {
        {0x0B, "Bad opcode 11 received from adapter.", true},
        {0x24, "pass_open_rpl: opcode 0x24", true},
        {0x25, "act_open_rpl: opcode 0x25", true},
        {0x26, "peer_close: opcode 0x26", true},
        {0x2D, "abort_rpl: opcode 0x2d", true},
        {0x32, "close_con_rpl: opcode 0x32", true},
        {0x40, "act_establish: opcode 0x40", true},
        {0x41, "pass_establish: opcode 0x41", true},
        {0x44, "pass_accept_req: opcode 0x44", true},
        {0xA2, "terminate: opcode 0xa2", true},
        {0xC3, "fw4_ack: opcode 0xc3", true},
        {0x2B, "peer_abort: opcode 0x2b", true},  // queued by its receive-time handler
        {0x20, "close_listsrv_rpl: opcode 0x20", false},
        {0x3A, "xriw_set_tcb_rpl: opcode 0x3a", false},
        {0x34, "L2T_READ_RPL of 40 bytes", false},
        {0x77, "no handler opcode 0x77...", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.handler);
        const size_t before = Traced(r.handler);
        ASSERT_EQ(Inline(Message(r.opcode, 40)), 0);
        if (r.queued) Flush();
        EXPECT_EQ(Traced(r.handler), before + 1);
    }
    // RX_DATA for a connection the tid table does not know.
    Bytes data = Message(0x39, 40);
    data[1] = data[2] = 0;
    data[3] = 7;
    ASSERT_EQ(Inline(data), 0);
    Flush();
    EXPECT_EQ(Traced("Unexpected streaming data for tid =7"), 1u);
    // Every copy was freed: the verifier counts the pool at the end.
}

TEST_F(IwarpRxTest, StoppedDeviceTakesNothingAndShutdownDropsConnectionRequests)
{
    InterlockedOr(&dev(a_)->rdev.flags, XRIW_RDEV_SHUTTING_DOWN);
    ASSERT_EQ(Inline(Message(0x44, 40)), 0);
    EXPECT_EQ(Traced("connect request during shutdown...dropping"), 1u);
    Flush();
    EXPECT_EQ(Traced("pass_accept_req:"), 0u);

    InterlockedOr(&dev(a_)->rdev.flags, XRIW_RDEV_STOPPED);
    ASSERT_EQ(Inline(Message(0x26, 40)), 0);
    Flush();
    EXPECT_EQ(Traced("peer_close:"), 0u);
    InterlockedAnd(&dev(a_)->rdev.flags, ~(LONG)(XRIW_RDEV_STOPPED | XRIW_RDEV_SHUTTING_DOWN));
}

TEST_F(IwarpRxTest, BufferedMessagesAreCopiedWholeCutOrRefused)
{
    struct Row {
        size_t size;
        ULONG length;  // the adapter's word
        const char* expected;
    };
    const Row rows[] = {
        {512, 0, "peer_close: opcode 0x26 of 512 bytes"},
        {600, 0, "peer_close: opcode 0x26 of 128 bytes"},
        {40, 0, "peer_close: opcode 0x26 of 40 bytes"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(InBuffer(Message(0x26, r.size), (ULONG)r.size + shift_), 0);
        Flush();
        EXPECT_EQ(Traced(r.expected), 1u) << r.expected;
    }
    // A length that does not even cover the packet shift carries nothing.
    for (ULONG length : {0u, shift_}) {
        const size_t before = Traced("unexpected FL contents");
        ASSERT_EQ(InBuffer(Message(0x26, 40), length), 0);
        EXPECT_EQ(Traced("unexpected FL contents"), before + 1);
    }
    // A frame behind RX_PKT's descriptor: 32 descriptor bytes, then the frame.
    Bytes frame(60, 0x11);
    UCHAR entry[64] = {};
    entry[0] = 0x3B;
    entry[8] = 0x3B;
    buffer_.assign(4096, 0);
    std::memcpy(buffer_.data() + shift_, frame.data(), frame.size());
    NicRxBufList list = {};
    list.Buffers[0] = list.FirstBuffer = buffer_.data();
    list.BufferCount = 1;
    list.PayloadLength = 60 + shift_;
    ASSERT_EQ(Deliver(entry, &list), 0);
    Flush();
    EXPECT_EQ(Traced("rx_pkt: opcode 0x3b of 92 bytes"), 1u);
    EXPECT_EQ(Traced("Bad opcode"), 0u);

}

TEST_F(IwarpRxTest, AWrappedCplIsTakenFromBehindTheFirmwareHeader)
{
    UCHAR entry[64] = {};
    entry[0] = G7NIC_CPL_FW4_MSG;
    entry[8] = G7NIC_CPL_FW4_MSG;
    entry[9] = 4;
    entry[16] = 0x26;  // PEER_CLOSE
    ASSERT_EQ(Deliver(entry, nullptr), 0);
    Flush();
    EXPECT_EQ(Traced("peer_close: opcode 0x26"), 1u);
    // Any other FW4 type is an FW4 message with no handler.
    entry[9] = 3;
    ASSERT_EQ(Deliver(entry, nullptr), 0);
    EXPECT_EQ(Traced("no handler opcode 0xc0..."), 1u);
}

TEST_F(IwarpRxTest, FirmwareRepliesWakeOnlyARecordThatWaits)
{
    xriw_wait_record waiting, stranger;
    xriw_init_wait_record(&waiting);
    xriw_init_wait_record(&stranger);
    ASSERT_TRUE(xriw_wait_record_expect(&waiting));
    auto reply = [&](const void* cookie, UCHAR ret) {
        Bytes m(40, 0);
        m[0] = 0xE0;
        m[1] = 1;
        m[14] = ret;
        G7PutBe64(m.data() + 16, (ULONG64)(ULONG_PTR)cookie);
        return Inline(m);
    };
    ASSERT_EQ(reply(&waiting, 5), 0);
    EXPECT_EQ(waiting.done, 1);
    EXPECT_EQ(waiting.reply, -5);
    ASSERT_EQ(reply(nullptr, 0), 0);  // nobody to wake
    ASSERT_EQ(reply(&stranger, 7), 0);
    EXPECT_EQ(stranger.done, 0);
    EXPECT_EQ(Traced("fw6 reply for no waiter"), 1u);
    xriw_wait_record_forget(&waiting);
    ASSERT_EQ(reply(&waiting, 9), 0);  // once forgotten, a repeated reply wakes nothing
    EXPECT_EQ(waiting.done, 1);
    EXPECT_EQ(waiting.reply, -5);
    // Types 2 and 3 go to the work list; others are reported.
    Bytes m(40, 0);
    m[0] = 0xE0;
    m[1] = 9;
    ASSERT_EQ(Inline(m), 0);
    EXPECT_EQ(Traced("unexpected fw6 msg type 9"), 1u);
    m[1] = 3;
    m[20] = 7;
    ASSERT_EQ(Inline(m), 0);
    Flush();
    EXPECT_EQ(Traced("unexpected ofld conn wr state 7"), 1u);
}

TEST_F(IwarpRxTest, MessagesLeftOnTheListAtRemovalAreFreed)
{
    // Held by a work item in front of it, the list cannot run before the removal.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    struct Blocker {
        work_struct work;
        KEVENT* gate;
    } blocker;
    INIT_WORK(&blocker.work, [](work_struct* w) {
        auto* b = CONTAINING_RECORD(w, Blocker, work);
        KeWaitForSingleObject(b->gate, Executive, KernelMode, FALSE, NULL);
    });
    blocker.gate = &gate;
    _enqueue_and_signal(dev(a_)->workq, &blocker.work);
    for (int i = 0; i < 3; i++) ASSERT_EQ(Inline(Message(0x26, 40)), 0);
    KeSetEvent(&gate, 0, FALSE);
    HaltAdapter(a_);
    EXPECT_EQ(Traced("peer_close: opcode 0x26"), 3u);  // run by the stop, not lost
}

}  // namespace

// The iWARP device on simulated adapters: started with the adapter's NDK side, it shares
// its chip's slot with the chip's other functions and gives everything back with the
// last of them; registration and slot failures leave nothing behind; each RDMA message
// is copied and handled at once, queued for the connection manager or dropped; the work
// list runs every message it is given on the device's thread and frees it; firmware
// replies wake only a record that waits for one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <g7_formats.h>

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/trace.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/doorbell_control.h"
#include "iwarp/dump.h"
#include "iwarp/lower_layer.h"
#include "iwarp/provider_seams.h"
#include "iwarp/resource_pool.h"
#include "iwarp/rx_handler.h"
#include "nic/bus_attach.h"
#include "nic/mode_ops.h"
#include "nic/receive.h"
#include "rdma/err.h"
#include "rdma/ndk_provider.h"
#include "system_threads.h"

namespace {

using namespace iwarptest;

using Bytes = std::vector<uint8_t>;

class IwarpDeviceTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        TraceFor(TRACE_FLAG_NDK_CM | TRACE_FLAG_INIT | TRACE_FLAG_NDK_CQ | TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
    }
    void TearDown() override
    {
        // The hook stays until the adapters are gone: their stop may go through it.
        DropAdapters();
        xriw_register_deviceTestHook = nullptr;
        DeviceTestBase::TearDown();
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

// The MTU index a connection sends the adapter selects from the adapter's own table: the
// device's table must be that one, entry for entry, or the adapter would size the
// connection's segments from another MTU than the one the driver chose.
TEST_F(IwarpDeviceTest, TheDevicesMtuTableIsTheAdapters)
{
    const size_t a = StartAdapter(0);
    ASSERT_NE(dev(a), nullptr);
    const USHORT* mtus = dev(a)->rdev.lli.mtus;
    ASSERT_NE(mtus, nullptr);
    for (ULONG i = 0; i < XRIW_MTU_COUNT; i++) {
        EXPECT_EQ(mtus[i], sim(a).config().mtu_table[i]) << "entry " << i;
        if (i > 0) {
            EXPECT_GT(mtus[i], mtus[i - 1]) << "entry " << i;
        }
    }
}

// What the adapter reports shapes the device it opens: stags come in 32-byte units (31
// bytes give none, and no device), the queues per doorbell page give the qid shift and
// mask, and at most 32 of the adapter's filters serve raw queues.
TEST_F(IwarpDeviceTest, TheAdaptersRangesDensityAndFiltersShapeTheDevice)
{
    struct Row {
        const char* what;
        ULONG stag_size;
        ULONG db_density_log2;
        ULONG filters;
        bool opens;
        ULONG stags, qpshift, qpmask, filter_map;
    };
    const Row rows[] = {
        {"stag size 31", 31, 5, 64, false, 0, 0, 0, 0},
        {"stag size 32", 32, 5, 64, true, 1, 7, 31, 0xFFFFFFFF},
        {"density 1", 0x8000, 0, 64, true, 0x400, 12, 0, 0xFFFFFFFF},
        {"density 16", 0x8000, 4, 64, true, 0x400, 8, 15, 0xFFFFFFFF},
        {"40 filters", 0x8000, 5, 40, true, 0x400, 7, 31, 0xFFFFFFFF},
        {"5 filters", 0x8000, 5, 5, true, 0x400, 7, 31, 0x1F},
    };
    ULONG slot = 4;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        g7::BusChildConfig config = ChipConfig(slot);
        config.resource_ranges[1] = r.stag_size;
        config.adapter.user_db_density_log2 = r.db_density_log2;
        config.adapter.nftids = r.filters;
        const size_t a = AddBusAdapter(config);
        SetAdapterDword(a, "*NetworkDirect", 1);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(dev(a) != nullptr, r.opens);
        if (dev(a) != nullptr) {
            const xriw_rdev& rdev = dev(a)->rdev;
            EXPECT_EQ(xriw_shared_resource_slots[slot].tpt_table.count, r.stags);
            EXPECT_EQ(rdev.qpshift, r.qpshift);
            EXPECT_EQ(rdev.qpmask, r.qpmask);
            EXPECT_EQ(rdev.raw_filter_map, r.filter_map);
        }
        HaltAdapter(a);
        EXPECT_EQ(xriw_shared_resource_slots[slot].refcount, 0);
        slot = slot == 4 ? 5 : 4;
    }
}

// The offload engine's set-up the firmware made reaches the device as the bus reports
// it: the MTU table a connection's MTU index selects from, the per-channel values of
// opt_word2, the port (and channel) count and the filter mode. An adapter whose tables
// differ from the usual ones shows a device that took its own instead.
TEST_F(IwarpDeviceTest, TheAdaptersOffloadSetUpReachesTheDevice)
{
    struct Row {
        const char* what;
        USHORT mtu_step;  // 0: the adapter's default table
        USHORT modq_base;
        UCHAR ports;
        bool filter_mode;
    };
    const Row rows[] = {
        {"the adapter's defaults", 0, 0, 4, false},
        {"two ports in filter mode", 100, 3, 2, true},
        {"one port", 64, 7, 1, false},
    };
    ULONG slot = 4;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        g7::BusChildConfig config = ChipConfig(slot);
        if (r.mtu_step != 0) {
            for (ULONG i = 0; i < XRIW_MTU_COUNT; i++) config.adapter.mtu_table[i] = (USHORT)(600 + r.mtu_step * i);
        }
        for (ULONG i = 0; i < 16; i++) config.adapter.tx_modq[i] = (USHORT)((r.modq_base + i) & 7);
        config.adapter.port_count = r.ports;
        config.adapter.offload_connection_filter_mode = r.filter_mode;
        const size_t a = AddBusAdapter(config);
        SetAdapterDword(a, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(a), nullptr);
        const tarnet_lower_layer_info& lli = dev(a)->rdev.lli;
        ASSERT_NE(lli.mtus, nullptr);
        for (ULONG i = 0; i < XRIW_MTU_COUNT; i++) {
            EXPECT_EQ(lli.mtus[i], config.adapter.mtu_table[i]) << "MTU entry " << i;
            EXPECT_EQ(lli.values[i], config.adapter.tx_modq[i]) << "value entry " << i;
        }
        EXPECT_EQ(lli.nchan_nports, (UCHAR)(r.ports | r.ports << 4));
        EXPECT_EQ(dev(a)->ibdev.phys_port_cnt, r.ports);
        EXPECT_EQ(dev(a)->filter_mode, r.filter_mode ? 1 : 0);
        HaltAdapter(a);
        slot = slot == 4 ? 5 : 4;
    }
}

// The NDK stop's drains hold it while endpoints live and aborts are pending: each
// returns only once the last count it waits for goes, on a stopped device too (whose
// stop frees the device right after: a drain that gave up would leave an endpoint
// reaching freed memory).
namespace {
struct DrainRun {
    xriw_uld_context* ctx;
    std::atomic<int> stage{0};  // 1: endpoints drained, 2: aborts drained
};
void RunDrains(PVOID context)
{
    auto* r = static_cast<DrainRun*>(context);
    wait_for_all_ep_destroy(r->ctx);
    r->stage = 1;
    wait_for_pending_aborts(r->ctx);
    r->stage = 2;
}
}  // namespace

TEST_F(IwarpDeviceTest, TheStopsDrainsBlockUntilTheirLastCountGoes)
{
    const size_t a = StartAdapter(2);
    ASSERT_NE(dev(a), nullptr);
    xriw_uld_context* ctx = nic(a)->UldContext;
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "device stopped" : "device running");
        xriw_ep_count_get(nic(a));
        xriw_ep_count_get(nic(a));
        xriw_abort_count_get(nic(a));
        if (stopped) InterlockedOr(&dev(a)->rdev.flags, XRIW_RDEV_STOPPED);
        DrainRun run{ctx};
        PKTHREAD t = g7_test::StartSystemThread(RunDrains, &run);
        machine().Advance(g7::Seconds(10));
        EXPECT_EQ(run.stage.load(), 0) << "two endpoints live";
        // Rounds of the stopped device's wait go by without an answer: still held.
        if (stopped) machine().Advance(g7::Seconds(95));
        xriw_ep_count_put(nic(a));
        machine().Advance(g7::Seconds(10));
        EXPECT_EQ(run.stage.load(), 0) << "one endpoint still lives";
        xriw_ep_count_put(nic(a));
        for (int i = 0; i < 1000 && run.stage.load() < 1; i++) machine().Advance(g7::Microseconds(10));
        EXPECT_EQ(run.stage.load(), 1) << "no endpoint left";
        machine().Advance(g7::Seconds(stopped ? 65 : 10));
        EXPECT_EQ(run.stage.load(), 1) << "an abort still pending";
        xriw_abort_count_put(nic(a));
        g7_test::JoinSystemThread(t);
        EXPECT_EQ(run.stage.load(), 2);
        // What the upper-layer context starts with, so the adapter's own stop drains again.
        if (stopped) InterlockedAnd(&dev(a)->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
        ctx->live_eps = 1;
        ctx->pending_aborts = 1;
        xriw_init_wait_record(&ctx->ep_wr);
        xriw_init_wait_record(&ctx->abort_wr);
    }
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

// A device whose status page cannot be had is not made, and gives back what its open
// took; a slot another function still holds keeps its tables, pools and L2T table.
namespace {
NTSTATUS StartWithoutStatusPage(NicCtx* Adapter)
{
    // The status page is the device open's first DMA buffer.
    g7::InjectFault(*g7::CurrentMachine(), "AllocateCommonBuffer");
    const NTSTATUS status = StartDevice(Adapter);
    g7::ClearFaults(*g7::CurrentMachine());
    return status;
}
}  // namespace

TEST_F(IwarpDeviceTest, AStatusPageThatCannotBeHadLeavesNoDeviceAndTheSlotToItsHolder)
{
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "a second function of a held slot" : "the slot's only function");
        const ULONG slot = shared ? 3 : 2;
        size_t holder = 0;
        if (shared) {
            holder = StartAdapter(slot);
            ASSERT_NE(dev(holder), nullptr);
        }
        const size_t traced = Traced("error allocating status page");
        G7Ndk_AdapterInitTestHook = StartWithoutStatusPage;
        const size_t a = StartAdapter(slot);
        G7Ndk_AdapterInitTestHook = StartDevice;
        EXPECT_EQ(nic(a)->UldContext, nullptr);
        EXPECT_EQ(Traced("error allocating status page"), traced + 1);
        const xriw_shared_resources& s = xriw_shared_resource_slots[slot];
        EXPECT_EQ(s.refcount, shared ? 1 : 0);
        EXPECT_EQ(s.tables_ready != 0, shared);
        EXPECT_EQ(s.l2t != nullptr, shared);
        if (shared) {
            // The holder's device still works on the slot's tables.
            ib_pd* pd = ib_alloc_pd(&dev(holder)->ibdev);
            ASSERT_FALSE(IS_ERR_OR_NULL(pd));
            EXPECT_EQ(ib_dealloc_pd(pd), 0);
        }
        HaltAdapter(a);
        if (shared) HaltAdapter(holder);
        EXPECT_EQ(s.refcount, 0);
    }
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

struct WorkMarker {
    work_struct work;
    KEVENT done;
};
void WorkMarkerRuns(work_struct* work)
{
    auto* m = CONTAINING_RECORD(work, WorkMarker, work);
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
        WorkMarker m;
        INIT_WORK(&m.work, WorkMarkerRuns);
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
        {0x24, "stid 5921370 lookup failure!", true},  // the stid bytes 5A5A5A
        {0x25, "no open waits for atid 6746", true},  // the atid bits of 5A5A5A5A
        {0x26, "peer_close: opcode 0x26", true},
        {0x2D, "Abort rpl to freed endpoint", true},
        {0x32, "close_con_rpl: opcode 0x32", true},
        {0x40, "no open waits for atid 6746", true},
        {0x41, "establish for unknown tid 5921370", true},
        {0x44, "request for tid 5921370 outside the table", true},
        {0xA2, "TERM received tid 5921370 no ep/qp", true},
        {0xC3, "fw4_ack: opcode 0xc3", true},
        // For no connection: not queued.
        {0x2B, "xriw_peer_abort_intr abort on non existant endpoint tid 5921370", false},
        {0x20, "stid 5921370 lookup failure!", false},
        {0x3A, "xriw_set_tcb_rpl xriw_set_tcb_rpl on non existant endpoint tid 5921370", false},
        {0x34, "L2T[602]", false},  // the id bytes 5A5A5A: index 0x25A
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
    EXPECT_EQ(Traced("rx_pkt 92 bytes: not a filter's SYN"), 1u);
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
    const ULONG64 cookie = xriw_wait_record_expect(&waiting);
    ASSERT_NE(cookie, 0u);
    auto reply = [&](ULONG64 named, UCHAR ret) {
        Bytes m(40, 0);
        m[0] = 0xE0;
        m[1] = 1;
        m[14] = ret;
        G7PutBe64(m.data() + 16, named);
        return Inline(m);
    };
    ASSERT_EQ(reply(cookie, 5), 0);
    EXPECT_EQ(waiting.done, 1);
    EXPECT_EQ(waiting.reply, -5);
    ASSERT_EQ(reply(0, 0), 0);  // nobody to wake
    ASSERT_EQ(reply((ULONG64)(ULONG_PTR)&stranger, 7), 0);
    EXPECT_EQ(stranger.done, 0);
    EXPECT_EQ(Traced("fw6 reply for no waiter"), 1u);
    // The record's own address is no cookie either.
    ASSERT_EQ(reply((ULONG64)(ULONG_PTR)&waiting, 7), 0);
    EXPECT_EQ(waiting.done, 1);
    xriw_wait_record_forget(&waiting);
    ASSERT_EQ(reply(cookie, 9), 0);  // once forgotten, a repeated reply wakes nothing
    EXPECT_EQ(waiting.done, 1);
    EXPECT_EQ(waiting.reply, -5);
    // Expected again, for the next request, the record is known by a new cookie: a late
    // answer to the request before wakes nothing.
    const ULONG64 next = xriw_wait_record_expect(&waiting);
    ASSERT_NE(next, 0u);
    EXPECT_NE(next, cookie);
    ASSERT_EQ(reply(cookie, 9), 0);
    EXPECT_EQ(waiting.done, 1);
    ASSERT_EQ(reply(next, 0), 0);
    EXPECT_EQ(waiting.done, 2);
    EXPECT_EQ(waiting.reply, 0);
    xriw_wait_record_forget(&waiting);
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

TEST_F(IwarpRxTest, AdapterMessagesReachTheWorkListThroughTheRdmaQueue)
{
    NicRespQue* q = &nic(a_)->RespQue[G7NIC_RX_RDMA_FIRST];
    const ULONG iq = q->Header.RelQueueId;
    for (size_t size : {24, 40, 512, 600}) {
        Bytes m = Message(0x26, size);
        ASSERT_TRUE(sim(a_).PostRdmaMessage(iq, m.data(), m.size())) << size;
    }
    machine().Drain();
    Flush();
    // Inline messages are copied as the entry's 40 bytes; longer ones from the buffer.
    EXPECT_EQ(Traced("peer_close: opcode 0x26 of 40 bytes"), 2u);
    EXPECT_EQ(Traced("peer_close: opcode 0x26 of 512 bytes"), 1u);
    EXPECT_EQ(Traced("peer_close: opcode 0x26 of 128 bytes"), 1u);
    ASSERT_TRUE(sim(a_).PostRdmaNotification(iq, 0x21, 5));
    machine().Drain();
    EXPECT_EQ(q->Counters.RdmaNotifications, 1u);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

// --- Doorbell flow control against the adapter's doorbell FIFO: kernel doorbells fill
// it, it drains in machine time, and the bus passes its full, empty and dropped reports
// to the device.

class IwarpDoorbellTest : public IwarpDeviceTest {
protected:
    static constexpr ULONG kThreshold = 100;
    void SetUp() override
    {
        IwarpDeviceTest::SetUp();
        g7::BusChildConfig c = ChipConfig(1);
        c.adapter.db_fifo_threshold = kThreshold;
        c.adapter.db_fifo_drain_per_us = 0;  // each test lets it drain when it wants
        a_ = AddBusAdapter(c);
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(a_), nullptr);
        // The slot's counters live as long as the driver: each test counts from zero.
        xriw_resource_stats* st = rdev()->stats;
        st->db_full = st->db_empty = st->db_drop = st->db_state_transitions = st->db_fc_interruptions = 0;
        flq_ = nic(a_)->RespQue[G7NIC_RX_RDMA_FIRST].FreeList[0].Header.RelQueueId;
        g7::ClearTrace(machine());
    }
    void TearDown() override
    {
        // Whatever a test left held is unlinked before the records go.
        KIRQL irql;
        KeAcquireSpinLock(&dev(a_)->lock, &irql);
        InitializeListHead(&dev(a_)->db_held);
        KeReleaseSpinLock(&dev(a_)->lock, irql);
        IwarpDeviceTest::TearDown();
    }
    xriw_rdev* rdev() { return &dev(a_)->rdev; }
    g7::SimDoorbellFifoState Fifo() { return sim(a_).DoorbellFifo(); }
    // Kernel doorbells that add nothing to the RDMA free list: other queues' traffic, as
    // far as the FIFO is concerned.
    void Ring(ULONG count)
    {
        for (ULONG i = 0; i < count; i++) WRITE_REGISTER_ULONG(rdev()->lli.db_reg, flq_ << 15);
    }
    // Machine time passes (the FIFO drains, its reports come) and what it set off ends.
    void Pass(g7::Ticks ticks = g7::Microseconds(50))
    {
        machine().Advance(ticks);
        machine().Drain();
    }
    // Full reported and handled: the FIFO holds at the threshold.
    void FillFifo()
    {
        Ring(kThreshold);
        machine().Drain();
        ASSERT_EQ(State(), XRIW_DB_FLOW_CONTROL);
        ASSERT_EQ(DoorbellsOff(), 1);
    }
    // Raw receive queues whose free-list doorbells wait, as the posting code leaves them.
    void Hold(size_t count)
    {
        held_.resize(count);
        KIRQL irql;
        KeAcquireSpinLock(&dev(a_)->lock, &irql);
        for (xriw_db_held& q : held_) {
            q = {};
            q.kind = XRIW_HELD_RAW_RQ;
            q.flq_id = flq_;
            InsertTailList(&dev(a_)->db_held, &q.entry);
        }
        KeReleaseSpinLock(&dev(a_)->lock, irql);
    }
    size_t HeldCount()
    {
        size_t n = 0;
        KIRQL irql;
        KeAcquireSpinLock(&dev(a_)->lock, &irql);
        for (LIST_ENTRY* e = dev(a_)->db_held.Flink; e != &dev(a_)->db_held; e = e->Flink) n++;
        KeReleaseSpinLock(&dev(a_)->lock, irql);
        return n;
    }
    LONG State() { return InterlockedCompareExchange(&dev(a_)->db_state, 0, 0); }
    UCHAR DoorbellsOff() { return rdev()->status_page[XRIW_STATUS_DB_OFF]; }
    size_t Doorbells() { return sim(a_).KernelDoorbellLog().size(); }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    size_t a_ = 0;
    ULONG flq_ = 0;
    std::vector<xriw_db_held> held_;
};

TEST_F(IwarpDoorbellTest, TheDeviceReadsTheFifoThresholdFromTheAdapter)
{
    EXPECT_EQ(rdev()->lli.db_fifo_threshold, kThreshold);
    Ring(7);
    EXPECT_EQ(tarnet_db_fifo_level(&nic(a_)->Common, 1), 7u);
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
}

TEST_F(IwarpDoorbellTest, FullHoldsAndEmptyWithNothingHeldReturnsToNormal)
{
    FillFifo();
    const xriw_resource_stats* st = rdev()->stats;
    EXPECT_EQ(st->db_full, 1u);
    EXPECT_TRUE(Fifo().full);
    // Below the threshold again, the adapter reports it drained.
    sim(a_).SetDoorbellFifoDrainRate(4);
    Pass();
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
    EXPECT_EQ(DoorbellsOff(), 0);
    EXPECT_FALSE(Fifo().full);
    EXPECT_EQ(st->db_empty, 1u);
    EXPECT_EQ(st->db_state_transitions, 2u);
    EXPECT_EQ(st->db_fc_interruptions, 0u);
    // A stray empty report outside flow control changes nothing.
    ASSERT_EQ(bus(a_).FireUldControl(VBD_ULD_CONTROL_DB_EMPTY), std::optional<int>(0));
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
    EXPECT_EQ(st->db_state_transitions, 2u);
}

TEST_F(IwarpDoorbellTest, HeldQueuesResumeInBatchesOfSixtyFour)
{
    FillFifo();
    Hold(150);
    const size_t before = Doorbells();
    // Fast enough that each pass's doorbells are gone before the next: no new full.
    sim(a_).SetDoorbellFifoDrainRate(1000);
    const g7::Ticks start = machine().Now();
    Pass(1);
    EXPECT_EQ(Doorbells() - before, 150u);
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
    EXPECT_EQ(DoorbellsOff(), 0);
    EXPECT_EQ(HeldCount(), 0u);
    // Passes of 64, 64 and 22, a stall of 1 µs after each of the first two; the report
    // came once the FIFO was below the threshold (one tick at this rate).
    EXPECT_EQ(machine().Now() - start, 1 + 2 * g7::Microseconds(1));
    EXPECT_EQ(Fifo().full_events, 1u);
    for (ULONG word : sim(a_).KernelDoorbellLog()) EXPECT_EQ(word >> 15, flq_);
}

TEST_F(IwarpDoorbellTest, AFullReportDuringDrainingStopsItUntilTheNextEmpty)
{
    FillFifo();
    Hold(150);
    // One doorbell drains: the level falls to 99, the adapter reports empty, the first
    // pass's 64 doorbells fill the FIFO again and it holds there.
    sim(a_).SetDoorbellFifoDrainRate(4, 1);
    Pass();
    EXPECT_EQ(Fifo().full_events, 2u);
    EXPECT_EQ(rdev()->stats->db_full, 2u);
    EXPECT_EQ(State(), XRIW_DB_FLOW_CONTROL);
    EXPECT_EQ(DoorbellsOff(), 1);
    EXPECT_EQ(HeldCount(), 150u - 64u);
    EXPECT_EQ(rdev()->stats->db_fc_interruptions, 1u);
    // The full report ended the loop, not its bound.
    EXPECT_EQ(Traced("did not drain"), 0u);
    // Drained, the rest resume.
    sim(a_).SetDoorbellFifoDrainRate(1000);
    Pass();
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
    EXPECT_EQ(DoorbellsOff(), 0);
    EXPECT_EQ(HeldCount(), 0u);
    EXPECT_EQ(rdev()->stats->db_full, Fifo().full_events);
    EXPECT_EQ(rdev()->stats->db_empty, Fifo().empty_events);
}

TEST_F(IwarpDoorbellTest, ALateEmptyReportOnAFifoThatStaysFullEndsBoundedInFlowControl)
{
    Ring(150);  // above the threshold, holding
    machine().Drain();
    ASSERT_EQ(State(), XRIW_DB_FLOW_CONTROL);
    Hold(3);
    const size_t before = Doorbells();
    const g7::Ticks start = machine().Now();
    // A report that the FIFO no longer bears out when the device reads it.
    ASSERT_EQ(bus(a_).FireUldControl(VBD_ULD_CONTROL_DB_EMPTY), std::optional<int>(0));
    EXPECT_EQ(machine().Now() - start, XRIW_DB_DRAIN_MAX_PASSES * g7::Microseconds(1));
    EXPECT_EQ(State(), XRIW_DB_FLOW_CONTROL);
    EXPECT_EQ(Doorbells(), before);
    EXPECT_EQ(DoorbellsOff(), 1);
    EXPECT_EQ(rdev()->stats->db_fc_interruptions, 1u);
    EXPECT_EQ(Traced("did not drain"), 1u);
    // The adapter's own report, once it has drained, resumes them.
    sim(a_).SetDoorbellFifoDrainRate(1000);
    Pass();
    EXPECT_EQ(Doorbells() - before, 3u);
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
}

TEST_F(IwarpDoorbellTest, DroppedDoorbellsFlushTheEgressCacheAndHoldUntilDrained)
{
    const uint64_t flushes = sim(a_).EgressCacheFlushes();
    sim(a_).DropKernelDoorbells(2);
    Ring(3);
    machine().Drain();
    EXPECT_EQ(Fifo().dropped, 2u);
    EXPECT_EQ(Fifo().drop_events, 1u);
    EXPECT_EQ(rdev()->stats->db_drop, 1u);
    EXPECT_EQ(sim(a_).EgressCacheFlushes(), flushes + 1);
    // Recovery leaves the device in flow control until the FIFO reports it drained.
    EXPECT_EQ(State(), XRIW_DB_FLOW_CONTROL);
    sim(a_).SetDoorbellFifoDrainRate(1000);
    Pass();
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
    EXPECT_EQ(Fifo().empty_events, 1u);
    // (The QPs' producer indexes after a drop: IwarpQpTest.ALostDoorbellIsResynchronised...)

    // A failed flush leaves the state as it was.
    sim(a_).InjectMailboxFailure(-5);
    sim(a_).DropKernelDoorbells(1);
    Ring(1);
    machine().Drain();
    EXPECT_EQ(Traced("DB overflow recovery failed"), 1u);
    EXPECT_EQ(rdev()->stats->db_drop, 2u);
    EXPECT_EQ(State(), XRIW_DB_NORMAL);
    ASSERT_EQ(bus(a_).FireUldControl(42), std::optional<int>(0));
    EXPECT_EQ(Traced("unknown control cmd 42"), 1u);
}

// --- Dumps into an IRP's system buffer that holds a poison pattern.

class IwarpDumpTest : public IwarpRxTest {
protected:
    using Handler = NTSTATUS (*)(NicCtx*, PIRP, PULONG);
    struct Result {
        NTSTATUS status;
        ULONG returned;
        Bytes out;
    };
    Result Call(Handler handler, ULONG length, NicCtx* adapter = nullptr)
    {
        Bytes buffer(length + 16, 0xCD);
        PIRP irp = IoAllocateIrp(1, FALSE);
        EXPECT_NE(irp, nullptr);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength = length;
        irp->AssociatedIrp.SystemBuffer = buffer.data();
        Result r{};
        r.returned = 0xFFFF;
        r.status = handler(adapter != nullptr ? adapter : nic(a_), irp, &r.returned);
        IoSkipCurrentIrpStackLocation(irp);  // back to where the allocation left it
        IoFreeIrp(irp);
        r.out.assign(buffer.begin(), buffer.begin() + length);
        for (size_t i = length; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xCD) << "written beyond the length";
        return r;
    }
    static ULONG U32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (ULONG)b[at + 3] << 24; }
};

TEST_F(IwarpDumpTest, TagsFitOverflowOrAreTooSmall)
{
    xriw_dev* d = dev(a_);
    int ids[3];
    for (int& id : ids) {
        ASSERT_NE(idr_pre_get(&d->mmidr, 'tsmm'), 0);
        ASSERT_EQ(idr_get_new_above(&d->mmidr, d, 1, &id), 0);
    }
    Result all = Call(xriw_ioctl_dump_stags, 12);
    EXPECT_EQ(all.status, STATUS_SUCCESS);
    EXPECT_EQ(all.returned, 12u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(U32(all.out, 4 * i), (ULONG)ids[i] << 8);
    Result some = Call(xriw_ioctl_dump_stags, 11);
    EXPECT_EQ(some.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(some.returned, 4u);
    EXPECT_EQ(U32(some.out, 0), 12u);
    Result tiny = Call(xriw_ioctl_dump_stags, 3);
    EXPECT_EQ(tiny.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tiny.returned, 0u);
    EXPECT_EQ(tiny.out, Bytes(3, 0xCD));
    idr_remove_all(&d->mmidr);
}

TEST_F(IwarpDumpTest, StatisticsRecordByteForByte)
{
    xriw_resource_stats* st = dev(a_)->rdev.stats;
    // The counters are the slot's for as long as the driver runs: set each one.
    st->db_full = 0x11;
    st->db_empty = 0;
    st->db_drop = 0x22;
    st->db_state_transitions = 0;
    st->act_open_rpl_status3 = 0;
    st->act_ofld_conn_fails = 0;
    st->db_fc_interruptions = 0x99;  // not part of the record
    st->pas_ofld_conn_fails = 0x33;
    Result r = Call(xriw_ioctl_get_stats, 300);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.returned, 256u);
    Bytes expected(256, 0);
    auto put64 = [&](size_t at, ULONG64 v) { for (int i = 0; i < 8; i++) expected[at + i] = (UCHAR)(v >> (8 * i)); };
    const xriw_resource_counts* blocks[] = {&st->qid, &st->pd, &st->stag, &st->pbl, &st->rqt, &st->ocqp};
    for (int b = 0; b < 6; b++) {
        put64(32 * b, blocks[b]->total);
        put64(32 * b + 8, blocks[b]->cur);
        put64(32 * b + 16, blocks[b]->max);
        put64(32 * b + 24, blocks[b]->fail);
    }
    EXPECT_EQ(blocks[1]->total, 0x10000u);  // PD ids
    put64(192, 0x11);
    put64(208, 0x22);
    put64(240, 0x33);
    expected[252] = 1;  // the function offloads TCP
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 256), expected);
    Result short_ = Call(xriw_ioctl_get_stats, 255);
    EXPECT_EQ(short_.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(U32(short_.out, 0), 256u);
    EXPECT_EQ(Call(xriw_ioctl_get_stats, 2).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(IwarpDumpTest, NoRecordsAndNoDevice)
{
    Result eps = Call(xriw_ioctl_dump_eps, 100);
    EXPECT_EQ(eps.status, STATUS_SUCCESS);
    EXPECT_EQ(eps.returned, 0u);
    EXPECT_EQ(Call(xriw_ioctl_dump_qps, 100).returned, 0u);
    // An adapter with NDK off has no device.
    const size_t plain = AddBusAdapter(ChipConfig(4));
    ASSERT_EQ(InitializeAdapter(plain), NDIS_STATUS_SUCCESS);
    for (Handler h : {xriw_ioctl_dump_eps, xriw_ioctl_dump_qps, xriw_ioctl_dump_stags, xriw_ioctl_get_stats}) {
        Result r = Call(h, 300, nic(plain));
        EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(r.out, Bytes(300, 0xCD));
    }
}

}  // namespace

// The user RDMA connection manager through a process's UCMA handle: the write's
// refusals, ids of other files, the backlog of a listener, get_event's wait, and the
// disconnect requests the CM proxy forwards.
#include <ws2def.h>

#include <atomic>
#include <thread>

#include "g7/netio.h"
#include "g7/pool.h"
#include "nic/clip.h"
#include "rdma/cma.h"
#include "rdma/cma_priv.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/ucma_seams.h"
#include "uverbs_fixture.h"

namespace {

using namespace uvtest;

class UcmaTest : public UverbsRealTest {
protected:
    // create_id: the id, or -1.
    LONG CreateId(UserLib& lib, ULONG64 uid, LONG* result = nullptr)
    {
        UCHAR* resp = lib.Memory(4);
        const LONG r = lib.Ucma(0, Body(24).u64(0, uid).u64(8, lib.Addr(resp)).u16(16, RDMA_PS_TCP), 4);
        if (result != nullptr) *result = r;
        return r > 0 ? (LONG)Get32(resp) : -1;
    }
    LONG DestroyId(UserLib& lib, ULONG id, ULONG* reported = nullptr)
    {
        UCHAR* resp = lib.Memory(4);
        const LONG r = lib.Ucma(1, Body(16).u64(0, lib.Addr(resp)).u32(8, id), 4);
        if (reported != nullptr) *reported = Get32(resp);
        return r;
    }
    // An address of the adapter's interface.
    SOCKADDR_INET AdapterAddress(const char* text)
    {
        const SOCKADDR_INET address = g7::InetAddress(text);
        g7::NetInterfaceConfig interface;
        interface.index = adapter_->NetIfIndex;
        g7::AddNetInterface(machine(), interface);
        g7::AddUnicastAddress(machine(), adapter_->NetIfIndex, address, 64);
        return address;
    }
    // Binds `id` to any address at `port` and makes it listen with `backlog`: whether both took.
    bool Listen(UserLib& lib, LONG id, USHORT port, LONG backlog)
    {
        SOCKADDR_IN any = {};
        any.sin_family = AF_INET;
        any.sin_port = RtlUshortByteSwap(port);
        const LONG bound = lib.Ucma(2, Body(40).bytes(8, &any, sizeof(any)).u32(36, (ULONG)id), 0);
        EXPECT_EQ(bound, 16 + 40) << "bind to port " << port;
        if (bound != 16 + 40) return false;
        const LONG listening = lib.Ucma(7, Body(8).u32(0, (ULONG)id).u32(4, (ULONG)backlog), 0);
        EXPECT_EQ(listening, 16 + 8) << "listen with backlog " << backlog;
        return listening == 16 + 8;
    }
    // A new id of `lib`'s made to listen at `port` with `backlog` (its number in *id when
    // given): its CM id, or none.
    rdma_cm_id* Listener(UserLib& lib, ULONG64 uid, USHORT port, LONG backlog, LONG* id = nullptr)
    {
        const LONG made = CreateId(lib, uid);
        EXPECT_GE(made, 0);
        if (made < 0) return nullptr;
        if (id != nullptr) *id = made;
        rdma_cm_id* cm = ucma_test_cm_id(FileOf(lib.app(), lib.ucma()), (ULONG)made);
        EXPECT_NE(cm, nullptr);
        return cm != nullptr && Listen(lib, made, port, backlog) ? cm : nullptr;
    }
    // A connection request the CM hands a listener: a new id carrying the listener's context,
    // owner and consumer data. The handler's answer; the CM ends a refused request's id.
    int ConnectRequest(rdma_cm_id* listener, rdma_cm_id** made = nullptr, const UCHAR* data = nullptr,
                       UCHAR length = 0, UCHAR responder_resources = 0)
    {
        rdma_cm_id* id = rdma_create_id(ucma_event_handler, listener->context, RDMA_PS_TCP, -1);
        id->owner = listener->owner;
        id->consumer_data = listener->consumer_data;
        rdma_cm_event event = {};
        event.event = RDMA_CM_EVENT_CONNECT_REQUEST;
        event.param.private_data = data;
        event.param.private_data_len = length;
        event.param.responder_resources = responder_resources;
        const int r = ucma_event_handler(id, &event);
        if (r != 0) rdma_destroy_id(id);
        else if (made != nullptr) *made = id;
        return r;
    }
    // A CLIP table for the adapter, as the NDK start makes it (the test's device start makes
    // none): the table, or none.
    clipm_table* NewClipTable()
    {
        EXPECT_EQ(adapter_->ClipTable, nullptr) << "the adapter has a table already";
        if (adapter_->ClipTable != NULL) return nullptr;
        adapter_->ClipTable = clipm_alloc(64);
        return adapter_->ClipTable;
    }
    void FreeClipTable()
    {
        EXPECT_EQ(clipm_free(adapter_->ClipTable), 0) << "nothing referenced";
        adapter_->ClipTable = NULL;
    }
    // The references the adapter's CLIP table holds on `address`.
    ULONG ClipRefs(const SOCKADDR_INET& address)
    {
        clipm_entry key = {};
        key.Address = address.Ipv6;
        clipm_entry* e = adapter_->ClipTable != NULL ? clipm_entry_lookup(adapter_->ClipTable, &key) : NULL;
        return e != NULL ? e->RefCount : 0u;
    }
    // A CLIP add (16) or delete (17) of `address` through `lib`'s file.
    static LONG Clip(UserLib& lib, ULONG command, const SOCKADDR_INET& address)
    {
        return lib.Ucma(command, Body().bytes(0, &address, 28), 0);
    }
    LONG GetEvent(UserLib& lib, Bytes* record)
    {
        UCHAR* resp = lib.Memory(324);
        const LONG r = lib.Ucma(12, Body(8).u64(0, lib.Addr(resp)), 324);
        if (record != nullptr) *record = Bytes(resp, resp + 324);
        return r;
    }
};

TEST_F(UcmaTest, TheWriteRefusesBadHeadersAndEmptySlots)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    EXPECT_EQ(lib.Ucma(18, Body(8), 0), -22);
    EXPECT_EQ(lib.Ucma(40, Body(8), 0), -22);
    EXPECT_EQ(lib.Ucma(13, Body(8), 0), -40);
    EXPECT_EQ(lib.Ucma(14, Body(8), 0), -40);
    // An in count that runs past the buffer.
    Bytes overrun = ndtest::Header(10);
    overrun.resize(16 + 4);
    const USHORT in = 200;
    std::memcpy(overrun.data() + 12, &in, 2);
    EXPECT_EQ(lib.Raw(lib.ucma(), uvlib::kUcmaWrite, overrun, 10), -22);
    // An in count shorter than the command's fixed part.
    EXPECT_EQ(lib.Ucma(3, Body(8), 0), -22);
    LONG result = 0;
    UCHAR* resp = lib.Memory(4);
    EXPECT_EQ(lib.Ucma(0, Body(24).u64(8, lib.Addr(resp)).u16(16, RDMA_PS_TCP), 3), -28);
    EXPECT_EQ(CreateId(lib, 7, &result), 0);
    EXPECT_EQ(result, 16 + 24) << "success answers the write's length";
}

TEST_F(UcmaTest, IdsBelongToTheirFileAndGoWithIt)
{
    UserLib& a = NewLib();
    UserLib& b = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    ASSERT_NE(b.OpenUcma(), nullptr);
    const LONG mine = CreateId(a, 1);
    const LONG theirs = CreateId(b, 2);
    ASSERT_GE(mine, 0);
    ASSERT_GE(theirs, 0);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(DestroyId(a, (ULONG)theirs), -22);
    EXPECT_EQ(DestroyId(a, 999), -2);
    EXPECT_EQ(a.Ucma(10, Body(4).u32(0, (ULONG)theirs), 0), -22) << "disconnect";
    EXPECT_EQ(a.Ucma(7, Body(8).u32(0, (ULONG)theirs).u32(4, 1), 0), -22) << "listen";
    ULONG reported = 99;
    EXPECT_EQ(DestroyId(a, (ULONG)mine, &reported), 16 + 16);
    EXPECT_EQ(reported, 0u);
    EXPECT_EQ(DestroyId(a, (ULONG)mine), -2) << "twice";
    // B's id goes with its file.
    ASSERT_EQ(b.app().Ioctl(b.ucma(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(DestroyId(a, (ULONG)theirs), -2);
}

TEST_F(UcmaTest, GetEventGivesUpAfterTwoSeconds)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    const LONGLONG before = machine().Now();
    EXPECT_EQ(GetEvent(lib, nullptr), -11);
    EXPECT_GE(machine().Now() - before, 20'000'000);
    EXPECT_LT(machine().Now() - before, 50'000'000);
    EXPECT_EQ(lib.Ucma(12, Body(8), 323), -28);
}

TEST_F(UcmaTest, AListenersBacklogCountsRequestsUntilGetEventTakesThem)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    // backlog 10: ten requests queue, the eleventh is refused.
    LONG listener = -1;
    rdma_cm_id* lid = Listener(lib, 0x1111, 4791, 10, &listener);
    ASSERT_NE(lid, nullptr);
    auto request = [&](UCHAR private_byte) {
        const UCHAR data[4] = {private_byte, 2, 3, 4};
        return ConnectRequest(lid, nullptr, data, sizeof(data), 5);
    };
    for (int i = 0; i < 10; i++) ASSERT_EQ(request((UCHAR)i), 0) << i;
    EXPECT_EQ(request(10), -122);
    // Taking one gives its unit back and makes a context for the new connection.
    Bytes record;
    ASSERT_EQ(GetEvent(lib, &record), 16 + 8);
    EXPECT_EQ(Get64(record.data()), 0x1111u) << "the listener's uid";
    const ULONG made = Get32(record.data() + 8);
    EXPECT_NE(made, (ULONG)listener);
    EXPECT_EQ(Get32(record.data() + 12), (ULONG)RDMA_CM_EVENT_CONNECT_REQUEST);
    EXPECT_EQ(record[28], 0) << "the first request's private data";
    EXPECT_EQ(record[284], 4);
    EXPECT_EQ(record[286], 5);
    EXPECT_EQ(request(11), 0);
    EXPECT_EQ(request(12), -122);
    // A get_event whose record cannot be written keeps the request for the next one and
    // makes no context for it.
    EXPECT_EQ(lib.Ucma(12, Body(8).u64(0, 0x10), 324), -14);
    ASSERT_EQ(GetEvent(lib, &record), 16 + 8);
    EXPECT_EQ(record[28], 1);
    EXPECT_EQ(Get32(record.data() + 8), made + 1) << "one context per request taken";
    // Backlog 0 and -5 mean the most.
    USHORT port = 4792;
    for (LONG backlog : {0, -5}) {
        lid = Listener(lib, 0x3333, port++, backlog);
        ASSERT_NE(lid, nullptr);
        EXPECT_EQ(lid->backlog, 0xffff);
        for (int i = 0; i < 20; i++) ASSERT_EQ(request(20), 0) << backlog;
    }
    // The requests taken count on the listener; the contexts made for them have
    // reported nothing yet.
    ULONG reported = 99;
    EXPECT_EQ(DestroyId(lib, made, &reported), 16 + 16);
    EXPECT_EQ(reported, 0u);
    EXPECT_EQ(DestroyId(lib, (ULONG)listener, &reported), 16 + 16);
    EXPECT_EQ(reported, 2u);
    // Destroying the other listeners (with the file) ends the requests nobody took.
}

// A connection request nobody has taken yet is the listener's to end: its id still
// carries the listener's context. An event that reaches that id while the listener is
// being destroyed (its queued requests already collected, their ids not yet destroyed)
// must not outlive the listener: no later get_event may hand out an event naming a
// context that is gone. Here a handler still running on the first request's id holds the
// destroy back while the second request's id sees its peer go.
TEST_F(UcmaTest, AnEventOnAnUntakenRequestDuringItsListenersDestroyDoesNotOutliveIt)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    LONG listener = -1;
    rdma_cm_id* lid = Listener(lib, 0x1111, 4795, 10, &listener);
    ASSERT_NE(lid, nullptr);
    // Two requests, as the CM hands them over: new ids with the listener's context.
    rdma_cm_id* first = nullptr;
    rdma_cm_id* second = nullptr;
    ASSERT_EQ(ConnectRequest(lid, &first), 0);
    ASSERT_EQ(ConnectRequest(lid, &second), 0);
    const uint64_t contexts = g7::PoolLiveCount(machine(), RDMA_TAG("2ucm"));
    // A handler still running on the first request's id.
    mutex_acquire(&first->handler_mutex);
    std::atomic<LONG> destroyed{1};
    std::thread destroyer([&] {
        g7::MachineScope scope(machine());
        destroyed = DestroyId(lib, (ULONG)listener);
    });
    // The destroy has collected the listener's queued requests and is ending the first id.
    // The state is read under the id's lock, as the CM writes it.
    while (!cma_comp(first, CMA_DESTROYING)) std::this_thread::yield();
    for (int i = 0; i < 20000; i++) std::this_thread::yield();
    // The second request's peer goes meanwhile.
    rdma_cm_event gone = {};
    gone.event = RDMA_CM_EVENT_DISCONNECTED;
    (void)ucma_event_handler(second, &gone);
    mutex_release(&first->handler_mutex);
    destroyer.join();
    EXPECT_EQ(destroyed.load(), 16 + 16);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("2ucm")), contexts - 1) << "the listener's context went";
    Bytes record;
    const LONG r = GetEvent(lib, &record);
    EXPECT_EQ(r, -11) << "an event was handed out naming id " << Get32(record.data() + 8) << " (the listener was "
                      << listener << "), event " << Get32(record.data() + 12);
}

TEST_F(UcmaTest, ADisconnectRequestReachesTheConnectionWithItsAddresses)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    ib_file* file = FileOf(lib.app(), lib.ucma());
    const LONG id = CreateId(lib, 0x2222);
    ASSERT_GE(id, 0);
    rdma_cm_id* cm = ucma_test_cm_id(file, (ULONG)id);
    ASSERT_NE(cm, nullptr);
    cm->src_addr.Ipv4.sin_family = AF_INET;
    cm->src_addr.Ipv4.sin_addr.s_addr = 0x0100000a;
    cm->src_addr.Ipv4.sin_port = 0x1234;
    cm->dst_addr.Ipv4.sin_family = AF_INET;
    cm->dst_addr.Ipv4.sin_addr.s_addr = 0x0200000a;
    cm->dst_addr.Ipv4.sin_port = 0x5678;
    UCHAR request[290] = {};
    SOCKADDR_IN remote = cm->dst_addr.Ipv4;
    SOCKADDR_IN local = cm->src_addr.Ipv4;
    std::memcpy(request, &remote, 16);
    std::memcpy(request + 16, &local, 16);
    const USHORT length = 256;
    std::memcpy(request + 32, &length, 2);
    for (int i = 0; i < 256; i++) request[34 + i] = (UCHAR)i;
    UCHAR other[290];
    std::memcpy(other, request, sizeof(other));
    other[18] ^= 1;  // another local port
    EXPECT_EQ(ucma_dreq_notify(file, other), -11);
    EXPECT_EQ(ucma_dreq_notify(file, request), 0);
    Bytes record;
    ASSERT_EQ(GetEvent(lib, &record), 16 + 8);
    EXPECT_EQ(Get64(record.data()), 0x2222u);
    EXPECT_EQ(Get32(record.data() + 8), (ULONG)id);
    EXPECT_EQ(Get32(record.data() + 12), (ULONG)RDMA_CM_EVENT_DUPLICATE_DREQ);
    EXPECT_EQ(record[28 + 255], 255);
    EXPECT_EQ(record[284], 0) << "256 in an 8-bit length";
    ULONG reported = 0;
    EXPECT_EQ(DestroyId(lib, (ULONG)id, &reported), 16 + 16);
    EXPECT_EQ(reported, 1u);

    // An IPv6 connection is found by its two addresses: remote in the first slot, local
    // in the second.
    WindbgTraceFlags |= TRACE_FLAG_NDK_CM;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    const LONG v6 = CreateId(lib, 0x6666);
    ASSERT_GE(v6, 0);
    cm = ucma_test_cm_id(file, (ULONG)v6);
    ASSERT_NE(cm, nullptr);
    cm->src_addr = g7::InetAddress("2001:db8::1");
    cm->dst_addr = g7::InetAddress("2001:db8::2");
    UCHAR request6[290] = {};
    std::memcpy(request6, &cm->dst_addr.Ipv6.sin6_addr, 16);
    std::memcpy(request6 + 16, &cm->src_addr.Ipv6.sin6_addr, 16);
    request6[32] = 3;
    request6[34] = 0x5A;
    UCHAR swapped[290] = {};
    std::memcpy(swapped, &cm->src_addr.Ipv6.sin6_addr, 16);
    std::memcpy(swapped + 16, &cm->dst_addr.Ipv6.sin6_addr, 16);
    g7::ClearTrace(machine());
    EXPECT_EQ(ucma_dreq_notify(file, swapped), -11);
    EXPECT_EQ(g7::TraceCount(machine(), "Comparing con addresss (2001:db8::1::0 <-> 2001:db8::2::0) ? "
                                        "(2001:db8::2::0 <-> 2001:db8::1::0)"),
              1u);
    EXPECT_EQ(ucma_dreq_notify(file, request6), 0);
    ASSERT_EQ(GetEvent(lib, &record), 16 + 8);
    EXPECT_EQ(Get32(record.data() + 8), (ULONG)v6);
    EXPECT_EQ(record[28], 0x5A);
    EXPECT_EQ(record[284], 3);
}

// A context is found by its id only once it is whole: while its create still runs (its
// CM id not made, its handle not yet in the process's hands) a command naming the id
// finds nothing, and a failed create takes it back with nobody holding it.
TEST_F(UcmaTest, AContextBeingMadeIsFoundByNoCommand)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    ib_file* file = FileOf(lib.app(), lib.ucma());
    const ULONG id = ucma_test_begin_ctx(file);
    ASSERT_NE(id, ~0u);
    UCHAR* resp = lib.Memory(200);
    SOCKADDR_IN any = {};
    any.sin_family = AF_INET;
    struct Case {
        const char* what;
        ULONG command;
        Body body;
        ULONG out;
    } cases[] = {
        {"bind", 2, Body(40).bytes(8, &any, sizeof(any)).u32(36, id), 0},
        {"query_route", 5, Body(16).u64(0, lib.Addr(resp)).u32(8, id), 200},
        {"listen", 7, Body(8).u32(0, id).u32(4, 1), 0},
        {"disconnect", 10, Body(4).u32(0, id), 0},
        {"destroy_id", 1, Body(16).u64(0, lib.Addr(resp)).u32(8, id), 4},
    };
    for (const Case& c : cases) EXPECT_EQ(lib.Ucma(c.command, c.body, c.out), -2) << c.what;
    EXPECT_EQ(ucma_test_cm_id(file, id), nullptr);
    ucma_test_abandon_ctx(file, id);
    // A create whose handle cannot be written fails the same way: the next takes the id.
    EXPECT_EQ(lib.Ucma(0, Body(24).u64(0, 1).u64(8, 0x10).u16(16, RDMA_PS_TCP), 4), -14);
    EXPECT_EQ(CreateId(lib, 2), (LONG)id);
}

// A context leaves its file's list before its CM id is destroyed: the list's readers (a
// forwarded disconnect request, the dump), which follow each context's id under the
// file's mut, never find a destroyed one. Here the list is held while destroy_id runs:
// the CM id is still there until the list is let go.
TEST_F(UcmaTest, AContextLeavesItsFilesListBeforeItsIdIsDestroyed)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    ib_file* file = FileOf(lib.app(), lib.ucma());
    const LONG id = CreateId(lib, 0x1111);
    ASSERT_GE(id, 0);
    const uint64_t ids = g7::PoolLiveCount(machine(), RDMA_TAG("ca05"));
    ASSERT_GT(ids, 0u);
    ucma_test_lock_file(file, true);
    std::atomic<LONG> destroyed{1};
    std::thread destroyer([&] {
        g7::MachineScope scope(machine());
        destroyed = DestroyId(lib, (ULONG)id);
    });
    for (int i = 0; i < 200000; i++) std::this_thread::yield();
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("ca05")), ids) << "the id went while its context was listed";
    ucma_test_lock_file(file, false);
    destroyer.join();
    EXPECT_EQ(destroyed.load(), 16 + 16);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("ca05")), ids - 1);
}

TEST_F(UcmaTest, AFileTakesBackOnlyTheClipEntriesItAdded)
{
    const SOCKADDR_INET mine = AdapterAddress("2001:db8::10");
    UserLib& a = NewLib();
    UserLib& b = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    ASSERT_NE(b.OpenUcma(), nullptr);
    auto refs = [&] { return ClipRefs(mine); };
    ASSERT_NE(NewClipTable(), nullptr);
    const ULONG before = refs();
    EXPECT_EQ(Clip(a, 16, g7::InetAddress("2001:db8::99")), -19) << "no adapter has it";
    EXPECT_EQ(Clip(a, 16, g7::InetAddress("192.0.2.1")), -22) << "not IPv6";
    ASSERT_EQ(Clip(a, 16, mine), 16 + 28);
    ASSERT_EQ(Clip(a, 16, mine), 16 + 28);
    EXPECT_EQ(refs(), before + 2);
    // Another file cannot drop what A holds, nor what the kernel holds.
    EXPECT_EQ(Clip(b, 17, mine), -22);
    EXPECT_EQ(refs(), before + 2);
    EXPECT_EQ(Clip(a, 17, mine), 16 + 28);
    EXPECT_EQ(refs(), before + 1);
    // The rest goes with A's file.
    ASSERT_EQ(a.app().Ioctl(a.ucma(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(refs(), before);
    FreeClipTable();
}

// Repeated adds of one address keep one record of the file's, counting the table's
// references it holds up to a bound; and what the file holds goes back at its close
// even when the adapter no longer has the address.
TEST_F(UcmaTest, RepeatedClipAddsShareOneRecordUpToABoundAndGoBackAtCloseWhateverTheAddress)
{
    const SOCKADDR_INET mine = AdapterAddress("2001:db8::10");
    UserLib& a = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    auto clip = [&](ULONG command) { return Clip(a, command, mine); };
    auto refs = [&] { return ClipRefs(mine); };
    auto records = [&] { return g7::PoolLiveCount(machine(), RDMA_TAG("6ucm")); };
    ASSERT_NE(NewClipTable(), nullptr);
    const uint64_t before = records();
    constexpr ULONG kBound = 4096;
    for (ULONG i = 0; i < kBound; i++) ASSERT_EQ(clip(16), 16 + 28) << i;
    EXPECT_EQ(records(), before + 1) << "one record per address";
    EXPECT_EQ(refs(), kBound);
    EXPECT_EQ(clip(16), -28) << "past the bound";
    EXPECT_EQ(refs(), kBound);
    EXPECT_EQ(clip(17), 16 + 28);
    EXPECT_EQ(refs(), kBound - 1);
    EXPECT_EQ(records(), before + 1);
    // The address leaves the adapter: the close still gives back every reference.
    g7::RemoveUnicastAddress(machine(), adapter_->NetIfIndex, mine);
    ASSERT_EQ(a.app().Ioctl(a.ucma(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(refs(), 0u);
    EXPECT_EQ(records(), before);
    FreeClipTable();
}

// An entry goes back only to the CLIP table it went into: the adapter's table may have
// gone (and a new one come) before the file closes; the new table's entries are others'.
TEST_F(UcmaTest, AFileClosingAfterItsClipTableWentTouchesNoOtherTable)
{
    const SOCKADDR_INET mine = AdapterAddress("2001:db8::10");
    UserLib& a = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    clipm_entry key = {};
    key.Address = mine.Ipv6;
    clipm_table* first = NewClipTable();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Clip(a, 16, mine), 16 + 28);
    // The table goes (its entry let go by the adapter's end) and another takes its
    // place, where the kernel holds the same address.
    clipm_entry_free(adapter_, first, &key);
    clipm_table* second = clipm_alloc(64);
    ASSERT_NE(second, nullptr);
    adapter_->ClipTable = second;
    ASSERT_EQ(clipm_entry_alloc(adapter_, second, &key), 0);
    ASSERT_EQ(a.app().Ioctl(a.ucma(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    clipm_entry* e = clipm_entry_lookup(second, &key);
    ASSERT_NE(e, nullptr) << "the kernel's entry was taken";
    EXPECT_EQ(e->RefCount, 1u);
    clipm_entry_free(adapter_, second, &key);
    EXPECT_EQ(clipm_free(second), 0);
    EXPECT_EQ(clipm_free(first), 0);
    adapter_->ClipTable = NULL;
}

}  // namespace

namespace {

using namespace uvtest;

class UcmaRecordTest : public UcmaTest {
protected:
    // A TCP or datagram id of a new UCMA file: its handle and the CM id behind it.
    rdma_cm_id* NewId(UserLib& lib, USHORT ps, ULONG64 uid, LONG* handle)
    {
        EXPECT_NE(lib.OpenUcma(), nullptr);
        UCHAR* resp = lib.Memory(4);
        if (lib.Ucma(0, Body(24).u64(0, uid).u64(8, lib.Addr(resp)).u16(16, ps), 4) <= 0) return nullptr;
        *handle = (LONG)Get32(resp);
        return ucma_test_cm_id(FileOf(lib.app(), lib.ucma()), (ULONG)*handle);
    }
    Bytes QueryRoute(UserLib& lib, LONG id)
    {
        UCHAR* resp = lib.Memory(200);
        std::memset(resp, 0xEE, 200);
        EXPECT_EQ(lib.Ucma(5, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)id), 200), 16 + 16);
        return Bytes(resp, resp + 200);
    }
};

// query_route on an InfiniBand id: the route's path records in the user layout, or,
// without any, the device address's GIDs and P_Key in the first record.
TEST_F(UcmaRecordTest, AnInfinibandRoutesPathsOrItsDeviceAddressFillThePathRecords)
{
    UserLib& lib = NewLib();
    LONG id = -1;
    rdma_cm_id* cm = NewId(lib, RDMA_PS_TCP, 5, &id);
    ASSERT_NE(cm, nullptr);
    ib_device ib = {};
    ib.node_type = RDMA_NODE_IB_CA;
    ib.node_guid = 0x0102030405060708ull;
    cm->device = &ib;
    cm->port_num = 2;
    for (int i = 0; i < 20; i++) {
        cm->dev_addr.src_dev_addr[i] = (UCHAR)(0x10 + i);
        cm->dev_addr.dst_dev_addr[i] = (UCHAR)(0x40 + i);
    }
    cm->dev_addr.broadcast[8] = 0x80;
    cm->dev_addr.broadcast[9] = 0x01;

    Bytes r = QueryRoute(lib, id);
    EXPECT_EQ(Get64(r.data()), ib.node_guid);
    EXPECT_EQ(Get32(r.data() + 192), 0u);
    EXPECT_EQ(r[196], 2);
    EXPECT_EQ(r[8], 0x44) << "the destination GID behind the 4-byte word";
    EXPECT_EQ(r[8 + 15], 0x53);
    EXPECT_EQ(r[8 + 16], 0x14) << "the source GID";
    EXPECT_EQ(r[8 + 52], 0x01) << "the P_Key's stored bytes swapped";
    EXPECT_EQ(r[8 + 53], 0x80);
    EXPECT_EQ(Bytes(r.begin() + 72, r.begin() + 136), Bytes(64, 0)) << "one record at most";

    // Two path records: each field at its place, the MTU widened.
    ib_sa_path_rec paths[2] = {};
    for (int i = 0; i < 2; i++) {
        ib_sa_path_rec& p = paths[i];
        for (int b = 0; b < 16; b++) {
            p.dgid.raw[b] = (UCHAR)(0xA0 + b + i);
            p.sgid.raw[b] = (UCHAR)(0xC0 + b + i);
        }
        p.dlid = (USHORT)(0x1111 + i);
        p.slid = 0x2222;
        p.raw_traffic = 1;
        p.flow_label = 0x12345;
        p.reversible = 1;
        p.mtu = (UCHAR)(4 + i);
        p.pkey = 0xFFFF;
        p.hop_limit = 64;
        p.traffic_class = 3;
        p.numb_path = 1;
        p.sl = 7;
        p.mtu_selector = 2;
        p.rate_selector = 2;
        p.rate = 6;
        p.packet_life_time_selector = 2;
        p.packet_life_time = 18;
        p.preference = 9;
    }
    cm->path_rec = paths;
    cm->num_paths = 2;
    r = QueryRoute(lib, id);
    EXPECT_EQ(Get32(r.data() + 192), 2u);
    for (int i = 0; i < 2; i++) {
        const UCHAR* u = r.data() + 8 + 64 * i;
        EXPECT_EQ(Bytes(u, u + 16), Bytes(paths[i].dgid.raw, paths[i].dgid.raw + 16));
        EXPECT_EQ(Bytes(u + 16, u + 32), Bytes(paths[i].sgid.raw, paths[i].sgid.raw + 16));
        EXPECT_EQ(Get32(u + 32), 0x22220000u | (0x1111u + i)) << "dlid, slid";
        EXPECT_EQ(Get32(u + 36), 1u);
        EXPECT_EQ(Get32(u + 40), 0x12345u);
        EXPECT_EQ(Get32(u + 44), 1u);
        EXPECT_EQ(Get32(u + 48), 4u + i) << "mtu";
        EXPECT_EQ(Get32(u + 52), 0x0340FFFFu) << "pkey, hop_limit, traffic_class";
        EXPECT_EQ(Bytes(u + 56, u + 64), (Bytes{1, 7, 2, 2, 6, 2, 18, 9}));
    }
    // An iWARP device leaves the path fields alone.
    ib.node_type = RDMA_NODE_RNIC;
    r = QueryRoute(lib, id);
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 136), Bytes(128, 0));
    EXPECT_EQ(Get32(r.data() + 192), 0u);
    cm->path_rec = nullptr;
    cm->num_paths = 0;
    cm->device = nullptr;
    // Without a device: only the addresses.
    r = QueryRoute(lib, id);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 136), Bytes(136, 0));
    EXPECT_EQ(Bytes(r.begin() + 192, r.end()), Bytes(8, 0));
}

// An event of a datagram id carries its qkey and address in the datagram form, with the
// private data behind them.
TEST_F(UcmaRecordTest, ADatagramIdsEventTakesTheDatagramForm)
{
    UserLib& lib = NewLib();
    LONG id = -1;
    rdma_cm_id* cm = NewId(lib, RDMA_PS_UDP, 0x77, &id);
    ASSERT_NE(cm, nullptr);
    UCHAR data[5] = {9, 8, 7, 6, 5};
    rdma_cm_event event = {};
    event.event = RDMA_CM_EVENT_ESTABLISHED;
    event.param.private_data = data;
    event.param.private_data_len = sizeof(data);
    event.param.qp_num = 1;
    event.ud.qp_num = 0x4321;
    event.ud.qkey = 0x11223344;
    for (int i = 0; i < 16; i++) event.ud.ah_attr.grh.dgid.raw[i] = (UCHAR)(0x30 + i);
    event.ud.ah_attr.grh.flow_label = 0xABCDE;
    event.ud.ah_attr.grh.hop_limit = 5;
    event.ud.ah_attr.dlid = 0x0102;
    event.ud.ah_attr.sl = 3;
    event.ud.ah_attr.ah_flags = IB_AH_GRH;
    event.ud.ah_attr.port_num = 1;
    ASSERT_EQ(ucma_event_handler(cm, &event), 0);
    Bytes e;
    ASSERT_EQ(GetEvent(lib, &e), 16 + 8);
    EXPECT_EQ(Get64(e.data()), 0x77u);
    EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_ESTABLISHED);
    EXPECT_EQ(Get32(e.data() + 20), 0x4321u) << "qp_num";
    EXPECT_EQ(Get32(e.data() + 24), 0x11223344u) << "qkey";
    EXPECT_EQ(e[28], 0x30) << "the address's dgid";
    EXPECT_EQ(e[28 + 15], 0x3F);
    EXPECT_EQ(Get32(e.data() + 28 + 16), 0xABCDEu);
    EXPECT_EQ(e[28 + 21], 5);
    EXPECT_EQ(Get32(e.data() + 28 + 24) & 0xFFFF, 0x0102u);
    EXPECT_EQ(e[28 + 26], 3);
    EXPECT_EQ(e[28 + 29], 1) << "is_global";
    EXPECT_EQ(e[28 + 30], 1);
    EXPECT_EQ(Bytes(e.begin() + 60, e.begin() + 65), Bytes(data, data + 5));
    EXPECT_EQ(e[316], 5);
    EXPECT_EQ(Bytes(e.begin() + 317, e.end()), Bytes(7, 0));
    EXPECT_EQ(e[284], 0) << "not the connection form's length";
}

}  // namespace

namespace {

using namespace uvtest;

// A UCMA file's poll answers at once while an event is queued and gives up after its
// time-out; waking the file's blocked callers counts them and sends them away.
TEST_F(UcmaRecordTest, PollWaitsItsTimeOutAndWakingCountsTheBlockedCallers)
{
    UserLib& lib = NewLib();
    LONG id = -1;
    rdma_cm_id* cm = NewId(lib, RDMA_PS_TCP, 0x99, &id);
    ASSERT_NE(cm, nullptr);
    ib_file* file = FileOf(lib.app(), lib.ucma());
    LONGLONG before = machine().Now();
    EXPECT_EQ(file->ops->poll(file, -10'000'000), 0);
    EXPECT_GE(machine().Now() - before, 10'000'000);
    rdma_cm_event event = {};
    event.event = RDMA_CM_EVENT_ADDR_RESOLVED;
    ASSERT_EQ(ucma_event_handler(cm, &event), 0);
    before = machine().Now();
    EXPECT_EQ(file->ops->poll(file, -10'000'000), 65);
    EXPECT_EQ(file->ops->poll(file, 0), 65) << "still queued";
    EXPECT_LT(machine().Now() - before, 10'000'000);
    EXPECT_EQ(GetEvent(lib, nullptr), 16 + 8);
    // The event's signal, which nobody waited for, is taken by the next wait.
    EXPECT_EQ(file->ops->poll(file, -1), 0);

    // A get_event waiting on the empty queue.
    LONG got = 0;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        g7::MachineScope scope(machine());
        got = GetEvent(lib, nullptr);
        done = true;
    });
    while (ucma_test_waiters(file) == 0 && !done) std::this_thread::yield();
    EXPECT_FALSE(done) << "get_event did not wait";
    EXPECT_EQ(ucma_wake_block_threads(file, 1), 1);
    waiter.join();
    EXPECT_EQ(got, -512);
    EXPECT_EQ(ucma_wake_block_threads(file, 1), 0);
    EXPECT_EQ(file->ops->poll(file, 0), 0) << "a closing file does not wait";
}

}  // namespace

namespace {

using namespace uvtest;

std::string DumpText(g7::Machine& m)
{
    std::string text;
    for (const auto& r : g7::TraceRecords(m)) text += r.text;
    return text;
}

// The file-table dump goes application by application: each file with the client's
// value, a UCMA file's CM ids, the file's busy count and kind, its mappings, then the
// application's parked requests; it keeps no reference behind. A file handle is found
// through its own bucket, not by walking the table.
TEST_F(UcmaTest, TheDumpShowsEachApplicationsFilesIdsMappingsAndParkedRequests)
{
    WindbgTraceFlags |= TRACE_FLAG_DEBUG | TRACE_FLAG_NDK_CM;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    UserLib& a = NewLib();
    ASSERT_NE(a.OpenUcma(), nullptr);
    UCHAR* resp = a.Memory(4);
    ASSERT_GT(a.Ucma(0, Body(24).u64(0, 0x51).u64(8, a.Addr(resp)).u16(16, RDMA_PS_TCP), 4), 0);
    ASSERT_NE(a.OpenVerbs(), nullptr);
    LONG result = 0;
    a.GetContext(&result, {}, 16);
    ASSERT_GT(result, 0);
    const ULONG64 statusKey = Get64(a.context_tail());
    const ULONG statusSize = Get32(a.context_tail() + 8);
    Bytes map(40, 0);
    const ULONG64 length = statusSize;
    std::memcpy(map.data() + 16, &length, 8);
    map[24] = 1;
    std::memcpy(map.data() + 32, &statusKey, 8);
    ASSERT_EQ(a.app().Ioctl(a.verbs(), ndtest::kMap, map, 8).status, STATUS_SUCCESS);
    g7::UserOverlapped parked;
    ASSERT_EQ(a.app().Overlapped(a.ucma(), ndtest::kQueue, ndtest::OvpReq(0x77, 0x88, 0, 0, 0, 0), &parked),
              STATUS_PENDING);
    UserLib& b = NewLib();
    ASSERT_NE(b.OpenUcma(), nullptr);
    const size_t contextsBefore = Contexts();

    // Three lookups of a handle among four files: no walk of the table.
    g7::ClearTrace(machine());
    for (int i = 0; i < 3; i++) EXPECT_NE(a.app().FileHandle(a.ucma()), 0u);
    const ULONG64 key = a.app().FileHandle(a.ucma());
    ib_file* found = ib_file_lookup(adapter_->IbFileTables, key);
    ASSERT_NE(found, nullptr);
    _fput(found);
    EXPECT_EQ(g7::TraceCount(machine(), "file with 0x"), 0u) << "the look-up visits the key's bucket only";

    g7::ClearTrace(machine());
    ASSERT_EQ(b.app().Ioctl(b.ucma(), 0x2200B4).status, STATUS_SUCCESS);
    const std::string text = DumpText(machine());
    EXPECT_NE(text.find("Hash table entries 4 cm_files 2 verbs_files 1 event_files 1:"), std::string::npos) << text;
    EXPECT_EQ(g7::TraceCount(machine(), "app_handle"), 2u) << text;
    EXPECT_EQ(g7::TraceCount(machine(), "pid 0x1234 (4660)"), 4u) << text;
    EXPECT_EQ(g7::TraceCount(machine(), "ucma ctx"), 1u) << "A's one id";
    EXPECT_EQ(g7::TraceCount(machine(), "rdma_cm_id"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "Memmapp for type 'UCMA'"), 2u);
    EXPECT_EQ(g7::TraceCount(machine(), "Memmapp for type 'VERBS'"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "Memmapp for type 'EVENT'"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "   CQ/WQ address 0x"), 1u) << "the status page's view";
    EXPECT_EQ(g7::TraceCount(machine(), "Pending IO Completions"), 2u);
    EXPECT_EQ(g7::TraceCount(machine(), "OVP_QUEUE: 0000000000000077 OVP_ID: 0000000000000088"), 1u) << text;
    EXPECT_EQ(g7::TraceCount(machine(), "changed during dump"), 0u);
    // A's files come before B's or after, never between.
    const size_t firstApp = text.find("app_handle");
    const size_t secondApp = text.find("app_handle", firstApp + 1);
    const size_t verbs = text.find("type 'VERBS'");
    EXPECT_TRUE((verbs > firstApp && verbs < secondApp) || verbs > secondApp);
    EXPECT_EQ(Contexts(), contextsBefore) << "the contexts' references went back";

    EXPECT_EQ(a.app().Ioctl(a.ucma(), ndtest::kQueue, ndtest::OvpReq(0x77, 0x88, 0, 0, 0, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&parked.event), 1);
    EXPECT_EQ(parked.iosb.Status, STATUS_SUCCESS);
}

// A request nobody has taken yet carries its listener's context until a get_event gives
// it its own, and a get_event whose record cannot be written takes that context back and
// frees it. An event reaching the request's id meanwhile (its peer goes) finds its file
// without reading the id's context outside the file's lock, where the context it read
// could be the one being freed; the request is still handed out whole afterwards.
TEST_F(UcmaTest, AnEventOnARequestFindsItsFileWithoutTheContextAFailedGetEventTakesBack)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenUcma(), nullptr);
    LONG listener = -1;
    rdma_cm_id* lid = Listener(lib, 0x1111, 4796, 10, &listener);
    ASSERT_NE(lid, nullptr);
    rdma_cm_id* request = nullptr;
    ASSERT_EQ(ConnectRequest(lid, &request), 0);
    const uint64_t contexts = g7::PoolLiveCount(machine(), RDMA_TAG("2ucm"));
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        g7::MachineScope scope(machine());
        while (!stop.load()) {
            rdma_cm_event gone = {};
            gone.event = RDMA_CM_EVENT_DISCONNECTED;
            mutex_acquire(&request->handler_mutex);
            (void)ucma_event_handler(request, &gone);
            mutex_release(&request->handler_mutex);
        }
    });
    // Each get_event's record goes to an address the process cannot write.
    for (int i = 0; i < 2000; i++) ASSERT_EQ(lib.Ucma(12, Body(8).u64(0, 0x10), 324), -14) << i;
    stop = true;
    peer.join();
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("2ucm")), contexts) << "every failed get_event's context went";
    Bytes record;
    ASSERT_EQ(GetEvent(lib, &record), 16 + 8);
    EXPECT_EQ(Get32(record.data() + 12), (ULONG)RDMA_CM_EVENT_CONNECT_REQUEST);
    EXPECT_NE(Get32(record.data() + 8), (ULONG)listener) << "the request has its own context";
    EXPECT_EQ(GetEvent(lib, &record), -11) << "no event of the request's peer was queued for the listener";
}

}  // namespace

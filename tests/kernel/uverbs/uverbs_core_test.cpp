// The user verbs' core through a process's handles: the command dispatch's refusals, the
// context and its async event file, event reads, and a device removed under open files.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "uverbs_fixture.h"

namespace {

using namespace uvtest;

TEST_F(UverbsFakeTest, TheDispatcherRefusesWhatNoHandlerTakes)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenVerbs(), nullptr);
    // Before get_context only command 0 passes.
    EXPECT_EQ(lib.Verbs(3, Body(8), 4), -22) << "alloc_pd without a context";
    LONG result = 0;
    lib.GetContext(&result);
    ASSERT_EQ(result, 16 + 8);
    EXPECT_NE(lib.async_key(), 0u);
    lib.GetContext(&result);
    EXPECT_EQ(result, -22) << "a second get_context";

    // Header faults: a write shorter than the header, in-words that do not match.
    Bytes shortWrite = ndtest::Header(1);
    shortWrite.resize(12);
    EXPECT_EQ(lib.app().Ioctl(lib.verbs(), uvlib::kVerbsWrite, shortWrite).status, STATUS_INVALID_PARAMETER);
    Bytes mismatch = ndtest::Header(1);
    mismatch.resize(24);
    const USHORT words = 5;
    std::memcpy(mismatch.data() + 12, &words, 2);
    EXPECT_EQ(lib.Raw(lib.verbs(), uvlib::kVerbsWrite, mismatch, 1), -22);

    for (ULONG command : {6u, 7u, 10u, 11u, 12u, 15u, 22u, 37u, 40u, 63u})
        EXPECT_EQ(lib.Verbs(command, Body(8), 176), -22) << command;
    // A command the device's mask does not allow.
    dev_->uverbs_cmd_mask &= ~(1ull << 3);
    EXPECT_EQ(lib.Verbs(3, Body(8), 4), -22);
    dev_->uverbs_cmd_mask |= 1ull << 3;
    EXPECT_GE(lib.AllocPd(), 0);
}

TEST_F(UverbsFakeTest, GetContextAnswersTheEventFileAndCarriesTheProvidersReply)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenVerbs(), nullptr);
    LONG result = 0;
    // The provider's part of the reply lands behind the 16 bytes of the core's.
    const ULONG64 key = lib.GetContext(&result, {}, 8);
    ASSERT_GT(result, 0);
    EXPECT_EQ(Get32(lib.context_tail()), 0xC0FFEEu);
    EXPECT_EQ(Get32(lib.context_tail() - 8), 1u) << "one completion vector";
    EXPECT_NE(lib.BindEvent(key), nullptr);

    // query_device and query_port in the user layout.
    Bytes dev = lib.WithResponse(1, Body(8), 176, &result);
    ASSERT_GT(result, 0);
    EXPECT_EQ(Get64(dev.data()), 0x0102030405060708ull);
    EXPECT_EQ(Get64(dev.data() + 8), 0x1122334455667788ull) << "node GUID from the device";
    EXPECT_EQ(Get32(dev.data() + 40), 0x1425u) << "vendor id";
    EXPECT_EQ(Get32(dev.data() + 40 + 3 * 4), 64u) << "max_qp";
    EXPECT_EQ(Get32(dev.data() + 40 + 31 * 4), 7u) << "max_srq_sge";
    EXPECT_EQ(dev[170], 3);
    EXPECT_EQ(dev[171], 1) << "port count";
    Bytes port = lib.WithResponse(2, Body(16).u8(8, 1), 40, &result);
    ASSERT_GT(result, 0);
    EXPECT_EQ(Get32(port.data() + 4), 0x80000000u);
    EXPECT_EQ(port[26], IB_PORT_ACTIVE);
    EXPECT_EQ(port[27], 5);
    EXPECT_EQ(port[28], 4);
    EXPECT_EQ(lib.WithResponse(1, Body(8), 176, &result, 172).size(), 176u);
    EXPECT_EQ(result, -28) << "output shorter than the response";
}

TEST_F(UverbsFakeTest, EventReadsKeepAnEventTheBufferCannotHoldAndGiveUpAfterFiveSeconds)
{
    UserLib& lib = NewContext();
    HANDLE async = lib.BindEvent(lib.async_key());
    ASSERT_NE(async, nullptr);

    // Empty: -11 after five seconds.
    const LONGLONG before = machine().Now();
    EXPECT_EQ(lib.ReadEvent(async, 16, nullptr), -11);
    EXPECT_GE(machine().Now() - before, 50'000'000);

    // A device event on port 1, read with 15 bytes, then with 16.
    ib_event event = {};
    event.device = dev_;
    event.element.port_num = 1;
    event.event = IB_EVENT_DEVICE_FATAL;
    ib_dispatch_event(&event);
    Bytes got;
    EXPECT_EQ(lib.ReadEvent(async, 15, &got), -22);
    EXPECT_EQ(lib.ReadEvent(async, 16, &got), 16);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(Get64(got.data()), 1u);
    EXPECT_EQ(Get32(got.data() + 8), (ULONG)IB_EVENT_DEVICE_FATAL);

    // A completion channel: 8-byte records holding the CQ's user handle.
    LONG result;
    Bytes ch = lib.WithResponse(17, Body(8), 8, &result);
    ASSERT_GT(result, 0);
    const ULONG64 channelKey = Get64(ch.data());
    HANDLE channel = lib.BindEvent(channelKey);
    ASSERT_NE(channel, nullptr);
    const LONG cq = lib.CreateCq(16, 0xABCD, channelKey);
    ASSERT_GE(cq, 0);
    EXPECT_EQ(lib.CreateCq(16, 1, lib.async_key()), -1) << "the async file is no channel";
    // The adapter's completion interrupt calls the CQ's handler.
    ib_cq* kcq = state_.last_cq;
    ASSERT_NE(kcq, nullptr);
    kcq->comp_handler(kcq, kcq->cq_context);
    kcq->comp_handler(kcq, kcq->cq_context);
    EXPECT_EQ(lib.ReadEvent(channel, 7, &got), -22);
    EXPECT_EQ(lib.ReadEvent(channel, 8, &got), 8);
    EXPECT_EQ(Get64(got.data()), 0xABCDu);
    Bytes destroyed;
    ASSERT_GT(lib.DestroyCq((ULONG)cq, &destroyed), 0);
    EXPECT_EQ(Get32(destroyed.data()), 1u) << "completion events reported";
    // The second event went with its CQ.
    EXPECT_EQ(lib.ReadEvent(channel, 8, &got), -11);
}

}  // namespace

namespace {

using namespace uvtest;

TEST_F(UverbsFakeTest, ARemovedDeviceEndsItsFilesObjectsAndWakesTheirReadersWithoutWaitingForThem)
{
    UserLib& lib = NewContext();
    HANDLE async = lib.BindEvent(lib.async_key());
    ASSERT_NE(async, nullptr);
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(8);
    ASSERT_GE(lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq), 0);

    // A reader blocks on the async file while the device goes.
    LONG readResult = 0;
    ib_file* asyncFile = ib_file_lookup(adapter_->IbFileTables, lib.async_key());
    ASSERT_NE(asyncFile, nullptr);
    auto* ev = (ib_uverbs_event_file*)asyncFile->private_data;
    std::thread reader([&] {
        g7::MachineScope scope(machine());
        readResult = lib.ReadEvent(async, 16, nullptr);
    });
    while (uv_read(&ev->blocked) == 0) std::this_thread::yield();
    _fput(asyncFile);
    ib_unregister_device(dev_);
    reader.join();
    EXPECT_EQ(readResult, -512);
    EXPECT_EQ(state_.destroyed, (std::vector<std::string>{"qp", "cq", "pd", "context"}));
    // Later commands are refused; the files close harmlessly afterwards.
    EXPECT_EQ(lib.AllocPd(), -1);
    EXPECT_EQ(lib.Verbs(3, Body(8), 4), -5);
}

}  // namespace

namespace {

using namespace uvtest;

TEST_F(UverbsFakeTest, AQpsEventsNameItsHandleAndAreCountedOrDroppedWithIt)
{
    UserLib& lib = NewContext();
    HANDLE async = lib.BindEvent(lib.async_key());
    ASSERT_NE(async, nullptr);
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(8);
    const LONG qp = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq);
    ASSERT_GE(qp, 0);
    ib_qp* kqp = state_.last_qp;
    ASSERT_NE(kqp, nullptr);
    ib_event event = {};
    event.device = dev_;
    event.element.qp = kqp;
    event.event = IB_EVENT_QP_FATAL;
    kqp->event_handler(&event, kqp->qp_context);
    event.event = IB_EVENT_QP_ACCESS_ERR;
    kqp->event_handler(&event, kqp->qp_context);
    Bytes got;
    ASSERT_EQ(lib.ReadEvent(async, 16, &got), 16);
    EXPECT_EQ(Get64(got.data()), 0x2222u) << "the QP's user handle";
    EXPECT_EQ(Get32(got.data() + 8), (ULONG)IB_EVENT_QP_FATAL);
    // The unread event goes with the QP; the response counts the one read.
    LONG result;
    Bytes reply = lib.WithResponse(27, Body(16).u32(8, (ULONG)qp), 4, &result);
    ASSERT_GT(result, 0);
    EXPECT_EQ(Get32(reply.data()), 1u);
    EXPECT_EQ(lib.ReadEvent(async, 16, &got), -11);
}

}  // namespace

namespace {

using namespace uvtest;

// A reader blocked on an EVENT file, in a thread of its own: the read's result.
struct BlockedRead {
    std::thread thread;
    LONG result = 0;
    std::atomic<bool> done{false};
    BlockedRead(g7::Machine& m, UserLib& lib, HANDLE h, ULONG length, ib_uverbs_event_file* ev)
    {
        thread = std::thread([&m, &lib, h, length, this] {
            g7::MachineScope scope(m);
            result = lib.ReadEvent(h, length, nullptr);
            done = true;
        });
        while (uv_read(&ev->blocked) == 0 && !done) std::this_thread::yield();
        EXPECT_FALSE(done) << "the read did not block";
    }
    LONG Join()
    {
        thread.join();
        return result;
    }
};

Bytes NamedFile(ULONG64 key)
{
    Bytes in(16, 0);
    std::memcpy(in.data() + 4, &key, 8);
    return in;
}

// An EVENT file's poll answers at once while events are queued and gives up after its
// time-out; pre-close and wake-all release its blocked readers, pre-close answering how
// many there were.
TEST_F(UverbsFakeTest, EventFileWaitsEndByPollTimeOutPreCloseAndWakeAll)
{
    UserLib& lib = NewContext();
    HANDLE async = lib.BindEvent(lib.async_key());
    ASSERT_NE(async, nullptr);
    ib_file* asyncFile = ib_file_lookup(adapter_->IbFileTables, lib.async_key());
    ASSERT_NE(asyncFile, nullptr);
    auto* ev = (ib_uverbs_event_file*)asyncFile->private_data;

    LONGLONG before = machine().Now();
    EXPECT_EQ(asyncFile->ops->poll(asyncFile, -10'000'000), 0);
    EXPECT_GE(machine().Now() - before, 10'000'000) << "the poll's own time-out";
    ib_event event = {};
    event.device = dev_;
    event.element.port_num = 1;
    event.event = IB_EVENT_DEVICE_FATAL;
    ib_dispatch_event(&event);
    before = machine().Now();
    EXPECT_EQ(asyncFile->ops->poll(asyncFile, -10'000'000), 65);
    EXPECT_EQ(asyncFile->ops->poll(asyncFile, -10'000'000), 65) << "still queued";
    EXPECT_LT(machine().Now() - before, 10'000'000) << "at once";
    EXPECT_EQ(lib.ReadEvent(async, 16, nullptr), 16);
    // The event's signal, which nobody waited for, is taken by the next wait.
    EXPECT_EQ(asyncFile->ops->poll(asyncFile, -1), 0);
    // A poll without a time-out ends with the next event.
    LONG polled = -1;
    std::atomic<bool> done{false};
    std::thread poller([&] {
        g7::MachineScope scope(machine());
        polled = asyncFile->ops->poll(asyncFile, 0);
        done = true;
    });
    while (uv_read(&ev->blocked) == 0 && !done) std::this_thread::yield();
    ib_dispatch_event(&event);
    poller.join();
    EXPECT_EQ(polled, 65);
    EXPECT_EQ(lib.ReadEvent(async, 16, nullptr), 16);

    // Pre-close of the async file with a reader blocked on it: the reader leaves with
    // -512 and the answer counts it.
    BlockedRead reader(machine(), lib, async, 16, ev);
    App::Answer a = lib.app().Ioctl(lib.control(), ndtest::kPreClose, NamedFile(lib.async_key()), 4);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.out, ndtest::U32s({1}));
    EXPECT_EQ(reader.Join(), -512);
    EXPECT_EQ(asyncFile->ops->poll(asyncFile, 0), 0) << "a closing file does not wait";
    _fput(asyncFile);

    // Wake-all reaches a completion channel's reader; the channel's count is then 0.
    LONG result = 0;
    Bytes ch = lib.WithResponse(17, Body(8), 8, &result);
    ASSERT_GT(result, 0);
    const ULONG64 channelKey = Get64(ch.data());
    HANDLE channel = lib.BindEvent(channelKey);
    ASSERT_NE(channel, nullptr);
    ib_file* channelFile = ib_file_lookup(adapter_->IbFileTables, channelKey);
    ASSERT_NE(channelFile, nullptr);
    BlockedRead channelReader(machine(), lib, channel, 8, (ib_uverbs_event_file*)channelFile->private_data);
    const LONGLONG woken = machine().Now();
    EXPECT_EQ(lib.app().Ioctl(lib.control(), 0x22007F).status, STATUS_SUCCESS);
    EXPECT_EQ(channelReader.Join(), -512);
    EXPECT_LT(machine().Now() - woken, 50'000'000) << "woken, not timed out";
    EXPECT_EQ(verbs_event_wake_block_threads(channelFile, 1), 0) << "nobody blocked any more";
    _fput(channelFile);
    // Pre-close of a file of another application, or of none, is refused.
    UserLib& other = NewContext();
    EXPECT_EQ(lib.app().Ioctl(lib.control(), ndtest::kPreClose, NamedFile(other.async_key()), 4).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib.app().Ioctl(lib.control(), ndtest::kPreClose, NamedFile(12345), 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lib.app().Ioctl(lib.control(), ndtest::kPreClose, NamedFile(lib.async_key()), 3).status,
              STATUS_INVALID_PARAMETER);
}

// A close request on the control handle names another handle of the application: the
// blocked readers of its EVENT file are woken, and every file stays bound until its own
// handle closes. Handles it cannot name are refused.
TEST_F(UverbsFakeTest, AControlCloseWakesTheNamedHandlesReadersAndLeavesItsFileBound)
{
    UserLib& lib = NewContext();
    App& app = lib.app();
    HANDLE async = lib.BindEvent(lib.async_key());
    ASSERT_NE(async, nullptr);
    ib_file* asyncFile = ib_file_lookup(adapter_->IbFileTables, lib.async_key());
    ASSERT_NE(asyncFile, nullptr);
    auto* ev = (ib_uverbs_event_file*)asyncFile->private_data;
    auto named = [](HANDLE h) { return NamedFile((ULONG64)(ULONG_PTR)h); };

    BlockedRead reader(machine(), lib, async, 16, ev);
    const LONGLONG before = machine().Now();
    EXPECT_EQ(app.Ioctl(lib.control(), ndtest::kCloseFile, named(async)).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.Join(), -512);
    EXPECT_LT(machine().Now() - before, 50'000'000) << "woken, not timed out";
    EXPECT_EQ(app.FileHandle(async), lib.async_key()) << "still bound";
    const ULONG64 verbsKey = app.FileHandle(lib.verbs());
    EXPECT_EQ(app.Ioctl(lib.control(), ndtest::kCloseFile, named(lib.verbs())).status, STATUS_SUCCESS);
    EXPECT_EQ(app.FileHandle(lib.verbs()), verbsKey) << "a VERBS file is left alone";

    HANDLE empty = app.Bound(lib.control());
    HANDLE otherControl = app.Control();  // another application of the same process
    HANDLE otherBound = app.Bound(otherControl);
    ASSERT_EQ(app.Ioctl(otherBound, ndtest::kOpenVerbs).status, STATUS_SUCCESS);
    Bytes shortInput = named(async);
    shortInput.resize(15);
    struct Row {
        const char* what;
        Bytes in;
    };
    const Row rows[] = {
        {"15 bytes", shortInput},
        {"no handle of the process", NamedFile(0x7777)},
        {"a handle without a file", named(empty)},
        {"the control handle itself", named(lib.control())},
        {"another application's handle", named(otherBound)},
    };
    for (const Row& r : rows)
        EXPECT_EQ(app.Ioctl(lib.control(), ndtest::kCloseFile, r.in).status, STATUS_INVALID_PARAMETER) << r.what;
    EXPECT_EQ(app.FileHandle(async), lib.async_key());
    EXPECT_NE(app.FileHandle(otherBound), 0u);
    _fput(asyncFile);
}

// An adapter whose RDMA device is not the iWARP provider's has no node GUID to give.
TEST_F(UverbsFakeTest, WithoutAnIwarpDeviceTheNodeGuidIsNotSupported)
{
    UserLib& lib = NewLib();
    App::Answer a = lib.app().Ioctl(lib.control(), 0x220080, {}, 8);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(a.bytes, 0u);
}

// An event bind takes an EVENT file of the application onto a bound handle that has no
// file yet, and nothing else.
TEST_F(UverbsFakeTest, AnEventBindIsRefusedForEveryHandleOrFileItCannotTake)
{
    UserLib& lib = NewContext();
    UserLib& other = NewContext();
    HANDLE async = lib.BindEvent(lib.async_key());
    ASSERT_NE(async, nullptr);
    LONG result = 0;
    Bytes ch = lib.WithResponse(17, Body(8), 8, &result);
    ASSERT_GT(result, 0);
    const ULONG64 channelKey = Get64(ch.data());
    const ULONG64 verbsKey = lib.app().FileHandle(lib.verbs());
    ASSERT_NE(verbsKey, 0u);
    App& app = lib.app();
    HANDLE fresh = app.Bound(lib.control());
    struct Row {
        const char* what;
        HANDLE h;
        Bytes in;
        NTSTATUS status;
    };
    Bytes shortInput = NamedFile(channelKey);
    shortInput.resize(15);
    const Row rows[] = {
        {"on the control handle", lib.control(), NamedFile(channelKey), STATUS_INVALID_PARAMETER},
        {"on a handle with a file", async, NamedFile(channelKey), STATUS_INVALID_DEVICE_REQUEST},
        {"an unknown file", fresh, NamedFile(0x5151), STATUS_INVALID_PARAMETER},
        {"a VERBS file", fresh, NamedFile(verbsKey), STATUS_INVALID_PARAMETER},
        {"another application's event file", fresh, NamedFile(other.async_key()), STATUS_INVALID_PARAMETER},
        {"an event file bound already", fresh, NamedFile(lib.async_key()), STATUS_INVALID_PARAMETER},
        {"15 bytes", fresh, shortInput, STATUS_INVALID_PARAMETER},
    };
    for (const Row& r : rows) EXPECT_EQ(app.Ioctl(r.h, ndtest::kEventBind, r.in).status, r.status) << r.what;
    EXPECT_EQ(app.FileHandle(fresh), 0u) << "the refusals left the handle empty";
    EXPECT_EQ(app.Ioctl(fresh, ndtest::kEventBind, NamedFile(channelKey)).status, STATUS_SUCCESS);
    EXPECT_EQ(app.FileHandle(fresh), channelKey);
}

}  // namespace

namespace {

using namespace uvtest;

// User verbs have 32 device numbers: a 33rd RDMA device gets none (-75, which the core
// answers for its registration) and the others keep theirs; a number given back serves
// the next device.
TEST_F(UverbsFakeTest, AThirtyThirdDeviceGetsNoUserVerbsAndTheOthersKeepTheirs)
{
    UserLib& lib = NewContext();
    const int mine = ib_uverbs_find_device_index(adapter_);
    ASSERT_GE(mine, 0);
    // Each further device on an adapter of its own, so that each can be found.
    std::vector<std::unique_ptr<NicCtx>> adapters;
    std::vector<ib_device*> devices;
    for (int i = 0; i < 32; i++) {
        adapters.push_back(std::make_unique<NicCtx>());
        adapters.back()->DmaAdapterHandle = adapter_->DmaAdapterHandle;
        ib_device* d = ib_alloc_device(sizeof(ib_device));
        ASSERT_NE(d, nullptr);
        FillFakeDevice(d, adapters.back().get());
        devices.push_back(d);
    }
    for (int i = 0; i < 31; i++) EXPECT_EQ(ib_register_device(devices[i]), 0) << i;
    std::vector<int> before;
    for (int i = 0; i < 31; i++) {
        before.push_back(ib_uverbs_find_device_index(adapters[i].get()));
        EXPECT_GE(before.back(), 0) << i;
    }
    std::set<int> numbers(before.begin(), before.end());
    numbers.insert(mine);
    EXPECT_EQ(numbers.size(), 32u) << "32 distinct numbers";
    EXPECT_EQ(ib_register_device(devices[31]), -75);
    EXPECT_EQ(ib_uverbs_find_device_index(adapters[31].get()), -1) << "the 33rd has none";
    EXPECT_EQ(ib_uverbs_find_device_index(adapter_), mine);
    for (int i = 0; i < 31; i++) EXPECT_EQ(ib_uverbs_find_device_index(adapters[i].get()), before[i]) << i;
    EXPECT_GE(lib.AllocPd(), 0) << "the first device's file still works";

    // A device that goes gives its number to the next one.
    const int freed = ib_uverbs_find_device_index(adapters[5].get());
    ib_unregister_device(devices[5]);
    ASSERT_EQ(ib_register_device(devices[31]), 0);
    EXPECT_EQ(ib_uverbs_find_device_index(adapters[31].get()), freed);
    for (int i = 0; i < 32; i++) {
        if (devices[i]->reg_state == IB_DEV_REGISTERED) ib_unregister_device(devices[i]);
        ib_dealloc_device(devices[i]);
    }
}

}  // namespace

namespace {

using namespace uvtest;

// A VERBS file's close and the device's removal meet: the close has the file off the
// device's list only once it ended the file's context, so one of the two ends it (the
// removal, if it took the file first) and the removal does not finish before. Here the
// close waits for the file's mutex (a command holds it) while the device goes.
TEST_F(UverbsFakeTest, AFileClosingWhileItsDeviceGoesHasItsObjectsEndedOnce)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    ASSERT_GE(pd, 0);
    UCHAR* buffer = lib.Memory(4096);
    ASSERT_GT(lib.RegMr((ULONG)pd, buffer, 4096, IB_ACCESS_LOCAL_WRITE).result, 0);
    EXPECT_EQ(lib.app().process.LockedCount(), 1u);
    auto* file = (ib_uverbs_file*)FileOf(lib.app(), lib.verbs())->private_data;
    ASSERT_EQ(KeWaitForSingleObject(&file->mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        g7::MachineScope scope(machine());
        EXPECT_EQ(g7::UserCloseHandle(lib.app().process, lib.verbs()), STATUS_SUCCESS);
        closed = true;
    });
    for (int i = 0; i < 200000; i++) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        g7::MachineScope scope(machine());
        ib_unregister_device(dev_);
        removed = true;
    });
    for (int i = 0; i < 200000; i++) std::this_thread::yield();
    EXPECT_FALSE(removed) << "the device went while its file's context was not ended";
    KeReleaseMutex(&file->mutex, FALSE);
    closer.join();
    remover.join();
    EXPECT_TRUE(closed && removed);
    EXPECT_EQ(lib.app().process.LockedCount(), 0u) << "the region's pages were let go";
    EXPECT_EQ(std::count(state_.destroyed.begin(), state_.destroyed.end(), std::string("context")), 1);
}

}  // namespace

namespace {

using namespace uvtest;

// A get_context whose response cannot be written gives back the async event file it
// made; the VERBS file holds no reference of that file's yet, so its release may take
// none, and the file still works for a second try.
TEST_F(UverbsFakeTest, AGetContextWhoseResponseFaultsLeavesItsFileWhole)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenVerbs(), nullptr);
    // 16 bytes out: the provider writes nothing, the core's own response faults.
    EXPECT_EQ(lib.Verbs(0, Body(8).u64(0, 0x10000), 16), -14);
    LONG result = 0;
    lib.GetContext(&result);
    EXPECT_EQ(result, 16 + 8) << "the file works after the failed try";
    EXPECT_GE(lib.AllocPd(), 0);
}

}  // namespace

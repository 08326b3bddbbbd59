// The NetworkDirect device as user processes see it: handles of one application, the
// overlapped-request queues, the CM proxy, files with their result slots, and requests
// whose buffers are the process's own addresses.
#include "uverbs/nd_device.h"

#include "g7/faults.h"
#include "iwarp/l2t.h"
#include "nd_fixture.h"
#include "system_threads.h"

namespace {

using namespace ndtest;

// ---------------------------------------------------------------------------
// The device and its handles

TEST_F(NdDeviceTest, AnAdapterWithUserModeNetworkDirectOpensItsDeviceAndCountsHandles)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    // The count goes up at the open of a handle, before anything makes it a control or bound
    // handle, so the pair gives 2. Both closes must take it back to 0, since deregistration waits
    // on open handles.
    EXPECT_EQ(adapter_->NdOpenCount, 2);
    EXPECT_EQ(g7::UserCloseHandle(app.process, bound), STATUS_SUCCESS);
    EXPECT_EQ(g7::UserCloseHandle(app.process, control), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NdOpenCount, 0);
    EXPECT_EQ(Contexts(), 0u);
}

TEST_F(NdDeviceTest, OpenRequestsThatAreRefused)
{
    App& app = NewApp();
    // A good open request is exactly eight bytes, the number 1 followed by a value of the
    // client's. The rows break one condition at a time: {2, 0} has the right length and the wrong
    // first number, {1, 0, 0} the right first number and a wrong length.
    struct Case {
        const char* what;
        Bytes input;
    } cases[] = {
        {"version 2", U32s({2, 0})},
        {"12 bytes", U32s({1, 0, 0})},
        {"4 bytes", U32s({1})},
        {"no input", {}},
    };
    for (const Case& c : cases) {
        // A fresh handle per row, because the row ends with a successful open that would make the
        // next row fail for another reason.
        HANDLE h = app.Open();
        EXPECT_EQ(app.Ioctl(h, kOpen, c.input).status, STATUS_INVALID_DEVICE_REQUEST) << c.what;
        // The handle is still new: a good open makes it a control handle.
        EXPECT_EQ(app.Ioctl(h, kOpen, U32s({1, 0})).status, STATUS_SUCCESS) << c.what;
        // The context made by the open just before is what refuses this one. An open that replaced
        // it would leave the first context without an owner.
        EXPECT_EQ(app.Ioctl(h, kOpen, U32s({1, 0})).status, STATUS_INVALID_DEVICE_REQUEST) << c.what << ", twice";
        g7::UserCloseHandle(app.process, h);
    }
}

// An open past the dispatch while the removal takes the device's adapter away, and one
// that finds the handle taken only under the lock (a racing open or bind won): each in
// the state it meets, called straight in the window that a thread could only hit by luck.
TEST_F(NdDeviceTest, AnOpenInsideTheDeviceKeepsItsAdapterAndOneThatLostTheHandleIsRefused)
{
    auto* extension = (NdDeviceExtension*)NdisGetDeviceReservedExtension(adapter_->NdDeviceObject);
    ASSERT_NE(extension, nullptr);
    Bytes input = U32s({1, 0x4321});
    // Zeroed, so both FsContext and FsContext2 are null, which is how a handle looks before its
    // first open request.
    FILE_OBJECT file = {};
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    // IoAllocateIrp leaves the current location one past the single stack entry. Without this step
    // IoGetCurrentIrpStackLocation would return memory outside the IRP, and the writes below would
    // land there.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = adapter_->NdDeviceObject;
    stack->FileObject = &file;
    // Eight bytes for the two ULONGs in the input, the length an open insists on. The input bytes
    // themselves are read from SystemBuffer, as for a buffered request.
    stack->Parameters.DeviceIoControl.InputBufferLength = 8;
    irp->AssociatedIrp.SystemBuffer = input.data();

    // The removal has cleared the device's adapter; the request came in with it.
    extension->Adapter = NULL;
    // With the extension's field NULL, success is possible only if the open works from the adapter
    // it was given as an argument and does not look it up again.
    EXPECT_EQ(iwarp_dev_open(irp, adapter_), STATUS_SUCCESS);
    // Put back before the ASSERT below, which would leave the test body at once and strand the
    // device without its adapter.
    extension->Adapter = adapter_;
    auto* context = (hca_context*)file.FsContext;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->adapter, adapter_);
    EXPECT_EQ(context->client_value, 0x4321u);
    // The close takes its arguments in the opposite order to the open. It finds the context
    // through the same file object and must free it, since this hand-made file object gets no
    // close from a handle.
    iwarp_dev_close(adapter_, irp);
    EXPECT_EQ(Contexts(), 0u);

    // The handle looked new at the first look, and was taken by the time of the lock.
    hca_handle_slot taken = {};
    // A slot in FsContext2 is enough to mark the handle as taken, even while FsContext is null.
    // The open must then give up, leave FsContext null and keep no context it may have made on the
    // way.
    file.FsContext2 = &taken;
    EXPECT_EQ(iwarp_dev_open(irp, adapter_), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(file.FsContext, nullptr);
    EXPECT_EQ(Contexts(), 0u);
    // Undoes IoSetNextIrpStackLocation, so the IRP is back in the state IoAllocateIrp returned it
    // in before it is freed.
    IoSkipCurrentIrpStackLocation(irp);
    IoFreeIrp(irp);
}

TEST_F(NdDeviceTest, ControlClosedBeforeABoundHandleFreesTheContextAtTheBoundClose)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    ASSERT_EQ(app.Ioctl(bound, kOpenVerbs).status, STATUS_SUCCESS);
    // The same request is refused after the control handle closes, so this success shows that the
    // close is what changes the answer.
    EXPECT_EQ(app.Ioctl(bound, kPageSize, {}, 4).status, STATUS_SUCCESS);
    ASSERT_EQ(g7::UserCloseHandle(app.process, control), STATUS_SUCCESS);
    EXPECT_EQ(Contexts(), 1u) << "the bound handle keeps the context";
    // The application is closing: its handles reach no verbs.
    EXPECT_EQ(app.Ioctl(bound, kPageSize, {}, 4).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(app.Ioctl(bound, kWrite, Header(1), 4).status, STATUS_INVALID_HANDLE);
    // The control close shuts the application off from its verbs but does not release the bound
    // handle's file. That happens at the bound handle's own close, where the count goes to 1.
    EXPECT_EQ(TestKind::released, 0);
    ASSERT_EQ(g7::UserCloseHandle(app.process, bound), STATUS_SUCCESS);
    EXPECT_EQ(TestKind::released, 1);
    EXPECT_EQ(Contexts(), 0u);
}

// An application's callback records come from its own pool, which starts with ten and
// grows by five; records still on its callback lists go back to the pool when the
// control handle closes, and the pool goes with the context. A fetch finds no handle
// that serves one.
TEST_F(NdDeviceTest, CallbackRecordsComeFromTheApplicationsPoolAndGoBackAtItsClose)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    hca_context* context = ContextOf(app, control);
    // A reference into the context, not a copy. It stays valid after the control handle closes
    // because the bound handle holds the context, and it must not be read once the bound handle is
    // closed.
    cl_qcpool& pool = context->cb_pool.qcpool;
    EXPECT_EQ(pool.num_objects, 10u);
    EXPECT_EQ(pool.free_list.count, 10u);
    EXPECT_EQ(pool.max_objects, MAXULONG64) << "no upper bound";
    // Twelve records queued (CM, completion, verbs in turn): the pool grows once.
    for (ULONG i = 0; i < 12; i++) {
        KIRQL irql;
        // Lock order: the context's lock first, then the pool's. The first acquire raises to
        // DISPATCH_LEVEL, which is what allows the AtDpcLevel form for the second.
        KeAcquireSpinLock(&context->lock, &irql);
        KeAcquireSpinLockAtDpcLevel(&context->cb_pool_lock);
        // Passes 0 to 9 use up the ten initial records, so the list is first empty at i = 10.
        // Growing by five then covers passes 10 and 11 and leaves three records over.
        if (IsListEmpty(&pool.free_list.list)) {
            EXPECT_EQ(cl_qcpool_grow(&pool, pool.grow_size), CL_SUCCESS);
        }
        PLIST_ENTRY record = RemoveHeadList(&pool.free_list.list);
        // The record is unlinked by hand, and the list's count is kept apart from its links, so it
        // has to be lowered here. Otherwise the totals checked below would be wrong.
        pool.free_list.count--;
        KeReleaseSpinLockFromDpcLevel(&context->cb_pool_lock);
        // The pool's lock is already released: the callback lists are guarded by the context's
        // lock, which is still held. With i % 3 each of the three lists receives four of the
        // twelve records.
        InsertTailList(&context->cb_lists[i % 3].list, record);
        context->cb_lists[i % 3].count++;
        KeReleaseSpinLock(&context->lock, irql);
    }
    // Ten initial records and one growth of five make 15; 15 less the 12 queued leaves 3 free.
    EXPECT_EQ(pool.num_objects, 15u);
    EXPECT_EQ(pool.free_list.count, 3u);
    // Records are queued on all three lists at this point, so the refusals cannot come from there
    // being nothing to fetch.
    for (ULONG code : {0x220018u, 0x22001Cu, 0x220020u}) {
        EXPECT_EQ(app.Ioctl(control, code, {}, 16).status, STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(app.Ioctl(bound, code, {}, 16).status, STATUS_INVALID_PARAMETER) << std::hex << code;
    }

    ASSERT_EQ(g7::UserCloseHandle(app.process, control), STATUS_SUCCESS);
    // An ASSERT, because the lines below still read the context and its pool through pointers
    // taken earlier.
    ASSERT_EQ(Contexts(), 1u) << "the bound handle keeps the context";
    EXPECT_EQ(pool.free_list.count, 15u) << "every queued record is back";
    // Links and count are separate fields, so a list whose records were moved without resetting
    // its count would pass the first check and fail the second.
    for (const cl_qlist_t& list : context->cb_lists) {
        EXPECT_TRUE(IsListEmpty(&list.list));
        EXPECT_EQ(list.count, 0u);
    }
    ASSERT_EQ(g7::UserCloseHandle(app.process, bound), STATUS_SUCCESS);
    EXPECT_EQ(Contexts(), 0u);
    // Counts live allocations by the pool's tag. It reaches 0 only if the chunk from the growth
    // was freed along with the initial one.
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("Bafo")), 0u) << "the pool's chunks went with the context";
}

TEST_F(NdDeviceTest, VerbsOnAHandleWithoutContextAreRefused)
{
    App& app = NewApp();
    // Open gives a bare handle, without the open request that would attach a context. The two
    // kinds of request report this differently: a verbs request says invalid handle, a queue
    // request invalid parameter.
    HANDLE h = app.Open();
    EXPECT_EQ(app.Ioctl(h, kPageSize, {}, 4).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(app.Ioctl(h, kQueue, OvpReq(1, 1, 0, 0, 1, 0)).status, STATUS_INVALID_PARAMETER);
}

TEST_F(NdDeviceTest, InterfaceAddressesComeInNetworkOrder)
{
    SOCKADDR_INET v6 = {};
    v6.Ipv6.sin6_family = AF_INET6;
    const UCHAR address6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(&v6.Ipv6.sin6_addr, address6, 16);
    SOCKADDR_INET v4 = {};
    v4.Ipv4.sin_family = AF_INET;
    const UCHAR address4[4] = {192, 0, 2, 1};
    std::memcpy(&v4.Ipv4.sin_addr, address4, 4);
    g7::NetInterfaceConfig interface;
    // The device looks for addresses on the interface with the adapter's own index, so the test's
    // addresses have to be added under that index.
    interface.index = adapter_->NetIfIndex;
    g7::AddNetInterface(machine(), interface);
    g7::AddUnicastAddress(machine(), adapter_->NetIfIndex, v4, 24);
    g7::AddUnicastAddress(machine(), adapter_->NetIfIndex, v6, 64);
    // The address requests need the link up. The end of this test sets the state to 0 and sees a
    // request for index 0 refused.
    adapter_->MediaConnectState = 1;

    App& app = NewApp();
    // No open request follows: address queries are answered on a handle that has no context yet.
    HANDLE h = app.Open();
    // The adapter's interface may list other addresses first: the test's are among them.
    bool found4 = false;
    bool found6 = false;
    // Indexes 0 to 9 are accepted and 10 is refused, as the table below checks, so this loop
    // covers the whole range.
    for (ULONG index = 0; index < 10; index++) {
        App::Answer a4 = app.Ioctl(h, kAddress4, U32s({index}), 4);
        ASSERT_EQ(a4.status, STATUS_SUCCESS) << index;
        // An index without an address also succeeds, with 0 bytes, so the byte count has to be
        // checked before the output means anything.
        if (a4.bytes == 4 && a4.out == Bytes(address4, address4 + 4)) found4 = true;
        App::Answer a6 = app.Ioctl(h, kAddress6, U32s({index}), 16);
        ASSERT_EQ(a6.status, STATUS_SUCCESS) << index;
        if (a6.bytes == 16 && a6.out == Bytes(address6, address6 + 16)) found6 = true;
    }
    EXPECT_TRUE(found4) << "192.0.2.1 as c0 00 02 01";
    EXPECT_TRUE(found6) << "2001:db8::1 in network order";

    // Two outcomes are kept apart here. An index in range with nothing to return, or an output
    // length of 8 where an IPv4 address takes 4, succeeds with 0 bytes; an index out of range or
    // absent is an invalid parameter.
    struct Case {
        const char* what;
        Bytes in;
        ULONG out;
        NTSTATUS status;
        ULONG bytes;
    } cases[] = {
        {"an index without an address", U32s({9}), 4, STATUS_SUCCESS, 0},
        {"output of 8", U32s({0}), 8, STATUS_SUCCESS, 0},
        {"index 10", U32s({10}), 4, STATUS_INVALID_PARAMETER, 0},
        {"no index", {}, 4, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        App::Answer a = app.Ioctl(h, kAddress4, c.in, c.out);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.bytes, c.bytes) << c.what;
    }
    adapter_->MediaConnectState = 0;
    EXPECT_EQ(app.Ioctl(h, kAddress4, U32s({0}), 4).status, STATUS_INVALID_PARAMETER) << "link down";
}

TEST_F(NdDeviceTest, BeforeFullInitialisationControlRequestsAreNotReadyAndClosesStillCount)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    const LONG state = adapter_->DeviceState;
    // The handles were set up while the adapter was ready. Changing the state under them separates
    // the readiness check from the checks on the handle itself, which these two would pass.
    adapter_->DeviceState = 1;
    EXPECT_EQ(app.Ioctl(bound, kPageSize, {}, 4).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(app.Ioctl(control, kQueue, OvpReq(1, 1, 0, 0, 1, 0)).status, STATUS_DEVICE_NOT_READY);
    // Creating a handle does not depend on the device state, so the count goes from 2 to 3. If
    // closes were refused in this state, the count could not come back down and deregistration
    // would wait for handles already gone.
    HANDLE fresh = app.Open();
    EXPECT_EQ(adapter_->NdOpenCount, 3);
    g7::UserCloseHandle(app.process, fresh);
    g7::UserCloseHandle(app.process, control);
    g7::UserCloseHandle(app.process, bound);
    EXPECT_EQ(adapter_->NdOpenCount, 0);
    EXPECT_EQ(Contexts(), 0u);
    // Restored so that whatever runs after the test body meets the adapter in the state it started
    // with.
    adapter_->DeviceState = state;
}

TEST_F(NdDeviceTest, DeregistrationWaitsThreeSecondsAndAHandleOutlivesTheAdapter)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    ASSERT_EQ(app.Ioctl(bound, kOpenVerbs).status, STATUS_SUCCESS);
    const LONGLONG before = machine().Now();
    // Saved first, because the table can no longer be reached through the adapter once it is
    // halted.
    ib_file_tables* tables = adapter_->IbFileTables;
    HaltAdapter(a_);
    // The NDK stop destroys the file table after the device; the test made it, the test
    // destroys it the same way.
    ib_file_tables_destroy(tables);
    // The clock counts in units of 100 ns, so 30000000 is 3 s. The handles stay open for the whole
    // wait, so the halt has to go on without them.
    EXPECT_GE(machine().Now() - before, 30000000) << "waited 3 s for the open handles";
    EXPECT_EQ(TestKind::released, 1) << "the table's end released the file";
    // The halt ended this adapter, so the pointer is cleared to keep later code from using it.
    adapter_ = nullptr;
    // The handle is still valid to the process, but its request must be turned away before it
    // touches an adapter that no longer exists.
    EXPECT_EQ(app.Ioctl(bound, kPageSize, {}, 4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(g7::UserCloseHandle(app.process, control), STATUS_SUCCESS);
    // The context belongs to the handles, not to the adapter, so it survives the halt and goes
    // with the last close.
    EXPECT_EQ(Contexts(), 1u);
    EXPECT_EQ(g7::UserCloseHandle(app.process, bound), STATUS_SUCCESS);
    // Still 1: the table's end already released the file, and the bound handle's close must not
    // release it again.
    EXPECT_EQ(TestKind::released, 1);
    EXPECT_EQ(Contexts(), 0u);
}

// ---------------------------------------------------------------------------
// Binds and overlapped requests

TEST_F(NdDeviceTest, BindsThatAreRefused)
{
    App& app = NewApp();
    App& other = NewApp();
    HANDLE control = app.Control();
    // Open but never bound, just like a handle that would be accepted from its own process. The
    // one thing wrong with it as a target is who owns it.
    HANDLE foreign = other.Open();
    HANDLE bound = app.Bound(control);
    HANDLE fresh = app.Open();
    // A bind request is 16 bytes with the target handle in bytes 8 to 15. It is built in full and
    // then cut to the wanted length, so the 15-byte case differs from a good request by its last
    // byte alone.
    auto bind = [&](HANDLE target, size_t length, ULONG out) {
        Bytes in(16, 0);
        Put64(in, 8, (ULONG64)(ULONG_PTR)target);
        in.resize(length);
        return app.Ioctl(control, kBind, in, out).status;
    };
    EXPECT_EQ(bind(fresh, 15, 0), STATUS_INVALID_PARAMETER) << "15 bytes";
    EXPECT_EQ(bind(fresh, 16, 4), STATUS_INVALID_PARAMETER) << "output 4";
    EXPECT_EQ(bind(foreign, 16, 0), STATUS_INVALID_PARAMETER) << "another process's handle";
    EXPECT_EQ(bind(bound, 16, 0), STATUS_INVALID_PARAMETER) << "a bound handle";
    EXPECT_EQ(bind(control, 16, 0), STATUS_INVALID_PARAMETER) << "the control handle";
    EXPECT_EQ(bind((HANDLE)(ULONG_PTR)0x1234, 16, 0), STATUS_INVALID_PARAMETER) << "no handle";
    // The same handle was the target of the 15-byte and the output-length refusals. Binding it now
    // shows that neither of them left it half bound.
    EXPECT_EQ(bind(fresh, 16, 0), STATUS_SUCCESS) << "the new handle is still new";
    EXPECT_EQ(app.Ioctl(control, kFetchCm, {}, 16).status, STATUS_INVALID_PARAMETER) << "fetches are refused";
}

TEST_F(NdDeviceTest, RacingBindsOfOneHandleBindItOnce)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    // One round may happen to run the two threads one after the other, so the race is repeated,
    // each time with a fresh handle.
    for (int round = 0; round < 8; round++) {
        HANDLE fresh = app.Open();
        struct Racer {
            App* app;
            HANDLE control;
            HANDLE target;
            NTSTATUS status;
        } racers[2] = {{&app, control, fresh, 0}, {&app, control, fresh, 0}};
        // The lambda captures nothing, so it can serve as a plain thread routine; all it needs
        // comes through the Racer. Both racers send the same request for the same target, and
        // neither has an advantage.
        auto run = [](PVOID p) {
            auto* r = (Racer*)p;
            Bytes in(16, 0);
            Put64(in, 8, (ULONG64)(ULONG_PTR)r->target);
            r->status = r->app->Ioctl(r->control, kBind, in).status;
            PsTerminateSystemThread(STATUS_SUCCESS);
        };
        PKTHREAD t0 = g7_test::StartSystemThread(run, &racers[0]);
        PKTHREAD t1 = g7_test::StartSystemThread(run, &racers[1]);
        // Both threads must have ended before the statuses are read, and before racers goes out of
        // scope, since the threads write into it.
        g7_test::JoinSystemThread(t0);
        g7_test::JoinSystemThread(t1);
        // The sum of the two comparisons is the number of winners. 2 would mean that the handle
        // was bound twice, 0 that the racers knocked each other out.
        EXPECT_EQ((racers[0].status == STATUS_SUCCESS) + (racers[1].status == STATUS_SUCCESS), 1) << round;
        // The bound handle holds the context, so it is closed in every round. A reference taken by
        // a losing bind and not given back would show as a context left over at the end.
        g7::UserCloseHandle(app.process, fresh);
    }
    g7::UserCloseHandle(app.process, control);
    EXPECT_EQ(Contexts(), 0u);
}

TEST_F(NdDeviceTest, OverlappedRequestsParkAndCompleteByKey)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    // Parked through a bound handle: a request parked on the control handle would hold
    // it open (its close comes once the request ends).
    HANDLE bound = app.Bound(control);
    // The requests complete into these records, so they have to outlive the requests parked with
    // them.
    g7::UserOverlapped five_a, five_b, six, cq;
    // The first two numbers are the key: an object and the identity of the overlapped. The fourth
    // picks the queue: 0 for CM, 1 for completion, 2 for verbs. With the last two both 0 the
    // request parks; the fifth set to 1 ends it at once, and the sixth set to 1 completes parked
    // requests that match the key.
    ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(5, 1, 0, 0, 0, 0), &five_a), STATUS_PENDING);
    ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(5, 2, 0, 0, 0, 0), &five_b), STATUS_PENDING);
    ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(6, 1, 0, 0, 0, 0), &six), STATUS_PENDING);
    // The same key (5, 1) as five_a, but in the completion queue. It shows that a key is matched
    // within one queue and not across them.
    ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(5, 1, 0, 1, 0, 0), &cq), STATUS_PENDING);
    EXPECT_EQ(g7::UserPendingCount(app.process), 4u);

    // Despite the array's name one row succeeds; what the rows share is that no parked request may
    // complete. Key (0, 0) must not act as a match for everything, and 0x103 is STATUS_PENDING,
    // which cannot be the final status of a request. Ending at once with status 7 is reported as a
    // driver internal error.
    struct Case {
        const char* what;
        Bytes request;
        NTSTATUS status;
    } refused[] = {
        {"type 3", OvpReq(1, 1, 0, 3, 0, 0), STATUS_INVALID_PARAMETER},
        {"key (0,0)", OvpReq(0, 0, 0, 0, 0, 1), STATUS_NOT_FOUND},
        {"status pending", OvpReq(5, 0, 0x103, 0, 0, 1), STATUS_INVALID_PARAMETER},
        {"at once, status 7", OvpReq(5, 0, 7, 0, 1, 0), STATUS_DRIVER_INTERNAL_ERROR},
        {"at once, status 0", OvpReq(5, 0, 0, 0, 1, 0), STATUS_SUCCESS},
        {"31 bytes", Bytes(31, 0), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : refused) EXPECT_EQ(app.Ioctl(control, kQueue, c.request).status, c.status) << c.what;
    EXPECT_EQ(g7::UserPendingCount(app.process), 4u) << "nothing parked was touched";

    // (5, 0): every parked request of object 5 in the CM queue, none of the others.
    EXPECT_EQ(app.Ioctl(control, kQueue, OvpReq(5, 0, (ULONG)STATUS_TIMEOUT, 0, 0, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(five_a.iosb.Status, STATUS_TIMEOUT);
    EXPECT_EQ(five_b.iosb.Status, STATUS_TIMEOUT);
    // Object 6 is in the same queue and keeps waiting, so a zero identity widens the match to all
    // requests of the object and no further.
    EXPECT_EQ(six.iosb.Status, STATUS_PENDING);
    EXPECT_EQ(cq.iosb.Status, STATUS_PENDING);
    // (0, 1): by the overlapped identity alone.
    EXPECT_EQ(app.Ioctl(control, kQueue, OvpReq(0, 1, 0, 1, 0, 1)).status, STATUS_SUCCESS);
    // The object is given as 0 and the identity as 1, and the request parked with object 5 still
    // matches. five_a had identity 1 too, but in the CM queue.
    EXPECT_EQ(cq.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(six.iosb.Status, STATUS_PENDING);
    EXPECT_EQ(g7::UserPendingCount(app.process), 1u);
    // six was parked through the bound handle, yet the control close cancels it: that close
    // empties the application's queues, whichever handle a request came through.
    g7::UserCloseHandle(app.process, control);
    EXPECT_EQ(six.iosb.Status, STATUS_CANCELLED);
}

TEST_F(NdDeviceTest, ParkedRequestsWithOneKeyCompleteInTheOrderTheyParked)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    g7::UserOverlapped first, second;
    ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(9, 9, 0, 2, 0, 0), &first), STATUS_PENDING);
    // Exactly the same key as the first, so only the order of parking can decide which of the two
    // completes.
    ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(9, 9, 0, 2, 0, 0), &second), STATUS_PENDING);
    hca_context* context = ContextOf(app, control);
    ndi_ovp_req key = {9, 9, 0, 2, 0, 0};
    // Called directly because the limit matters here. The last argument is how many requests may
    // complete, and the return value is how much of it was left: a limit of 1 with two parked
    // returns 0, then a limit of 3 with one parked returns 2.
    EXPECT_EQ(ndi_irp_compl_cb(&context->queues[NDI_QUEUE_VERBS], &key, STATUS_SUCCESS, 1), 0);
    EXPECT_EQ(first.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(second.iosb.Status, STATUS_PENDING);
    EXPECT_EQ(ndi_irp_compl_cb(&context->queues[NDI_QUEUE_VERBS], &key, STATUS_SUCCESS, 3), 2);
    EXPECT_EQ(second.iosb.Status, STATUS_SUCCESS);
    g7::UserCloseHandle(app.process, control);
}

TEST_F(NdDeviceTest, ParkedRequestsEndOnceEachByCloseCancelOrProcessExit)
{
    // Left parked until the process ends, after this block.
    g7::UserOverlapped mine, theirs;
    // The control close cancels all three queues; requests parked through a bound
    // handle keep the context until they end.
    {
        App& app = NewApp();
        HANDLE control = app.Control();
        HANDLE bound = app.Bound(control);
        g7::UserOverlapped ov[3];
        // One request in each of the three queues, so a close that missed a queue would leave its
        // request pending.
        for (ULONG type = 0; type < 3; type++)
            ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(1, type + 1, 0, type, 0, 0), &ov[type]), STATUS_PENDING);
        g7::UserCloseHandle(app.process, control);
        for (ULONG type = 0; type < 3; type++) EXPECT_EQ(ov[type].iosb.Status, STATUS_CANCELLED) << type;
        // Nothing may still be pending when the block ends, because the ov records it would
        // complete into end there.
        EXPECT_EQ(g7::UserPendingCount(app.process), 0u);
        g7::UserCloseHandle(app.process, bound);
    }
    // CancelIo of the handle that parked them.
    {
        App& app = NewApp();
        HANDLE control = app.Control();
        HANDLE bound = app.Bound(control);
        ASSERT_EQ(app.Overlapped(bound, kQueue, OvpReq(2, 1, 0, 1, 0, 0), &mine), STATUS_PENDING);
        // Same process and same queue as the request above, but parked through the other handle.
        // That difference is what CancelIo has to respect.
        ASSERT_EQ(app.Overlapped(control, kQueue, OvpReq(2, 2, 0, 1, 0, 0), &theirs), STATUS_PENDING);
        EXPECT_EQ(g7::UserCancelIo(app.process, bound), STATUS_SUCCESS);
        EXPECT_EQ(mine.iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(theirs.iosb.Status, STATUS_PENDING);
        EXPECT_EQ(g7::UserCancelIo(app.process, bound), STATUS_SUCCESS) << "nothing left: harmless";
        // The cancelled request has left the queue, so its key finds nothing. The one still parked
        // has identity 2 and does not match.
        EXPECT_EQ(app.Ioctl(control, kQueue, OvpReq(2, 1, 0, 1, 0, 1)).status, STATUS_NOT_FOUND);
    }
    // Process exit with requests parked and handles in any order.
    for (int order = 0; order < 2; order++) {
        // Made here and not by NewApp, so that the reset below ends this process in the middle of
        // the test while the others go on.
        auto app = std::make_unique<App>();
        app->name = name_;
        HANDLE control = app->Control();
        HANDLE bound = app->Bound(control);
        g7::UserOverlapped ov[2];
        // order swaps the handles that carry the CM request and the verbs request, so that process
        // exit meets both combinations.
        ASSERT_EQ(app->Overlapped(order ? bound : control, kQueue, OvpReq(3, 1, 0, 0, 0, 0), &ov[0]), STATUS_PENDING);
        ASSERT_EQ(app->Overlapped(order ? control : bound, kQueue, OvpReq(3, 2, 0, 2, 0, 0), &ov[1]), STATUS_PENDING);
        // No handle is closed first: the end of the process has to cancel the requests and close
        // the handles. It comes before ov goes out of scope because the cancelled requests
        // complete into it.
        app.reset();
    }
    EXPECT_EQ(Contexts(), 1u) << "only the CancelIo application is left";
    // File objects still alive must match the adapter's open count. A file object kept by an ended
    // process, or a close that was not counted, would make the two differ.
    EXPECT_EQ(g7::UserFileObjectCount(), (size_t)adapter_->NdOpenCount);
    // The processes end while the records their parked requests complete into exist.
    apps_.clear();
    EXPECT_EQ(theirs.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(Contexts(), 0u);
}

// ---------------------------------------------------------------------------
// Files and result slots

TEST_F(NdDeviceTest, CommandResultsGoToTheirSlots)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    EXPECT_EQ(app.Ioctl(control, kOpenVerbs).status, STATUS_UNSUCCESSFUL) << "the control handle holds no file";
    EXPECT_EQ(app.Ioctl(bound, kWrite, Header(1), 8).status, STATUS_INVALID_PARAMETER) << "no file yet";
    ASSERT_EQ(app.Ioctl(bound, kOpenVerbs).status, STATUS_SUCCESS);
    EXPECT_EQ(app.Ioctl(bound, kOpenVerbs).status, STATUS_UNSUCCESSFUL) << "a second VERBS open";
    EXPECT_EQ(app.Ioctl(bound, kOpenUcma).status, STATUS_UNSUCCESSFUL) << "a UCMA open on the same handle";

    // Sets what the test's file returns for a write. A negative result is no failure of the
    // request: the request succeeds with 0 bytes, and the -22 is found in the slot of the command.
    TestKind::write_result = -22;
    App::Answer failed = app.Ioctl(bound, kWrite, Header(63), 8);
    EXPECT_EQ(failed.status, STATUS_SUCCESS);
    EXPECT_EQ(failed.bytes, 0u);
    EXPECT_EQ(app.Slot(bound, 63), -22);
    TestKind::write_result = 5;
    App::Answer done = app.Ioctl(bound, kWrite, Header(7), 8);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    // The byte count is the output length of 8, not the result. The result, 5, goes to slot 7.
    EXPECT_EQ(done.bytes, 8u);
    EXPECT_EQ(app.Slot(bound, 7), 5);
    // A command writes its own slot; slot 0 was never named and still holds 0.
    EXPECT_EQ(app.Slot(bound, 0), 0);

    // Slots run from 0 to 63. 63 was used above, 64 is the first number past the end and 65 lies
    // beyond it, so a check that is off by one fails on the 64 rows.
    struct Case {
        const char* what;
        ULONG code;
        ULONG command;
    } refused[] = {
        {"write 64", kWrite, 64},  {"write 65", kWrite, 65}, {"slot 64", kSlotRead, 64},
        {"slot 65", kSlotRead, 65}, {"read 64", kRead, 64},   {"read 65", kRead, 65},
    };
    for (const Case& c : refused)
        EXPECT_EQ(app.Ioctl(bound, c.code, Header(c.command), 8).status, STATUS_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(app.Slot(bound, 63), -22) << "refused requests changed no slot";
    App::Answer read = app.Ioctl(bound, kRead, Header(3), 24);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.bytes, 24u);
    // For a read the slot holds the number of bytes read, here the full output length.
    EXPECT_EQ(app.Slot(bound, 3), 24);
}

TEST_F(NdDeviceTest, AFileClosedWhileCommandsRunOnItGoesAfterThem)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    struct Writer {
        App* app;
        HANDLE bound;
        int ok;
    } writer{&app, bound, 0};
    // The writer works on a record on this stack, so the thread must be joined before the test
    // returns.
    PKTHREAD t = g7_test::StartSystemThread(
        [](PVOID p) {
            auto* w = (Writer*)p;
            // Whether a write finds a file depends on the timing, and both outcomes are fine. The
            // point is to have writes under way while the other loop takes the file away.
            for (int i = 0; i < 200; i++)
                if (w->app->Ioctl(w->bound, kWrite, Header(2), 8).status == STATUS_SUCCESS) w->ok++;
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &writer);
    LONG opened = 0;
    for (int i = 0; i < 50; i++) {
        // Opens that succeed are counted, so the final check holds however the two threads
        // interleave.
        if (app.Ioctl(bound, kOpenVerbs).status == STATUS_SUCCESS) opened++;
        (void)app.Ioctl(bound, kCloseFile);
    }
    // A command still running holds the file back from its release, so the count is final only
    // when the writer has ended.
    g7_test::JoinSystemThread(t);
    EXPECT_EQ(TestKind::released, opened) << "each file released once";
}

TEST_F(NdDeviceTest, FileHandlesAreOpaqueKeysOfTheApplication)
{
    App& app = NewApp();
    App& other = NewApp();
    HANDLE control = app.Control();
    HANDLE first = app.Bound(control);
    HANDLE second = app.Bound(control);
    ASSERT_EQ(app.Ioctl(first, kOpenVerbs).status, STATUS_SUCCESS);
    const ULONG64 key = app.FileHandle(first);
    ASSERT_NE(key, 0u);
    // 0 stands for a handle without a file, which is why the key of a real file must not be 0.
    EXPECT_EQ(app.FileHandle(second), 0u);
    // The key is no kernel address of the file.
    PFILE_OBJECT file = nullptr;
    {
        // A handle has meaning only in the handle table of its process, so that process must be
        // the current one while the handle is looked up.
        g7::UserProcessScope scope(app.process);
        ASSERT_EQ(ObReferenceObjectByHandle(first, 0, *IoFileObjectType, UserMode, (PVOID*)&file, nullptr),
                  STATUS_SUCCESS);
    }
    // The slot is reached through the file object, so it is read before the reference taken above
    // is dropped.
    auto* slot = (hca_handle_slot*)file->FsContext2;
    EXPECT_NE(key, (ULONG64)(ULONG_PTR)slot->file);
    ObDereferenceObject(file);

    HANDLE otherControl = other.Control();
    // This handle is bound and holds no file, so it could take one. The refusal must come from the
    // key, which belongs to another application.
    HANDLE otherBound = other.Bound(otherControl);
    Bytes in(8, 0);
    Put64(in, 0, key);
    EXPECT_EQ(other.Ioctl(otherBound, kBindFile, in).status, STATUS_INVALID_PARAMETER) << "another application";
    Put64(in, 0, key + 1);
    EXPECT_EQ(app.Ioctl(second, kBindFile, in).status, STATUS_INVALID_PARAMETER) << "never created";
    Put64(in, 0, key);
    ASSERT_EQ(app.Ioctl(second, kBindFile, in).status, STATUS_SUCCESS);
    EXPECT_EQ(app.FileHandle(second), key);
    // Refused although the key names the very file it already holds: a second bind would take
    // another reference for a handle that closes once.
    EXPECT_EQ(app.Ioctl(second, kBindFile, in).status, STATUS_INVALID_PARAMETER) << "already holds a file";
    // One file, two handles: it lives until both close.
    g7::UserCloseHandle(app.process, first);
    EXPECT_EQ(TestKind::released, 0);
    g7::UserCloseHandle(app.process, second);
    EXPECT_EQ(TestKind::released, 1);
}

TEST_F(NdDeviceTest, MappingsAreRemovedOnceAndWithTheirFile)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    ASSERT_EQ(app.Ioctl(bound, kOpenVerbs).status, STATUS_SUCCESS);
    Bytes request(40, 0);
    Put64(request, 16, 4096);
    request[24] = 3;
    Put64(request, 32, 0x10000);
    App::Answer mapped = app.Ioctl(bound, kMap, request, 8);
    ASSERT_EQ(mapped.status, STATUS_SUCCESS);
    // The map answers with eight bytes that name the mapping. Unmap expects the same value at
    // offset 8 of its request.
    ULONG64 view;
    std::memcpy(&view, mapped.out.data(), 8);
    EXPECT_EQ(app.Ioctl(bound, kMap, request, 4).status, STATUS_INVALID_PARAMETER) << "output of 4";
    // A second mapping, never unmapped by the test, so that the file still has one when it is
    // closed.
    ASSERT_EQ(app.Ioctl(bound, kMap, request, 8).status, STATUS_SUCCESS);
    Bytes unmap(40, 0);
    Put64(unmap, 8, view);
    EXPECT_EQ(app.Ioctl(bound, kUnmap, unmap).status, STATUS_SUCCESS);
    // The first unmap removed the entry, so the same value now names nothing and cannot take away
    // a view again.
    EXPECT_EQ(app.Ioctl(bound, kUnmap, unmap).status, STATUS_UNSUCCESSFUL) << "twice";
    EXPECT_EQ(app.Ioctl(bound, kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(TestKind::released, 1) << "the other mapping went with the file";
    EXPECT_EQ(app.Ioctl(bound, kCloseFile).status, STATUS_INVALID_PARAMETER) << "no file left";
}

// The node GUID in network order, or the size it needs when the output is short.
TEST_F(NdDeviceTest, TheNodeGuidOrTheSizeItNeeds)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    xriw_dev* dev = xriw_adapter_to_dev(adapter_);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(dev->ibdev.node_guid, 0u);
    Bytes guid(8);
    // Shifts of 56 down to 0 take the most significant byte first. This builds the expected order
    // from the value alone, whatever the byte order of the host.
    for (int i = 0; i < 8; i++) guid[i] = (UCHAR)(dev->ibdev.node_guid >> (56 - 8 * i));
    struct Row {
        ULONG out;
        NTSTATUS status;
        Bytes answer;
    };
    // Three ranges of output length. From 8 up the answer is the eight GUID bytes, also when the
    // output is 16; from 4 to 7 there is room for a ULONG saying that 8 are needed; below 4 not
    // even that fits, and nothing is returned.
    const Row rows[] = {{8, STATUS_SUCCESS, guid},          {16, STATUS_SUCCESS, guid},
                        {7, STATUS_BUFFER_OVERFLOW, U32s({8})}, {6, STATUS_BUFFER_OVERFLOW, U32s({8})},
                        {4, STATUS_BUFFER_OVERFLOW, U32s({8})}, {3, STATUS_BUFFER_TOO_SMALL, {}},
                        {0, STATUS_BUFFER_TOO_SMALL, {}}};
    for (const Row& r : rows) {
        App::Answer a = app.Ioctl(control, 0x220080, {}, r.out);
        EXPECT_EQ(a.status, r.status) << r.out;
        // An ASSERT, because the comparison below uses a.bytes to form an iterator into the
        // output.
        ASSERT_EQ(a.bytes, r.answer.size()) << r.out;
        EXPECT_EQ(Bytes(a.out.begin(), a.out.begin() + a.bytes), r.answer) << r.out;
    }
}

TEST_F(NdDeviceTest, SmallRequestsAnswerAsDocumented)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    App::Answer page = app.Ioctl(control, kPageSize, {}, 4);
    EXPECT_EQ(page.status, STATUS_SUCCESS);
    EXPECT_EQ(page.out, U32s({4096}));
    EXPECT_EQ(app.Ioctl(control, kTraceControl, Bytes(3, 0)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(app.Ioctl(control, kTraceControl, Bytes(4, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(app.Ioctl(control, 0x220047).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(app.Ioctl(control, 0x2201FC).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(app.Ioctl(control, 0x220024).status, STATUS_INVALID_PARAMETER) << "unsupported proxy code";
    // The L2T text is bounded by what it can fill, not by the caller's output length.
    const ULONG huge = 64 * 1024 * 1024;
    void* out = app.process.Allocate(huge);
    ULONG bytes = 0;
    // Goes around the Ioctl helper so that the test chooses the output buffer itself, an
    // allocation in the process far larger than the text.
    EXPECT_EQ(g7::UserDeviceIoControl(app.process, control, kL2tDump, nullptr, 0, out, huge, &bytes), STATUS_SUCCESS);
    EXPECT_GT(bytes, 0u) << "the heading";
    EXPECT_LE(bytes, xriw_l2t_dump_bytes(adapter_));
}

// The L2T text goes through a buffer of its own: when that cannot be had the request
// says so, and when the caller's output cannot take the text nothing is written and the
// buffer still goes.
TEST_F(NdDeviceTest, TheL2tDumpReportsABufferItCannotHaveOrAnOutputItCannotWrite)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    const ULONG length = 4096;
    UCHAR* good = (UCHAR*)app.process.Allocate(length);
    UCHAR* readOnly = (UCHAR*)app.process.Allocate(length);
    ASSERT_TRUE(app.process.Protect(readOnly, length, false));
    // Memory outside the process, used as a kernel address. Being static it starts as zeros, which
    // the check at the end relies on to notice a write.
    static UCHAR kernel[4096];
    struct Row {
        const char* what;
        void* out;
        bool fail_allocation;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"no buffer for the text", good, true, STATUS_INSUFFICIENT_RESOURCES},
        {"unmapped output", (void*)(ULONG_PTR)0x10000, false, STATUS_INVALID_PARAMETER},
        {"read-only output", readOnly, false, STATUS_INVALID_PARAMETER},
        {"kernel output", kernel, false, STATUS_INVALID_PARAMETER},
        {"the caller's output", good, false, STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        // Makes allocations with the text buffer's tag fail. Output and length in this row are
        // good, so the status can come from the allocation alone.
        if (r.fail_allocation) g7::InjectFault(machine(), "pool:Qiwp");
        ULONG bytes = 0;
        EXPECT_EQ(g7::UserDeviceIoControl(app.process, control, kL2tDump, nullptr, 0, r.out, length, &bytes), r.status)
            << r.what;
        // Cleared before the next row, which needs the allocation to work in order to get as far
        // as the output.
        g7::ClearFaults(machine());
        if (r.status == STATUS_SUCCESS) {
            EXPECT_GT(bytes, 0u) << r.what;
        } else {
            EXPECT_EQ(bytes, 0u) << r.what;
        }
        // Checked after every row: the buffer has to be freed when copying the text out fails, not
        // just when it succeeds.
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("Qiwp")), 0u) << r.what;
    }
    EXPECT_EQ(std::memcmp(kernel, std::vector<UCHAR>(sizeof(kernel)).data(), sizeof(kernel)), 0);
}

// ---------------------------------------------------------------------------
// Requests whose buffers are the caller's addresses

TEST_F(NdDeviceTest, UserBuffersThatAreNotTheCallersGiveACleanError)
{
    App& app = NewApp();
    HANDLE control = app.Control();
    HANDLE bound = app.Bound(control);
    ASSERT_EQ(app.Ioctl(bound, kOpenVerbs).status, STATUS_SUCCESS);
    const ULONG64 key = app.FileHandle(bound);
    // Two pages: requests are placed at the start of the first, and good outputs begin at the
    // second, so an answer cannot overwrite the request.
    UCHAR* good = (UCHAR*)app.process.Allocate(8192);
    UCHAR* readOnly = (UCHAR*)app.process.Allocate(4096);
    ASSERT_TRUE(app.process.Protect(readOnly, 4096, false));
    static UCHAR kernel[4096];
    UCHAR* unmapped = (UCHAR*)(ULONG_PTR)0x10000;

    // The lengths also decide which cases are built. kWrite {16, 0} gets bad inputs only,
    // kPageSize {0, 4} bad outputs only, and kSlotRead {16, 4} both.
    struct Code {
        ULONG code;
        ULONG in;   // bytes the request needs, 0 = none
        ULONG out;  // bytes the answer needs, 0 = none
    } codes[] = {
        {kWrite, 16, 0},       {kRead, 16, 0},   {kSlotRead, 16, 4}, {kQueryHandle, 0, 8}, {kBindFile, 8, 0},
        {kMap, 40, 8},         {kUnmap, 40, 0},  {kEventBind, 16, 0}, {kPreClose, 16, 4}, {kTraceControl, 4, 0},
        {kPageSize, 0, 4},     {kProxyGet, 0, 320},
    };
    for (const Code& c : codes) {
        // A valid request, so that only the buffer is at fault.
        Bytes in = Header(3, key);
        in.resize(c.in == 0 ? 16 : std::max<ULONG>(c.in, 16));
        // Mappings use a 40-byte request with a layout of its own, so the header is replaced and
        // not just extended.
        if (c.code == kMap || c.code == kUnmap) {
            in.assign(40, 0);
            Put64(in, 16, 4096);
            Put64(in, 32, 0x20000);
        }
        if (c.code == kBindFile) in = Bytes(8, 0);
        std::memcpy(good, in.data(), in.size());
        struct Bad {
            const char* what;
            void* in;
            ULONG in_length;
            void* out;
            ULONG out_length;
        };
        std::vector<Bad> bad;
        if (c.in != 0) {
            bad.push_back({"NULL input", nullptr, c.in, good + 4096, c.out});
            bad.push_back({"unmapped input", unmapped, c.in, good + 4096, c.out});
            bad.push_back({"kernel input", kernel, c.in, good + 4096, c.out});
            bad.push_back({"input a byte short", good, c.in - 1, good + 4096, c.out});
            bad.push_back({"input past its page", good + 8192 - c.in + 1, c.in, good + 4096, c.out});
        }
        // Here the input is always the good one, so the output is what the request has to be
        // refused for.
        if (c.out != 0) {
            bad.push_back({"NULL output", good, c.in, nullptr, c.out});
            bad.push_back({"unmapped output", good, c.in, unmapped, c.out});
            bad.push_back({"read-only output", good, c.in, readOnly, c.out});
            bad.push_back({"kernel output", good, c.in, kernel, c.out});
            bad.push_back({"output a byte short", good, c.in, good + 4096, c.out - 1});
        }
        for (const Bad& b : bad) {
            if (b.in == good + 8192 - c.in + 1) continue;  // stays inside the allocation: not a fault
            // Read again before each request, because a write or read names command 3 and may
            // change its slot, and the next case must compare with the current value.
            const LONG slot3 = app.Slot(bound, 3);
            ULONG bytes = 0;
            NTSTATUS status =
                g7::UserDeviceIoControl(app.process, bound, c.code, b.in, b.in_length, b.out, b.out_length, &bytes);
            EXPECT_TRUE(status == STATUS_INVALID_PARAMETER || status == STATUS_INVALID_DEVICE_REQUEST ||
                        status == STATUS_SUCCESS)
                << std::hex << c.code << " " << b.what << " " << status;
            // Writes and reads are left out because the outcome of a command goes to its slot
            // while the request itself may succeed. For the other codes a bad buffer must fail the
            // request.
            if (c.code != kWrite && c.code != kRead) {
                EXPECT_NE(status, STATUS_SUCCESS) << std::hex << c.code << " " << b.what;
            }
            EXPECT_EQ(bytes, 0u) << std::hex << c.code << " " << b.what;
            // Checked after each request, so that a stray write is pinned to the code and the
            // buffer that caused it.
            EXPECT_EQ(std::memcmp(kernel, std::vector<UCHAR>(sizeof(kernel)).data(), sizeof(kernel)), 0)
                << std::hex << c.code << " " << b.what << ": a kernel address was written";
            if (c.code != kWrite && c.code != kRead) {
                EXPECT_EQ(app.Slot(bound, 3), slot3) << b.what;
            }
        }
    }
    EXPECT_EQ(app.FileHandle(bound), key) << "the handle kept its file";
}

// ---------------------------------------------------------------------------
// The CM proxy

class CmProxyTest : public NdDeviceTest {
protected:
    // Order matters: a handle needs its context from the bind and a file from kOpenVerbs before it
    // can become the proxy. record_ then points at the proxy state inside the device's extension,
    // so the tests see the driver's own state and not a copy.
    void SetUp() override
    {
        NdDeviceTest::SetUp();
        App& app = NewApp();
        app_ = &app;
        control_ = app.Control();
        proxy_ = app.Bound(control_);
        ASSERT_EQ(app.Ioctl(proxy_, kOpenVerbs).status, STATUS_SUCCESS);
        ASSERT_EQ(app.Ioctl(proxy_, kProxyOpen).status, STATUS_SUCCESS);
        auto* extension = (NdDeviceExtension*)NdisGetDeviceReservedExtension(adapter_->NdDeviceObject);
        record_ = &extension->Proxy;
    }
    // Queues a request the way the driver's CM side would. The identity sits at bytes 8 to 15 of
    // the 320-byte record, the status at 16 to 19, and the remaining 300 bytes are filled with a
    // pattern so that a truncated copy shows. The driver works on the item itself, so items_ keeps
    // it alive and the returned pointer stays good for the whole test.
    cm_proxy_dreq* Queue(ULONG64 identity)
    {
        auto* item = new cm_proxy_dreq{};
        std::memcpy(item->record + 8, &identity, 8);
        std::memset(item->record + 20, 0x5a, 300);
        cm_proxy_queue_dreq(record_, item);
        items_.emplace_back(item);
        return item;
    }
    LONG RecordStatus(const Bytes& record)
    {
        LONG s;
        std::memcpy(&s, record.data() + 16, 4);
        return s;
    }

    App* app_ = nullptr;
    HANDLE control_ = nullptr;
    HANDLE proxy_ = nullptr;
    cm_proxy* record_ = nullptr;
    std::vector<std::unique_ptr<cm_proxy_dreq>> items_;
};

TEST_F(CmProxyTest, GetTakesAQueuedRequestAndTheReplyAnswersIt)
{
    cm_proxy_dreq* item = Queue(0x77);
    // A byte too short is refused before a request is taken: the next get still receives the
    // queued one.
    EXPECT_EQ(app_->Ioctl(proxy_, kProxyGet, {}, 319).status, STATUS_INVALID_PARAMETER);
    App::Answer got = app_->Ioctl(proxy_, kProxyGet, {}, 320);
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.bytes, 320u);
    EXPECT_EQ(Bytes(got.out.begin(), got.out.end()), Bytes(item->record, item->record + 320));

    Bytes reply(item->record, item->record + 320);
    reply[100] = 0x11;
    Bytes unknown = reply;
    // Replies are matched by the identity at offset 8. Nothing with 0x78 was handed out, so this
    // reply has no request to answer.
    Put64(unknown, 8, 0x78);
    EXPECT_EQ(app_->Ioctl(proxy_, kProxyReply, unknown).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(app_->Ioctl(proxy_, kProxyReply, Bytes(319, 0)).status, STATUS_INVALID_PARAMETER);
    // Neither refused reply may signal the event, or whoever waits for the answer would go on with
    // a record nobody filled in.
    EXPECT_EQ(KeReadStateEvent(&item->answered), 0);
    ASSERT_EQ(app_->Ioctl(proxy_, kProxyReply, reply).status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&item->answered), 1);
    // The reply is copied into the queued item before the waiter looks at it; byte 100 is the one
    // changed above.
    EXPECT_EQ(item->record[100], 0x11);
    EXPECT_EQ(app_->Ioctl(proxy_, kProxyReply, reply).status, STATUS_INVALID_PARAMETER) << "answered once";
}

TEST_F(CmProxyTest, AGetWithNothingQueuedGivesUpAfterFiveSeconds)
{
    // Once before anything was queued, once after the queue drained: the signal of the
    // taken request does not wake the next get at once.
    for (int round = 0; round < 2; round++) {
        if (round == 1) {
            Queue(3);
            ASSERT_EQ(app_->Ioctl(proxy_, kProxyGet, {}, 320).status, STATUS_SUCCESS);
        }
        const LONGLONG before = machine().Now();
        App::Answer got = app_->Ioctl(proxy_, kProxyGet, {}, 320);
        EXPECT_EQ(got.status, STATUS_INVALID_PARAMETER) << round;
        EXPECT_EQ(got.bytes, 0u) << round;
        // The request fails and reports 0 bytes, yet the record in the output carries a status at
        // offset 16, which tells a timeout from other refusals.
        EXPECT_EQ(RecordStatus(got.out), -11) << round;
        // 50000000 units of 100 ns are 5 s. In the second round a signal left over from the
        // request just taken would end the wait early and fail here.
        EXPECT_GE(machine().Now() - before, 50000000) << round;
    }
}

TEST_F(CmProxyTest, OnlyOneProxyAndOnlyItNotifiesOrTakes)
{
    App& other = NewApp();
    HANDLE control = other.Control();
    HANDLE bound = other.Bound(control);
    // The other application has a file of its own, so its proxy open is refused because the place
    // is taken and not because something is missing.
    ASSERT_EQ(other.Ioctl(bound, kOpenUcma).status, STATUS_SUCCESS);
    EXPECT_EQ(other.Ioctl(bound, kProxyOpen).status, STATUS_INVALID_PARAMETER) << "busy";
    Bytes notice(290, 0);
    EXPECT_EQ(other.Ioctl(bound, kProxyNotify, notice, 4).status, STATUS_INVALID_PARAMETER);
    // Gives the queue something to hand out, so the refusal that follows is not just an empty
    // queue.
    Queue(1);
    EXPECT_EQ(other.Ioctl(bound, kProxyGet, {}, 320).status, STATUS_INVALID_PARAMETER) << "not the proxy";

    // Private data of 257 bytes: -22 in the answer, the request itself succeeds.
    notice[32] = 1;
    // Bytes 32 and 33 hold the length of the private data. With both set to 1 they read 0x0101 =
    // 257 in either byte order, one more than the 256 bytes that follow them in a 290-byte notice.
    notice[33] = 1;
    App::Answer big = app_->Ioctl(proxy_, kProxyNotify, notice, 4);
    EXPECT_EQ(big.status, STATUS_SUCCESS);
    EXPECT_EQ(big.out, U32s({(ULONG)-22}));
    notice[32] = 0;
    App::Answer searched = app_->Ioctl(proxy_, kProxyNotify, notice, 4);
    EXPECT_EQ(searched.status, STATUS_SUCCESS);
    EXPECT_EQ(searched.bytes, 4u);
    // The answer is a four-byte status, so an output of 3 is refused outright.
    EXPECT_EQ(app_->Ioctl(proxy_, kProxyNotify, notice, 3).status, STATUS_INVALID_PARAMETER);
}

// The search's count of UCMA files leaves out the proxy's own, which the table counts:
// a table that holds one more UCMA file than the search found is whole.
TEST_F(CmProxyTest, TheNotifySearchCountsTheProxysOwnFileAsFound)
{
    // The outcome of the count is visible only as a trace message, so tracing has to be on at
    // error level for the test to find it.
    WindbgTraceFlags |= TRACE_FLAG_DEBUG;
    WindbgTraceLevel = TRACE_LEVEL_ERROR;
    App& other = NewApp();
    HANDLE otherControl = other.Control();
    HANDLE ucma = other.Bound(otherControl);
    ASSERT_EQ(other.Ioctl(ucma, kOpenUcma).status, STATUS_SUCCESS);
    const Bytes notice(290, 0);
    // The fixture's proxy is a VERBS file: the table has one UCMA file, the search found
    // it, and the proxy's is missing.
    App::Answer a = app_->Ioctl(proxy_, kProxyNotify, notice, 4);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.out, U32s({(ULONG)-11})) << "no such connection";
    // The search adds one for the proxy's own file to the one it found, giving 2, while the table
    // counts 1 because the VERBS proxy is not among its UCMA files.
    EXPECT_EQ(g7::TraceCount(machine(), "Hash table BUSTED - not all CM files found (2 :1)"), 1u);

    // A UCMA file as the proxy: the table's two UCMA files are the one found plus it.
    ASSERT_EQ(app_->Ioctl(proxy_, kCloseFile).status, STATUS_SUCCESS);
    // A new handle takes over as proxy. Closing the old proxy's file just before freed the place,
    // without which the kProxyOpen below would be refused as busy.
    HANDLE ucmaProxy = app_->Bound(control_);
    ASSERT_EQ(app_->Ioctl(ucmaProxy, kOpenUcma).status, STATUS_SUCCESS);
    ASSERT_EQ(app_->Ioctl(ucmaProxy, kProxyOpen).status, STATUS_SUCCESS);
    // The message from the first half is still recorded and would be counted again below.
    g7::ClearTrace(machine());
    a = app_->Ioctl(ucmaProxy, kProxyNotify, notice, 4);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.out, U32s({(ULONG)-11}));
    // One file found plus the proxy's own makes 2, and the table now holds two UCMA files, so the
    // counts agree and nothing is reported.
    EXPECT_EQ(g7::TraceCount(machine(), "BUSTED"), 0u);
}

TEST_F(CmProxyTest, ClosingTheProxyWakesAWaitingGetAndFailsPendingRequests)
{
    cm_proxy_dreq* taken = Queue(5);
    ASSERT_EQ(app_->Ioctl(proxy_, kProxyGet, {}, 320).status, STATUS_SUCCESS);
    cm_proxy_dreq* waiting = Queue(6);
    // Takes the second request as well, so the queue is empty and the get in the thread below has
    // to wait.
    ASSERT_EQ(app_->Ioctl(proxy_, kProxyGet, {}, 320).status, STATUS_SUCCESS);
    (void)waiting;
    struct Getter {
        App* app;
        HANDLE proxy;
        App::Answer answer;
    } getter{app_, proxy_, {}};
    PKTHREAD t = g7_test::StartSystemThread(
        [](PVOID p) {
            auto* g = (Getter*)p;
            g->answer = g->app->Ioctl(g->proxy, kProxyGet, {}, 320);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &getter);
    // Let the get start waiting, then take the proxy's file away.
    auto waiters = [&] {
        KLOCK_QUEUE_HANDLE lock;
        // The thread changes the counter while this one polls it, so it is read under the lock
        // that guards it.
        KeAcquireInStackQueuedSpinLock(&record_->waiter_lock, &lock);
        const LONG n = record_->waiters;
        KeReleaseInStackQueuedSpinLock(&lock);
        return n;
    };
    // Up to 100 tries with a delay of 1 ms each, since -10000 is a relative time in units of 100
    // ns. The limit keeps a get that never waits from hanging the test; the check after the loop
    // reports it.
    for (int i = 0; i < 100 && waiters() == 0; i++) {
        LARGE_INTEGER d;
        d.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    }
    EXPECT_EQ(waiters(), 1);
    EXPECT_EQ(record_->in_progress, 1);
    const LONGLONG before = machine().Now();
    ASSERT_EQ(app_->Ioctl(proxy_, kCloseFile).status, STATUS_SUCCESS);
    // The answer is written by the thread, so it may be read only after the join.
    g7_test::JoinSystemThread(t);
    // An undisturbed get gives up after 5 s, so finishing sooner shows that the close woke it.
    EXPECT_LT(machine().Now() - before, 50000000) << "woken, not timed out";
    EXPECT_EQ(getter.answer.status, STATUS_INVALID_PARAMETER);
    // A different status from the -11 of a timeout, so the caller can tell that the proxy was
    // closed.
    EXPECT_EQ(RecordStatus(getter.answer.out), -512);
    // A request handed out but not yet answered is ended as well: its event is signalled and its
    // record gets -125, so a thread waiting for the reply does not wait for a proxy that has gone.
    EXPECT_EQ(KeReadStateEvent(&taken->answered), 1);
    LONG status;
    std::memcpy(&status, taken->record + 16, 4);
    EXPECT_EQ(status, -125);
    EXPECT_EQ(record_->proxy, nullptr);
}

}  // namespace

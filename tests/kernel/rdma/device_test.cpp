// The RDMA device registry: unique names, the mandatory operations, clients and their
// per-device data with roll-back, event handlers, and the core's start and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_provider.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "nic/trace_log.h"
#include "rdma/mem.h"

namespace {

// The tests drive the device registry on a simulated machine and judge it from return codes,
// device fields, pool counts and trace messages. The fixture starts the core before each of its
// tests; a test then creates fake devices, registers them and checks what the core did. TestClient
// callbacks report into the shared g_recorder, which the tests using them reset first. Teardown
// unregisters and deletes the devices, stops the core and turns whatever the machine reports at
// shutdown into test failures.
const fake::Mac kDeviceMac = {0x00, 0x07, 0x43, 0x10, 0x20, 0x30};

// Members are constructed in declaration order, so machine_ exists before scope_ refers to it, and
// both exist before the adapter. The devices in devices_ are raw pointers that TearDown deletes,
// so a test may unregister a device but must not delete it.
class RdmaDeviceTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    fake::Adapter adapter_{0, 12, kDeviceMac};
    std::vector<fake::Device*> devices_;

    void SetUp() override { ASSERT_EQ(ib_core_init(), 0); }

    // The order matters: a device still registered must leave the core before it is deleted, and
    // the core stops before the machine is shut down. The state check is needed because tests
    // leave devices behind that were refused or already unregistered.
    void TearDown() override
    {
        for (fake::Device* d : devices_) {
            if (d->ibdev.reg_state == IB_DEV_REGISTERED) ib_unregister_device(&d->ibdev);
            fake::DeleteDevice(d);
        }
        ib_core_cleanup();
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    fake::Device* NewDevice()
    {
        fake::Device* d = fake::NewDevice(adapter_.ctx(), kDeviceMac);
        devices_.push_back(d);
        return d;
    }

    // Registers a new device: its name, or the error text.
    std::string Register()
    {
        // The device joins devices_ even when registration fails, so indexes into devices_ follow
        // creation order and need not match the number in the name.
        fake::Device* d = NewDevice();
        int ret = ib_register_device(&d->ibdev);
        return ret == 0 ? std::string(d->ibdev.name) : "error " + std::to_string(ret);
    }
};

TEST_F(RdmaDeviceTest, NamesTakeTheLowestFreeIndex)
{
    EXPECT_EQ(Register(), "tarnet_0");
    EXPECT_EQ(Register(), "tarnet_1");
    ib_unregister_device(&devices_[0]->ibdev);
    EXPECT_EQ(devices_[0]->ibdev.reg_state, IB_DEV_UNREGISTERED);
    EXPECT_EQ(Register(), "tarnet_0") << "the index of the unregistered device is free again";
    EXPECT_EQ(Register(), "tarnet_2");
    // This is the fourth device created, named tarnet_2: index 0 had been reused by the third,
    // leaving 0 and 1 taken.
    EXPECT_EQ(devices_[3]->ibdev.reg_state, IB_DEV_REGISTERED);
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("cdv1")), 0u) << "the name bitmap is freed";

    // A name without a number is kept as it is.
    fake::Device* fixed = NewDevice();
    strcpy(fixed->ibdev.name, "tarnetX");
    ASSERT_EQ(ib_register_device(&fixed->ibdev), 0);
    EXPECT_STREQ(fixed->ibdev.name, "tarnetX");
}

TEST_F(RdmaDeviceTest, NameFailuresLeaveTheDeviceOut)
{
    g7::InjectFault(machine_, "pool:cdv1");
    EXPECT_EQ(Register(), "error -12");
    // Without this the last registration of the test could fail on the same bitmap allocation
    // instead of showing that index 0 is free.
    g7::ClearFaults(machine_);

    // Only one "%d" is a template; anything else would be handed to a formatter.
    fake::Device* odd = NewDevice();
    strcpy(odd->ibdev.name, "tarnet_%s");
    EXPECT_EQ(ib_register_device(&odd->ibdev), -RDMA_EINVAL);
    EXPECT_EQ(odd->ibdev.reg_state, IB_DEV_UNINITIALIZED);
    EXPECT_EQ(Register(), "tarnet_0") << "neither failure holds an index";
}

TEST_F(RdmaDeviceTest, EveryMandatoryOperationIsChecked)
{
    // Pairing the member's name with its byte offset lets one loop clear any operation and look
    // for its name in the trace.
    struct Slot {
        const char* name;
        size_t offset;
    };
#define SLOT(x) {#x, offsetof(ib_device, x)}
    const Slot mandatory[] = {SLOT(query_device), SLOT(query_port),    SLOT(query_pkey), SLOT(query_gid),
                              SLOT(alloc_pd),     SLOT(dealloc_pd),    SLOT(create_ah),  SLOT(destroy_ah),
                              SLOT(create_qp),    SLOT(modify_qp),     SLOT(destroy_qp), SLOT(post_send),
                              SLOT(post_recv),    SLOT(create_cq),     SLOT(destroy_cq), SLOT(poll_cq),
                              SLOT(req_notify_cq), SLOT(dereg_mr)};
#undef SLOT
    WindbgTraceFlags |= TRACE_FLAG_INIT;
    for (const Slot& slot : mandatory) {
        SCOPED_TRACE(slot.name);
        fake::Device* d = NewDevice();
        // The cast to UCHAR* makes the offset count in bytes; zeroing one pointer's width there
        // leaves exactly one operation null.
        memset((UCHAR*)&d->ibdev + slot.offset, 0, sizeof(PVOID));
        // Cleared on each pass so that the expected count of 1 belongs to this device alone. The
        // message names tarnet_0 every time because a refused device does not keep its index.
        g7::ClearTrace(machine_);
        EXPECT_EQ(ib_register_device(&d->ibdev), -RDMA_EINVAL);
        EXPECT_EQ(g7::TraceCount(machine_, std::string("Device tarnet_0 is missing mandatory function ") + slot.name),
                  1u);
        EXPECT_EQ(d->ibdev.reg_state, IB_DEV_UNINITIALIZED);
    }
    // Optional slots left empty are no reason to refuse.
    fake::Device* d = NewDevice();
    d->ibdev.query_qp = nullptr;
    d->ibdev.modify_cq = nullptr;
    d->ibdev.attach_mcast = nullptr;
    EXPECT_EQ(ib_register_device(&d->ibdev), 0);
    EXPECT_STREQ(d->ibdev.name, "tarnet_0") << "none of the refused devices was listed";
}

TEST_F(RdmaDeviceTest, ADeviceWithoutDmaHandleIsRefused)
{
    fake::Device* d = NewDevice();
    // The handle is cleared on the adapter context after the device is created, so it is
    // registration that meets the null. The adapter belongs to this test's own fixture object, so
    // other tests are not affected.
    adapter_.ctx()->DmaAdapterHandle = nullptr;
    g7::ClearTrace(machine_);
    EXPECT_EQ(ib_register_device(&d->ibdev), -RDMA_EINVAL);
    EXPECT_EQ(g7::TraceCount(machine_, "Unable to get VBD_DMA_HANDLE for IB device"), 1u);
    EXPECT_EQ(d->ibdev.dma_handle, nullptr);
}

// Clients that record their calls; one of them can be told to refuse a device.
struct Recorder {
    std::vector<std::string> calls;
    ib_device* refuse = nullptr;
};
// Global because the client callbacks are static functions that receive only the device. It
// outlives each test, hence the assignment of {} at the start of those that use it.
Recorder g_recorder;

// Each N gives a separate static client, whose address is the key for its per-device data. The
// data value is 0x100 * N, so client 2 stores 0x200: never null, and different for each client.
template <int N>
struct TestClient {
    static int Add(ib_device* device)
    {
        // Recorded before the refusal check, so a refused add still shows up in the calls.
        g_recorder.calls.push_back("add" + std::to_string(N) + " " + device->name);
        // Only client 2 can refuse, and it returns before storing data. With refuse null, no
        // device matches.
        if (device == g_recorder.refuse && N == 2) return -RDMA_ENOMEM;
        ib_set_client_data(device, &client, (PVOID)(ULONG_PTR)(0x100 * N));
        return 0;
    }
    static void Remove(ib_device* device)
    {
        // The client data is not cleared here, so a null read after removal is the core's doing.
        g_recorder.calls.push_back("remove" + std::to_string(N) + " " + device->name);
    }
    static inline ib_client client = {"test", Add, Remove, {}};
};

using V = std::vector<std::string>;

TEST_F(RdmaDeviceTest, AClientThatRefusesADeviceRollsItsRegistrationBack)
{
    g_recorder = {};
    ASSERT_EQ(Register(), "tarnet_0");
    ASSERT_EQ(ib_register_client(&TestClient<1>::client), 0);
    ASSERT_EQ(ib_register_client(&TestClient<2>::client), 0);
    ASSERT_EQ(ib_register_client(&TestClient<3>::client), 0);
    EXPECT_EQ(g_recorder.calls, (V{"add1 tarnet_0", "add2 tarnet_0", "add3 tarnet_0"}));

    fake::Device* second = NewDevice();
    g_recorder.calls.clear();
    // Client 1 accepts tarnet_1 and client 2 refuses it, so the roll-back has exactly one client
    // to remove.
    g_recorder.refuse = &second->ibdev;
    EXPECT_EQ(ib_register_device(&second->ibdev), -RDMA_ENOMEM);
    EXPECT_EQ(g_recorder.calls, (V{"add1 tarnet_1", "add2 tarnet_1", "remove1 tarnet_1"}))
        << "the clients added before the refusal are removed, in list order; the third is never asked";
    EXPECT_EQ(second->ibdev.reg_state, IB_DEV_UNINITIALIZED);
    EXPECT_EQ(ib_get_client_data(&second->ibdev, &TestClient<1>::client), nullptr);
    EXPECT_EQ(ib_get_client_data(&devices_[0]->ibdev, &TestClient<1>::client), (PVOID)0x100);

    // The refused device is not in the list: a client registered now does not see it,
    // and the next device takes the index it had.
    g_recorder.calls.clear();
    g_recorder.refuse = nullptr;
    ib_unregister_client(&TestClient<3>::client);
    ASSERT_EQ(ib_register_client(&TestClient<3>::client), 0);
    EXPECT_EQ(g_recorder.calls, (V{"remove3 tarnet_0", "add3 tarnet_0"}));
    EXPECT_EQ(Register(), "tarnet_1");

    // Unregistration removes the clients in reverse order.
    g_recorder.calls.clear();
    ib_unregister_device(&devices_[0]->ibdev);
    EXPECT_EQ(g_recorder.calls, (V{"remove3 tarnet_0", "remove2 tarnet_0", "remove1 tarnet_0"}));
    EXPECT_EQ(ib_get_client_data(&devices_[0]->ibdev, &TestClient<2>::client), nullptr);

    // The client objects are static and outlive the fixture, so they are taken off the core's list
    // before the test ends.
    ib_unregister_client(&TestClient<3>::client);
    ib_unregister_client(&TestClient<2>::client);
    ib_unregister_client(&TestClient<1>::client);
}

TEST_F(RdmaDeviceTest, AClientThatRefusesADeviceIsNotRegistered)
{
    g_recorder = {};
    ASSERT_EQ(Register(), "tarnet_0");
    ASSERT_EQ(Register(), "tarnet_1");
    // Refusing the second device rather than the first leaves one accepted device, tarnet_0, for
    // the roll-back to remove.
    g_recorder.refuse = &devices_[1]->ibdev;
    EXPECT_EQ(ib_register_client(&TestClient<2>::client), -RDMA_ENOMEM);
    EXPECT_EQ(g_recorder.calls, (V{"add2 tarnet_0", "add2 tarnet_1", "remove2 tarnet_0"}));
    for (fake::Device* d : devices_) EXPECT_EQ(ib_get_client_data(&d->ibdev, &TestClient<2>::client), nullptr);

    g_recorder.calls.clear();
    g_recorder.refuse = nullptr;
    EXPECT_EQ(Register(), "tarnet_2");
    EXPECT_TRUE(g_recorder.calls.empty()) << "the client left the list";
}

TEST_F(RdmaDeviceTest, ClientDataFailuresAndMisses)
{
    g_recorder = {};
    ASSERT_EQ(ib_register_client(&TestClient<1>::client), 0);
    // The cache client's record is the first allocation of its tag; the test client's
    // is the second.
    g7::InjectFault(machine_, "pool:cdv2", {.skip = 1, .count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
    g7::ClearTrace(machine_);
    EXPECT_EQ(Register(), "error -12");
    EXPECT_EQ(g7::TraceCount(machine_, "Couldn't allocate client context for tarnet_0/test"), 1u);
    // The missing record stops registration before the client's add callback is reached.
    EXPECT_TRUE(g_recorder.calls.empty());
    g7::ClearFaults(machine_);

    ASSERT_EQ(Register(), "tarnet_0");
    static ib_client stranger = {"stranger", nullptr, nullptr, {}};
    g7::ClearTrace(machine_);
    // The failed registration left its device at devices_[0], so tarnet_0 is devices_[1]. The
    // stranger was never registered, so the device holds no record for it and the value is dropped
    // with a trace message.
    ib_set_client_data(&devices_[1]->ibdev, &stranger, (PVOID)1);
    EXPECT_EQ(g7::TraceCount(machine_, "No client context found for tarnet_0/stranger"), 1u);
    EXPECT_EQ(ib_get_client_data(&devices_[1]->ibdev, &stranger), nullptr);
    ib_unregister_client(&TestClient<1>::client);
}

// The handler is embedded so that the callback, given only the handler's address, can find the
// counters around it. An EventCount must therefore stay in place while its handler is registered.
struct EventCount {
    ib_event_handler handler;
    std::vector<ULONG> kinds;
    KIRQL irql = PASSIVE_LEVEL;
};

void CountEvent(ib_event_handler* handler, ib_event* event)
{
    // Subtracts the offset of the handler member from its address to get back to the enclosing
    // EventCount.
    auto* c = CONTAINING_RECORD(handler, EventCount, handler);
    c->kinds.push_back(event->event);
    c->irql = KeGetCurrentIrql();
}

TEST_F(RdmaDeviceTest, EventsReachTheHandlersOfTheirDevice)
{
    ASSERT_EQ(Register(), "tarnet_0");
    ASSERT_EQ(Register(), "tarnet_1");
    EventCount a, b;
    a.handler = {&devices_[0]->ibdev, CountEvent, {}};
    b.handler = {&devices_[1]->ibdev, CountEvent, {}};
    EXPECT_EQ(ib_register_event_handler(&a.handler), 0);
    EXPECT_EQ(ib_register_event_handler(&b.handler), 0);

    ib_event event{};
    // The device in the event selects the handlers: a is registered on this device and b on the
    // other, so only a may record it.
    event.device = &devices_[0]->ibdev;
    event.element.port_num = 1;
    event.event = 9;
    ib_dispatch_event(&event);
    EXPECT_EQ(a.kinds, std::vector<ULONG>{9});
    EXPECT_TRUE(b.kinds.empty());
    EXPECT_EQ(a.irql, DISPATCH_LEVEL) << "handlers run under the device's spin lock";

    // The second dispatch must leave a's count at 1. Both handlers live on this function's stack,
    // so both are unregistered before it returns.
    EXPECT_EQ(ib_unregister_event_handler(&a.handler), 0);
    ib_dispatch_event(&event);
    EXPECT_EQ(a.kinds.size(), 1u);
    EXPECT_EQ(ib_unregister_event_handler(&b.handler), 0);
}

TEST_F(RdmaDeviceTest, OnlyTheLastCleanupStopsTheCore)
{
    // Together with the call in SetUp this makes two starts. The cleanup below balances one, and
    // TearDown's is the last.
    ASSERT_EQ(ib_core_init(), 0);  // a second user: no work
    ASSERT_EQ(Register(), "tarnet_0");
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("cdv2")), 1u) << "the cache client's data";
    ib_unregister_device(&devices_[0]->ibdev);
    ib_core_cleanup();
    // Still started: the cache client adds itself to the next device.
    ASSERT_EQ(Register(), "tarnet_0");
    // One again, not two: the first device's record went away with its unregistration, and the new
    // device received its own.
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("cdv2")), 1u);
    EXPECT_NE(devices_[1]->ibdev.gid_cache, nullptr);
}

// Uses no fixture, since the mapping is called without a started core or a device.
TEST(RdmaTransportTest, NodeTypesMapToTransports)
{
    EXPECT_EQ(rdma_node_get_transport(RDMA_NODE_RNIC), RDMA_TRANSPORT_IWARP);
    EXPECT_EQ(rdma_node_get_transport(RDMA_NODE_IB_CA), RDMA_TRANSPORT_IB);
    EXPECT_EQ(rdma_node_get_transport(RDMA_NODE_IB_SWITCH), RDMA_TRANSPORT_IB);
    // A value that is not one of the named node types used above falls to the IB transport; only
    // the RNIC type is expected to give iWARP here.
    EXPECT_EQ(rdma_node_get_transport(0), RDMA_TRANSPORT_IB);
}

}  // namespace

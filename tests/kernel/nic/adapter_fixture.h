// Adapters brought up the way the system does it: qvg7ndis loaded on a machine, a
// g7::BusChild (with its simulated adapter) per adapter, NDIS adding the adapter over the
// child's PDO and driving InitializeEx. At the end every initialised adapter is halted
// and every adapter removed through NDIS, the bus children go, the driver unloads and
// the machine shuts down: leaked pool, DMA, interrupts, devices or registrations fail
// the test.
//
//   class MyTest : public nictest::NicAdapterTest {};
//   TEST_F(MyTest, X) {
//       size_t a = AddBusAdapter(g7::ChipGeneration::G9);
//       SetAdapterDword(a, "*RSS", 0);           // registry, before initialisation
//       ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
//       NicCtx* n = nic(a);  ...
//   }
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/ndis.h"
#include "g7/registry.h"
#include "kernel/iwarp/device_fixture.h"
#include "nic/queue_accounting.h"
#include "nic_driver_fixture.h"
#include "rdma/ndk_provider.h"
#include "rdma/ndk_provider_seams.h"

namespace nictest {

class NicAdapterTest : public NicDriverTest {
protected:
    static NTSTATUS NoNdkStart(NicCtx*) { return STATUS_NOT_SUPPORTED; }

    void SetUp() override
    {
        NicDriverTest::SetUp();
        // An adapter asking for NDK gets its RDMA queues but no NDK start unless the test
        // sets the seams (the iWARP device's tests) or clears them (the NDK provider's).
        G7Ndk_AdapterInitTestHook = NoNdkStart;
        G7Ndk_AdapterExitTestHook = NULL;
        // The per-bus queue counters are keyed by the bus driver object and never
        // released; each test's machine has a bus driver of its own.
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
    }

    void TearDown() override
    {
        DropAdapters();
        G7Ndk_AdapterInitTestHook = NULL;
        G7Ndk_AdapterExitTestHook = NULL;
        NicDriverTest::TearDown();
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
    }

    // The NDIS version the machine's NDIS accepts (the driver registers the newest it
    // can). Call before the first AddBusAdapter.
    void SetNdisVersion(UCHAR major, UCHAR minor) { g7::NdisSetHighestVersion(machine(), major, minor); }

    // Loads the driver when it is not loaded yet.
    void EnsureDriverLoaded()
    {
        if (driverLoaded_) return;
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        driverLoaded_ = true;
    }

    // Makes a bus child and has NDIS add an adapter over its PDO. Returns the adapter's
    // index in this test. A failed add fails the test.
    size_t AddBusAdapter(g7::BusChildConfig config)
    {
        EnsureDriverLoaded();
        auto entry = std::make_unique<Entry>();
        entry->bus = std::make_unique<g7::BusChild>(std::move(config));
        NDIS_STATUS status = g7::NdisAddDevice(machine(), driver(), entry->bus->pdo(), &entry->ndis);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "NdisAddDevice";
        entries_.push_back(std::move(entry));
        return entries_.size() - 1;
    }
    size_t AddBusAdapter(g7::ChipGeneration chip = g7::ChipGeneration::G9)
    {
        return AddBusAdapter(g7::DefaultBusChildConfig(chip));
    }

    // MiniportInitializeEx through NDIS.
    NDIS_STATUS InitializeAdapter(size_t i, const g7::NdisInitializeOptions& options = {})
    {
        return g7::NdisInitializeAdapter(ndis(i), options);
    }

    // MiniportHaltEx through NDIS (only for an adapter NDIS has initialised).
    void HaltAdapter(size_t i, NDIS_HALT_ACTION action = NdisHaltDeviceDisabled)
    {
        g7::NdisHaltAdapter(ndis(i), action);
    }

    // Registry values of the adapter's driver key (read at initialisation).
    void SetAdapterDword(size_t i, std::string_view name, ULONG value)
    {
        g7::RegistrySetDword(machine(), g7::NdisAdapterKeyPath(ndis(i)), name, value);
    }
    void SetAdapterString(size_t i, std::string_view name, std::string_view value)
    {
        g7::RegistrySetString(machine(), g7::NdisAdapterKeyPath(ndis(i)), name, value);
    }

    g7::NdisAdapter* ndis(size_t i) { return entries_.at(i)->ndis; }
    g7::BusChild& bus(size_t i) { return *entries_.at(i)->bus; }
    g7::SimAdapter& sim(size_t i) { return entries_.at(i)->bus->adapter(); }
    // The adapter context NDIS holds for the adapter (NULL before a successful
    // initialisation).
    NicCtx* nic(size_t i) { return static_cast<NicCtx*>(g7::NdisAdapterContext(ndis(i))); }
    ADD_DEVICE_CONTEXT* addContext(size_t i) { return AddContext(ndis(i)); }
    size_t adapterCount() const { return entries_.size(); }

    // NDIS halts only a paused adapter, unless it was shut down or surprise-removed,
    // after which only the halt may follow: tests that do either mark the adapter.
    void OnlyHaltFollows(size_t a) { onlyHalt_.push_back(a); }
    void PauseIfRunning(size_t a)
    {
        for (size_t marked : onlyHalt_)
            if (marked == a) return;
        if (g7::NdisAdapterStateOf(ndis(a)) != g7::NdisAdapterRunState::Running) return;
        EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    }
    void Halt(size_t a, NDIS_HALT_ACTION action = NdisHaltDeviceDisabled)
    {
        PauseIfRunning(a);
        HaltAdapter(a, action);
    }
    // A G9 adapter initialised with *NetworkDirect, its iWARP device up as the NDK start
    // brings it.
    size_t NdkAdapter()
    {
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
        size_t a = AddBusAdapter(g7::ChipGeneration::G9);
        SetAdapterDword(a, "*NetworkDirect", 1);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_NE(nic(a)->UldContext, nullptr);
        return a;
    }
    // A G9 adapter initialised and restarted (running).
    size_t RunningAdapter()
    {
        size_t a = AddBusAdapter(g7::ChipGeneration::G9);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    // Removes every adapter (pausing a running one, then NDIS halts an initialised one)
    // and drops the bus children. Called at the end of each test; a test may call it
    // earlier.
    void DropAdapters()
    {
        while (!entries_.empty()) {
            const size_t a = entries_.size() - 1;
            std::unique_ptr<Entry>& last = entries_.back();
            if (last->ndis != nullptr) {
                PauseIfRunning(a);
                g7::NdisAdapterRunState state = g7::NdisAdapterStateOf(last->ndis);
                if (state == g7::NdisAdapterRunState::Paused || state == g7::NdisAdapterRunState::Running)
                    g7::NdisHaltAdapter(last->ndis, NdisHaltDeviceDisabled);
                g7::NdisRemoveDevice(last->ndis);
            }
            // Whatever path the adapter took, it detached from its bus with nothing of
            // its freed context left registered there.
            for (const std::string& left : last->bus->RegisteredAtDetach())
                ADD_FAILURE() << "adapter " << a << " detached with its " << left << " still registered";
            last->bus.reset();
            entries_.pop_back();
        }
        onlyHalt_.clear();
        machine().Drain();
    }

private:
    struct Entry {
        std::unique_ptr<g7::BusChild> bus;
        g7::NdisAdapter* ndis = nullptr;
    };
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<size_t> onlyHalt_;
    bool driverLoaded_ = false;
};

}  // namespace nictest

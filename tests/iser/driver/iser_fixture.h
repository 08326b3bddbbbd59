// A machine with qviserx64's DriverEntry run on a driver object of the test (the driver
// is linked in, so its globals are the test program's), an iSER function of a G9
// adapter on the simulated bus, and the Storport adapter made for it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/frame.h"
#include "driver/hba.h"
#include "g7/bus.h"
#include "g7/errlog.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/registry.h"
#include "g7/storport.h"
#include "test_driver.h"

namespace iser_test {

inline constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qviserx64";

using TestDriver = g7test::TestDriver;

class IserDriverTest : public ::testing::Test {
protected:
    static g7::MachineConfig Config()
    {
        g7::MachineConfig c;
        c.processors_per_group = {8};
        c.numa_nodes = 2;
        return c;
    }

    void SetUp() override
    {
        g7::RegistrySetDword(machine_, kServiceKey, "Start", 0);
        ASSERT_EQ(DriverEntry(&driver_.object, &driver_.registry_path), STATUS_SUCCESS);
        bus_ = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Iser));
        ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (adapter_ != nullptr) g7::StorportRemoveDevice(adapter_);
        if (driver_.object.DriverUnload != nullptr) driver_.object.DriverUnload(&driver_.object);
        // Every detach of the adapter withdrew what it had registered with the bus.
        for (const std::string& left : bus_->RegisteredAtDetach()) ADD_FAILURE() << "left registered at detach: " << left;
        bus_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Finds and initialises the adapter (no scan unless asked).
    void Start(bool scan = false)
    {
        g7::StorportStartOptions options;
        options.scan = scan;
        options.poison_completed_extensions = true;
        ASSERT_EQ(g7::StorportStartDevice(adapter_, options), STATUS_SUCCESS);
        ext_ = static_cast<iSCSIHBAExtension*>(g7::StorportDeviceExtension(adapter_));
        // The link read at start queues the link-up work: let it end.
        machine_.Drain();
    }

    void Remove()
    {
        g7::StorportRemoveDevice(adapter_);
        adapter_ = nullptr;
        ext_ = nullptr;
    }

    // The event-log texts written since the last call.
    std::vector<std::string> TakeEvents()
    {
        std::vector<std::string> texts;
        for (const auto& r : g7::ErrorLogRecords(machine_)) texts.push_back(r.strings.empty() ? "" : r.strings[0]);
        g7::ClearErrorLog(machine_);
        return texts;
    }

    g7::Machine machine_{Config()};
    g7::MachineScope scope_{machine_};
    TestDriver driver_{u"qviserx64"};
    std::unique_ptr<g7::BusChild> bus_;
    g7::StorportAdapter* adapter_ = nullptr;
    iSCSIHBAExtension* ext_ = nullptr;
};

// Holds both system workers in a work item of its own until Release, so work queued
// meanwhile has not run yet; Free after the machine drained.
struct BusySystemWorkers {
    struct Blocker {
        KEVENT go;
        PIO_WORKITEM item;
    } blockers[2];

    void Occupy(PDEVICE_OBJECT device)
    {
        for (Blocker& b : blockers) {
            KeInitializeEvent(&b.go, NotificationEvent, FALSE);
            b.item = IoAllocateWorkItem(device);
            ASSERT_NE(b.item, nullptr);
            IoQueueWorkItem(
                b.item,
                [](PDEVICE_OBJECT, PVOID context) {
                    KeWaitForSingleObject(&static_cast<Blocker*>(context)->go, Executive, KernelMode, FALSE, nullptr);
                },
                DelayedWorkQueue, &b);
        }
    }
    void Release()
    {
        for (Blocker& b : blockers) KeSetEvent(&b.go, IO_NO_INCREMENT, FALSE);
    }
    void Free()
    {
        for (Blocker& b : blockers) IoFreeWorkItem(b.item);
    }
};

inline g7::StorportRequest Request(UCHAR function, UCHAR target = 0, ULONG data = 0, ULONG timeout = 10)
{
    g7::StorportRequest r;
    r.function = function;
    r.target_id = target;
    r.data.assign(data, 0);
    r.timeout_seconds = timeout;
    return r;
}

// A WMI request to the adapter for the block of index Index in its WMI library's GUID
// list: sub-function Sub with a buffer of Buffer bytes (at least Input's), Input at its
// start, and Method for a method call.
inline g7::StorportRequest AdapterWmiRequest(iSCSIHBAExtension* ext, UCHAR sub, ULONG index, ULONG buffer,
                                             const std::vector<UCHAR>& input = {}, ULONG method = 0,
                                             ULONG timeout = 60)
{
    g7::StorportRequest r = Request(SRB_FUNCTION_WMI, 0, std::max<ULONG>(buffer, static_cast<ULONG>(input.size())),
                                    timeout);
    r.wmi_sub_function = sub;
    r.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
    r.wmi_guid = *ext->WmiLibContext.GuidList[index].Guid;
    r.wmi_item_or_method_id = method;
    r.wmi_input_size = static_cast<ULONG>(input.size());
    if (!input.empty()) std::memcpy(r.data.data(), input.data(), input.size());
    return r;
}

inline g7::StorportRequest Read10(UCHAR target, ULONG timeout = 10)
{
    g7::StorportRequest r = Request(SRB_FUNCTION_EXECUTE_SCSI, target, 512, timeout);
    r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.srb_flags = SRB_FLAGS_DATA_IN;
    return r;
}

}  // namespace iser_test

// A machine with qvnvmfx64's DriverEntry run on a driver object of the test (the driver
// is linked in, so its globals are the test program's), an NVMe function of a G9
// adapter on the simulated bus, paired with a network interface of the machine, and
// the Storport adapter made for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "g7/bus.h"
#include "g7/errlog.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/registry.h"
#include "g7/storport.h"
#include "ndksock.h"
#include "test_driver.h"

namespace nvmf_test {

using TestDriver = g7test::TestDriver;

class NvmfDriverTest : public ::testing::Test {
protected:
    static g7::MachineConfig Config()
    {
        g7::MachineConfig c;
        c.processors_per_group = {4};
        c.numa_nodes = 2;
        return c;
    }

    void SetUp() override
    {
        ASSERT_EQ(DriverEntry(&driver_.object, &driver_.registry_path), STATUS_SUCCESS);
        bus_ = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Nvmf));
        g7::NetInterfaceConfig nic;
        nic.mac = {0x02, 0x47, 0x37, 0x00, 0x00, 0x01};
        if_index_ = g7::AddNetInterface(machine_, nic);
        bus_->PairWithNetInterface(if_index_);
        ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
        TakeEvents();
    }

    void TearDown() override
    {
        if (adapter_ != nullptr) g7::StorportRemoveDevice(adapter_);
        if (driver_.object.DriverUnload != nullptr) driver_.object.DriverUnload(&driver_.object);
        // Whatever path the adapter took, it left the bus with nothing of its freed
        // extension registered there.
        for (const std::string& left : bus_->RegisteredAtDetach())
            ADD_FAILURE() << "the adapter detached with its " << left << " still registered";
        bus_.reset();
        for (const auto& f : machine_.Shutdown()) {
            bool expected = false;
            for (const std::string& e : expected_findings_) expected = expected || f.text.find(e) != std::string::npos;
            if (!expected) ADD_FAILURE() << f.kind << ": " << f.text;
        }
    }

    NTSTATUS Start(const std::string& argument = "", ULONG dump_region = 0)
    {
        g7::StorportStartOptions options;
        options.scan = false;
        options.argument_string = argument;
        options.dump_region_bytes = dump_region;
        options.poison_completed_extensions = true;
        NTSTATUS status = g7::StorportStartDevice(adapter_, options);
        ext_ = static_cast<NvmeDeviceExtension*>(g7::StorportDeviceExtension(adapter_));
        return status;
    }

    void Remove()
    {
        g7::StorportRemoveDevice(adapter_);
        adapter_ = nullptr;
        ext_ = nullptr;
    }

    std::string ParametersKey() { return g7::StorportParametersKeyPath(adapter_); }
    std::string DriverKey() { return g7::StorportDriverKeyPath(adapter_); }

    // The event-log texts written since the last call.
    std::vector<std::string> TakeEvents()
    {
        std::vector<std::string> texts;
        for (const auto& r : g7::ErrorLogRecords(machine_)) texts.push_back(r.strings.empty() ? "" : r.strings[0]);
        g7::ClearErrorLog(machine_);
        return texts;
    }

    static bool Contains(const std::vector<std::string>& texts, const std::string& text)
    {
        for (const auto& t : texts)
            if (t == text) return true;
        return false;
    }

    // What the verifier may find because the test made it happen (the port's own report
    // of a request it gave up waiting for, say): a finding whose text holds one of these.
    std::vector<std::string> expected_findings_;
    g7::Machine machine_{Config()};
    g7::MachineScope scope_{machine_};
    TestDriver driver_{u"qvnvmfx64"};
    std::unique_ptr<g7::BusChild> bus_;
    NET_IFINDEX if_index_ = 0;
    g7::StorportAdapter* adapter_ = nullptr;
    NvmeDeviceExtension* ext_ = nullptr;
};

}  // namespace nvmf_test

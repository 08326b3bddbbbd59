// A host with qvg7ndis on a network function that has virtual functions, a peer on the
// host's wire, and a guest machine on the host's clock whose own qvg7ndis image drives
// virtual function 0 of the host's adapter as a VF (keyword "VF").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/registry.h"

namespace virttest {

// The guest's function's MAC address (the bus answers it with command 112).
inline constexpr UCHAR kGuestMac[6] = {0x02, 0x47, 0x37, 0x00, 0x10, 0x00};

class VfMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g7::BackToBackOptions options;
        options.processors = 2;
        options.prepare = [](g7::Machine&, g7::BusChildConfig& child, bool receiver) {
            if (!receiver) child.vf_count = 2;
        };
        std::string why;
        ASSERT_TRUE(pair_.Start(options, &why)) << why;
        host().bus->SetSriovHost(host().adapter);
        ULONG id = ~0u, segment = 0, bus = 0, function = 0;
        VbdCmdBlock make{};
        VbdCmdPutPtr(&make, 0x30, &id);
        VbdCmdPutPtr(&make, 0x38, &segment);
        VbdCmdPutPtr(&make, 0x40, &bus);
        VbdCmdPutPtr(&make, 0x48, &function);
        ASSERT_EQ(HostCommand(G7_ALLOC_VFS, make), 0);
        vf_id_ = id;
        made_ = true;
    }

    void TearDown() override
    {
        StopGuest();
        if (made_) {
            VbdCmdBlock remove{};
            VbdCmdPut32(&remove, 8, vf_id_);
            EXPECT_EQ(HostCommand(G7_FREE_VF, remove), 0);
        }
        if (host().bus != nullptr) host().bus->SetSriovHost(nullptr);
        for (const auto& f : pair_.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Boots the guest machine and brings its adapter up as a VF: the NDIS status.
    NDIS_STATUS StartGuest(const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        g7::MachineConfig config;
        config.name = "guest";
        config.processors_per_group = {2};
        config.clock = host().machine->shared_clock();
        guest_ = std::make_unique<g7::Machine>(config);
        g7::MachineScope scope(*guest_);
        g7::BusChildConfig child = g7::DefaultBusChildConfig(host().bus->config().chip);
        child.sriov_pf = host().bus.get();
        child.vf_id = vf_id_;
        memcpy(child.mac_address, kGuestMac, sizeof(kGuestMac));
        guest_bus_ = std::make_unique<g7::BusChild>(child);
        NTSTATUS loaded = STATUS_SUCCESS;
        image_ = g7::DriverImage::Load(*guest_, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &loaded);
        if (image_ == nullptr) return loaded;
        NDIS_STATUS s = g7::NdisAddDevice(*guest_, image_->driver_object(), guest_bus_->pdo(), &guest_adapter_);
        if (s != NDIS_STATUS_SUCCESS) {
            guest_adapter_ = nullptr;
            return s;
        }
        const std::string key = g7::NdisAdapterKeyPath(guest_adapter_);
        g7::RegistrySetDword(*guest_, key, "VF", 0);
        for (const auto& [name, value] : keywords) g7::RegistrySetDword(*guest_, key, name, value);
        s = g7::NdisInitializeAdapter(guest_adapter_);
        if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(guest_adapter_);
        guest_->Drain();
        return s;
    }

    void StopGuest()
    {
        if (guest_ == nullptr) return;
        {
            g7::MachineScope scope(*guest_);
            if (guest_adapter_ != nullptr) {
                if (g7::NdisAdapterStateOf(guest_adapter_) == g7::NdisAdapterRunState::Running)
                    g7::NdisPauseAdapter(guest_adapter_);
                if (g7::NdisAdapterStateOf(guest_adapter_) == g7::NdisAdapterRunState::Paused)
                    g7::NdisHaltAdapter(guest_adapter_, NdisHaltDeviceDisabled);
                g7::NdisRemoveDevice(guest_adapter_);
                guest_adapter_ = nullptr;
            }
            guest_->Drain();
            if (image_ != nullptr) {
                for (const auto& f : image_->Unload()) ADD_FAILURE() << "guest image: " << f.kind << ": " << f.text;
                image_.reset();
            }
            if (guest_bus_ != nullptr) {
                for (const std::string& f : guest_bus_->adapter().Faults()) ADD_FAILURE() << "guest device: " << f;
                guest_bus_.reset();
            }
        }
        for (const auto& f : guest_->Shutdown()) ADD_FAILURE() << "guest " << f.kind << ": " << f.text;
        guest_.reset();
    }

    // Lets everything due on the three machines run, frames on the wire and between the
    // host's port and the guest's function included; false when it never settles.
    bool Settle()
    {
        for (int round = 0; round < 10000; round++) {
            // The wire moves inside the host's scope: outside every machine the shared
            // clock could jump to a waiting thread's deadline while frames still wait on it.
            g7::MachineScope round_scope(*host().machine);
            for (g7::Machine* m : {host().machine.get(), peer().machine.get(), guest_.get()}) {
                if (m == nullptr) continue;
                g7::MachineScope scope(*m);
                m->Drain();
            }
            const bool wire = pair_.Pump();
            const bool function = guest_bus_ != nullptr && guest_bus_->DeliverVirtualFunctionFrames();
            if (!wire && !function) return true;
        }
        return false;
    }

    int HostCommand(ULONG code, VbdCmdBlock block)
    {
        g7::MachineScope scope(*host().machine);
        VbdChildRecord* record = host().bus->attached_record();
        if (record == nullptr) return g7::kBusENODEV;
        block.ChildHandle = record->ChildHandle;
        return record->CommandEntry(code, &block);
    }

    g7::BackToBackHost& host() { return pair_.a(); }
    g7::BackToBackHost& peer() { return pair_.b(); }

    g7::BackToBack pair_;
    ULONG vf_id_ = 0;
    bool made_ = false;
    std::unique_ptr<g7::Machine> guest_;
    std::unique_ptr<g7::BusChild> guest_bus_;
    std::unique_ptr<g7::DriverImage> image_;
    g7::NdisAdapter* guest_adapter_ = nullptr;
};

}  // namespace virttest

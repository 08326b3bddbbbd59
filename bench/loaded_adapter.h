// One machine with qvg7ndis loaded from its image and one G9 adapter added over a bus
// function (the default one, or as given), its driver key holding the keywords given;
// what the benchmarks of the adapter's paths start from.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/registry.h"

class LoadedAdapter {
public:
    explicit LoadedAdapter(const std::vector<std::pair<const char*, ULONG>>& keywords,
                           g7::BusChildConfig bus = g7::DefaultBusChildConfig(g7::ChipGeneration::G9))
        : machine_(Config()), scope_(machine_)
    {
        bus_ = std::make_unique<g7::BusChild>(std::move(bus));
        NTSTATUS status = STATUS_SUCCESS;
        image_ = g7::DriverImage::Load(machine_, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &status);
        if (image_ == nullptr) return;
        g7::RegistryCreateKey(machine_, g7::NdisClassKeyPath(0));
        for (const auto& [name, value] : keywords) g7::RegistrySetDword(machine_, g7::NdisClassKeyPath(0), name, value);
        if (g7::NdisAddDevice(machine_, image_->driver_object(), bus_->pdo(), &adapter_, 0) != NDIS_STATUS_SUCCESS)
            adapter_ = nullptr;
    }
    // Removing the adapter halts it first when it is initialised.
    ~LoadedAdapter()
    {
        if (adapter_ != nullptr) g7::NdisRemoveDevice(adapter_);
        machine_.Drain();
        if (image_ != nullptr) image_->Unload();
        image_.reset();
        bus_.reset();
    }
    LoadedAdapter(const LoadedAdapter&) = delete;
    LoadedAdapter& operator=(const LoadedAdapter&) = delete;

    bool ready() const { return adapter_ != nullptr; }
    g7::Machine& machine() { return machine_; }
    g7::NdisAdapter* adapter() { return adapter_; }
    g7::SimAdapter& sim() { return bus_->adapter(); }

private:
    static g7::MachineConfig Config()
    {
        g7::MachineConfig c;
        c.processors_per_group.assign(1, 8);
        return c;
    }
    g7::Machine machine_;
    g7::MachineScope scope_;
    std::unique_ptr<g7::BusChild> bus_;
    std::unique_ptr<g7::DriverImage> image_;
    g7::NdisAdapter* adapter_ = nullptr;
};

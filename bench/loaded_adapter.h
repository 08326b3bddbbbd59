// What the benchmarks of the adapter's paths start from: one machine with qvg7ndis
// loaded from its image and one G9 adapter added over a bus function (the default one,
// or as given), its driver key holding the keywords given (LoadedAdapter); or qvg7ndis
// run from its library, so a bench can call into the driver's code directly, with one
// adapter with NetworkDirect on (LibraryAdapter).
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/registry.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/queue_accounting.h"
#include "rdma/ndk_provider_seams.h"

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

// qvg7ndis run from its library (DriverEntry on a driver object of the bench's own) with
// one adapter over a bus function of `bus`, NetworkDirect on, initialised and, when
// `restart`, running. `start` and `stop`, when given, stand in for the adapter's NDK start
// and stop through the provider's test seams (the iWARP device's benches start the device
// that way until the NDK start is built).
class LibraryAdapter {
public:
    struct NdkSeams {
        NTSTATUS (*start)(NicCtx*);
        void (*stop)(NicCtx*);
    };

    LibraryAdapter(g7::BusChildConfig bus, bool restart, NdkSeams seams = {nullptr, nullptr})
        : machine_(std::make_unique<g7::Machine>()), scope_(std::make_unique<g7::MachineScope>(*machine_))
    {
        // The per-bus queue counters are keyed by the bus driver object and never
        // released; this machine has a bus driver of its own.
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
        G7Ndk_AdapterInitTestHook = seams.start;
        G7Ndk_AdapterExitTestHook = seams.stop;
        g7::RegistryCreateKey(*machine_, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis");
        driver_.Type = IO_TYPE_DRIVER;
        driver_.Size = sizeof(DRIVER_OBJECT);
        driver_.DriverExtension = &extension_;
        extension_.DriverObject = &driver_;
        SetString(&driver_.DriverName, driverName_);
        SetString(&extension_.ServiceKeyName, serviceName_);
        SetString(&registryPath_, registryPathText_);
        g7::InitializeDriverDispatch(&driver_);
        if (!NT_SUCCESS(DriverEntry(&driver_, &registryPath_))) return;
        loaded_ = true;
        bus_ = std::make_unique<g7::BusChild>(std::move(bus));
        if (g7::NdisAddDevice(*machine_, &driver_, bus_->pdo(), &adapter_) != NDIS_STATUS_SUCCESS) {
            adapter_ = nullptr;
            return;
        }
        g7::RegistrySetDword(*machine_, g7::NdisAdapterKeyPath(adapter_), "*NetworkDirect", 1);
        if (g7::NdisInitializeAdapter(adapter_) != NDIS_STATUS_SUCCESS) return;
        initialized_ = true;
        if (restart) {
            if (g7::NdisRestartAdapter(adapter_) != NDIS_STATUS_SUCCESS) return;
            running_ = true;
        }
        nic_ = static_cast<NicCtx*>(g7::NdisAdapterContext(adapter_));
        machine_->Drain();
    }
    ~LibraryAdapter()
    {
        if (running_) g7::NdisPauseAdapter(adapter_);
        if (initialized_) g7::NdisHaltAdapter(adapter_, NdisHaltDeviceDisabled);
        if (adapter_ != nullptr) g7::NdisRemoveDevice(adapter_);
        machine_->Drain();
        bus_.reset();
        if (loaded_ && driver_.DriverUnload != nullptr) driver_.DriverUnload(&driver_);
        machine_->Drain();
        G7Ndk_AdapterInitTestHook = nullptr;
        G7Ndk_AdapterExitTestHook = nullptr;
        scope_.reset();
        // Leaks and stray DPCs or timers would cast doubt on the figures: say so.
        for (const auto& f : machine_->Shutdown())
            std::fprintf(stderr, "machine finding: %s: %s\n", f.kind.c_str(), f.text.c_str());
    }
    LibraryAdapter(const LibraryAdapter&) = delete;
    LibraryAdapter& operator=(const LibraryAdapter&) = delete;

    // The adapter's context once it is initialised (and running, when asked); null before.
    NicCtx* nic() const { return nic_; }
    g7::Machine& machine() { return *machine_; }
    g7::SimAdapter& sim() { return bus_->adapter(); }

private:
    static void SetString(UNICODE_STRING* s, std::u16string& text)
    {
        s->Buffer = reinterpret_cast<PWCH>(text.data());
        s->Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
        s->MaximumLength = s->Length;
    }

    std::unique_ptr<g7::Machine> machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    std::u16string driverName_ = u"\\Driver\\qvg7ndis";
    std::u16string serviceName_ = u"qvg7ndis";
    std::u16string registryPathText_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";
    UNICODE_STRING registryPath_{};
    std::unique_ptr<g7::BusChild> bus_;
    g7::NdisAdapter* adapter_ = nullptr;
    NicCtx* nic_ = nullptr;
    bool loaded_ = false, initialized_ = false, running_ = false;
};

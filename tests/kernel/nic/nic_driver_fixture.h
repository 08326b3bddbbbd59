// A machine with qvg7ndis loaded from the driver library (DriverEntry on a driver object
// of the test's own), adapters added through the machine's NDIS, and the driver's
// globals and trace gates put back to their load values. At the end every adapter is
// removed, the driver unloaded and the machine shut down: anything left behind fails
// the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/pool.h"
#include "g7/registry.h"
#include "g7/trace.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "rdma/ndk_provider.h"
#include "rdma/ndk_provider_seams.h"

namespace nictest {

inline constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";

class NicDriverTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(boot_config_); }

    // The machine SetUp boots (a derived fixture's constructor may ask for more
    // processors).
    g7::MachineConfig boot_config_;

    void TearDown() override { ShutDown(); }

    // Starts a fresh machine (shutting down the current one first).
    void Boot(g7::MachineConfig config)
    {
        if (machine_ != nullptr) ShutDown();
        WindbgTraceLevel = DefaultWindbgTraceLevel;
        WindbgTraceFlags = DefaultWindbgTraceFlags;
        EventlogTraceLevel = DefaultEventlogTraceLevel;
        EventlogTraceFlags = DefaultEventlogTraceFlags;
        RegistryEventlogFlags = 0xFFFFFFFF;
        RegistryEventlogLevel = 0xFFFFFFFF;
        G7Ndk_InitTestHook = NULL;
        G7Ndk_ExitTestHook = NULL;
        // What the no-execute opt-in of an earlier load set, on whatever system it ran.
        ExDefaultNonPagedPoolType = NonPagedPoolExecute;
        ExDefaultMdlProtection = 0;
        machine_ = std::make_unique<g7::Machine>(std::move(config));
        scope_ = std::make_unique<g7::MachineScope>(*machine_);
        g7::RegistryCreateKey(*machine_, kServiceKey);
        driver_ = DRIVER_OBJECT{};
        extension_ = DRIVER_EXTENSION{};
        driver_.Type = IO_TYPE_DRIVER;
        driver_.Size = sizeof(DRIVER_OBJECT);
        driver_.DriverExtension = &extension_;
        extension_.DriverObject = &driver_;
        SetString(&driver_.DriverName, driverName_);
        SetString(&extension_.ServiceKeyName, serviceName_);
        SetString(&registryPath_, registryPathText_);
        g7::InitializeDriverDispatch(&driver_);
        loaded_ = false;
    }

    NTSTATUS LoadDriver()
    {
        NTSTATUS status = DriverEntry(&driver_, &registryPath_);
        loaded_ = NT_SUCCESS(status);
        return status;
    }

    void UnloadDriver()
    {
        RemoveAllAdapters();
        if (loaded_ && driver_.DriverUnload != nullptr) driver_.DriverUnload(&driver_);
        loaded_ = false;
        machine_->Drain();
    }

    // Adds an adapter over a new bus device; the adapter stays until removed.
    NDIS_STATUS AddAdapter(g7::NdisAdapter** adapter)
    {
        pdos_.push_back(std::make_unique<g7::PlatformDevice>());
        g7::NdisAdapter* added = nullptr;
        NDIS_STATUS status = g7::NdisAddDevice(*machine_, &driver_, pdos_.back()->device(), &added);
        if (status == NDIS_STATUS_SUCCESS) adapters_.push_back(added);
        if (adapter != nullptr) *adapter = added;
        return status;
    }

    // The add-device context the driver gave NDIS for the adapter.
    static ADD_DEVICE_CONTEXT* AddContext(g7::NdisAdapter* adapter)
    {
        return static_cast<ADD_DEVICE_CONTEXT*>(g7::NdisAddDeviceContext(adapter));
    }

    void RemoveAdapter(g7::NdisAdapter* adapter)
    {
        for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
            if (*it == adapter) {
                adapters_.erase(it);
                g7::NdisRemoveDevice(adapter);
                return;
            }
        }
        ADD_FAILURE() << "not an adapter of this test";
    }

    void RemoveAllAdapters()
    {
        while (!adapters_.empty()) RemoveAdapter(adapters_.back());
    }

    // Trace lines of the machine that contain `needle`.
    size_t Traced(const std::string& needle) { return g7::TraceCount(*machine_, needle); }

    g7::Machine& machine() { return *machine_; }
    PDRIVER_OBJECT driver() { return &driver_; }

private:
    static void SetString(UNICODE_STRING* s, std::u16string& text)
    {
        s->Buffer = text.data();
        s->Length = (USHORT)(text.size() * sizeof(WCHAR));
        s->MaximumLength = s->Length;
    }

    void ShutDown()
    {
        UnloadDriver();
        pdos_.clear();
        G7Ndk_InitTestHook = NULL;
        G7Ndk_ExitTestHook = NULL;
        EventLogIoObject = NULL;
        scope_.reset();
        auto findings = machine_->Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
        machine_.reset();
    }

    std::unique_ptr<g7::Machine> machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    UNICODE_STRING registryPath_{};
    std::u16string driverName_ = u"\\Driver\\qvg7ndis";
    std::u16string serviceName_ = u"qvg7ndis";
    std::u16string registryPathText_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";
    bool loaded_ = false;
    std::vector<std::unique_ptr<g7::PlatformDevice>> pdos_;
    std::vector<g7::NdisAdapter*> adapters_;
};

// Holds the driver mutex as an adapter handler does around the NDK provider reference.
class DriverMutexHeld {
public:
    explicit DriverMutexHeld(DrvCtx* context) : context_(context)
    {
        KeWaitForSingleObject(&context_->DriverMutex, Executive, KernelMode, FALSE, NULL);
    }
    ~DriverMutexHeld() { KeReleaseMutex(&context_->DriverMutex, FALSE); }
    DriverMutexHeld(const DriverMutexHeld&) = delete;
    DriverMutexHeld& operator=(const DriverMutexHeld&) = delete;

private:
    DrvCtx* context_;
};

}  // namespace nictest

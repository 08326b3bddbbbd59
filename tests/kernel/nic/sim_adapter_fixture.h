// Fixtures for the queue, doorbell, interrupt, free-list and firmware-event tests.
//
// NicMachineTest: a machine and a zeroed adapter context with the configuration's
// defaults and the physical function's operation tables; register and doorbell windows
// can be replaced by recording windows that answer reads from a table and keep every
// write.
//
// SimAdapterTest: the same adapter attached to a g7::BusChild of a chosen generation
// (with its g7::SimAdapter behind it), with the identity block and the queue parameter
// block read, ready for queue set-up. At the end the function is detached and the
// machine shut down: leaked pool, DMA buffers still registered and device faults fail
// the test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/config.h"
#include "nic/mode_ops.h"

namespace nictest {

// A register window that keeps every write and answers reads from `values`.
class RecordingWindow : public g7::RegisterWindowHandler {
public:
    struct Write {
        ULONG offset;
        ULONG64 value;
        int width;
    };

    ULONG64 ReadRegister(ULONG offset, int width) override
    {
        (void)width;
        auto it = values.find(offset);
        return it == values.end() ? 0 : it->second;
    }
    void WriteRegister(ULONG offset, ULONG64 value, int width) override
    {
        writes.push_back({offset, value, width});
        values[offset] = value;
    }
    std::vector<ULONG64> WritesAt(ULONG offset) const
    {
        std::vector<ULONG64> out;
        for (const Write& w : writes)
            if (w.offset == offset) out.push_back(w.value);
        return out;
    }

    std::map<ULONG, ULONG64> values;
    std::vector<Write> writes;
};

class NicMachineTest : public ::testing::Test {
protected:
    void SetUp() override { StartMachine({}); }
    void TearDown() override { StopMachine(); }

    void StartMachine(g7::MachineConfig config)
    {
        machine_ = std::make_unique<g7::Machine>(std::move(config));
        scope_ = std::make_unique<g7::MachineScope>(*machine_);
        nic_ = static_cast<NicCtx*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NicCtx), 'tsin'));
        ASSERT_NE(nic_, nullptr);
        RtlZeroMemory(nic_, sizeof(NicCtx));
        nic_->NicModeOps = SelectNicModeOps(0);
        nic_->IwarpModeOps = SelectIwarpModeOps(0);
        _CfgReadRegistry(&nic_->Config, NULL, G7NicConfigKeywords, G7NIC_CONFIG_KEYWORD_COUNT);
        nic_->Config.FreeListSize = nic_->Config.ResponseQueSize;
        nic_->Config.OfldFreeListSize = nic_->Config.RxOfldQueSize;
        nic_->CurrentMtu = 1500;
        nic_->Common.Adapter = nic_;
        nic_->Common.Port = &nic_->Common.LldPort;
        nic_->Common.LldPort.Common = &nic_->Common;
        KeInitializeSpinLock(&nic_->LinkLock);
    }

    void StopMachine()
    {
        if (machine_ == nullptr) return;
        BeforeShutdown();
        for (PUCHAR w : windows_) g7::UnmapRegisterWindow(w);
        windows_.clear();
        ExFreePoolWithTag(nic_, 'tsin');
        nic_ = nullptr;
        scope_.reset();
        auto findings = machine_->Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
        machine_.reset();
    }

    // What must go before the machine stops (the bus child in SimAdapterTest).
    virtual void BeforeShutdown() {}

    // Maps a recording window of `length` bytes.
    PUCHAR MapRecordingWindow(RecordingWindow* window, size_t length)
    {
        PUCHAR base = g7::MapRegisterWindow(*machine_, length, window);
        windows_.push_back(base);
        return base;
    }

    // Recording register and doorbell windows in place of the adapter's.
    void UseRecordingWindows()
    {
        nic_->Common.RegisterWindow = MapRecordingWindow(&registers_, 0x40000);
        nic_->Common.DoorbellWindow = MapRecordingWindow(&doorbells_, 0x10000);
    }

    void SetHoldoffTables(const std::vector<USHORT>& timers, const std::vector<UCHAR>& counts)
    {
        for (size_t i = 0; i < timers.size(); i++)
            memcpy(nic_->Common.QueueParameters + VBD_QPARAM_HOLDOFF_TIMERS + 2 * i, &timers[i], 2);
        for (size_t i = 0; i < counts.size(); i++) nic_->Common.QueueParameters[VBD_QPARAM_PKT_COUNTS + i] = counts[i];
    }

    size_t Traced(const std::string& needle) { return g7::TraceCount(*machine_, needle); }

    g7::Machine& machine() { return *machine_; }
    NicCtx* nic() { return nic_; }

    RecordingWindow registers_;
    RecordingWindow doorbells_;

private:
    std::unique_ptr<g7::Machine> machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    NicCtx* nic_ = nullptr;
    std::vector<PUCHAR> windows_;
};

class SimAdapterTest : public NicMachineTest {
protected:
    void SetUp() override { NicMachineTest::SetUp(); }

    // Makes the bus child and attaches the adapter to it. Call once per test, after
    // changing the configuration (the vector request depends on it).
    void Attach(g7::BusChildConfig config)
    {
        bus_ = std::make_unique<g7::BusChild>(std::move(config));
        VbdChildRecord* record = &nic()->ChildRecord;
        RtlZeroMemory(record, sizeof(*record));
        ULONG minimum = 0, wanted = 0;
        G7Nic_GetIntrVectorCounts(nic(), &minimum, &wanted);
        record->VectorRequest = wanted << 16 | (minimum & 0xFFFF);
        ASSERT_EQ(VbdGetBusInterface(bus_->pdo(), bus_->pdo(), record), 0);
        attached_ = true;
        CommonCtx* common = &nic()->Common;
        common->RegisterWindow = (PUCHAR)record->RegisterMapping;
        common->RegisterWindowLength = record->RegisterLength;
        common->DoorbellWindow = (PUCHAR)record->DoorbellMapping;
        common->DmaAdapter = (struct _DMA_ADAPTER*)record->DmaAdapter;
        common->PfNumber = record->PfNumber;
        common->ChipIdentity = record->ChipIdentity;
        nic()->PfId = record->PfNumber;
        nic()->MailboxNumber = record->PfNumber;
        nic()->PortIndex = record->PortIds[VBD_PORT_ID_PORT_INDEX];
        common->LldPort.ViId = 1;
        common->LldPort.PortChannel[1] = (UCHAR)record->PortIds[VBD_PORT_ID_MODULE_TYPE];
        common->LldPort.PortChannel[2] = (UCHAR)record->PortIds[VBD_PORT_ID_PORT_INDEX];
        common->LldPort.PortChannel[4] = (UCHAR)record->PortIds[VBD_PORT_ID_PORT_INDEX];
        ASSERT_EQ(G7Nic_VbdQueryInfo(common, common->Identity, VBD_QINFO_SELECTOR_IDENTITY), 0);
        memcpy(&common->FilterMode, common->Identity + VBD_IDENTITY_FILTER_MODE, sizeof(ULONG));
        memcpy(&common->IngressConfig, common->Identity + VBD_IDENTITY_INGRESS_CONFIG, sizeof(ULONG));
        VbdCmdBlock block = {};
        VbdCmdPutPtr(&block, 0x30, common->QueueParameters);
        G7Nic_VbdSendCommand(record, G7_GET_CHILD_PARAMS, &block);
        VbdCmdBlock tidInfo = {};
        VbdCmdPutPtr(&tidInfo, VBD_TIDINFO_TABLES, &common->TidTables);
        VbdCmdPutPtr(&tidInfo, VBD_TIDINFO_RANGES, &common->ResourceRanges);
        G7Nic_VbdSendCommand(record, G7_GET_TID_INFO, &tidInfo);
    }

    // Detaches and drops the bus child (a later Attach makes a new one).
    void Detach()
    {
        if (bus_ == nullptr) return;
        auto faults = sim().Faults();
        EXPECT_TRUE(faults.empty()) << faults.front();
        if (attached_) {
            VbdChildRecord* record = &nic()->ChildRecord;
            record->CommandEntry(G7_FREE_CHILD_RESOURCES, record);
            attached_ = false;
        }
        bus_.reset();
    }

    void BeforeShutdown() override { Detach(); }

    g7::BusChild& bus() { return *bus_; }
    g7::SimAdapter& sim() { return bus_->adapter(); }

private:
    std::unique_ptr<g7::BusChild> bus_;
    bool attached_ = false;
};

}  // namespace nictest

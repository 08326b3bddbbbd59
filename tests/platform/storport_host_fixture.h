// A virtual miniport written for the Storport host tests and a fixture that boots a
// machine with it registered and one adapter added over a bus device. The miniport has
// a small set of disks (target, LUN) it answers INQUIRY and REPORT LUNS for; what it
// does with other requests a test decides.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "counted_string.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/storport.h"

namespace storport_host_test {

// The miniport's SRB extension.
struct MiniSrbExtension {
    // Kept in the SRB extension so that each request has its own context for as long as its SRB
    // lives.
    SCSIWMI_REQUEST_CONTEXT wmi;
    ULONG64 marker;
};

// Holds the settings a test chooses and the record of what the callbacks saw. The callbacks are
// plain functions, so they reach it through current, which allows one instance at a time.
struct StorMiniport {
    static inline StorMiniport* current = nullptr;

    std::u16string name = u"\\Driver\\stormini";
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};

    // What HwFindAdapter and HwInitialize answer and report.
    ULONG find_result = SP_RETURN_FOUND;
    // FALSE makes HwInitialize report failure.
    BOOLEAN initialize_result = TRUE;
    ULONG synchronization = StorSynchronizeFullDuplex;
    // A count, so the target ids run from 0 to 3.
    UCHAR targets = 4;
    UCHAR luns = 8;
    // When false, the adapter control query lists no control type as supported.
    bool adapter_control = true;
    // Consulted for a restart only; a stop succeeds regardless.
    bool restart_result = true;
    ULONG max_transfer = 0x10000;  // MaximumTransferLength HwFindAdapter reports
    bool reset_target_supported = false;  // ResetTargetSupported HwFindAdapter reports
    bool bus_reset_ends_held = true;      // HwResetBus completes the held SRBs with BUS_RESET
    std::string argument_string;  // as HwFindAdapter received it

    std::mutex mu;
    // Target 2, LUN 5 is stored as 0x205. Guarded by mu, like the log, the functions and the held
    // SRBs.
    std::set<uint32_t> disks;  // target << 8 | lun
    std::vector<std::string> log;
    std::vector<UCHAR> functions;  // of every SRB HwStartIo saw, in order
    // Runs first for every SRB; true when it took the SRB (completed it or kept it).
    std::function<bool(PVOID extension, PSCSI_REQUEST_BLOCK srb)> on_start_io;
    std::vector<PSCSI_REQUEST_BLOCK> held;  // SRBs kept by hold_reads
    bool hold_reads = false;                // READ(10) requests are kept, not completed
    // Above zero while a call is inside MiniStartIo, including the time spent in the test's hook.
    std::atomic<int> in_start_io{0};
    SCSI_WMILIB_CONTEXT wmi{};

    StorMiniport()
    {
        object.Type = IO_TYPE_DRIVER;
        object.Size = sizeof(DRIVER_OBJECT);
        object.DriverName = g7test::Counted(name);
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        g7::InitializeDriverDispatch(&object);
        // Must be set before any callback can run, because Mini dereferences it without a check.
        current = this;
    }
    ~StorMiniport() { current = nullptr; }
    // Copying is ruled out because current and the driver object's pointers hold this object's
    // address.
    StorMiniport(const StorMiniport&) = delete;
    StorMiniport& operator=(const StorMiniport&) = delete;

    void Log(std::string line)
    {
        std::lock_guard<std::mutex> lk(mu);
        log.push_back(std::move(line));
    }
    bool Disk(UCHAR target, UCHAR lun)
    {
        std::lock_guard<std::mutex> lk(mu);
        return disks.count((uint32_t{target} << 8) | lun) != 0;
    }
    // A target exists as long as one disk is on it, so removing its last disk makes it stop
    // answering INQUIRY.
    bool Target(UCHAR target)
    {
        std::lock_guard<std::mutex> lk(mu);
        for (uint32_t d : disks)
            if ((d >> 8) == target) return true;
        return false;
    }
    // Completes the SRBs held so far with the status.
    void CompleteHeld(PVOID extension, UCHAR status)
    {
        // The list is taken under the lock but completed outside it. A completion can lead to new
        // requests, and MiniStartIo takes the same non-recursive mutex, so holding it here could
        // deadlock.
        std::vector<PSCSI_REQUEST_BLOCK> srbs;
        {
            std::lock_guard<std::mutex> lk(mu);
            srbs.swap(held);
        }
        for (PSCSI_REQUEST_BLOCK srb : srbs) {
            srb->SrbStatus = status;
            StorPortNotification(RequestComplete, extension, srb);
        }
    }
};
inline StorMiniport& Mini() { return *StorMiniport::current; }

// The status is set first, because after the notification the SRB belongs to the port driver
// again.
inline void Complete(PVOID extension, PSCSI_REQUEST_BLOCK srb, UCHAR status)
{
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, extension, srb);
}

// Answers from the disk set and completes the SRB before returning, except for a READ(10) that the
// test wants held. INQUIRY and REPORT LUNS write into the data buffer, so the request must bring
// one large enough for the answer.
inline void AnswerScsi(PVOID extension, PSCSI_REQUEST_BLOCK srb)
{
    StorMiniport& m = Mini();
    const UCHAR target = srb->TargetId;
    const UCHAR lun = srb->Lun;
    auto* data = static_cast<PUCHAR>(srb->DataBuffer);
    switch (srb->Cdb[0]) {
    case SCSIOP_INQUIRY:
        // A target without disks looks like an absent device. One that has disks, only not this
        // unit, gets an answer that says so.
        if (!m.Target(target)) return Complete(extension, srb, SRB_STATUS_SELECTION_TIMEOUT);
        memset(data, 0, srb->DataTransferLength);
        // A unit the target lacks: peripheral qualifier 3.
        data[0] = m.Disk(target, lun) ? DIRECT_ACCESS_DEVICE : LOGICAL_UNIT_NOT_PRESENT_DEVICE;
        srb->DataTransferLength = INQUIRYDATABUFFERSIZE;
        return Complete(extension, srb, SRB_STATUS_SUCCESS);
    case SCSIOP_REPORT_LUNS: {
        std::vector<UCHAR> luns;
        {
            std::lock_guard<std::mutex> lk(m.mu);
            // The set is ordered, so LUNs come out ascending. The cast drops the target: 0x205
            // becomes 5.
            for (uint32_t d : m.disks)
                if ((d >> 8) == target) luns.push_back(static_cast<UCHAR>(d));
        }
        memset(data, 0, srb->DataTransferLength);
        // Each unit takes 8 bytes after an 8-byte header. Two disks give a list length of 16 and
        // 24 bytes in all.
        const ULONG list = static_cast<ULONG>(luns.size() * 8);
        // The length field is big-endian in bytes 0 to 3 and only its low byte is written, which
        // is enough for up to 31 units.
        data[3] = static_cast<UCHAR>(list);
        // Entry i starts at 8 + 8 * i and the unit number is its second byte, so the second
        // entry's number lands in data[17].
        for (size_t i = 0; i < luns.size(); i++) data[8 + 8 * i + 1] = luns[i];
        srb->DataTransferLength = 8 + list;
        return Complete(extension, srb, SRB_STATUS_SUCCESS);
    }
    case SCSIOP_READ:
        // A held read is not checked against the disks, and stays pending until CompleteHeld runs
        // or the test finishes it.
        if (m.hold_reads) {
            std::lock_guard<std::mutex> lk(m.mu);
            m.held.push_back(srb);
            return;
        }
        return Complete(extension, srb, m.Disk(target, lun) ? SRB_STATUS_SUCCESS : SRB_STATUS_NO_DEVICE);
    default:
        return Complete(extension, srb, m.Disk(target, lun) ? SRB_STATUS_SUCCESS : SRB_STATUS_NO_DEVICE);
    }
}

// Checks what the port driver passes in, then reports the limits and the result that the test
// chose. Changes to those settings have no effect on an adapter that was already found.
inline ULONG MiniFindAdapter(PVOID, PVOID hw_context, PVOID bus_information, PVOID lower, PCHAR argument,
                             PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN)
{
    StorMiniport& m = Mini();
    m.Log("HwFindAdapter");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_NE(hw_context, nullptr);
    EXPECT_NE(bus_information, nullptr);
    EXPECT_NE(lower, nullptr);
    m.argument_string = argument != nullptr ? argument : "";
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = m.targets;
    config->MaximumNumberOfLogicalUnits = m.luns;
    config->SynchronizationModel = m.synchronization;
    config->MaximumTransferLength = m.max_transfer;
    config->ResetTargetSupported = m.reset_target_supported;
    return m.find_result;
}
inline BOOLEAN MiniInitialize(PVOID)
{
    Mini().Log("HwInitialize");
    return Mini().initialize_result;
}
inline BOOLEAN MiniStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb)
{
    StorMiniport& m = Mini();
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    {
        // Recorded before the hook runs, so SRBs that the hook takes are listed too.
        std::lock_guard<std::mutex> lk(m.mu);
        m.functions.push_back(srb->Function);
    }
    m.in_start_io++;
    // When the hook returns true the SRB is its responsibility. Touching it here could complete it
    // twice.
    if (m.on_start_io && m.on_start_io(extension, srb)) {
        m.in_start_io--;
        return TRUE;
    }
    if (srb->Function == SRB_FUNCTION_WMI) {
        auto* wmi = reinterpret_cast<PSCSI_WMI_REQUEST_BLOCK>(srb);
        auto* ext = static_cast<MiniSrbExtension*>(srb->SrbExtension);
        // Lets the WMI callbacks get from their request context back to the SRB.
        ext->wmi.UserContext = srb;
        // TRUE means the request is still pending and will be completed later; otherwise the size
        // and status are read from the context before the SRB, which owns it, is completed.
        if (!ScsiPortWmiDispatchFunction(&m.wmi, wmi->WMISubFunction, extension, &ext->wmi, wmi->DataPath,
                                         wmi->DataTransferLength, wmi->DataBuffer)) {
            srb->DataTransferLength = ScsiPortWmiGetReturnSize(&ext->wmi);
            Complete(extension, srb, ScsiPortWmiGetReturnStatus(&ext->wmi));
        }
    } else if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        AnswerScsi(extension, srb);
    } else {
        // Reset functions end here as well. They succeed without completing any held SRB, unlike
        // MiniResetBus.
        Complete(extension, srb, SRB_STATUS_SUCCESS);
    }
    m.in_start_io--;
    return TRUE;
}
inline BOOLEAN MiniResetBus(PVOID extension, ULONG path)
{
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    Mini().Log("HwResetBus(" + std::to_string(path) + ")");
    // With the setting off, the held SRBs stay pending after the reset although it reports
    // success.
    if (Mini().bus_reset_ends_held) Mini().CompleteHeld(extension, SRB_STATUS_BUS_RESET);
    return TRUE;
}
inline SCSI_ADAPTER_CONTROL_STATUS MiniAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters)
{
    StorMiniport& m = Mini();
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
        // Writes no further than the list the caller gave. The query itself, stop and restart are
        // marked together, or none of them.
        for (ULONG i = 0; i < list->MaxControlType; i++)
            list->SupportedTypeList[i] = i <= ScsiRestartAdapter && m.adapter_control;
        return ScsiAdapterControlSuccess;
    }
    m.Log(type == ScsiStopAdapter ? "stop" : "restart");
    if (type == ScsiRestartAdapter && !m.restart_result) return ScsiAdapterControlUnsuccessful;
    return ScsiAdapterControlSuccess;
}
inline VOID MiniFreeAdapterResources(PVOID) { Mini().Log("free"); }
inline VOID MiniProcessServiceRequest(PVOID extension, PVOID irp)
{
    Mini().Log("service");
    // The result must be in place before the IRP is handed back, since it may be gone after the
    // completion call.
    static_cast<PIRP>(irp)->IoStatus.Status = STATUS_SUCCESS;
    static_cast<PIRP>(irp)->IoStatus.Information = 7;
    StorPortCompleteServiceIrp(extension, irp);
}
inline VOID MiniCleanupTracing(PVOID driver)
{
    EXPECT_EQ(driver, &Mini().object);
    Mini().Log("cleanup tracing");
}

inline VIRTUAL_HW_INITIALIZATION_DATA InitializationData()
{
    VIRTUAL_HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof(init);
    init.AdapterInterfaceType = Internal;
    init.HwInitialize = MiniInitialize;
    init.HwStartIo = MiniStartIo;
    init.HwFindAdapter = MiniFindAdapter;
    init.HwResetBus = MiniResetBus;
    init.HwAdapterControl = MiniAdapterControl;
    init.HwFreeAdapterResources = MiniFreeAdapterResources;
    init.HwProcessServiceRequest = MiniProcessServiceRequest;
    init.HwCleanupTracing = MiniCleanupTracing;
    init.PortVersionFlags = SP_VER_TRACE_SUPPORT;
    init.DeviceExtensionSize = 256;
    init.SpecificLuExtensionSize = 16;
    // Must cover MiniSrbExtension, because MiniStartIo casts the SRB's extension to that type.
    init.SrbExtensionSize = sizeof(MiniSrbExtension);
    init.MultipleRequestPerLu = TRUE;
    init.TaggedQueuing = TRUE;
    init.AutoRequestSense = TRUE;
    return init;
}

// A request for a unit: INQUIRY, READ(10) of a block, and the like.
inline g7::StorportRequest Scsi(UCHAR target, UCHAR lun, std::vector<uint8_t> cdb, ULONG data_in = 512,
                                ULONG timeout = 10)
{
    g7::StorportRequest r;
    r.target_id = target;
    r.lun = lun;
    r.cdb = std::move(cdb);
    // Requests made here are always marked as reads from the device, whatever the command bytes
    // say.
    r.srb_flags = SRB_FLAGS_DATA_IN;
    r.data.assign(data_in, 0);
    r.timeout_seconds = timeout;
    return r;
}
inline g7::StorportRequest Read(UCHAR target, UCHAR lun, ULONG timeout = 10)
{
    // Byte 8 of a READ(10) is the low byte of the block count, so this asks for one block at
    // address 0, into 512 bytes.
    return Scsi(target, lun, {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, timeout);
}

// A machine with the miniport registered and one adapter added over a bus device.
class StorportHostTest : public ::testing::Test {
protected:
    // Registration must come first: it prepares the driver object that the added device is then
    // bound to.
    void SetUp() override
    {
        auto init = InitializationData();
        ASSERT_EQ(StorPortInitialize(&mini_.object, nullptr, &init, nullptr), static_cast<ULONG>(STATUS_SUCCESS));
        pdo_ = std::make_unique<g7::PlatformDevice>();
        ASSERT_EQ(g7::StorportAddDevice(machine_, &mini_.object, pdo_->device(), &adapter_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // A test's hook may hold its locals, gone by now; the removal's requests get the
        // miniport's own answers.
        mini_.on_start_io = nullptr;
        // Null when SetUp did not get as far as adding the adapter, or when a test removed it and
        // cleared the pointer.
        if (adapter_ != nullptr) g7::StorportRemoveDevice(adapter_);
        // Unload follows the removal, so no adapter is left that could still call into the
        // miniport. The bus device goes after both, since the adapter was added over it.
        if (mini_.object.DriverUnload != nullptr) mini_.object.DriverUnload(&mini_.object);
        pdo_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Usable only while adapter_ is set.
    PVOID Extension() { return g7::StorportDeviceExtension(adapter_); }

    g7::Machine machine_{[] {
        g7::MachineConfig c;
        c.processors_per_group = {4};
        return c;
    }()};
    // Declared after the machine and before the miniport, so the miniport's constructor and the
    // whole test body run on this machine.
    g7::MachineScope scope_{machine_};
    StorMiniport mini_;
    std::unique_ptr<g7::PlatformDevice> pdo_;
    g7::StorportAdapter* adapter_ = nullptr;
};

}  // namespace storport_host_test

// The Storport frame: what DriverEntry registers and logs, the crash-dump argument, the
// port configuration, the settings from the Parameters key and the device key, the
// endpoint library's caps, adapter control, and what Start I/O answers meanwhile.
#include <functional>

#include "g7/faults.h"
#include "g7/system.h"
#include "g7/trace.h"
#include "wppstub.h"
#include "nvmf_fixture.h"

namespace nvmf_test {
namespace {

// The body never calls DriverEntry: it reads the registration already recorded for the fixture's
// driver object, so a failure here points at what the driver handed to Storport while loading.
TEST_F(NvmfDriverTest, DriverEntryRegistersTheVirtualMiniportAndLogsItsVersion)
{
    auto info = g7::StorportRegisteredDriver(machine_, &driver_.object);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->init.HwInitializationDataSize, 176u);
    EXPECT_EQ(info->init.AdapterInterfaceType, Internal);
    EXPECT_EQ(info->init.DeviceExtensionSize, sizeof(NvmeDeviceExtension));
    // Storport reserves this much beside every SRB, so a command's context needs no allocation of
    // its own on the I/O path. The size must follow the struct whenever that grows.
    EXPECT_EQ(info->init.SrbExtensionSize, sizeof(NvmeCommandContext));
    EXPECT_EQ(info->init.SpecificLuExtensionSize, 0u);
    EXPECT_EQ(info->init.NumberOfAccessRanges, 1u);
    // Storport requires all three to be TRUE of a miniport.
    EXPECT_TRUE(info->init.TaggedQueuing && info->init.AutoRequestSense && info->init.MultipleRequestPerLu);
    // A virtual miniport owns no interrupt and has no build phase, so both callbacks stay null and
    // requests come in through Start I/O.
    EXPECT_EQ(info->init.HwInterrupt, nullptr);
    EXPECT_EQ(info->init.HwBuildIo, nullptr);
    EXPECT_TRUE(NvmeDriver.PoolZeroedBySystem);
}

// DriverEntry settles the pool flag, so the kernel's behaviour must be set before it runs. That is
// why this test builds its own machine and does not use the fixture, whose driver is already
// loaded.
TEST(NvmfDriverEntryTest, TheVersionEntryAndAKernelThatDoesNotZeroPool)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    g7::SetPoolZeroedByKernel(machine, false);
    TestDriver driver{u"qvnvmfx64"};
    ASSERT_EQ(DriverEntry(&driver.object, &driver.registry_path), STATUS_SUCCESS);
    EXPECT_FALSE(NvmeDriver.PoolZeroedBySystem);
    // Without the routine the probe leaves the flag clear too.
    g7::SetSystemRoutinePresent(machine, "NtQuerySystemInformation", false);
    // The kernel would now answer that it zeroes pool, so the clear flag below shows that the
    // probe does not assume zeroed memory when it cannot ask.
    g7::SetPoolZeroedByKernel(machine, true);
    TestDriver second{u"qvnvmfx64b"};
    ASSERT_EQ(DriverEntry(&second.object, &second.registry_path), STATUS_SUCCESS);
    EXPECT_FALSE(NvmeDriver.PoolZeroedBySystem);
    auto records = g7::ErrorLogRecords(machine);
    // Two loads on one machine, one entry from each. The text compared next includes its line
    // feed.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strings[0], "DriverEntry v6.16.9.0\n");
    EXPECT_EQ(static_cast<ULONG>(records[0].error_code), NVME_EVENT_INFORMATIONAL);
    // Both drivers unload before the machine shuts down, because Shutdown must return an empty
    // list. A null DriverUnload is passed over, not called.
    for (TestDriver* d : {&driver, &second})
        if (d->object.DriverUnload != nullptr) d->object.DriverUnload(&d->object);
    EXPECT_TRUE(machine.Shutdown().empty());
}

TEST_F(NvmfDriverTest, FindAdapterFillsThePortConfigurationAndInitialiseBringsTheAdapterUp)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Lets work still queued after the start run out, so that the values read below are settled.
    machine_.Drain();
    const PORT_CONFIGURATION_INFORMATION c = g7::StorportPortConfiguration(adapter_);
    // 128 KiB, the default of MaxTXSize. A value accepted from the Parameters key replaces it here
    // too, as the parameter test checks.
    EXPECT_EQ(c.MaximumTransferLength, 0x20000u);
    EXPECT_EQ(c.NumberOfPhysicalBreaks, 128u);
    EXPECT_EQ(c.NumberOfBuses, 1);
    // A mask of 3 asks for data buffers that begin on a 4-byte boundary.
    EXPECT_EQ(c.AlignmentMask, 3u);
    EXPECT_EQ(c.MaximumNumberOfTargets, 64);
    EXPECT_EQ(c.MaximumNumberOfLogicalUnits, 16);
    // Full duplex means Storport does not serialise Start I/O against the completion side, so the
    // driver must guard what the two share.
    EXPECT_EQ(c.SynchronizationModel, static_cast<ULONG>(StorSynchronizeFullDuplex));
    EXPECT_EQ(c.SrbExtensionSize, sizeof(NvmeCommandContext));
    EXPECT_EQ(c.Dma64BitAddresses, SCSI_DMA64_MINIPORT_SUPPORTED);
    EXPECT_EQ(c.RequestedDumpBufferSize, 0xD0C00u);
    EXPECT_TRUE(c.ScatterGather && c.Master && c.NeedPhysicalAddresses && c.ResetTargetSupported && c.VirtualDevice &&
                c.WmiDataProvider);
    EXPECT_FALSE(c.CachesData);

    EXPECT_EQ(ext_->Signature, NVME_SIGNATURE);
    EXPECT_EQ(ext_->ReadyTimeoutUs, 500000u);
    EXPECT_EQ(ext_->CapsuleMdlStorageSize, 256u);
    // From a page-aligned base, 0x3000 bytes span three pages, so one stride is an MDL header and
    // three page frame numbers: 48 + 3 * 8 = 72 bytes on x64. A buffer of that length starting
    // inside a page would span four and not fit.
    EXPECT_EQ(ext_->CapsuleMdlStorageStride, MmSizeOfMdl(NULL, 0x3000));
    EXPECT_EQ(ext_->CrashDump, 0);
    EXPECT_EQ(ext_->Initialized, 1);
    EXPECT_EQ(ext_->WorkItems.Count, NVME_WORK_ITEMS);
    EXPECT_EQ(g7::StorportPerfOptions(adapter_), static_cast<ULONG>(STOR_PERF_DPC_REDIRECTION));
    EXPECT_NE(ext_->AddressChangeHandle, nullptr);
    auto events = TakeEvents();
    // front() and back() need a non-empty list. Other events may lie between the two, and rfind at
    // position 0 compares just the beginning, since the rest of each text varies.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().rfind("Finding adapter ", 0), 0u) << events.front();
    EXPECT_EQ(events.back().rfind("Initializing adapter ", 0), 0u) << events.back();
}

TEST_F(NvmfDriverTest, OnlyAnArgumentStringBeginningWithDumpOneSelectsCrashDumpMode)
{
    struct Case {
        const char* argument;
        bool dump;
    };
    // The match ignores case and whatever follows the 1, so "DUMP=1xyz" selects the mode, while
    // "dump=" without a digit does not.
    const Case cases[] = {{"DUMP=1xyz", true}, {"dump=1", true}, {"Dump=1", true},
                          {"dump=", false},    {"dump=0", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // Crash-dump mode starts target 0 from what the dump context holds; with no such
        // context here, slot 0 has no controller and the start fails cleanly.
        NTSTATUS status = Start(c.argument, c.dump ? NVME_DUMP_BUFFER_SIZE : 0);
        EXPECT_EQ(ext_->CrashDump, c.dump ? 1 : 0);
        EXPECT_EQ(NT_SUCCESS(status), !c.dump);
        if (c.dump) {
            EXPECT_NE(ext_->DumpBuffer, nullptr);
        }
        // The argument is read during the start, so every row needs a new adapter. ext_ has to be
        // read before this, as the device extension goes with its adapter. Adding one after the
        // last row too leaves the test with an adapter, as it began.
        Remove();
        ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    }
}

TEST_F(NvmfDriverTest, ParametersAreKeptOnlyWithinTheirRanges)
{
    struct Case {
        const char* name;
        ULONG value;
        // A pointer to member lets one loop check a different field for each row.
        ULONG NvmeDeviceExtension::*field;
        ULONG expected;
    };
    // A value out of range falls back to the default and is not clamped to the nearest limit:
    // IoQEntries keeps 4096, but 4097 gives 128. Zero depends on the setting: Namespaces refuses
    // it and takes 16, IntCoalescingEntries keeps it.
    const Case cases[] = {
        {"IoQEntries", 1, &NvmeDeviceExtension::IoQEntries, 128},
        {"IoQEntries", 2, &NvmeDeviceExtension::IoQEntries, 2},
        {"IoQEntries", 4096, &NvmeDeviceExtension::IoQEntries, 4096},
        {"IoQEntries", 4097, &NvmeDeviceExtension::IoQEntries, 128},
        {"MaxTXSize", 0x100000, &NvmeDeviceExtension::MaxTXSize, 0x100000},
        {"MaxTXSize", 0x100001, &NvmeDeviceExtension::MaxTXSize, 0x20000},
        {"Namespaces", 0, &NvmeDeviceExtension::Namespaces, 16},
        {"Namespaces", 128, &NvmeDeviceExtension::Namespaces, 128},
        {"AdQEntries", 4096, &NvmeDeviceExtension::AdQEntries, 4096},
        {"IntCoalescingTime", 256, &NvmeDeviceExtension::IntCoalescingTime, 80},
        {"IntCoalescingEntries", 0, &NvmeDeviceExtension::IntCoalescingEntries, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        g7::RegistrySetDword(machine_, ParametersKey(), c.name, c.value);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(ext_->*c.field, c.expected);
        // The transfer size has a second reader, the port configuration, which must agree with the
        // extension: 0x100000 reaches both, and 0x100001 leaves both at 0x20000.
        if (c.field == &NvmeDeviceExtension::MaxTXSize) {
            EXPECT_EQ(g7::StorportPortConfiguration(adapter_).MaximumTransferLength, c.expected);
        }
        // Without this a row's setting would still be in the key when later rows start the driver.
        g7::RegistryDeleteValue(machine_, ParametersKey(), c.name);
        Remove();
        ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    }
}

// A value of all ones is logged; a value not set (or not a DWORD, which reads the same)
// keeps its default without an error: default settings raise no warning.
TEST_F(NvmfDriverTest, UnreadableParametersKeepTheirDefaultsAndOnlyAllOnesIsLogged)
{
    g7::RegistrySetDword(machine_, ParametersKey(), "IoQEntries", 0xFFFFFFFF);
    // Converted, this text would give 8. The 16 expected below shows that a string is not taken
    // for a DWORD.
    g7::RegistrySetString(machine_, ParametersKey(), "Namespaces", "8");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto events = TakeEvents();
    EXPECT_TRUE(Contains(events, "Read registry IoQEntries failed, not found\n"));
    // An event about reading the registry may name IoQEntries and nothing else, so the string
    // under Namespaces must not have raised one.
    for (const std::string& e : events)
        EXPECT_TRUE(e.find("Read registry") == std::string::npos || e.find("IoQEntries") != std::string::npos) << e;
    EXPECT_EQ(ext_->IoQEntries, 128u);
    EXPECT_EQ(ext_->Namespaces, 16u);
    EXPECT_EQ(ext_->MaxTXSize, 0x20000u);
    EXPECT_EQ(g7::TraceCount(machine_, "Read registry MaxTXSize: not set, the default stays"), 1u);
    // The settings that kept their defaults do leave trace records, but at information level.
    for (const auto& r : g7::TraceRecords(machine_)) {
        if (r.text.find("Read registry") != std::string::npos && r.text.find("IoQEntries") == std::string::npos) {
            EXPECT_EQ(r.level, TRACE_LEVEL_INFORMATION) << r.text;
        }
    }
}

TEST_F(NvmfDriverTest, DeviceKeyCapsAreTextAndDepthsStayWithinSixteenBits)
{
    // rq is the depth the extension should hold, where 0 stands for no usable value. Each row
    // brings its own setter because the rows differ in registry type as well as in content.
    struct Case {
        const char* what;
        std::function<void(g7::Machine&, const std::string&)> set;
        ULONG rq;
    };
    const Case cases[] = {
        {"hex text", [](g7::Machine& m, const std::string& k) { g7::RegistrySetString(m, k, "MaxRqDepth", "0x40"); }, 64},
        {"decimal text", [](g7::Machine& m, const std::string& k) { g7::RegistrySetString(m, k, "MaxRqDepth", "200"); },
         200},
        {"65535", [](g7::Machine& m, const std::string& k) { g7::RegistrySetString(m, k, "MaxRqDepth", "0xFFFF"); },
         0xFFFF},
        // The library keeps 16 bits: 65536 would become depth 0.
        {"65536", [](g7::Machine& m, const std::string& k) { g7::RegistrySetString(m, k, "MaxRqDepth", "0x10000"); }, 0},
        {"not a number", [](g7::Machine& m, const std::string& k) { g7::RegistrySetString(m, k, "MaxRqDepth", "many"); },
         0},
        // Only text counts: a REG_DWORD's bytes are no string.
        {"dword", [](g7::Machine& m, const std::string& k) { g7::RegistrySetDword(m, k, "MaxRqDepth", 0x40); }, 0},
        // Text longer than the query buffer is not taken in part.
        {"long text",
         [](g7::Machine& m, const std::string& k) { g7::RegistrySetString(m, k, "MaxRqDepth", std::string(200, '1')); },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(machine_, DriverKey());
        g7::RegistrySetString(machine_, DriverKey(), "MaxRegBuffers", "0o100");
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(ext_->MaxRqDepth, c.rq);
        EXPECT_EQ(ext_->MaxSqDepth, 0u);
        EXPECT_EQ(ext_->MaxRegBuffers, 64u);  // octal
        // A copy taken while the adapter is up, since removing the last adapter gives the library
        // back.
        const NdkSockLimits limits = NdkSockGlobalState.Limits;
        // A depth of 0 makes the cap fall back to IoQEntries, 128 by default: "0x40" gives a cap
        // of 64, while "0x10000" is dropped to 0 and gives 128. MaxSqDepth is never set here, so
        // the send cap takes the same fallback.
        EXPECT_EQ(limits.ReceiveDepthCap, c.rq != 0 ? c.rq : 128u);
        EXPECT_EQ(limits.SendDepthCap, 128u);
        EXPECT_EQ(limits.RegisteredBufferCap, 64u);
        g7::RegistryDeleteValue(machine_, DriverKey(), "MaxRqDepth");
        Remove();
        ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    }
}

TEST_F(NvmfDriverTest, WithNoDeviceValuesTheLibraryCapsAreTheQueueEntriesTwiceAndOneHundredTwentyEightRegions)
{
    // 256 differs from the default of 128, so the caps below show which follow the queue entries
    // (receive and send) and which stays fixed (registered buffers).
    g7::RegistrySetDword(machine_, ParametersKey(), "IoQEntries", 256);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const NdkSockLimits limits = NdkSockGlobalState.Limits;
    EXPECT_EQ(limits.ReceiveDepthCap, 256u);
    EXPECT_EQ(limits.SendDepthCap, 256u);
    EXPECT_EQ(limits.RegisteredBufferCap, 128u);
}

TEST_F(NvmfDriverTest, AFailedInterfaceQueryFindsNoAdapter)
{
    bus_->FailQueryInterface(STATUS_NOT_SUPPORTED);
    // This status marks a failure while finding the adapter; a failure in initialisation ends as
    // STATUS_ADAPTER_HARDWARE_ERROR, as the next test shows.
    EXPECT_EQ(Start(), STATUS_NO_SUCH_DEVICE);
    auto events = TakeEvents();
    EXPECT_TRUE(Contains(events, "VBD child resource allocation failed\n"));
    EXPECT_TRUE(Contains(events, "VBD registration failed 1\n"));
    EXPECT_FALSE(bus_->attached());
}

TEST_F(NvmfDriverTest, AFailedLibraryStartFailsInitialisationAndTheNextAdapterTriesAgain)
{
    // Skips no call and fails one, so the second start below gets through without the fault being
    // cleared.
    g7::InjectFault(machine_, "WskRegister", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(Start(), STATUS_ADAPTER_HARDWARE_ERROR);
    EXPECT_TRUE(Contains(TakeEvents(), "NDK Initialization failed\n"));
    // The failed adapter must not stay counted, or the count would not come back to 0 when the
    // last working adapter goes.
    EXPECT_EQ(NvmeDriver.AdapterCount, 0);
    Remove();
    ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(NvmeDriver.AdapterCount, 1);
    EXPECT_TRUE(NdkSockGlobalState.Registered);
    Remove();
    // The last adapter gives the library back.
    EXPECT_EQ(NvmeDriver.AdapterCount, 0);
    EXPECT_FALSE(NdkSockGlobalState.Registered);
}

TEST_F(NvmfDriverTest, AdapterControlMarksOnlyAsManyTypesAsTheListHolds)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    for (ULONG length = 0; length <= 3; length++) {
        SCOPED_TRACE(length);
        // The list has room for four entries whatever length it declares, so a write past
        // MaxControlType lands in an entry the loop checks and not in other memory. With a length
        // of 2, entries 0 and 1 turn TRUE and 2 and 3 stay FALSE.
        struct {
            ULONG MaxControlType;
            BOOLEAN SupportedTypeList[4];
        } list{};
        list.MaxControlType = length;
        EXPECT_EQ(NVMeAdapterControl(ext_, ScsiQuerySupportedControlTypes, &list), ScsiAdapterControlSuccess);
        for (ULONG i = 0; i < 4; i++) EXPECT_EQ(list.SupportedTypeList[i], i < length ? TRUE : FALSE) << i;
    }
    EXPECT_EQ(NVMeAdapterControl(ext_, ScsiSetBootConfig, nullptr), ScsiAdapterControlUnsuccessful);
    EXPECT_EQ(NVMeResetBus(ext_, 0), TRUE);
}

TEST_F(NvmfDriverTest, AStopAndRestartGoThroughAdapterControl)
{
    // Storport makes the adapter control calls here, unlike the test above, which calls the
    // routine directly. Stopping must be clear again after the restart.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(ext_->Stopping, 1);
    ASSERT_EQ(g7::StorportRestartDevice(adapter_, false), STATUS_SUCCESS);
    EXPECT_EQ(ext_->Stopping, 0);
}

TEST_F(NvmfDriverTest, RequestsNotServedYetAreRefusedAsInvalidNeverAsDone)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const UCHAR functions[] = {SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_IO_CONTROL, SRB_FUNCTION_RESET_DEVICE,
                               SRB_FUNCTION_FLUSH};
    for (UCHAR function : functions) {
        SCOPED_TRACE(static_cast<int>(function));
        g7::StorportRequest r;
        r.function = function;
        // An INQUIRY with an allocation length of 36, matching the data buffer set next.
        if (function == SRB_FUNCTION_EXECUTE_SCSI) r.cdb = {0x12, 0, 0, 0, 36, 0};
        r.data.assign(36, 0);
        r.srb_flags = SRB_FLAGS_DATA_IN;
        auto result = g7::StorportExecute(adapter_, r);
        ASSERT_TRUE(result);
        // A SCSI request or a reset names a target that was never added: no device there.
        const bool targeted = function == SRB_FUNCTION_EXECUTE_SCSI || function == SRB_FUNCTION_RESET_DEVICE;
        // The I/O control carries 36 zero bytes and so no "NvmeMini" signature, which makes it
        // invalid whatever targets exist.
        EXPECT_EQ(result->srb_status, targeted ? SRB_STATUS_NO_DEVICE : SRB_STATUS_INVALID_REQUEST);
    }
}

}  // namespace
}  // namespace nvmf_test

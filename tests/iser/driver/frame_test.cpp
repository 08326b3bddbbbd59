// The Storport frame: what DriverEntry registers and logs, the port configuration, the
// StartIo dispatch by function, the dump pointers, adapters sharing the RDMA library,
// hibernation, a broken signature and the processor masks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/session_resources.h"
#include "driver/work_items.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/system.h"
#include "g7/wsk.h"
#include "iser_fixture.h"
#include "iscsi/login.h"
#include "iscsi/os.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace iser_test {
namespace {

using g7::Seconds;

TEST_F(IserDriverTest, DriverEntryRegistersTheVirtualMiniportAndLogsItsVersion)
{
    // No Start here: the fixture has already run DriverEntry, and these are the values it handed
    // to Storport.
    auto info = g7::StorportRegisteredDriver(machine_, &driver_.object);
    ASSERT_TRUE(info);
    // The sizes 176 and 200 are written as numbers, not as sizeof, so a change to either
    // structure's layout shows up here.
    EXPECT_EQ(info->init.HwInitializationDataSize, 176u);
    EXPECT_EQ(info->init.AdapterInterfaceType, Internal);
    EXPECT_EQ(info->init.DeviceExtensionSize, sizeof(iSCSIHBAExtension));
    EXPECT_EQ(info->init.SrbExtensionSize, 200u);
    EXPECT_EQ(info->init.SpecificLuExtensionSize, 1u);
    EXPECT_EQ(info->init.PortVersionFlags, SP_VER_TRACE_SUPPORT);
    EXPECT_TRUE(info->init.TaggedQueuing && info->init.AutoRequestSense && info->init.MultipleRequestPerLu);
    EXPECT_FALSE(info->init.MapBuffers || info->init.NeedPhysicalAddresses);
    // A virtual miniport has no build-I/O routine; requests arrive at StartIo alone.
    EXPECT_EQ(info->init.HwBuildIo, nullptr);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"DriverEntry v6.16.9.0\n"}));
    // The kernel zeroes pool here: the driver asks it to rather than clearing blocks itself.
    EXPECT_TRUE(QviserDriver.nativeZeroing);
    EXPECT_EQ(QviserDriver.poolType, NonPagedPoolNx);
}

TEST(IserDriverEntryTest, AFailedRegistrationIsLoggedAndLeavesNothing)
{
    // This test needs its own machine, because the fixture's has already loaded the driver
    // successfully.
    g7::Machine machine;
    g7::MachineScope scope(machine);
    // The opposite setting to the fixture's, so nativeZeroing must come out false here and true in
    // the test above.
    g7::SetPoolZeroedByKernel(machine, false);
    TestDriver driver{u"qviserx64"};
    g7::InjectFault(machine, "StorPortInitialize", {0, 1, STATUS_NOT_SUPPORTED});
    EXPECT_EQ(DriverEntry(&driver.object, &driver.registry_path), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(QviserDriver.nativeZeroing);
    std::vector<std::string> texts;
    for (const auto& r : g7::ErrorLogRecords(machine)) texts.push_back(r.strings[0]);
    // The number in the second message is the returned status: 0xC00000BB is STATUS_NOT_SUPPORTED.
    EXPECT_EQ(texts, (std::vector<std::string>{"DriverEntry v6.16.9.0\n", "StorPortInitialize failed: Error c00000bb",
                                               "Please check if Virtual Storport Miniport is supported by the OS"}));
    // Shutdown returns what it found left over, so an empty list means the failed entry released
    // what it had taken.
    EXPECT_TRUE(machine.Shutdown().empty());
}

TEST_F(IserDriverTest, FindAdapterFillsThePortConfigurationAndSetsDemandStart)
{
    Start();
    const PORT_CONFIGURATION_INFORMATION c = g7::StorportPortConfiguration(adapter_);
    // The same 0x8000 comes back as CommonBufferSize in the dump pointers test, so the two have to
    // change together.
    EXPECT_EQ(c.RequestedDumpBufferSize, 0x8000u);
    EXPECT_EQ(c.NumberOfBuses, 1);
    // The limits are 128 KiB for one transfer in at most 128 pieces, and the alignment mask of 3
    // asks for four-byte alignment.
    EXPECT_EQ(c.MaximumTransferLength, 0x20000u);
    EXPECT_EQ(c.NumberOfPhysicalBreaks, 0x80u);
    EXPECT_EQ(c.MaximumNumberOfTargets, 66);
    EXPECT_EQ(c.MaximumNumberOfLogicalUnits, 255);
    EXPECT_EQ(c.AlignmentMask, 3u);
    EXPECT_EQ(c.MapBuffers, STOR_MAP_NON_READ_WRITE_BUFFERS);
    EXPECT_EQ(c.SynchronizationModel, static_cast<ULONG>(StorSynchronizeFullDuplex));
    EXPECT_TRUE(c.ScatterGather && c.Master && c.Dma32BitAddresses && c.NeedPhysicalAddresses && c.TaggedQueuing &&
                c.WmiDataProvider && c.ResetTargetSupported && c.VirtualDevice);
    EXPECT_FALSE(c.CachesData);
    EXPECT_EQ(ext_->signature, ISER_HBA_SIGNATURE);
    EXPECT_EQ(ext_->NumIscsiQues, 4u);
    // The flag is read with acquire semantics because driver threads publish it with a release
    // write.
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1);
    EXPECT_EQ(ext_->maxCmdTimeoutAge, 75u);
    // No iBFT: the service starts on demand.
    EXPECT_EQ(g7::RegistryGetValue(machine_, kServiceKey, "Start")->Dword(), 3u);
}

TEST_F(IserDriverTest, FindAdapterWithoutConfigurationSpaceOrBusFindsNothing)
{
    // With the bus interface refused, the adapter search fails and the start reports no such
    // device. The handler log shows that Storport went no further: HwInitialize is never called.
    bus_->FailQueryInterface(STATUS_NOT_SUPPORTED);
    g7::StorportStartOptions options;
    options.scan = false;
    EXPECT_EQ(g7::StorportStartDevice(adapter_, options), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(g7::StorportHandlerLog(adapter_), (std::vector<std::string>{"HwFindAdapter"}));
}

// SRBs by function through Storport, on an adapter in the state each row sets up.
TEST_F(IserDriverTest, StartIoAnswersByFunctionAndState)
{
    Start();
    // Each row sets the three state flags, sends one request and names the counter that has to
    // move, so a correct status reached through the wrong branch still fails.
    struct Case {
        const char* name;
        g7::StorportRequest request;
        UCHAR initialized, stopped, restarting, bus_change;
        UCHAR status;
        LONG iSCSIHBAExtension::*counter;
    };
    g7::StorportRequest unknown = Request(0x21);
    // Eight bytes cannot hold the I/O control header. The 64-byte request below can, and is
    // refused for its missing signature instead.
    g7::StorportRequest shortIoctl = Request(SRB_FUNCTION_IO_CONTROL, 0, 8);
    g7::StorportRequest ioctl = Request(SRB_FUNCTION_IO_CONTROL, 0, 64);
    g7::StorportRequest inquiry = Read10(5);
    inquiry.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
    // The first three rows fix the order of the state checks. An adapter that is not initialised
    // is handled first: stopAdapter then changes the answer from no device to success, but the
    // same counter moves. Only an initialised adapter with stopAdapter set reaches startIoStopped.
    // The remaining rows, with the adapter up, go by function.
    const Case cases[] = {
        {"before initialisation", Read10(0), 0, 0, 0, 0, SRB_STATUS_NO_DEVICE, &iSCSIHBAExtension::startIoNotInitialized},
        {"stopped, not initialised", Read10(0), 0, 1, 0, 0, SRB_STATUS_SUCCESS,
         &iSCSIHBAExtension::startIoNotInitialized},
        {"stopping", Read10(0), 1, 1, 0, 0, SRB_STATUS_NO_DEVICE, &iSCSIHBAExtension::startIoStopped},
        {"restarting", Read10(0, 1), 1, 0, 1, 0, SRB_STATUS_BUSY, &iSCSIHBAExtension::startIoRestarting},
        {"READ(10), no session", Read10(3), 1, 0, 0, 0, SRB_STATUS_NO_DEVICE, &iSCSIHBAExtension::arwNoDevice},
        {"INQUIRY, no session", inquiry, 1, 0, 0, 0, SRB_STATUS_NO_DEVICE, &iSCSIHBAExtension::startIoNoSession},
        {"shutdown", Request(SRB_FUNCTION_SHUTDOWN), 1, 0, 0, 0, SRB_STATUS_SUCCESS, &iSCSIHBAExtension::startIoShutdown},
        {"flush", Request(SRB_FUNCTION_FLUSH), 1, 0, 0, 0, SRB_STATUS_SUCCESS, &iSCSIHBAExtension::startIoFlush},
        {"abort, no session", Request(SRB_FUNCTION_ABORT_COMMAND), 1, 0, 0, 0, SRB_STATUS_NO_DEVICE,
         &iSCSIHBAExtension::startIoAbortRefused},
        {"LUN reset, no session", Request(SRB_FUNCTION_RESET_LOGICAL_UNIT), 1, 0, 0, 0, SRB_STATUS_NO_DEVICE,
         &iSCSIHBAExtension::startIoLunResetRefused},
        {"target reset, no session", Request(SRB_FUNCTION_RESET_DEVICE), 1, 0, 0, 0, SRB_STATUS_NO_DEVICE,
         &iSCSIHBAExtension::startIoTargetResetRefused},
        {"bus reset, no session", Request(SRB_FUNCTION_RESET_BUS), 1, 0, 0, 0, SRB_STATUS_NO_DEVICE,
         &iSCSIHBAExtension::startIoBusResetError},
        {"I/O control, short", shortIoctl, 1, 0, 0, 0, SRB_STATUS_ERROR, &iSCSIHBAExtension::startIoIoControl},
        {"I/O control without the signature", ioctl, 1, 0, 0, 0, SRB_STATUS_ERROR, &iSCSIHBAExtension::startIoIoControl},
        {"power, other action", Request(SRB_FUNCTION_POWER), 1, 0, 0, 0, SRB_STATUS_SUCCESS,
         &iSCSIHBAExtension::startIoPowerOther},
        {"PnP, other action", Request(SRB_FUNCTION_PNP), 1, 0, 0, 0, SRB_STATUS_SUCCESS,
         &iSCSIHBAExtension::startIoPnpOther},
        {"unknown function", unknown, 1, 0, 0, 0, SRB_STATUS_INVALID_REQUEST, &iSCSIHBAExtension::startIoInvalidFunction},
    };
    for (const Case& c : cases) {
        // The flags are set directly, with no stop or restart behind them. That works because each
        // request has completed before the next row changes them.
        WriteUCharRelease(&ext_->isInitialized, c.initialized);
        WriteUCharRelease(&ext_->stopAdapter, c.stopped);
        ext_->isRestarting = c.restarting;
        // Some rows share a counter, such as the two I/O control ones, so the check is on the
        // difference and not on the total.
        const LONG before = ext_->*c.counter;
        auto result = g7::StorportExecute(adapter_, c.request);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->srb_status, c.status) << c.name;
        // Storport asks again after BUSY, so a busy answer is counted once per attempt.
        EXPECT_EQ(ext_->*c.counter, before + 1 + static_cast<LONG>(result->busy_retries)) << c.name;
        EXPECT_EQ(ext_->pendingSRBs, 0) << c.name << ": every queued SRB left srbq";
    }
    // The teardown expects an adapter that is up, so the state of the last row is not left to
    // chance.
    WriteUCharRelease(&ext_->isInitialized, 1);
    WriteUCharRelease(&ext_->stopAdapter, 0);
    ext_->isRestarting = 0;
    // Only the READ(10) row without a session counts here. The earlier reads were turned away by
    // the state checks, and the INQUIRY moved startIoNoSession.
    EXPECT_EQ(ext_->arwNoDevice, 1) << "an INQUIRY is not counted as a read or write";
}

// The power actions that stop the adapter go through StartIo to the shutdown work item,
// which completes the SRB it was given. Two that arrive before either has run (both
// system workers busy) are each completed once with success, one stop running for both;
// a sleep marks the adapter hibernating.
TEST_F(IserDriverTest, PowerActionsThatStopTheAdapterEachCompleteTheirOwnSrb)
{
    // The second action arrives while the first still waits. Only the pair containing a sleep may
    // leave the adapter marked as hibernating.
    struct Case {
        const char* name;
        STOR_POWER_ACTION first, second;
        UCHAR hibernating;
    } const cases[] = {{"sleep, then shutdown", StorPowerActionSleep, StorPowerActionShutdown, 1},
                       {"shutdown, then power off", StorPowerActionShutdown, StorPowerActionShutdownOff, 0}};
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both system workers wait until the two SRBs are in.
        BusySystemWorkers workers;
        // Occupy makes fatal checks of its own, which would return only from Occupy; the macro
        // ends this test too.
        ASSERT_NO_FATAL_FAILURE(workers.Occupy(ext_->PDO));
        machine_.Advance(g7::Milliseconds(1));
        std::vector<g7::StorportTicket> tickets;
        for (const STOR_POWER_ACTION action : {c.first, c.second}) {
            // Both requests are submitted without waiting. With the workers held, the two SRBs are
            // pending at the same time, which is the situation under test.
            g7::StorportRequest power = Request(SRB_FUNCTION_POWER);
            power.power_action = action;
            tickets.push_back(g7::StorportSubmit(adapter_, power));
        }
        machine_.Advance(g7::Milliseconds(1));
        // Shows that the workers really were held: had a shutdown run already, the two SRBs would
        // not have overlapped.
        EXPECT_EQ(ReadUCharAcquire(&ext_->stopAdapter), 0) << "no shutdown ran yet";
        workers.Release();
        for (const auto ticket : tickets) {
            // A lost SRB shows as an empty result after thirty seconds of the machine's time
            // instead of a hang.
            const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(30));
            ASSERT_TRUE(result.has_value()) << "a power SRB was never completed";
            EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
        }
        machine_.Drain();
        workers.Free();
        EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 0);
        EXPECT_EQ(ext_->isHibernating, c.hibernating);
        // No SRB may remain stored after both have completed, or a later stop could complete it a
        // second time.
        EXPECT_EQ(ext_->powerRequest, nullptr);
        // Up again for the next case.
        ext_->isHibernating = 0;
        // Success here means only that the restart was queued. The Drain below runs its work item,
        // and isInitialized is checked after that.
        ASSERT_EQ(spAdapterControl(ext_, ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
        machine_.Drain();
        ASSERT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1);
    }
}

// A restart that cannot queue its work (no free work item) fails, and the adapter is not
// left restarting for ever.
TEST_F(IserDriverTest, ARestartWithoutAWorkItemFailsAndIsNoLongerRestarting)
{
    Start();
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    // Empties the adapter's free list, so that the restart finds no entry to queue itself with.
    std::vector<WorkItemEntry*> taken;
    while (WorkItemEntry* e = GetWorkItemEntry(ext_)) taken.push_back(e);
    ASSERT_FALSE(taken.empty());
    // Set by hand, since the adapter control routine is called directly. The failure path has to
    // clear it again, or StartIo would go on answering busy.
    ext_->isRestarting = 1;
    EXPECT_EQ(spAdapterControl(ext_, ScsiRestartAdapter, nullptr), ScsiAdapterControlUnsuccessful);
    EXPECT_EQ(ext_->isRestarting, 0);
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 0);
    // The entries go back before the adapter is removed, so that its clean-up finds them all.
    for (WorkItemEntry* e : taken) PutWorkItemEntry(ext_, e);
}

TEST_F(IserDriverTest, ARequestForATargetWithABusChangeIsBusyOnceAndReportsTheChange)
{
    Start();
    // The first attempt sees this flag, reports the bus change, clears the flag and answers busy.
    // Storport's retry finds it clear, goes on to the session lookup and gets no device. This is
    // why statusBusy and arwNoDevice each end at 1.
    ext_->busChangePending[7] = 1;
    const auto changes = g7::StorportCountersOf(adapter_).bus_changes;
    auto result = g7::StorportExecute(adapter_, Read10(7));
    ASSERT_TRUE(result);
    // Storport retries the BUSY; by then the change was reported, and there is still no session.
    EXPECT_EQ(result->busy_retries, 1u);
    EXPECT_EQ(result->srb_status, SRB_STATUS_NO_DEVICE);
    // Read as the driver writes them, atomically: the port's DPC thread changed them.
    EXPECT_EQ(ReadAcquire(&ext_->statusBusy), 1);
    EXPECT_EQ(ReadAcquire(&ext_->arwNoDevice), 1);
    EXPECT_EQ(ReadAcquire(reinterpret_cast<LONG volatile*>(&ext_->busChangePending[7])), 0);
    EXPECT_EQ(g7::StorportCountersOf(adapter_).bus_changes, changes + 1);
}

TEST_F(IserDriverTest, DumpPointersDescribeTheCrashDumpDriver)
{
    Start();
    auto result = g7::StorportExecute(adapter_, Request(SRB_FUNCTION_DUMP_POINTERS, 0, sizeof(MINIPORT_DUMP_POINTERS)));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    MINIPORT_DUMP_POINTERS d;
    // Copied out of the byte vector instead of being read in place, as the vector promises no
    // alignment for the structure.
    memcpy(&d, result->data.data(), sizeof(d));
    ULONG word;
    memcpy(&word, &d, sizeof(word));
    // The two leading 16-bit fields read as one word. In little-endian order the first is 0x0100
    // and the second 0x0070.
    EXPECT_EQ(word, 0x700100u);
    // The name has 14 characters; comparing 15 includes the terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(d.DriverName), 15),
              std::u16string(u"qviserdump.sys") + u'\0');
    EXPECT_EQ(d.CommonBufferSize, 0x8000u);
    EXPECT_EQ(d.MiniportPrivateDumpData, ext_->dumpContext);
    EXPECT_EQ(d.AdapterInterfaceType, PCIBus);
    EXPECT_EQ(d.MaximumTransferLength, 0u);
    EXPECT_EQ(d.NumberOfPhysicalBreaks, 0u);
    EXPECT_EQ(d.AlignmentMask, 3u);
    EXPECT_EQ(d.NumberOfAccessRanges, 1u);
    EXPECT_EQ(d.NumberOfBuses, 1u);
    EXPECT_TRUE(d.Master);
    EXPECT_EQ(d.MapBuffers, 2);
    EXPECT_EQ(d.MaximumNumberOfTargets, 1);
    // The crash dump driver is given the register mapping that the bus put in the child record, so
    // the adapter must be attached when it is asked. The check below rules out two equal null
    // pointers.
    EXPECT_EQ(d.MappedRegisterBase, ext_->bus.child.RegisterMapping);
    EXPECT_NE(d.MappedRegisterBase, nullptr);

    // A buffer that cannot hold the record gets nothing written into it.
    auto small = g7::StorportExecute(adapter_, Request(SRB_FUNCTION_DUMP_POINTERS, 0, 16));
    EXPECT_EQ(small->srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(small->data, std::vector<uint8_t>(16, 0));
}

TEST_F(IserDriverTest, TwoAdaptersShareOneStartOfTheRdmaLibraryUntilTheLastIsFreed)
{
    Start();
    // The registration count stands for the RDMA library being started: it is 1 while any adapter
    // holds the library and drops to 0 when the last one lets go.
    EXPECT_EQ(g7::WskCounts(machine_).registered, 1u);
    auto second_bus =
        std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Iser));
    g7::StorportAdapter* second = nullptr;
    ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, second_bus->pdo(), &second), STATUS_SUCCESS);
    g7::StorportStartOptions options;
    options.scan = false;
    ASSERT_EQ(g7::StorportStartDevice(second, options), STATUS_SUCCESS);
    EXPECT_EQ(g7::WskCounts(machine_).control_requests, 1u) << "one NdkSockInitialize";
    EXPECT_EQ(QviserDriver.adapterCount, 2);
    // Removing one of the two adapters must not stop the library, which the first is still using.
    g7::StorportRemoveDevice(second);
    EXPECT_EQ(g7::WskCounts(machine_).registered, 1u);
    Remove();
    EXPECT_EQ(g7::WskCounts(machine_).registered, 0u) << "cleaned up at the last free";
    EXPECT_EQ(QviserDriver.adapterCount, 0);
    // The bus child owns the device object that the second adapter was added on, so it is
    // destroyed only after that adapter has gone.
    second_bus.reset();
}

TEST_F(IserDriverTest, ARdmaLibraryThatCannotStartFailsTheAdapterAndTheNextOneTriesAgain)
{
    // The fault hits the first registration only, so the second start can succeed without clearing
    // anything.
    g7::InjectFault(machine_, "WskRegister", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    g7::StorportStartOptions options;
    options.scan = false;
    EXPECT_EQ(g7::StorportStartDevice(adapter_, options), STATUS_ADAPTER_HARDWARE_ERROR);
    // 0xC000009A is the injected STATUS_INSUFFICIENT_RESOURCES, carried through to the event text.
    EXPECT_EQ(TakeEvents().back(), "adapter:0 NDK Initialization failed 0xc000009a\n");
    // A failed start must give its reference back. Were the count still 1, the next adapter would
    // take the library as running and not start it.
    EXPECT_EQ(QviserDriver.adapterCount, 0);
    Remove();
    // Adds a new adapter on the same bus device, since the failed one has been removed.
    ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    Start();
    EXPECT_EQ(g7::WskCounts(machine_).registered, 1u);
}

// The driver's own tags: the library allocator, the backup and the scratch buffers.
uint64_t DriverAllocations(g7::Machine& machine)
{
    uint64_t total = 0;
    for (const auto& s : g7::PoolStats(machine))
        if (s.tag == OS_POOL_TAG || s.tag == ISER_TAG_GERC || s.tag == ISER_TAG_LOCL) total += s.total_allocations;
    return total;
}

TEST_F(IserDriverTest, HibernationAndRestartAllocateNothing)
{
    Start();
    // The same pointer after the resume shows that the initiator node was kept and not built anew.
    PVOID node = ext_->defaultInitiator;
    const uint64_t before = DriverAllocations(machine_);
    ASSERT_EQ(g7::StorportSetSystemPower(adapter_, StorPowerActionHibernate), STATUS_SUCCESS);
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 0);
    EXPECT_EQ(ext_->isHibernating, 1);
    EXPECT_FALSE(ext_->bus.attached) << "the stop detached from the bus";
    ASSERT_EQ(g7::StorportResumePower(adapter_, false), STATUS_SUCCESS);
    // The resume returns before the restart work item has run, so the state is read only after the
    // machine is idle.
    machine_.Drain();
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1);
    EXPECT_EQ(ext_->isHibernating, 0);
    EXPECT_EQ(ext_->isRestarting, 0);
    EXPECT_TRUE(ext_->bus.attached) << "the restart work item attached again";
    EXPECT_EQ(ext_->defaultInitiator, node);
    EXPECT_EQ(DriverAllocations(machine_), before);
}

// HwInitialize on an adapter that is already initialised says so and succeeds without
// taking a second reference on the RDMA library or making its resources again.
TEST_F(IserDriverTest, InitialisingAnInitialisedAdapterChangesNothing)
{
    Start();
    // Empties the event log, so the events read later come from the second initialisation alone.
    TakeEvents();
    const LONG adapters = QviserDriver.adapterCount;
    PVOID node = ext_->defaultInitiator;
    const uint64_t before = DriverAllocations(machine_);
    // Called directly, as Storport would not initialise a running adapter again. The counts and
    // the node taken before the call must all be unchanged after it.
    EXPECT_TRUE(spInitialize(ext_));
    EXPECT_EQ(QviserDriver.adapterCount, adapters);
    EXPECT_EQ(ext_->defaultInitiator, node);
    EXPECT_EQ(DriverAllocations(machine_), before);
    const auto events = TakeEvents();
    char expected[64];
    std::snprintf(expected, sizeof(expected), "adapter:%d already initialized. exiting...\n", ext_->AdapterIndex);
    EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end());
}

TEST_F(IserDriverTest, APnpStopAndRestartKeepTheAdaptersResources)
{
    Start();
    PVOID node = ext_->defaultInitiator;
    PVOID dump = ext_->dumpContext;
    const uint64_t before = DriverAllocations(machine_);
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    // The stop parks the adapter's long-lived pointers in a slot of the driver's global table,
    // marked with the extension as owner. The restart takes them back, which is why the node, the
    // dump context and the allocation total are the same afterwards.
    EXPECT_EQ(QviserDriver.savedPointers[0].owner, ext_);
    ASSERT_EQ(g7::StorportRestartDevice(adapter_, false), STATUS_SUCCESS);
    machine_.Drain();
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1);
    EXPECT_EQ(ext_->defaultInitiator, node);
    EXPECT_EQ(ext_->dumpContext, dump);
    EXPECT_EQ(DriverAllocations(machine_), before);
    // A restart request on an initialised adapter succeeds at once.
    ext_->isRestarting = 1;
    EXPECT_EQ(spAdapterControl(ext_, ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(ext_->isRestarting, 0);
}

// A restart whose attach to the bus fails leaves the adapter not initialised; what the
// restart had started (the watchdog's timer call, the address-change registration) still
// ends with the adapter: its removal leaves nothing registered that would call into the
// freed extension.
TEST_F(IserDriverTest, ARestartThatCannotAttachLeavesNothingRegisteredAtRemoval)
{
    Start();
    // The count covers the whole machine, so the test compares differences instead of expecting a
    // fixed number.
    const size_t before = g7::NetioNotificationRegistrations(machine_);
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(g7::NetioNotificationRegistrations(machine_), before - 1) << "the stop cancels the registration";
    bus_->FailQueryInterface(STATUS_NOT_SUPPORTED);
    // The restart still reports success, because the attach happens later in the work item. Its
    // failure shows only in isInitialized after the Drain.
    ASSERT_EQ(g7::StorportRestartDevice(adapter_, false), STATUS_SUCCESS);
    machine_.Drain();
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 0) << "the restart's attach failed";
    Remove();
    // One below the starting count is the level after the stop, so the registration made by the
    // failed restart must be gone again.
    EXPECT_EQ(g7::NetioNotificationRegistrations(machine_), before - 1)
        << "the address-change registration of the failed restart outlives the adapter";
}

// An adapter that finds every saved-pointer slot held by other adapters is still freed
// whole at its removal: its initiator node, dump buffer and work items go with it (the
// pool verifier at the machine's shutdown finds no leak).
TEST_F(IserDriverTest, AnAdapterWithoutASavedPointerSlotIsFreedAtRemoval)
{
    Start();
    // These extensions are never initialised or used; only their distinct addresses serve as
    // owners to fill the slots.
    static iSCSIHBAExtension others[ISER_SAVED_POINTER_SLOTS];
    std::vector<ULONG> taken;
    for (ULONG i = 0; i < ISER_SAVED_POINTER_SLOTS; i++) {
        // Slots that already have an owner stay as they are. Only the indices filled here are
        // noted, so that the clean-up below clears no other adapter's slot.
        if (QviserDriver.savedPointers[i].owner != nullptr) continue;
        QviserDriver.savedPointers[i].owner = &others[i];
        taken.push_back(i);
    }
    // Confirms the setup: the adapter has no slot of its own yet and can get none, so the stop has
    // nowhere to park its pointers.
    ASSERT_EQ(GetSavedPointerSlot(QviserDriver.savedPointers, ext_), nullptr) << "every slot held";
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    Remove();
    // The table is global and outlives this test. Owners left in it would take the slots away from
    // the adapters of later tests.
    for (ULONG i : taken) std::memset(&QviserDriver.savedPointers[i], 0, sizeof(SavedPointerSlot));
}

// A session released after the stop's clean-up (a close the stop's waits gave up on)
// lands on the stale-session list: the restart frees it rather than losing it with the
// list (the pool verifier at the machine's shutdown finds no leak).
TEST_F(IserDriverTest, ASessionReleasedAfterTheStopIsFreedByTheRestart)
{
    Start();
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    iscsi_session* late = iscsi_initiator_session_alloc(ext_, TRUE);
    ASSERT_NE(late, nullptr);
    // The session is filled in by hand just far enough for the free to know its adapter and its
    // type.
    late->adapter = ext_;
    late->type = ISCSI_SESSION_TYPE_NORMAL;
    // The initiator node's lock is held around the free, and the node is still there because the
    // stop keeps it.
    os_lock("test", ext_->defaultInitiator->lock);
    iscsi_session_free(late);
    os_unlock("test", ext_->defaultInitiator->lock);
    // The free has only moved the session to the list. Its memory is released when the restart
    // empties the list, which the zero count below shows.
    ASSERT_EQ(ext_->staleSessions.count, 1);
    ASSERT_EQ(g7::StorportRestartDevice(adapter_, false), STATUS_SUCCESS);
    machine_.Drain();
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1);
    EXPECT_EQ(ext_->staleSessions.count, 0);
}

TEST_F(IserDriverTest, AdapterControlReportsOnlyWithinTheCallersList)
{
    Start();
    // A count followed by the list, laid out like the structure the control routine expects. The
    // list has six entries, one more than the routine reports, so that a write past its end would
    // land inside the object.
    struct {
        ULONG MaxControlType;
        BOOLEAN list[6];
    } query{};
    // A caller with room for two entries. The 0xEE filling is neither TRUE nor FALSE, so an entry
    // that was not written can be told apart.
    query.MaxControlType = 2;
    memset(query.list, 0xEE, sizeof(query.list));
    EXPECT_EQ(spAdapterControl(ext_, ScsiQuerySupportedControlTypes, &query), ScsiAdapterControlSuccess);
    EXPECT_EQ(query.list[0], TRUE);
    EXPECT_EQ(query.list[1], TRUE);
    EXPECT_EQ(query.list[2], 0xEE) << "nothing past the caller's two entries";
    query.MaxControlType = 6;
    spAdapterControl(ext_, ScsiQuerySupportedControlTypes, &query);
    // The caller offered six entries; the count comes back lowered to the five types the driver
    // answers for.
    EXPECT_EQ(query.MaxControlType, 5u);
    const BOOLEAN expected[5] = {TRUE, TRUE, TRUE, FALSE, FALSE};
    EXPECT_EQ(memcmp(query.list, expected, 5), 0);
}

TEST_F(IserDriverTest, ABrokenSignatureStopsTheSystem)
{
    Start();
    // The statement runs in a child process, so the broken signature and the bugcheck never touch
    // this process, and the fixture can still remove its adapter normally.
    EXPECT_DEATH(
        {
            ext_->signature = 0x15151516;
            spInitialize(ext_);
        },
        "BUGCHECK 0xFFFF0002");
}

TEST_F(IserDriverTest, ProcessorMasksFollowTheChildRecord)
{
    Start();
    // ProcessorCount decides only the first mask: 4 gives 0xF, and 70 is capped at all 64 bits.
    // The second mask comes from the NUMA node, with each processor number divided by the divisor.
    // For node 1 and divisor 2, processors 4 to 7 become 2, 2, 3, 3, so bits 2 and 3 are set,
    // which is 0x0C.
    struct Case {
        ULONG count, node, divisor;
        ULONG64 first, nodeMask;
        USHORT group;
    } cases[] = {
        {4, 0, 1, 0xF, 0x0F, 0},         // node 0 holds processors 0-3
        {70, 0, 1, ~0ULL, 0x0F, 0},      // at most 64 processors
        {8, 1, 2, 0xFF, 0x0C, 0},        // node 1: processors 4-7, halved: bits 2 and 3
        {8, 1, 0, 0xFF, 0xF0, 0},        // a divisor of 0 keeps the bits
    };
    for (const Case& c : cases) {
        ext_->bus.child.ProcessorCount = c.count;
        ext_->bus.child.NumaNode = static_cast<USHORT>(c.node);
        ext_->bus.child.ProcessorDivisor = c.divisor;
        // Filled with ones so that the zero checked below must have been written by SetProcInfo.
        ext_->firstProcessorsPad = 0xFFFF;
        SetProcInfo(ext_);
        EXPECT_EQ(ext_->firstProcessorsMask, c.first) << c.count << "/" << c.node << "/" << c.divisor;
        EXPECT_EQ(ext_->nodeProcessorMask, c.nodeMask) << c.count << "/" << c.node << "/" << c.divisor;
        EXPECT_EQ(ext_->processorGroup, c.group);
        EXPECT_EQ(ext_->firstProcessorsPad, 0);
    }
}

TEST_F(IserDriverTest, ServiceRequestsCompleteAtOnce)
{
    Start();
    // The result is read straight after sending, with no time passed on the machine, so the
    // request must be completed within the call itself.
    auto result = g7::StorportServiceResult(g7::StorportSendServiceRequest(adapter_));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
}

TEST_F(IserDriverTest, TheWatchdogRunsEveryFourSecondsUntilTheStop)
{
    Start();
    // Passes are counted from here, as the start may already have run some.
    const ULONG passes = ext_->watchDogCounter;
    // Nine seconds hold the passes at four and eight seconds, and the next is not due before
    // twelve. The extra second keeps the check away from the moment a timer fires.
    machine_.Advance(Seconds(9));
    EXPECT_EQ(ext_->watchDogCounter, passes + 2);
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    machine_.Advance(Seconds(9));
    EXPECT_EQ(ext_->watchDogCounter, passes + 2) << "the stop cancelled the timer call";
    ASSERT_EQ(g7::StorportRestartDevice(adapter_, false), STATUS_SUCCESS);
    // One period and a little more gives exactly one pass after the restart. The counter goes on
    // from its old value, so it is not reset by the stop or the restart.
    machine_.Advance(Seconds(4) + g7::Milliseconds(100));
    EXPECT_EQ(ext_->watchDogCounter, passes + 3);
}

}  // namespace
}  // namespace iser_test

// Driver entry: the NDIS version the driver registers with on systems that accept less,
// the cleanup of a failed entry, the driver context, the optional routines and their
// fallbacks, the bit-search tables, the NDK provider reference and the loadable image.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "g7/errlog.h"
#include "g7/image.h"
#include "g7/system.h"
#include "nic/config.h"
#include "nic/init.h"
#include "nic/oid.h"
#include "nic_driver_fixture.h"

#include "system_threads.h"

namespace nictest {
namespace {

// ---------------------------------------------------------------------------
// Registration

struct VersionCase {
    const char* name;
    int highestMinor;  // -1: NDIS accepts no version
    ULONG registered;  // DrvCtx.NdisVersion; 0 when none
    // Counts the "registration failed" trace lines, one for each version NDIS refused before it
    // took one.
    size_t failureLines;
    // True when the driver is expected to offer NDIS its open and close NDK adapter handlers. In
    // these rows that holds for 6.30 and newer, and not for 6.20.
    bool ndkHandlers;
    // Revision and size go together: 3 with 160 bytes for 6.85, 2 with 152 bytes for the older
    // versions. Both stay 0 in the row where no registration exists to inspect.
    UCHAR characteristicsRevision;
    USHORT characteristicsSize;
};

// The failure counts trace the driver's list of versions from newest to oldest. With 6.85 accepted
// nothing fails; with 6.30 as the highest, six newer versions are refused and the seventh attempt
// succeeds; 6.20 is the eighth and last, so a system that accepts none gives eight failures.
// Adding a version to the driver's list shifts the counts of the rows below it.
const VersionCase kVersionCases[] = {
    {"Ndis685", 85, 0x685, 0, true, 3, 160}, {"Ndis650", 50, 0x650, 5, true, 2, 152},
    {"Ndis630", 30, 0x630, 6, true, 2, 152}, {"Ndis620", 20, 0x620, 7, false, 2, 152},
    {"NoneAccepted", -1, 0, 8, false, 0, 0},
};

class NicRegistration : public NicDriverTest, public ::testing::WithParamInterface<VersionCase> {};

// The limit is set before the driver loads, because registration happens inside the entry. The
// trace count is checked for both outcomes, and the registration record only for a successful one.
TEST_P(NicRegistration, FallsBackToTheNewestVersionNdisAccepts)
{
    const VersionCase& c = GetParam();
    // The -1 row needs its own call: cast to UCHAR it would become 255 and let NDIS accept every
    // version the driver tries.
    if (c.highestMinor < 0)
        g7::NdisSetNoVersionAccepted(machine());
    else
        g7::NdisSetHighestVersion(machine(), 6, (UCHAR)c.highestMinor);

    NTSTATUS status = LoadDriver();

    EXPECT_EQ(Traced("registration failed"), c.failureLines);
    // Windows does not call the unload routine of a driver whose entry failed, so the entry itself
    // has to stop tracing and delete the recorder log. There is no registration record to look at,
    // hence the early return.
    if (c.registered == 0) {
        EXPECT_EQ(status, NDIS_STATUS_BAD_VERSION);
        EXPECT_EQ(g7::NdisRegisteredDriverCount(machine()), 0u);
        EXPECT_TRUE(g7::WppDrivers(machine()).empty()) << "tracing stopped";
        EXPECT_TRUE(g7::RecorderLogs(machine()).empty()) << "recorder log deleted";
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.NdisVersion, c.registered);
    EXPECT_EQ(Traced("NDIS6." + std::to_string(c.highestMinor) + " registration succeeded"), 1u);
    auto info = g7::NdisRegisteredDriver(machine(), driver());
    // The checks below dereference the optional, so an absent record has to end the test here.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->driver_context, &g_DrvCtx);
    EXPECT_EQ(info->driver_handle, g_DrvCtx.MiniportDriverHandle);
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& ch = info->characteristics;
    EXPECT_EQ(ch.Header.Revision, c.characteristicsRevision);
    EXPECT_EQ(ch.Header.Size, c.characteristicsSize);
    EXPECT_EQ(ch.MajorNdisVersion, 6);
    // The minor version is a plain number here, 85 for NDIS 6.85, while DrvCtx.NdisVersion keeps
    // the decimal digits as hex digits, 0x685.
    EXPECT_EQ(ch.MinorNdisVersion, c.highestMinor);
    EXPECT_EQ(ch.MajorDriverVersion, 6);
    EXPECT_EQ(ch.MinorDriverVersion, 16);
    EXPECT_EQ(ch.Flags, (ULONG)NDIS_WDM_DRIVER);
    EXPECT_EQ(ch.InitializeHandlerEx, &G7Nic_MpInitializeEx);
    EXPECT_EQ(ch.DirectOidRequestHandler, &G7Nic_MpDirectOidRequest);
    ASSERT_TRUE(info->pnp.has_value());
    EXPECT_EQ(info->pnp->MiniportAddDeviceHandler, &G7Nic_MpAddDevice);
    EXPECT_EQ(info->pnp->MiniportRemoveDeviceHandler, &G7Nic_MpRemoveDevice);
    EXPECT_NE(info->pnp->MiniportFilterResourceRequirementsHandler, nullptr);
    EXPECT_EQ(info->pnp->MiniportStartDeviceHandler, nullptr);
    EXPECT_EQ(info->ndk.has_value(), c.ndkHandlers);
    if (info->ndk) {
        EXPECT_EQ(info->ndk->OpenNDKAdapterHandler, &G7Ndk_OpenNDKAdapter);
        EXPECT_EQ(info->ndk->CloseNDKAdapterHandler, &G7Ndk_CloseNDKAdapter);
    }
    // Registering the NDK handlers does not start the RDMA side. That waits for the first adapter
    // that takes a reference with NdkProviderAcquire.
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(HighestAccepted, NicRegistration, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The machine is booted with a chosen system version before the load, since the entry reads the
// version and stores it in the driver context.
TEST_F(NicDriverTest, DriverContextHoldsIdentityAndSystemVersion)
{
    g7::MachineConfig config;
    config.os_major = 6;
    config.os_minor = 3;
    config.os_product_type = 1;
    Boot(config);
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.Signature, 0xcafebab0u);
    EXPECT_EQ(g_DrvCtx.DriverObject, driver());
    EXPECT_EQ(g_DrvCtx.DriverVersion, 0x06100900u);
    // The three hex digits agree with the configuration above: product type 1, major version 6,
    // minor version 3.
    EXPECT_EQ(g_DrvCtx.OsCode, 0x163u);
    EXPECT_STREQ(g_DrvCtx.DisplayName, "Quorvix Network Adapter");
    EXPECT_EQ(g_DrvCtx.AdapterSlotBitmap, 0u);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, 0);
    EXPECT_EQ(Traced("Quorvix G7/G8 NDIS Driver v6.16.9.0"), 1u);
    EXPECT_EQ(EventLogIoObject, driver());

    // Trace consumers find the driver's messages under its control GUID.
    const GUID control = {0x3B0C5DD6, 0xC053, 0x444E, {0x8F, 0xA0, 0xCA, 0x69, 0xDB, 0x58, 0x3B, 0x19}};
    auto tracing = g7::WppDrivers(machine());
    // The next lines index the first element, so a wrong count must stop the test and not just
    // mark it failed.
    ASSERT_EQ(tracing.size(), 1u);
    EXPECT_EQ(tracing[0].driver_object, driver());
    EXPECT_TRUE(tracing[0].control_guid == control);

    auto logs = g7::RecorderLogs(machine());
    // The details are checked inside the loop, which would pass without a single check if the log
    // were missing. This flag turns a missing log into a failure.
    bool found = false;
    for (const auto& log : logs) {
        if (log.identifier != "QVNETWpp_Log") continue;
        found = true;
        EXPECT_EQ(log.log, G7Nic_RecorderLog);
        EXPECT_EQ(log.total_buffer_size, 8192u);
        EXPECT_EQ(log.error_partition_size, 200u);
    }
    EXPECT_TRUE(found);
}

// The entry opts in to the no-execute pool: from Windows 8 (6.2) on, the driver's
// plain non-paged allocations and its system-address mappings become no-execute; on
// Windows 7 (6.1), which has no such pool, they stay executable and the driver runs.
TEST_F(NicDriverTest, EntryOptsInToTheNoExecutePoolWhereTheSystemHasIt)
{
    struct SystemCase {
        const char* name;
        ULONG major, minor;
        // Decimal minor of the highest NDIS version the simulated system accepts, so 85 means
        // 6.85.
        UCHAR ndisMinor;
        bool noExecute;
    };
    const SystemCase cases[] = {
        {"Windows 7", 6, 1, 20, false},
        {"Windows 8", 6, 2, 30, true},
        {"Windows Server 2022", 10, 0, 85, true},
    };
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        g7::MachineConfig config;
        config.os_major = c.major;
        config.os_minor = c.minor;
        Boot(config);
        // Booting sets only the system version, so the NDIS limit is set separately, and before
        // the load, to pair each system with the NDIS version in its row.
        g7::NdisSetHighestVersion(machine(), 6, c.ndisMinor);
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        // Rebuilds the stored form from the decimal minor, one hex digit for each decimal digit:
        // 85 gives 0x600 | 8 << 4 | 5 = 0x685, and 20 gives 0x620.
        EXPECT_EQ(g_DrvCtx.NdisVersion, 0x600u | (c.ndisMinor / 10u) << 4 | (c.ndisMinor % 10u));
        PVOID block = G7Nic_AllocatePool(64, 'tsTP');
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(g7::PoolAllocationNoExecute(block), c.noExecute);
        G7Nic_FreePool(block, 'tsTP');
        // This is the default the system applies to mappings that name no protection of their own,
        // which is how the opt-in reaches system-address mappings as well as pool.
        EXPECT_EQ(ExDefaultMdlProtection, c.noExecute ? (ULONG)MdlMappingNoExecute : 0u);

        // A frame in locked pages that nobody mapped yet: the driver maps them to read
        // the headers, no-execute where the system can.
        UCHAR frame[54] = {};
        // The smallest headers the parser needs, 14 + 20 + 20 = 54 bytes. Bytes 12 and 13 are the
        // EtherType 0x0800 for IPv4; 0x45 at 14 is version 4 with a header of 5 words; 6 at 23 is
        // the TCP protocol number; 0x50 at 46, twelve bytes into the TCP header, is a data offset
        // of 5 words, thus 20 bytes.
        frame[12] = 0x08;
        frame[14] = 0x45;
        frame[23] = 6;
        frame[46] = 0x50;
        PMDL mdl = IoAllocateMdl(frame, sizeof(frame), FALSE, FALSE, NULL);
        ASSERT_NE(mdl, nullptr);
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        NET_BUFFER nb = {};
        NET_BUFFER_FIRST_MDL(&nb) = mdl;
        NET_BUFFER_CURRENT_MDL(&nb) = mdl;
        NET_BUFFER_DATA_LENGTH(&nb) = sizeof(frame);
        // The mapping counts are compared as differences, so mappings made during the load do not
        // disturb the result.
        const g7::SystemMappingCounts before = g7::SystemMappings(machine());
        ULONG ip = 0, tcp = 0;
        // 34 is the offset of the TCP header: 14 bytes of Ethernet plus 20 of IPv4.
        EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(&nb, 34, &ip, &tcp), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(tcp, 20u);
        const g7::SystemMappingCounts after = g7::SystemMappings(machine());
        EXPECT_EQ(after.no_execute - before.no_execute, c.noExecute ? 1u : 0u);
        EXPECT_EQ(after.executable - before.executable, c.noExecute ? 0u : 1u);
        // Locked pages have to be unlocked before their MDL is freed.
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        // Each round boots its own machine, so the driver has to be gone before the next one
        // starts.
        UnloadDriver();
    }
}

// The status of the failed query comes back unchanged as the entry's result, and the tracing and
// the recorder log are both gone afterwards.
TEST_F(NicDriverTest, FailedOsVersionQueryFailsEntryAndLeavesNothing)
{
    g7::InjectFault(machine(), "RtlGetVersion", {0, 1, STATUS_INVALID_PARAMETER});
    EXPECT_EQ(LoadDriver(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(g7::NdisRegisteredDriverCount(machine()), 0u);
    EXPECT_TRUE(g7::WppDrivers(machine()).empty());
    EXPECT_TRUE(g7::RecorderLogs(machine()).empty());
    EXPECT_EQ(G7Nic_RecorderLog, nullptr);
}

// The recorder is optional: without it the entry goes on, leaves the log handle null, traces the
// failure and still registers.
TEST_F(NicDriverTest, RecorderLogFailureOnlyCostsTheRecorder)
{
    g7::InjectFault(machine(), "WppRecorderLogCreate");
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(G7Nic_RecorderLog, nullptr);
    EXPECT_EQ(Traced("WppRecorderLogCreate failed"), 1u);
    EXPECT_EQ(g7::NdisRegisteredDriverCount(machine()), 1u);
}

// The optional handlers are set while a registration is under way, so their failure fails that
// attempt only. The fault hits the 6.85 attempt and the driver goes on to the next version in its
// list, 6.82. The traced 0xc000009a is NDIS_STATUS_RESOURCES, the injected status.
TEST_F(NicDriverTest, FailedPnpHandlersFailThatRegistrationAttempt)
{
    g7::InjectFault(machine(), "NdisSetOptionalHandlers", {0, 1, NDIS_STATUS_RESOURCES});
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(Traced("NdisSetOptionalHandlers(PnP) failed 0xc000009a"), 1u);
    EXPECT_EQ(Traced("NDIS6.85 registration failed"), 1u);
    EXPECT_EQ(g_DrvCtx.NdisVersion, 0x682u);
}

// SetOptions checks the signature before it uses the context. The first word here is 0xcafebab2,
// close to but not equal to the driver context's 0xcafebab0 and the add-device context's
// 0xcafebab1. A null context is refused with the same status.
TEST_F(NicDriverTest, SetOptionsRefusesAForeignContext)
{
    ULONG notADriverContext[4] = {0xcafebab2, 0, 0, 0};
    EXPECT_EQ(G7Nic_MpSetOptions(NULL, notADriverContext), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(G7Nic_MpSetOptions(NULL, NULL), STATUS_UNSUCCESSFUL);
}

TEST_F(NicDriverTest, UnloadDeregistersAndWritesTheUnloadEntry)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    UnloadDriver();
    EXPECT_EQ(g7::NdisRegisteredDriverCount(machine()), 0u);
    EXPECT_TRUE(g7::WppDrivers(machine()).empty());
    EXPECT_TRUE(g7::RecorderLogs(machine()).empty());
    bool unloading = false;
    // An error log record counts only if it carries both the text and the informational code
    // 0x40000001; the text with another code leaves the flag false.
    for (const auto& record : g7::ErrorLogRecords(machine()))
        for (const auto& s : record.strings)
            if (s == "Driver unloading") unloading = record.error_code == (NTSTATUS)0x40000001;
    EXPECT_TRUE(unloading);
    EXPECT_EQ(Traced("Driver object mismatch"), 0u);
}

// ---------------------------------------------------------------------------
// Bit-search tables

TEST(NicBitSearchTables, NameTheLowestSetAndClearBit)
{
    G7Nic_InitBitSearchTables();
    // 8 is the answer for "no such bit", one past the highest bit number of a byte. It applies to
    // a byte with no set bit and to one with no clear bit.
    EXPECT_EQ(FirstSetBitInByte[0], 8);
    EXPECT_EQ(FirstZeroBitInByte[255], 8);
    EXPECT_EQ(FirstSetBitInByte[0x80], 7);
    EXPECT_EQ(FirstZeroBitInByte[0x7F], 7);
    // Starts at 1 because __builtin_ctz is undefined for 0; that entry is checked above.
    for (unsigned b = 1; b < 256; b++) EXPECT_EQ(FirstSetBitInByte[b], __builtin_ctz(b)) << b;
    // The lowest clear bit of b is the lowest set bit of its complement: for 0x0B, binary 1011, it
    // is bit 2.
    for (unsigned b = 0; b < 255; b++) EXPECT_EQ(FirstZeroBitInByte[b], __builtin_ctz(~b)) << b;
}

// ---------------------------------------------------------------------------
// Optional routines

TEST_F(NicDriverTest, OptionalRoutinesAreTheSystemsWhenItHasThem)
{
    // The presence of a routine has to be set before the load, because the entry fills the
    // function pointers.
    g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
    g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(pNdisGetRssProcessorInformation, &NdisGetRssProcessorInformation);
    EXPECT_EQ(pNdisMQueueDpcEx, &NdisMQueueDpcEx);
    EXPECT_EQ(pNdisAllocateSharedMemory, &NdisAllocateSharedMemory);
    EXPECT_EQ(pNdisFreeSharedMemory, &NdisFreeSharedMemory);
    EXPECT_EQ(pKeSetTargetProcessorDpcEx, &KeSetTargetProcessorDpcEx);
    EXPECT_EQ(pKeGetProcessorIndexFromNumber, &KeGetProcessorIndexFromNumber);
    EXPECT_EQ(pKeQueryActiveProcessorCountEx, &KeQueryActiveProcessorCountEx);
    EXPECT_EQ(pKeSetSystemGroupAffinityThread, &KeSetSystemGroupAffinityThread);
}

// Every optional routine is taken away before the load, so each pointer must lead to a fallback.
// Callers go through the pointers without a null check of their own only as long as this holds.
TEST_F(NicDriverTest, AbsentRoutinesAnswerWithTheirFallbacks)
{
    for (const char* name :
         {"NdisMQueueDpcEx", "NdisAllocateSharedMemory", "NdisFreeSharedMemory", "NdisGetRssProcessorInformation",
          "NdisMInvalidateConfigBlock", "NdisMTriggerPDDrainNotification"})
        g7::NdisSetRoutinePresent(machine(), name, false);
    // The kernel routines are looked up by another mechanism than the NDIS ones, so a separate
    // call hides them.
    for (const char* name : {"KeSetTargetProcessorDpcEx", "KeGetProcessorIndexFromNumber",
                             "KeQueryActiveProcessorCountEx", "KeSetSystemGroupAffinityThread"})
        g7::SetSystemRoutinePresent(machine(), name, false);
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);

    EXPECT_EQ(pNdisGetRssProcessorInformation, &G7Nic_EmulateGetRssProcessorInformation);
    NDIS_HANDLE allocation = NULL;
    EXPECT_EQ(pNdisAllocateSharedMemory(NULL, NULL, &allocation), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pNdisMInvalidateConfigBlock(NULL, 0, 1), STATUS_NOT_SUPPORTED);
    // These two return nothing, so the check is just that the fallback can be called with null
    // arguments.
    pNdisFreeSharedMemory(NULL, NULL);
    pNdisMTriggerPDDrainNotification(NULL);

    // Group 0, number 3. Without processor groups the number within the group is already the
    // system-wide index, hence 3.
    PROCESSOR_NUMBER number{0, 3, 0};
    EXPECT_EQ(pKeGetProcessorIndexFromNumber(&number), 3u);
    EXPECT_EQ(pKeQueryActiveProcessorCountEx(0), 0u);
    KDPC dpc;
    EXPECT_EQ(pKeSetTargetProcessorDpcEx(&dpc, &number), STATUS_SUCCESS);
    GROUP_AFFINITY affinity{}, previous{};
    pKeSetSystemGroupAffinityThread(&affinity, &previous);
    // The shared fallback takes arguments of mixed types and gives the same status whatever they
    // are.
    EXPECT_EQ(ReturnNotSupported(1, "any", 2.0), STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// The RSS processor information of systems without "NdisGetRssProcessorInformation"

TEST_F(NicDriverTest, RssEmulationAnswersTheSizeProtocol)
{
    // A size of 0 asks for the size needed. The answer is 552: the entries begin at offset 40 and
    // there is room for 64 of 8 bytes each, 40 + 512, however many processors the machine has.
    SIZE_T size = 0;
    EXPECT_EQ(G7Nic_EmulateGetRssProcessorInformation(NULL, NULL, &size), NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(size, 552u);
    // One byte short is a different case from 0: with a nonzero size that is too small the call
    // answers with an invalid parameter, not with the size needed.
    size = 551;
    alignas(8) UCHAR buffer[552];
    EXPECT_EQ(G7Nic_EmulateGetRssProcessorInformation(NULL, (PNDIS_RSS_PROCESSOR_INFO)buffer, &size),
              STATUS_INVALID_PARAMETER);
    // The size is right this time, so it is the null buffer that is refused.
    size = 552;
    EXPECT_EQ(G7Nic_EmulateGetRssProcessorInformation(NULL, NULL, &size), STATUS_INVALID_PARAMETER);
}

// The emulated record is compared with what NdisGetProcessorInformation reports for the same
// machine, so the test needs no fixed processor list.
TEST_F(NicDriverTest, RssEmulationBuildsTheRecordFromTheOlderInformation)
{
    g7::MachineConfig config;
    config.processors_per_group = {6};
    Boot(config);
    // Whatever the caller had in the buffer is gone.
    alignas(8) UCHAR buffer[600];
    // A nonzero fill makes any byte the emulation fails to write visible below.
    memset(buffer, 0xEE, sizeof(buffer));
    SIZE_T size = sizeof(buffer);
    ASSERT_EQ(G7Nic_EmulateGetRssProcessorInformation(NULL, (PNDIS_RSS_PROCESSOR_INFO)buffer, &size),
              NDIS_STATUS_SUCCESS);

    // What the system's older call reports is the reference.
    UCHAR list[MAXIMUM_PROC_PER_GROUP] = {};
    NDIS_SYSTEM_PROCESSOR_INFO legacy{};
    legacy.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1,
                     NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1};
    legacy.RssProcessors = list;
    ASSERT_EQ(NdisGetProcessorInformation(&legacy), NDIS_STATUS_SUCCESS);
    // With no processors the entry loop below would check nothing and list[0] would mean nothing,
    // so the test stops here.
    ASSERT_GT(legacy.RssCpuCount, 0u);

    auto* info = (PNDIS_RSS_PROCESSOR_INFO)buffer;
    EXPECT_EQ(info->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(info->Header.Revision, 1);
    // The header's size is that of the fixed part, 32, which is less than the 40 at which the
    // entry array starts. Readers must follow RssProcessorArrayOffset and not add up the header
    // size.
    EXPECT_EQ(info->Header.Size, 32);
    EXPECT_EQ(info->RssBaseProcessor.Group, 0);
    EXPECT_EQ(info->RssBaseProcessor.Number, list[0]);
    EXPECT_EQ(info->MaxNumRssProcessors, legacy.RssCpuCount);
    EXPECT_EQ(info->RssProcessorCount, legacy.RssCpuCount);
    EXPECT_EQ(info->PreferredNumaNode, 0);
    EXPECT_EQ(info->RssProcessorArrayOffset, 40u);
    EXPECT_EQ(info->RssProcessorEntrySize, 8u);
    auto* entries = (PNDIS_RSS_PROCESSOR)(buffer + 40);
    for (ULONG i = 0; i < legacy.RssCpuCount; i++) {
        EXPECT_EQ(entries[i].ProcNum.Group, 0);
        EXPECT_EQ(entries[i].ProcNum.Number, list[i]);
    }
    // The first byte behind the last entry in use. With four processors it is byte 40 + 8 * 4 =
    // 72, which would still read 0xEE if the buffer had not been cleared.
    EXPECT_EQ(buffer[40 + 8 * legacy.RssCpuCount], 0) << "the rest of the buffer is zeroed";
    // The emulation takes two working blocks from the pool, one under each tag, and both must be
    // freed again on success.
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'rss1'), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'rss2'), 0u);
}

TEST_F(NicDriverTest, RssEmulationWithoutPoolFailsAndLeavesNothing)
{
    // The fault points name the tags in memory order: 'rss1' stored in little-endian reads "1ssr".
    // Failing the first allocation leaves nothing to free; failing the second requires the first
    // block to be released.
    for (const char* point : {"pool:1ssr", "pool:2ssr"}) {
        // Removes the fault of the round before, so that each round fails at its own allocation.
        g7::ClearFaults(machine());
        g7::InjectFault(machine(), point);
        alignas(8) UCHAR buffer[552];
        SIZE_T size = sizeof(buffer);
        EXPECT_EQ(G7Nic_EmulateGetRssProcessorInformation(NULL, (PNDIS_RSS_PROCESSOR_INFO)buffer, &size),
                  STATUS_INSUFFICIENT_RESOURCES)
            << point;
    }
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'rss1'), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'rss2'), 0u);
}

// ---------------------------------------------------------------------------
// The NDK provider reference

std::atomic<int> g_initCalls{0};
std::atomic<int> g_exitCalls{0};
std::atomic<int> g_startFailures{0};  // Init answers failure while this is above 0
std::atomic<int> g_inside{0};         // hooks running at this moment
std::atomic<int> g_overlaps{0};

// Stands in for the start of the RDMA side. It fails as long as g_startFailures is above 0, using
// up one failure at each call, and records whether another hook was running at the same time.
NTSTATUS InitHook()
{
    // fetch_add returns the value before the addition, so anything but 0 means another hook has
    // entered and not yet left.
    if (g_inside.fetch_add(1) != 0) g_overlaps++;
    // The start runs with the state at "attempted" and no other start or stop under way.
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STARTING);
    g_initCalls++;
    // The test and the decrement are separate steps. They stay consistent because the provider
    // reference changes only under the driver mutex, which lets one start run at a time.
    bool fail = g_startFailures.load() > 0;
    if (fail) g_startFailures--;
    g_inside--;
    return fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void ExitHook()
{
    if (g_inside.fetch_add(1) != 0) g_overlaps++;
    // The last release has to lower the count before it stops the RDMA side, not afterwards.
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, 0) << "the RDMA side stops only when no adapter holds it";
    g_exitCalls++;
    g_inside--;
}

class NicNdkProvider : public NicDriverTest {
protected:
    void SetUp() override
    {
        NicDriverTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        // The counters are globals and keep their values from one test to the next, so each test
        // starts them again.
        g_initCalls = 0;
        g_exitCalls = 0;
        g_startFailures = 0;
        g_overlaps = 0;
        G7Ndk_InitTestHook = InitHook;
        G7Ndk_ExitTestHook = ExitHook;
    }

    static void Acquire()
    {
        // The reference and its state may change only with the driver mutex held; without it
        // NdkProviderAcquire stops the process. The scope releases the mutex on return.
        DriverMutexHeld held(&g_DrvCtx);
        NdkProviderAcquire(&g_DrvCtx);
    }
    static void Release()
    {
        DriverMutexHeld held(&g_DrvCtx);
        NdkProviderRelease(&g_DrvCtx);
    }
};

// The state stays at STARTING after a failed start and works as a mark that a start was tried. The
// count rises to 2 all the same, and only when it is back at 0 does the state become STOPPED,
// which allows another try.
TEST_F(NicNdkProvider, FailedStartIsNotRetriedUntilEveryAdapterLetGo)
{
    g_startFailures = 1;
    Acquire();
    EXPECT_EQ(g_initCalls.load(), 1);
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STARTING);
    Acquire();
    EXPECT_EQ(g_initCalls.load(), 1) << "a second adapter does not start again";
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, 2);
    Release();
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STARTING);
    Release();
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STOPPED);
    EXPECT_EQ(g_exitCalls.load(), 0) << "nothing ran, so nothing stops";

    // The count has been at 0, so this acquire starts again, and succeeds because the one planned
    // failure is used up.
    Acquire();
    EXPECT_EQ(g_initCalls.load(), 2);
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_RUNNING);
    // The count goes to 2 and back to 1, which must not stop the RDMA side; the release after that
    // takes it to 0 and does.
    Acquire();
    Release();
    EXPECT_EQ(g_exitCalls.load(), 0);
    Release();
    EXPECT_EQ(g_exitCalls.load(), 1);
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STOPPED);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, 0);
}

struct AdapterThread {
    int rounds;
};

// The life of one adapter, repeated: take the reference, wait, give it back. The mutex is dropped
// in between, so the other thread's steps can fall anywhere between the two.
void AdapterCycles(PVOID context)
{
    auto* t = static_cast<AdapterThread*>(context);
    for (int i = 0; i < t->rounds; i++) {
        {
            DriverMutexHeld held(&g_DrvCtx);
            NdkProviderAcquire(&g_DrvCtx);
        }
        // Let the other adapter in between the two steps.
        LARGE_INTEGER pause;
        // A negative due time is relative and counts units of 100 ns, so this waits at least one
        // microsecond.
        pause.QuadPart = -10;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        {
            DriverMutexHeld held(&g_DrvCtx);
            NdkProviderRelease(&g_DrvCtx);
        }
    }
    // Does not return: a system thread ends itself with this call.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(NicNdkProvider, TwoAdaptersStartAndStopTheRdmaSideInTurn)
{
    constexpr int kRounds = 200;
    // Fifty failures among the starts mix failed and successful ones in the same run.
    g_startFailures = 50;
    AdapterThread threads[2];
    PKTHREAD objects[2];
    for (int i = 0; i < 2; i++) {
        threads[i].rounds = kRounds;
        objects[i] = g7_test::StartSystemThread(AdapterCycles, &threads[i]);
    }
    // The threads use the array on this stack frame, and the totals below are final only when both
    // have ended.
    for (PKTHREAD object : objects) g7_test::JoinSystemThread(object);
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, 0);
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STOPPED);
    // How often the count falls to 0 depends on how the threads interleave, from one start for the
    // whole run to one for each round, so only the lower bound is fixed.
    EXPECT_GE(g_initCalls.load(), 1);
    // Every successful start is stopped once; failed ones are not.
    EXPECT_EQ(g_exitCalls.load(), g_initCalls.load() - (50 - g_startFailures.load()));
}

TEST_F(NicNdkProvider, ChangingTheReferenceWithoutTheDriverMutexStops)
{
    // The statement runs in a child process, so the reference count of this process does not
    // change. The pattern must appear in what the child writes to its error output.
    EXPECT_DEATH(NdkProviderAcquire(&g_DrvCtx), "DriverMutex");
}

// ---------------------------------------------------------------------------
// The loadable image

TEST(NicDriverImage, LoadsRegistersAddsAnAdapterAndUnloadsClean)
{
    // This test loads the built image into a machine of its own and not the driver code linked
    // into the test program.
    g7::Machine m;
    g7::MachineScope scope(m);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto image = g7::DriverImage::Load(m, G7_QVG7NDIS_IMAGE, "qvg7ndis", &status);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    auto info = g7::NdisRegisteredDriver(m, image->driver_object());
    ASSERT_TRUE(info.has_value());
    // The image has its own copy of the driver context.
    auto* context = static_cast<DrvCtx*>(info->driver_context);
    // Everything about the loaded driver has to be read through the context from its registration;
    // g_DrvCtx belongs to the linked copy and shows nothing of it.
    EXPECT_NE(context, &g_DrvCtx);
    // The initialize handler must lie within the loaded image, which shows that NDIS would call
    // the image's code and not the linked copy.
    EXPECT_TRUE(image->Contains(reinterpret_cast<const void*>(info->characteristics.InitializeHandlerEx)));
    EXPECT_EQ(context->Signature, 0xcafebab0u);
    EXPECT_EQ(context->NdisVersion, 0x685u);
    EXPECT_EQ(info->characteristics.Header.Revision, 3);

    {
        // The device lives in an inner scope, so it is gone before the image is unloaded.
        g7::PlatformDevice pdo;
        g7::NdisAdapter* adapter = nullptr;
        ASSERT_EQ(g7::NdisAddDevice(m, image->driver_object(), pdo.device(), &adapter), NDIS_STATUS_SUCCESS);
        auto* add = static_cast<ADD_DEVICE_CONTEXT*>(g7::NdisAddDeviceContext(adapter));
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->Signature, 0xcafebab1u);
        EXPECT_EQ(add->AdapterNumber, 0u);
        // Adapter number 0 takes bit 0 of the slot bitmap, hence 1. Removing the device clears the
        // bit, so the number can be given out again.
        EXPECT_EQ(context->AdapterSlotBitmap, 1u);
        g7::NdisRemoveDevice(adapter);
        EXPECT_EQ(context->AdapterSlotBitmap, 0u);
    }

    // Unloading and the shutdown below each return a list of findings; every entry is reported as
    // a failure with its kind and text. The shutdown comes last to catch what outlived the image.
    auto findings = image->Unload();
    for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    EXPECT_EQ(g7::NdisRegisteredDriverCount(m), 0u);
    auto left = m.Shutdown();
    for (const auto& f : left) ADD_FAILURE() << f.kind << ": " << f.text;
}

// Test seams live in the driver library the tests link; the image a machine loads must
// carry none of them, by name in its symbols or anywhere else.
TEST(NicDriverImage, CarriesNoTestSeams)
{
    std::ifstream file(G7_QVG7NDIS_IMAGE, std::ios::binary);
    ASSERT_TRUE(file.good());
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The image keeps its symbol names, so a missing name means a missing symbol.
    for (const char* present : {"DriverEntry", "G7Ndk_AdapterInit", "G7Nd_RegisterDevice", "G7Iwarp_TxCompletionNotify",
                                "xriw_uld_rx_handler"})
        EXPECT_NE(image.find(present), std::string::npos) << present;
    // Some names looked for above are the beginnings of these, such as G7Ndk_AdapterInit. With the
    // longer names shown to be absent, the matches above cannot have come from a hook.
    for (const char* seam : {"G7Ndk_InitTestHook", "G7Ndk_ExitTestHook", "G7Ndk_AdapterInitTestHook",
                             "G7Ndk_AdapterExitTestHook", "G7Nd_RegisterDeviceTestHook",
                             "G7Iwarp_TxCompletionNotifyTestHook", "xriw_uld_rx_handlerTestHook"})
        EXPECT_EQ(image.find(seam), std::string::npos) << seam;
}

}  // namespace
}  // namespace nictest

// A driver built with the no-execute opt-in (this file compiles as one): the pool its
// plain NonPagedPool names and the protection its system-address mappings ask for,
// before and after ExInitializeDriverRuntime, on a system without the no-execute pool
// and on systems with it.
#include <gtest/gtest.h>

#include "g7/machine.h"
#include "g7/pool.h"

#if !defined(POOL_NX_OPTIN) || !POOL_NX_OPTIN
#error "this test is built with the no-execute opt-in"
#endif

namespace {

constexpr ULONG kTag = 'tpoN';  // "NoptIn" shortened, as the debugger shows it

struct SystemCase {
    const char* name;
    ULONG os_major, os_minor;
    bool no_execute;  // what the opt-in gives
};

const SystemCase kSystems[] = {
    {"Windows 7 (6.1)", 6, 1, false},
    {"Windows 8 (6.2)", 6, 2, true},
    {"Windows 8.1 (6.3)", 6, 3, true},
    {"Windows Server 2022 (10.0)", 10, 0, true},
};

// Maps locked pages into system space the way the driver does, and tells whether the
// mapping was asked no-execute.
bool MappingAskedNoExecute(g7::Machine& machine, PVOID buffer)
{
    const g7::SystemMappingCounts before = g7::SystemMappings(machine);
    PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    const g7::SystemMappingCounts after = g7::SystemMappings(machine);
    EXPECT_EQ(after.no_execute + after.executable, before.no_execute + before.executable + 1);
    return after.no_execute != before.no_execute;
}

TEST(PoolNxOptIn, TheOptInGivesTheNoExecuteFormsOnlyWhereTheSystemHasThem)
{
    for (const SystemCase& c : kSystems) {
        SCOPED_TRACE(c.name);
        g7::MachineConfig config;
        config.os_major = c.os_major;
        config.os_minor = c.os_minor;
        g7::Machine machine(config);
        {
            g7::MachineScope scope(machine);
            // As a freshly loaded image has them.
            ExDefaultNonPagedPoolType = NonPagedPoolExecute;
            ExDefaultMdlProtection = 0;

            PVOID before = ExAllocatePoolWithTag(NonPagedPool, 256, kTag);
            EXPECT_FALSE(g7::PoolAllocationNoExecute(before)) << "executable until the driver opts in";
            EXPECT_FALSE(MappingAskedNoExecute(machine, before));

            ExInitializeDriverRuntime(DrvRtPoolNxOptIn);
            EXPECT_EQ(RtlIsNtDdiVersionAvailable(NTDDI_WIN8) != FALSE, c.no_execute);
            PVOID after = ExAllocatePoolZero(NonPagedPool, 256, kTag);
            EXPECT_EQ(g7::PoolAllocationNoExecute(after), c.no_execute);
            EXPECT_EQ(MappingAskedNoExecute(machine, after), c.no_execute);

            LOOKASIDE_LIST_EX list;
            ASSERT_EQ(ExInitializeLookasideListEx(&list, NULL, NULL, NonPagedPool, 0, 64, kTag, 0), STATUS_SUCCESS);
            PVOID entry = ExAllocateFromLookasideListEx(&list);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(g7::PoolAllocationNoExecute(entry), c.no_execute);
            ExFreeToLookasideListEx(&list, entry);
            ExDeleteLookasideListEx(&list);

            EXPECT_EQ(g7::SystemNonPagedPoolType(), c.no_execute ? NonPagedPoolNx : NonPagedPoolExecute);
            ExFreePoolWithTag(before, kTag);
            ExFreePoolWithTag(after, kTag);
            ExDefaultNonPagedPoolType = NonPagedPoolExecute;
            ExDefaultMdlProtection = 0;
        }
        for (const auto& f : machine.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
}

}  // namespace

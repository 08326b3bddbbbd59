// The fault rule that fails the Nth call of a kind: what counts as a call of each kind,
// that the rule fails exactly that call and no other, and that it lives beside the
// named rules.
#include <gtest/gtest.h>

#include "g7/bus.h"
#include "g7/faults.h"
#include "g7/machine.h"

namespace {

// Checks the rule that fails one call of a chosen kind, picked by its position in the count. Each
// test injects a rule, makes calls of that kind, and compares their results with the counts and
// the fired flag kept by the machine. Injecting replaces the kind rule and its counts, so a test
// can go through several rules in turn, and clearing ends them.
constexpr ULONG kTag = 'looP';

class CallFaultTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(CallFaultTest, TheNthAllocationFailsAloneAndEveryKindIsCounted)
{
    g7::InjectCallFault(machine_, {g7::FaultKind::Allocation, 2});
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_FALSE(g7::CallFaultFired(machine_));
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'rehO'), nullptr) << "the second, whatever its tag or call";
    EXPECT_TRUE(g7::CallFaultFired(machine_));
    void* third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(third, nullptr);
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    EXPECT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    // The failed allocation counts too. Calls of the other kinds are counted even though the rule
    // names only allocations.
    EXPECT_EQ(g7::FaultKindCalls(machine_, g7::FaultKind::Allocation), 3u);
    EXPECT_EQ(g7::FaultKindCalls(machine_, g7::FaultKind::PlatformCall), 1u);
    EXPECT_EQ(g7::FaultKindCalls(machine_, g7::FaultKind::BusCommand), 0u);

    // Injecting again starts afresh; clearing stops the counting.
    g7::InjectCallFault(machine_, {g7::FaultKind::PlatformCall, 1, STATUS_ACCESS_DENIED});
    EXPECT_EQ(g7::FaultKindCalls(machine_, g7::FaultKind::Allocation), 0u);
    EXPECT_EQ(RtlGetVersion(&version), STATUS_ACCESS_DENIED);
    // This is the second call, and the rule covers only the first.
    EXPECT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    g7::ClearFaults(machine_);
    EXPECT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    // The call made after clearing was not counted, and the earlier counts are gone.
    EXPECT_EQ(g7::FaultKindCalls(machine_, g7::FaultKind::PlatformCall), 0u);
    ExFreePool(first);
    ExFreePool(third);
}

TEST_F(CallFaultTest, NamedRulesStillCountTheCallsTheKindRuleSees)
{
    // The tag constant is written backwards because its bytes lie in memory as "Pool", the name
    // used here. This rule lets one call pass and fails the next.
    g7::InjectFault(machine_, "pool:Pool", {1, 1});
    g7::InjectCallFault(machine_, {g7::FaultKind::Allocation, 1});
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), nullptr) << "the kind rule";
    // Had the named rule missed the call that the kind rule failed, this would be its first call
    // and would succeed.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), nullptr) << "the named rule's second call";
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(p, nullptr);
    g7::ClearFaults(machine_);
    ExFreePool(p);
}

TEST_F(CallFaultTest, BusAndMailboxCommandsFailWithTheRulesResultAndDoNothing)
{
    g7::BusChild child;
    VbdCmdBlock block{};
    // The last value is what the bus command returns; the status before it is for calls that
    // return an NTSTATUS.
    g7::InjectCallFault(machine_, {g7::FaultKind::BusCommand, 1, STATUS_INSUFFICIENT_RESOURCES, -12});
    EXPECT_EQ(child.command_entry()(G7_QUERY_INFO, &block), -12);
    EXPECT_EQ(g7::FaultKindCalls(machine_, g7::FaultKind::BusCommand), 1u);

    // A mailbox command the firmware would call malformed never reaches it.
    g7::InjectCallFault(machine_, {g7::FaultKind::MailboxCommand, 1, STATUS_INSUFFICIENT_RESOURCES, -110});
    uint8_t command[16] = {};
    uint8_t reply[64] = {};
    EXPECT_EQ(child.adapter().FirmwareMailbox(command, sizeof(command), reply), -110);
    // No fault recorded on the adapter shows that the all-zero command was stopped before the
    // firmware looked at it.
    EXPECT_TRUE(child.adapter().Faults().empty());
    EXPECT_TRUE(g7::CallFaultFired(machine_));
    g7::ClearFaults(machine_);
}

}  // namespace

// What a miniport hands back to NDIS about an adapter: status indications (copied,
// checked) and completed sends (recorded list by list, with the IRQL flag checked).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

// Builds an indication that passes the checks as it stands, so that a test can change a single
// field. Fields not named here are zero, the port among them. The buffer is only pointed to and
// must live until the indication call returns.
NDIS_STATUS_INDICATION Indication(NDIS_HANDLE source, NDIS_STATUS code, void* buffer, ULONG size)
{
    NDIS_STATUS_INDICATION s{};
    s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = source;
    s.StatusCode = code;
    s.StatusBuffer = buffer;
    s.StatusBufferSize = size;
    return s;
}

constexpr NDIS_STATUS kLinkState = static_cast<NDIS_STATUS>(0x40010017);
constexpr NDIS_STATUS kOffloadConfig = static_cast<NDIS_STATUS>(0x40020006);

using NdisStatusTest = NdisHostTest;

// The first indication is made at the starting IRQL with a buffer, the second at DISPATCH_LEVEL
// without one. Both wait in the adapter until they are taken.
TEST_F(NdisStatusTest, IndicationsAreCopiedAndTakenInOrder)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    UCHAR link[40];
    // The values run from 1 to 40 with no zero among them, so a record that merely pointed at this
    // array would show up once it is cleared.
    for (int i = 0; i < 40; i++) link[i] = static_cast<UCHAR>(i + 1);
    NDIS_STATUS_INDICATION first = Indication(handle(), kLinkState, link, sizeof(link));
    NdisMIndicateStatusEx(handle(), &first);
    memset(link, 0, sizeof(link));  // NDIS copied what it needs
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NDIS_STATUS_INDICATION second = Indication(handle(), kOffloadConfig, nullptr, 0);
    // Set on the second one only: port 0 for the first and 3 for the second show that the port is
    // kept with its own indication.
    second.PortNumber = 3;
    NdisMIndicateStatusEx(handle(), &second);
    KeLowerIrql(old);

    auto taken = g7::NdisTakeStatusIndications(adapter);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].code, kLinkState);
    EXPECT_EQ(taken[0].port, 0u);
    // Must hold before bytes 0 and 39 are read.
    ASSERT_EQ(taken[0].buffer.size(), 40u);
    EXPECT_EQ(taken[0].buffer[0], 1);
    EXPECT_EQ(taken[0].buffer[39], 40);
    EXPECT_EQ(taken[1].code, kOffloadConfig);
    EXPECT_EQ(taken[1].port, 3u);
    EXPECT_TRUE(taken[1].buffer.empty());
    // Taking the indications also empties the record, so a second take finds nothing.
    EXPECT_TRUE(g7::NdisTakeStatusIndications(adapter).empty());
}

TEST_F(NdisStatusTest, MalformedIndicationsStopTheMachine)
{
    // spoil makes one change to a well-formed indication, and message is the part of the stop's
    // text that belongs to that change.
    struct Case {
        const char* what;
        std::function<void(NDIS_STATUS_INDICATION&)> spoil;
        const char* message;
    };
    // The unspoiled indication has no buffer and size 0, which is valid. In the last row only the
    // size becomes 40, so size and pointer contradict each other.
    const Case kCases[] = {
        {"wrong type", [](auto& s) { s.Header.Type = NDIS_OBJECT_TYPE_DEFAULT; }, "bad status indication header"},
        {"revision 0", [](auto& s) { s.Header.Revision = 0; }, "bad status indication header"},
        {"111 bytes", [](auto& s) { s.Header.Size = 111; }, "bad status indication header"},
        {"another source", [](auto& s) { s.SourceHandle = nullptr; }, "is not the adapter handle"},
        {"buffer size without buffer", [](auto& s) { s.StatusBufferSize = 40; }, "40-byte status buffer at NULL"},
    };
    // Each row dies in a child process of its own, so the fixture's machine is unused again for
    // the next one.
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                NDIS_STATUS_INDICATION s = Indication(handle(), kLinkState, nullptr, 0);
                k.spoil(s);
                NdisMIndicateStatusEx(handle(), &s);
            },
            k.message);
    }
}

// ---------------------------------------------------------------------------
// Send completions

using NdisSendCompletionTest = NdisHostTest;

constexpr ULONG kNblTag = 'lbNT';

// The pool must be set up with fAllocateNetBuffer, because the test takes a list and its net
// buffer from it in one call. The caller frees the pool, after the lists that came from it.
NDIS_HANDLE NblPool()
{
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = kNblTag;
    return NdisAllocateNetBufferListPool(nullptr, &p);
}

// Two lists are completed as one chain and a third by a call of its own. The record must hold
// three separate entries in that order.
TEST_F(NdisSendCompletionTest, CompletedChainsAreRecordedListByList)
{
    g7::MachineScope scope(machine);
    NDIS_HANDLE pool = NblPool();
    ASSERT_NE(pool, nullptr);
    PNET_BUFFER_LIST lists[3];
    for (auto& l : lists) {
        l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
        ASSERT_NE(l, nullptr);
    }
    lists[0]->Next = lists[1];
    // Three different statuses, so that a status found on the wrong list would be noticed.
    NET_BUFFER_LIST_STATUS(lists[0]) = NDIS_STATUS_SUCCESS;
    NET_BUFFER_LIST_STATUS(lists[1]) = NDIS_STATUS_FAILURE;
    NET_BUFFER_LIST_STATUS(lists[2]) = NDIS_STATUS_RESOURCES;
    NdisMSendNetBufferListsComplete(handle(), lists[0], 0);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The flag states the IRQL of the call, so it is passed only while the IRQL is raised; the
    // first completion passed 0.
    NdisMSendNetBufferListsComplete(handle(), lists[2], NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(old);

    auto taken = g7::NdisTakeSendCompletions(adapter);
    ASSERT_EQ(taken.size(), 3u);
    // Pointers are compared: the record holds the very lists that were completed, so the test
    // still has to free them.
    for (int i = 0; i < 3; i++) EXPECT_EQ(taken[i], lists[i]) << i;
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(taken[1]), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(g7::NdisTakeSendCompletions(adapter).empty());
    // The chain is undone first, so that each list is freed as a single one, and the pool goes
    // last.
    lists[0]->Next = nullptr;
    for (auto& l : lists) NdisFreeNetBufferList(l);
    NdisFreeNetBufferListPool(pool);
}

// The flag has to match in both directions: set below DISPATCH_LEVEL is as wrong as clear at it. A
// zeroed list is enough, as the expected stop is about the flag.
TEST_F(NdisSendCompletionTest, TheDispatchFlagMustTellTheTruth)
{
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            NET_BUFFER_LIST nbl{};
            NdisMSendNetBufferListsComplete(handle(), &nbl, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        },
        "the DISPATCH_LEVEL flag is set at PASSIVE_LEVEL");
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            NET_BUFFER_LIST nbl{};
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            NdisMSendNetBufferListsComplete(handle(), &nbl, 0);
        },
        "the DISPATCH_LEVEL flag is clear at DISPATCH_LEVEL");
}

}  // namespace

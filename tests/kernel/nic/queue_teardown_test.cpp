// Queue teardown: the order and firmware commands of the ordered free, interrupts gone
// before memory, what becomes of pending sends, the free without firmware commands,
// the waits (bounded only where the adapter is gone), queue reuse, and the per-bus
// queue accounting.
#include "queue_teardown_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "iwarp/filter.h"
#include "nic/freelist.h"
#include "nic/interrupt.h"
#include "nic/queue_accounting.h"
#include "nic/queue_commands.h"
#include "nic/queue_teardown.h"
#include "nic/send.h"

namespace nictest {
namespace {

// Pool tags are written backwards: on a little-endian machine 'cdws' lies in memory as "swdc".
constexpr ULONG kSwRingTag = 'cdws';
constexpr ULONG kRxCtxTag = 'xcxr';
constexpr ULONG kRxNblPoolTag = 'lNxR';

// Everything the queues held is back: DMA, rings, receive contexts and NBL pools.
void ExpectNothingHeld(g7::Machine& machine, NicCtx* nic, PDMA_ADAPTER dma)
{
    EXPECT_EQ(g7::DmaRegistrationCount(dma), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine, kSwRingTag), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine, kRxCtxTag), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine, kRxNblPoolTag), 0u);
    // Zero flags mean neither allocated nor active. The loops cover the whole arrays, including
    // entries the configuration did not build.
    EXPECT_EQ(nic->FwEventQue.Header.Flags, 0u);
    for (const NicRespQue& q : nic->RespQue) EXPECT_EQ(q.Header.Flags, 0u);
    for (const NicTxQue& q : nic->TxQue) EXPECT_EQ(q.Header.Flags, 0u);
}

PDMA_ADAPTER DmaOf(NicCtx* nic) { return (PDMA_ADAPTER)nic->ChildRecord.DmaAdapter; }

// --- The ordered free.

TEST_F(QueueTeardownTest, TheOrderedFreeStopsAndFreesEveryQueueInItsTurn)
{
    // Turns on Ethernet, TOE, RDMA and NVGRE queues together, so that one free has to order all
    // the classes.
    Build(g7::ChipGeneration::G8, 2, [](NicConfig& c, g7::BusChildConfig&) {
        c.NumRssQueues = 2;
        c.NetworkDirect = 1;
        c.MaxRxRdmaQues = 2;
        c.fEnableChimney = 1;
        c.MaxRxToeQues = 2;
        c.fEnableTO = 1;
    });
    NicCtx* a = nic();
    const NicQueueCounts& n = a->QueueCounts;
    // Guards the test itself: with a class empty, its loop below would add nothing and its place
    // in the order would go unchecked.
    ASSERT_EQ(n.RxEth, 2);
    ASSERT_EQ(n.TxToe, 2);
    ASSERT_EQ(n.TxNvgre, 1);
    ASSERT_GE(n.RxRdma, 2);

    // The expected list is put together before the free, while the headers still hold the queue
    // ids.
    std::vector<QueueCommand> want;
    // One queue is stopped and freed before the next is touched: for queues A and B the log reads
    // stop A, free A, stop B, free B.
    auto disable = [&](UCHAR opcode, const NicQueHeader& h) {
        want.push_back({opcode, G7NIC_FW_ACT_STOP, h.RelQueueId});
        want.push_back({opcode, G7NIC_FW_ACT_FREE, h.RelQueueId});
    };
    // From here the calls spell out the required order. Within each class the transmit queues go
    // before the receive queues: TOE, RDMA, NVGRE and Ethernet alike. The firmware event queue
    // goes after the control, forwarding and RDMA transmit queues.
    for (ULONG i = 0; i < n.TxToe; i++) disable(G7NIC_FW_OP_OFLD_EGRESS, a->TxQue[G7NIC_TX_TOE_FIRST + i].Header);
    disable(G7NIC_FW_OP_CTRL_EGRESS, a->TxQue[G7NIC_TX_CTRL].Header);
    disable(G7NIC_FW_OP_ETH_EGRESS, a->TxQue[G7NIC_TX_FWD].Header);
    disable(G7NIC_FW_OP_OFLD_EGRESS, a->TxQue[G7NIC_TX_RDMA].Header);
    disable(G7NIC_FW_OP_INGRESS, a->FwEventQue.Header);
    disable(G7NIC_FW_OP_ETH_EGRESS, a->TxQue[G7NIC_TX_NVGRE].Header);
    disable(G7NIC_FW_OP_INGRESS, a->RespQue[G7NIC_RX_NVGRE].Header);
    for (ULONG i = 0; i < n.TxEth; i++) disable(G7NIC_FW_OP_ETH_EGRESS, a->TxQue[i].Header);
    for (ULONG i = 0; i < n.RxEth; i++) disable(G7NIC_FW_OP_INGRESS, a->RespQue[i].Header);
    for (ULONG i = 0; i < n.RxToe; i++) disable(G7NIC_FW_OP_INGRESS, a->RespQue[G7NIC_RX_TOE_FIRST + i].Header);
    for (ULONG i = 0; i < n.RxRdma; i++) disable(G7NIC_FW_OP_INGRESS, a->RespQue[G7NIC_RX_RDMA_FIRST + i].Header);

    PDMA_ADAPTER dma = DmaOf(a);
    EXPECT_EQ(G7Nic_NicFreeQues(a), STATUS_SUCCESS);
    EXPECT_EQ(CommandsSinceBuild(), want);
    // The log shows what was asked for; this checks that the simulated adapter really has no queue
    // left running.
    for (const g7::SimQueueInfo& q : sim().Queues()) EXPECT_FALSE(q.started) << q.qid;
    ExpectNothingHeld(machine(), a, dma);
    EXPECT_EQ(G7Nic_NicFreeQues(nullptr), STATUS_INVALID_PARAMETER);
}

// Sets up two queues by hand instead of through Build, because Build insists that set-up succeeds
// and here it has to fail halfway.
TEST_F(QueueTeardownTest, AQueueThatWasNeverActivatedFreesWithoutFirmwareCommands)
{
    Shrink(nic()->Config);
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    NicRespQue* rx = &nic()->RespQue[0];
    NicTxQue* tx = &nic()->TxQue[0];
    PROCESSOR_NUMBER cpu = {};
    G7Nic_SetQueueDpc(rx, nic(), G7Nic_FlQueDpcHandler, &cpu);
    // The firmware refuses both, so each stays allocated (rings, receive buffers) but
    // never becomes active.
    sim().InjectMailboxFailure(-22, 2);
    ASSERT_FALSE(NT_SUCCESS(G7Nic_SetupResponseQue(rx, nic(), 0, G7NIC_QUE_RX_ETH | G7NIC_QUE_INGRESS)));
    ASSERT_FALSE(NT_SUCCESS(G7Nic_SetupTxQue(tx, nic(), G7NIC_QUE_TX_ETH, rx)));
    // The state under test: memory is allocated but the firmware does not know the queue. The free
    // must tell the two flags apart, releasing for the first and sending commands for the second.
    ASSERT_NE(rx->Header.Flags & G7NIC_QUE_ALLOCATED, 0u);
    ASSERT_EQ(rx->Header.Flags & G7NIC_QUE_ACTIVE, 0u);
    ASSERT_NE(rx->FreeList[0].Header.HwRingBase, nullptr);
    ASSERT_GT(g7::PoolLiveCount(machine(), kRxCtxTag), 0u);
    // Taken after the refused set-up commands, so whatever those logged is not blamed on the free.
    size_t commands = sim().MailboxLog().size();

    PDMA_ADAPTER dma = DmaOf(nic());
    EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
    EXPECT_EQ(sim().MailboxLog().size(), commands);
    ExpectNothingHeld(machine(), nic(), dma);
}

// Every interrupt goes, and queued DPCs finish, before the first queue's memory: also
// the interrupt of an Ethernet queue that no transmit queue reports to (its credit
// wait alone is skipped).
TEST_F(QueueTeardownTest, EveryInterruptIsDisconnectedBeforeAnyQueueIsFreed)
{
    // Both interrupt arrangements are covered, as the disconnect takes a different path in each:
    // through the bus it shows up as a bus command, otherwise the interrupt object alone tells.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "interrupts of its own" : "interrupts through the bus");
        Build(g7::ChipGeneration::G9, 2, [own](NicConfig& c, g7::BusChildConfig& b) {
            c.NumRssQueues = 2;
            c.NetworkDirect = 1;
            c.MaxRxRdmaQues = 2;
            b.own_interrupts = own;
            b.vectors_granted = 16;
        });
        ConnectInterrupts();
        // Makes Ethernet queue 1 look as if no transmit queue reports to it. The free then logs
        // the skipped credit wait for this queue, which is the one extra trace line expected
        // below.
        nic()->RespQue[1].TxQueueBitmap = 0;
        std::vector<NicRespQue*> ingress = {&nic()->FwEventQue};
        for (NicRespQue& q : nic()->RespQue)
            if (q.Header.Adapter != nullptr) ingress.push_back(&q);
        // Collected before the free so they can be matched later with the ids in the disconnect
        // commands.
        std::vector<ULONG> absIds;
        for (NicRespQue* q : ingress) absIds.push_back(q->Header.AbsQueueId);
        // Drops the set-up and connect commands, leaving the record to the free.
        bus().ClearCommands();

        // At the first firmware command of the free, nothing may be connected any more.
        bool checked = false;
        size_t stillConnected = 0;
        // Looks at the interrupts once, at the first mailbox command, and then passes every
        // command on to the default answer so that the free proceeds normally.
        bus().SetCommandHandler(G7_FW_MAILBOX, [&](g7::BusChild& b, ULONG code, void* block) {
            if (!checked) {
                checked = true;
                for (NicRespQue* q : ingress)
                    if (q->Interrupt.InterruptObject != nullptr) stillConnected++;
            }
            return b.DefaultAnswer(code, block);
        });
        size_t skipLines = Traced("Cannot find the nextsetbit, j is -1");
        PDMA_ADAPTER dma = DmaOf(nic());
        EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
        // The handler captures locals of this loop pass by reference, so it has to be gone before
        // they are.
        bus().SetCommandHandler(G7_FW_MAILBOX, {});

        // Without this, a free that sent no mailbox command would pass the next check without
        // anything having been looked at.
        EXPECT_TRUE(checked);
        EXPECT_EQ(stillConnected, 0u);
        EXPECT_EQ(Traced("Cannot find the nextsetbit, j is -1"), skipLines + 1);
        if (!own) {
            // Through the bus: one disconnect per ingress queue, all before the first
            // firmware command.
            std::vector<g7::BusCommand> cmds = bus().Commands();
            std::vector<ULONG> disconnected;
            bool mailboxSeen = false;
            for (const g7::BusCommand& c : cmds) {
                if (c.code == G7_FW_MAILBOX) mailboxSeen = true;
                if (c.code == G7_DISCONNECT_INTERRUPT) {
                    EXPECT_FALSE(mailboxSeen) << "a disconnect after the first firmware command";
                    disconnected.push_back(c.U16(VBD_CONNINT_ABS_ID));
                }
            }
            // The order among the disconnects does not matter. Comparing the sorted lists still
            // demands exactly one per ingress queue, with none missing or repeated.
            std::sort(disconnected.begin(), disconnected.end());
            std::sort(absIds.begin(), absIds.end());
            EXPECT_EQ(disconnected, absIds);
        }
        ExpectNothingHeld(machine(), nic(), dma);
        Detach();
    }
}

// --- Pending work.

// The steering filter ids the NVGRE receive queue took at set-up go back with it, on
// either way of freeing the queues.
TEST_F(QueueTeardownTest, SteeringFilterIdsGoBackWithTheNvgreQueue)
{
    for (bool memoryOnly : {false, true}) {
        SCOPED_TRACE(memoryOnly ? "memory only" : "with the firmware");
        Build(g7::ChipGeneration::G8, 1, [](NicConfig& c, g7::BusChildConfig&) {
            c.fEnableTO = c.fEnableNvgre = c.fEnableVxLan = 1;
        });
        NicRespQue* q = &nic()->RespQue[G7NIC_RX_NVGRE];
        ASSERT_NE(q->Header.Adapter, nullptr);
        const tid_tables* tids = nic()->Common.TidTables;
        ASSERT_NE(tids, nullptr);
        // NVGRE: an IPv4 id and an IPv6 block of four; VXLAN: an IPv4 id.
        EXPECT_EQ(q->NvgreIpv4FilterId, 0u);
        // The IPv6 block starts at 4, leaving 2 and 3 free, and the VXLAN id then takes 1. In the
        // bitmap that is bits 0 and 1 plus bits 4 to 7: 0x03 | 0xF0 = 0xF3.
        EXPECT_EQ(q->NvgreIpv6FilterId, 4u);
        EXPECT_EQ(q->VxlanFilterId, 1u);
        EXPECT_EQ(tids->ftid_bmap[0], 0xF3u);
        EXPECT_EQ(memoryOnly ? G7Nic_NicFreeQueMemory(nic()) : G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
        EXPECT_EQ(tids->ftid_bmap[0], 0u);
        // The queue must also forget its ids; a stale one could be released a second time after
        // another user had taken it.
        EXPECT_EQ(q->NvgreIpv6FilterId, G7NIC_IP_FILTER_UNUSED);
    }
}

TEST_F(QueueTeardownTest, PendingSendsAreCompletedAsFailedAndRequestsGoBackToTheirOwners)
{
    // Has to precede Build, which creates the NDIS adapter. Its handle is used below for the NBL
    // pool and is where the failed sends are completed.
    WithNdisAdapter();
    Build(g7::ChipGeneration::G9, 1);
    NET_BUFFER_LIST_POOL_PARAMETERS params = {};
    params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                     NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    params.fAllocateNetBuffer = TRUE;
    params.PoolTag = 'tsTN';
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nic()->AdapterHandle, &params);
    ASSERT_NE(pool, nullptr);
    static UCHAR frame[64];
    PMDL mdl = NdisAllocateMdl(nic()->AdapterHandle, frame, sizeof(frame));
    ASSERT_NE(mdl, nullptr);
    NicTxQue* eth = &nic()->TxQue[0];
    std::vector<PNET_BUFFER_LIST> nbls;
    for (int i = 0; i < 3; i++) {
        PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, sizeof(frame));
        ASSERT_NE(nbl, nullptr);
        // Starts as success, so the failure status checked at the end can have come only from the
        // teardown.
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        nbl->Scratch = (PVOID)1;  // as the send path queues it: one NB still to write
        // The list entry lies in the NBL's own miniport-reserved area, so queueing allocates
        // nothing and the NBL must not be completed while it is still linked.
        ExInterlockedInsertTailList(&eth->PendingSends, (PLIST_ENTRY)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl),
                                    &eth->PendingLock);
        nbls.push_back(nbl);
    }
    // A control request waiting for room: not an NBL, and not NDIS's.
    TxOfldPkt request = {};
    request.QueueClass = G7NIC_QUE_TX_CTRL;
    NicTxQue* ctrl = &nic()->TxQue[G7NIC_TX_CTRL];
    InsertTailList(&ctrl->PendingSends, &request.Link);

    PDMA_ADAPTER dma = DmaOf(nic());
    EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
    std::vector<PNET_BUFFER_LIST> completed = g7::NdisTakeSendCompletions(ndisAdapter());
    // Comparing the whole vector also proves that the control request was not completed as if it
    // were an NBL.
    EXPECT_EQ(completed, nbls) << "each NBL once, in queue order";
    for (PNET_BUFFER_LIST nbl : completed) EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_FAILURE);
    ExpectNothingHeld(machine(), nic(), dma);

    // After completion the NBLs belong to the test again. They are freed before the MDL they refer
    // to and the pool they came from.
    for (PNET_BUFFER_LIST nbl : nbls) NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    NdisFreeNetBufferListPool(pool);
}

// A firmware that refuses the free is logged; the memory comes back all the same and
// the caller gets the refusal.
TEST_F(QueueTeardownTest, ARefusedDisableIsLoggedAndTheQueueFreedAnyway)
{
    // One row per kind of queue: `teardown` frees a single queue, `queue` finds its header again
    // for the checks, and `message` is the middle of the expected log line.
    struct Case {
        const char* name;
        int error;
        std::function<NTSTATUS(NicCtx*)> teardown;
        std::function<const NicQueHeader*(NicCtx*)> queue;
        const char* message;
    } cases[] = {
        {"control queue", -22, [](NicCtx* a) { return G7Nic_TeardownTxQue(&a->TxQue[G7NIC_TX_CTRL], a); },
         [](NicCtx* a) { return &a->TxQue[G7NIC_TX_CTRL].Header; }, "disable tx que"},
        {"event queue, firmware timing out", -110,
         [](NicCtx* a) { return G7NIC_NicTeardownResponseQue(&a->FwEventQue, a); },
         [](NicCtx* a) { return &a->FwEventQue.Header; }, "disable rx que"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(g7::ChipGeneration::G9, 1);
        // Read before the teardown, which clears the header; the log line is expected to name this
        // id.
        ULONG id = c.queue(nic())->RelQueueId;
        // For a transmit queue with id 5 the line reads "[nic0] disable tx que 5 failed".
        std::string message = std::string("[nic0] ") + c.message + " " + std::to_string(id) + " failed";
        size_t before = Traced(message);
        sim().InjectMailboxFailure(c.error, 1, 1);  // the stop goes through, the free does not
        // Both firmware errors, -22 and -110, reach the caller as the same status; the error
        // number itself is not passed on.
        EXPECT_EQ(c.teardown(nic()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Traced(message), before + 1);
        EXPECT_EQ(c.queue(nic())->Flags, 0u) << "freed all the same";
        PDMA_ADAPTER dma = DmaOf(nic());
        // The full free then meets one queue that is already gone. It has to skip that one, free
        // the others and still report success.
        EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
        ExpectNothingHeld(machine(), nic(), dma);
        Detach();
    }
}

// --- The free without firmware commands.

TEST_F(QueueTeardownTest, TheMemoryOnlyFreeSendsNoFirmwareCommand)
{
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "interrupts of its own" : "interrupts through the bus");
        Build(g7::ChipGeneration::G8, 2, [own](NicConfig& c, g7::BusChildConfig& b) {
            c.NumRssQueues = 2;
            c.fEnableTO = 1;
            c.fEnableChimney = 1;
            c.MaxRxToeQues = 1;
            b.own_interrupts = own;
            b.vectors_granted = 16;
        });
        // Connected first so that there is something to disconnect; otherwise the count below
        // would be 0 in both passes.
        ConnectInterrupts();
        // Puts the adapter in the fatal state before the free, so the firmware is not expected to
        // answer.
        InterlockedExchange(&nic()->DeviceState, G7NIC_DEV_STATE_FATAL);
        // Set-up and connect commands are dropped here, so the checks below see those of the free
        // alone.
        bus().ClearCommands();
        PDMA_ADAPTER dma = DmaOf(nic());
        EXPECT_EQ(G7Nic_NicFreeQueMemory(nic()), STATUS_SUCCESS);
        // A bus that owns the interrupts must still drop its pointers into the queues;
        // nothing else reaches the bus or the firmware.
        for (ULONG code : bus().CommandCodes()) EXPECT_EQ(code, (ULONG)G7_DISCONNECT_INTERRUPT);
        // Five ingress queues through the bus: the firmware event queue, two Ethernet queues, one
        // TOE queue and the NVGRE receive queue. With interrupts of its own the adapter needs no
        // bus command at all.
        EXPECT_EQ(bus().CommandCount(G7_DISCONNECT_INTERRUPT), own ? 0u : 1u + 2u + 1u + 1u);
        ExpectNothingHeld(machine(), nic(), dma);
        EXPECT_EQ(G7Nic_NicFreeQueMemory(nullptr), STATUS_INVALID_PARAMETER);
        Detach();
    }
}

// --- Waits.

// A kernel timer that runs `action` after `delay` of machine time.
struct Later {
    KTIMER timer;
    KDPC dpc;
    std::function<void()> action;

    // The timer and DPC are embedded and the DPC holds `this`, so the object must stay where it is
    // until the action has run or the timer is cancelled.
    Later(g7::Ticks delay, std::function<void()> what) : action(std::move(what))
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Run, this);
        LARGE_INTEGER due;
        // A negative due time is relative to now; a positive one would be an absolute system time.
        due.QuadPart = -delay;
        KeSetTimer(&timer, due, &dpc);
    }
    // A test that ends early must not leave a queued timer pointing into its stack frame.
    ~Later() { KeCancelTimer(&timer); }
    static VOID Run(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Later*>(context)->action(); }
};

// With the adapter gone the credits will not come back: the wait gives up after a
// second of machine time and the free goes on.
TEST_F(QueueTeardownTest, TheCreditWaitEndsOnceTheAdapterIsGone)
{
    // Each row makes the adapter look gone in a different way: by device state, by firmware state,
    // or by a bus entry that has been replaced with a dummy. The wait has to recognise all four.
    struct Case {
        const char* name;
        std::function<void(NicCtx*)> loseAdapter;
    } cases[] = {
        {"fatal error", [](NicCtx* a) { InterlockedExchange(&a->DeviceState, G7NIC_DEV_STATE_FATAL); }},
        {"hardware error on reset", [](NicCtx* a) { InterlockedExchange(&a->DeviceState, G7NIC_DEV_STATE_HW_ERROR); }},
        {"firmware in error", [](NicCtx* a) { InterlockedExchange(&a->FirmwareState, G7NIC_FW_STATE_ERROR); }},
        {"surprise removal", [](NicCtx* a) { a->ChildRecord.CommandEntry = &DummyG7BusExport; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(g7::ChipGeneration::G9, 1);
        // Kept because the surprise removal case overwrites it; it is put back before Detach so
        // that detaching goes through the real bus entry.
        VbdCommandEntry entry = nic()->ChildRecord.CommandEntry;
        NicTxQue* tx = &nic()->TxQue[0];
        InterlockedAdd(&tx->CreditsAvail, -3);  // descriptors the adapter never consumes
        c.loseAdapter(nic());
        size_t gaveUp = Traced("adapter gone");
        size_t pending = Traced("non-zero tx pending TotalCredits");
        PDMA_ADAPTER dma = DmaOf(nic());
        g7::Ticks start = machine().Now();
        EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
        g7::Ticks waited = machine().Now() - start;
        // The bounds allow one full wait but not two in a row: a wait of 1000 ms must end in less
        // than 2000 ms. Just one queue is short of credits, so one wait is all there should be.
        EXPECT_GE(waited, g7::Milliseconds(G7NIC_TEARDOWN_GONE_WAIT_MS));
        EXPECT_LT(waited, g7::Milliseconds(2 * G7NIC_TEARDOWN_GONE_WAIT_MS));
        EXPECT_EQ(Traced("adapter gone"), gaveUp + 1);
        // Giving up is not silent: the missing credits are reported once, apart from the line that
        // says the adapter is gone.
        EXPECT_EQ(Traced("non-zero tx pending TotalCredits"), pending + 1);
        ExpectNothingHeld(machine(), nic(), dma);
        nic()->ChildRecord.CommandEntry = entry;
        Detach();
    }
}

// While the adapter lives the credit wait goes on (and says so every 5 seconds) until
// the credits are back.
TEST_F(QueueTeardownTest, TheCreditWaitOutlastsASlowAdapter)
{
    Build(g7::ChipGeneration::G9, 1);
    NicTxQue* tx = &nic()->TxQue[0];
    InterlockedAdd(&tx->CreditsAvail, -3);
    // Six seconds lies between the first note at 5 seconds and the next at 10, so exactly one note
    // is expected below.
    Later back(g7::Seconds(6), [tx] { InterlockedAdd(&tx->CreditsAvail, 3); });
    size_t notes = Traced("still waiting for credits");
    g7::Ticks start = machine().Now();
    PDMA_ADAPTER dma = DmaOf(nic());
    EXPECT_EQ(G7Nic_NicFreeQues(nic()), STATUS_SUCCESS);
    EXPECT_GE(machine().Now() - start, g7::Seconds(6));
    EXPECT_EQ(Traced("still waiting for credits"), notes + 1);
    // All three credits came back, so nothing may be reported as still pending. This also tells a
    // completed wait from one that gave up.
    EXPECT_EQ(Traced("non-zero tx pending"), 0u);
    ExpectNothingHeld(machine(), nic(), dma);
}

// NBLs NDIS still holds point into the receive buffers: the wait for them never gives
// up, not even with the adapter gone, sleeps between checks and reports what is held
// every 5 seconds.
TEST_F(QueueTeardownTest, TheWaitForReceiveNblsLastsUntilNdisReturnsThem)
{
    // The same wait is reached in two ways, by the drain called directly and from inside the
    // ordered free.
    struct Case {
        const char* name;
        std::function<void(NicCtx*)> wait;
        const char* note;
    } cases[] = {
        {"drain", [](NicCtx* a) { G7Nic_NicWaitTxRxFinish(a, 0); }, "Pending packets in RxQ"},
        {"ordered free", [](NicCtx* a) { G7Nic_NicFreeQues(a); }, "Pending packets in RxQ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(g7::ChipGeneration::G9, 1);
        // The adapter counts as gone here, which would end a credit wait after its limit; the wait
        // for receive NBLs must not take the same way out.
        InterlockedExchange(&nic()->DeviceState, G7NIC_DEV_STATE_FATAL);
        NicFreeList* fl0 = &nic()->RespQue[0].FreeList[0];
        // Pretends that NDIS holds two NBLs. No real ones exist, so setting the count back to 0
        // from the timer is enough to return them.
        fl0->OutstandingNblCount = 2;
        Later returned(g7::Seconds(6), [fl0] { InterlockedExchange((volatile LONG*)&fl0->OutstandingNblCount, 0); });
        size_t notes = Traced(c.note);
        g7::Ticks start = machine().Now();
        c.wait(nic());
        EXPECT_GE(machine().Now() - start, g7::Seconds(6));
        // This wait reports at once and then every 5 seconds. The NBLs return at 6 seconds, before
        // a third note at 10.
        EXPECT_EQ(Traced(c.note), notes + 2) << "at 0 and 5 seconds";
        // Needed after the drain, which frees nothing. After the ordered free it is a second call
        // on queues already freed and must do no harm.
        G7Nic_NicFreeQues(nic());
        ExpectNothingHeld(machine(), nic(), DmaOf(nic()));
        Detach();
    }
}

TEST_F(QueueTeardownTest, TheDrainSleepsTheTimeAskedFirst)
{
    Build(g7::ChipGeneration::G9, 1);
    g7::Ticks start = machine().Now();
    // With no sends and no NBLs outstanding, the 50 ms asked for is the whole wait. The margin of
    // 10 ms would expose a further sleep between checks.
    G7Nic_NicWaitTxRxFinish(nic(), 50);
    EXPECT_GE(machine().Now() - start, g7::Milliseconds(50));
    EXPECT_LT(machine().Now() - start, g7::Milliseconds(60)) << "nothing outstanding, nothing more to wait for";
    G7Nic_NicFreeQues(nic());
}

// --- Reuse.

TEST_F(QueueTeardownTest, AReinitialisedQueueStartsOverWithEveryBufferInItsRing)
{
    Build(g7::ChipGeneration::G9, 1);
    NicRespQue* rx = &nic()->RespQue[0];
    NicFreeList* fl = &rx->FreeList[0];
    NicQueHeader* h = &fl->Header;
    // ElementCount is one less than the number of slots in the ring.
    ULONG slots = h->ElementCount + 1;
    ULONG contexts = fl->ContextTarget;
    // There must be enough contexts to fill every slot again; those beyond that wait on
    // ContextList.
    ASSERT_GE(contexts, slots);

    // The adapter took the first 5 buffers; NDIS returned 3 of them, 2 are still out
    // as far as the ring knows, and the ring moved on.
    NicFlSwDesc* sw = (NicFlSwDesc*)h->SwRingBase;
    // Empties slots 0 to 4. The contexts of slots 0 to 2 go to the lock-free returned list and
    // those of 3 and 4 to the context list, so re-initialising has to gather buffers from both.
    for (ULONG i = 0; i < 5; i++) {
        NicRxCtx* ctx = sw[i].Context;
        sw[i].Context = nullptr;
        if (i < 3) InterlockedPushEntrySList(&fl->ReturnedContexts, &ctx->ReturnedEntry);
        else InsertTailList(&fl->ContextList, &ctx->Link);
    }
    // Indexes, generation bit and current entry are all moved off their starting values, so that a
    // field left alone by the reset shows up below.
    h->ConsumerIndex = 5;
    h->ProducerIndex = 9;
    h->GenerationBit = 0;
    h->CurSwEntry = sw + 5;
    rx->Header.GenerationBit = 0;
    rx->Header.ConsumerIndex = 7;
    // A fill other than zero, so the comparison at the end proves that the ring was cleared.
    memset(rx->Header.HwRingBase, 0xAB, rx->Header.AllocationSize);

    // The same call serves both kinds of queue with different results: the free list is refilled
    // with buffers, while the response ring is zeroed.
    G7Nic_ReInitQueueHeader(&fl->Header);
    G7Nic_ReInitQueueHeader(&rx->Header);

    EXPECT_EQ(h->ConsumerIndex, 0u);
    EXPECT_EQ(h->ProducerIndex, 0u);
    EXPECT_EQ(h->GenerationBit, 1u);
    EXPECT_EQ(h->CurSwEntry, h->SwRingBase);
    EXPECT_EQ(h->CurHwEntry, h->HwRingBase);
    const UCHAR* hw = (const UCHAR*)h->HwRingBase;
    std::set<NicRxCtx*> seen;
    for (ULONG i = 0; i < slots; i++) {
        ASSERT_NE(sw[i].Context, nullptr) << i;
        EXPECT_EQ(sw[i].Index, i);
        // Hardware and software entry of a slot must name the same buffer. The adapter reads the
        // bus address big-endian, hence the conversion.
        EXPECT_EQ(G7GetBe64(hw + i * G7NIC_FL_HW_ELEM_SIZE), sw[i].Context->BufferBusAddress) << i;
        seen.insert(sw[i].Context);
    }
    // A set drops duplicates, so a context placed in two slots would make it smaller than the
    // ring.
    EXPECT_EQ(seen.size(), slots) << "no buffer twice";
    ULONG listed = 0;
    for (PLIST_ENTRY e = fl->ContextList.Flink; e != &fl->ContextList; e = e->Flink) listed++;
    // Each context is either in the ring or on the list: with 260 contexts and 256 slots, 4 must
    // be listed. A smaller sum would be a lost buffer.
    EXPECT_EQ(listed + slots, contexts) << "no buffer lost";
    EXPECT_EQ(QueryDepthSList(&fl->ReturnedContexts), 0u);
    // The counts start over with the ring: every buffer in it is in use, none returned.
    EXPECT_EQ(fl->InUseCount, slots);
    EXPECT_EQ(fl->ReturnedCount, 0u);

    EXPECT_EQ(rx->Header.GenerationBit, 1u);
    EXPECT_EQ(rx->Header.ConsumerIndex, 0u);
    EXPECT_EQ(rx->Header.CurHwEntry, rx->Header.HwRingBase);
    std::vector<UCHAR> zero(rx->Header.AllocationSize, 0);
    EXPECT_EQ(memcmp(rx->Header.HwRingBase, zero.data(), zero.size()), 0);

    PDMA_ADAPTER dma = DmaOf(nic());
    G7Nic_NicFreeQues(nic());
    ExpectNothingHeld(machine(), nic(), dma);
}

// --- Per-bus accounting.

class QueueAccountingTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        // The base class comes first, because OnBus needs its adapter.
        NicMachineTest::SetUp();
        // The accounting table is global and outlives a test, so rows from an earlier one would
        // change the counts here.
        RtlZeroMemory(NicQCounterTable, sizeof(NicQCounterTable));
        OnBus(0);
    }
    void TearDown() override
    {
        // The rows hold addresses of this object's `buses_`, which are about to go away.
        RtlZeroMemory(NicQCounterTable, sizeof(NicQCounterTable));
        NicMachineTest::TearDown();
    }
    // Puts the adapter over a PDO of bus driver `bus`.
    void OnBus(int bus)
    {
        // The accounting knows a bus by the driver object behind the adapter's PDO, so changing
        // the PDO is enough to move the adapter to another bus.
        pdos_[bus].DriverObject = &buses_[bus];
        nic()->PhysicalDeviceObject = &pdos_[bus];
    }
    const NicQCounterRow* Row(int bus)
    {
        // Compares addresses, so the result is the row made for exactly this bus, or null if it
        // has none.
        for (const NicQCounterRow& r : NicQCounterTable)
            if (r.BusDriver == &buses_[bus]) return &r;
        return nullptr;
    }

    // One more than the table has rows, so a test can fill the table and still have a bus left
    // over.
    DRIVER_OBJECT buses_[G7NIC_QCOUNTER_ROWS + 1] = {};
    DEVICE_OBJECT pdos_[G7NIC_QCOUNTER_ROWS + 1] = {};
};

TEST_F(QueueAccountingTest, TheFirstAdapterOfABusMakesARowThatOutlivesIt)
{
    // The last argument chooses between registering (FALSE) and releasing (TRUE).
    EXPECT_EQ(G7Nic_InitializeQCounter(nic(), 213, 213, FALSE), STATUS_SUCCESS);
    const NicQCounterRow* row = Row(0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->RefCount, 2) << "the row's own count and the adapter's";
    EXPECT_EQ(row->MaxIngress, 213u);
    EXPECT_EQ(row->MaxEgress, 213u);
    EXPECT_EQ(G7Nic_InitializeQCounter(nic(), 100, 100, FALSE), STATUS_SUCCESS) << "a second adapter, same bus";
    EXPECT_EQ(row->RefCount, 3);
    EXPECT_EQ(row->MaxIngress, 213u) << "the first adapter's limits stay";
    // Two releases take the count from 3 to 1. What remains is the row's own count, which keeps
    // the row and its limits for the next adapter.
    EXPECT_EQ(G7Nic_InitializeQCounter(nic(), 213, 213, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(G7Nic_InitializeQCounter(nic(), 213, 213, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Row(0), row);
    EXPECT_EQ(row->RefCount, 1);
}

TEST_F(QueueAccountingTest, ACheckBeyondTheLimitFailsAndChangesNothing)
{
    ASSERT_EQ(G7Nic_InitializeQCounter(nic(), 10, 8, FALSE), STATUS_SUCCESS);
    // Takes 6 of 10 ingress and 5 of 8 egress queues, leaving room for 4 and 3.
    ASSERT_EQ(G7Nic_UpdateQCounter(nic(), 6, 5, TRUE), STATUS_SUCCESS);
    const NicQCounterRow* row = Row(0);
    // The first row fits exactly: 6 + 4 = 10 and 5 + 3 = 8. The next two go one over, with 11 and
    // 9. In the last, 6 + 0xFFFFFFFF wraps to 5 in 32 bits and would look within the limit, so the
    // check must hold up against overflow.
    struct Case {
        ULONG ingress, egress;
        NTSTATUS status;
        const char* message;
    } cases[] = {
        {4, 3, STATUS_SUCCESS, nullptr},
        {5, 0, STATUS_UNSUCCESSFUL, "requested NumRxQueues:5 exeeding the limits"},
        {0, 4, STATUS_UNSUCCESSFUL, "requested NumTxQueues:4 exeeding the limits"},
        {0xFFFFFFFF, 0, STATUS_UNSUCCESSFUL, "exeeding the limits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ingress << "/" << c.egress);
        size_t before = c.message != nullptr ? Traced(c.message) : 0;
        EXPECT_EQ(G7Nic_CheckQCounter(nic(), c.ingress, c.egress), c.status);
        if (c.message != nullptr) {
            EXPECT_EQ(Traced(c.message), before + 1);
        }
        // A check reserves nothing, not even when it succeeds; UpdateQCounter is what moves the
        // counts.
        EXPECT_EQ(row->IngressAllocated, 6);
        EXPECT_EQ(row->EgressAllocated, 5);
    }
    // The flag runs the other way from InitializeQCounter: here TRUE takes queues and FALSE gives
    // them back.
    EXPECT_EQ(G7Nic_UpdateQCounter(nic(), 6, 5, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(row->IngressAllocated, 0);
    EXPECT_EQ(row->EgressAllocated, 0);
}

TEST_F(QueueAccountingTest, ABusWithoutARow)
{
    size_t releaseNotes = Traced("Couldn't find FDO");
    // Releasing on a bus without a row is logged but still succeeds, while the update and the
    // check below are refused.
    EXPECT_EQ(G7Nic_InitializeQCounter(nic(), 213, 213, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Traced("Couldn't find FDO"), releaseNotes + 1);
    size_t notes = Traced("couldn't find it in the array");
    EXPECT_EQ(G7Nic_UpdateQCounter(nic(), 1, 1, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_CheckQCounter(nic(), 1, 1), STATUS_INVALID_PARAMETER);
    // One line from the update and one from the check.
    EXPECT_EQ(Traced("couldn't find it in the array"), notes + 2);
    // None of the three calls may create a row as a side effect.
    EXPECT_EQ(Row(0), nullptr);
}

TEST_F(QueueAccountingTest, EightBusesFillTheTable)
{
    for (int bus = 0; bus < (int)G7NIC_QCOUNTER_ROWS; bus++) {
        OnBus(bus);
        ASSERT_EQ(G7Nic_InitializeQCounter(nic(), 213, 213, FALSE), STATUS_SUCCESS) << bus;
    }
    // The bus left over finds no free row: it is refused, and no existing row is taken from
    // another bus.
    OnBus(G7NIC_QCOUNTER_ROWS);
    EXPECT_EQ(G7Nic_InitializeQCounter(nic(), 213, 213, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Row(G7NIC_QCOUNTER_ROWS), nullptr);
    // Buses that already have a row keep working while the table is full.
    OnBus(3);
    EXPECT_EQ(G7Nic_UpdateQCounter(nic(), 2, 2, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Row(3)->IngressAllocated, 2);
    EXPECT_EQ(Row(4)->IngressAllocated, 0) << "rows are per bus";
}

// Adapters of one bus that start together share one row, and each finds the bus's
// limits in it the moment it has a row.
TEST_F(QueueAccountingTest, AdaptersOfOneBusStartingTogetherShareOneRowWithItsLimits)
{
    constexpr int kAdapters = 4;
    std::vector<std::unique_ptr<NicCtx>> adapters;
    for (int i = 0; i < kAdapters; i++) {
        adapters.push_back(std::make_unique<NicCtx>());
        // All four adapters share one PDO and therefore one bus driver, so they compete for the
        // same row.
        adapters.back()->PhysicalDeviceObject = &pdos_[0];
    }
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        // Each round starts from an empty table, so the race to create the row is run 100 times.
        RtlZeroMemory(NicQCounterTable, sizeof(NicQCounterTable));
        std::atomic<int> ready{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kAdapters; i++) {
            threads.emplace_back([&, i] {
                g7::MachineScope scope(machine(), i);
                // A starting gate: each thread counts itself in and spins until all four have
                // arrived, so that their calls overlap as closely as possible.
                ready++;
                while (ready.load() != kAdapters) std::this_thread::yield();
                NicCtx* a = adapters[(size_t)i].get();
                // Asks for exactly the limits just given. A row that became visible before its
                // limits were written would still hold 0 and refuse, which is the fault this looks
                // for.
                if (G7Nic_InitializeQCounter(a, 20, 10, FALSE) != STATUS_SUCCESS ||
                    G7Nic_CheckQCounter(a, 20, 10) != STATUS_SUCCESS)
                    refused++;
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(refused.load(), 0) << "an adapter found no row or a row without its limits";
        int rows = 0;
        // Each comparison adds 0 or 1, giving the number of rows for this bus; a lost race would
        // show as 2 or more.
        for (const NicQCounterRow& r : NicQCounterTable) rows += r.BusDriver == &buses_[0];
        ASSERT_EQ(rows, 1);
        // Four adapters and the row's own count make 5; a smaller number would mean an increment
        // was lost.
        EXPECT_EQ(Row(0)->RefCount, kAdapters + 1);
    }
}

TEST(QueueCountsAgainstTheBusTest, OffloadQueuesAreNotCounted)
{
    NicCtx* a = new NicCtx{};
    // TxEth, TxNvgre, TxToe, TxCtrl, TxFwd, TxRdma, RxEth, RxToe, RxRdma, RxNvgre, FwEvt
    a->QueueCounts = {8, 1, 4, 1, 1, 1, 8, 4, 3, 1, 1};
    // Firmware event 1, NVGRE 1, RDMA 3 and Ethernet 8 make 13. The 4 TOE receive queues are left
    // out; counting them would give 17.
    EXPECT_EQ(G7Nic_IngressQueueCount(a), 1u + 1u + 3u + 8u);
    // NVGRE, control, forwarding and RDMA with 1 each and Ethernet with 8 make 12, again without
    // the 4 TOE queues.
    EXPECT_EQ(G7Nic_EgressQueueCount(a), 1u + 1u + 1u + 1u + 8u);
    delete a;
}

}  // namespace
}  // namespace nictest

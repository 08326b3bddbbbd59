// NDIS receiving from a miniport: lists it lends are held until given back through
// MiniportReturnNetBufferLists, lists indicated with RESOURCES are its own again at
// once, a pause or a halt gets every held list back first, every broken rule of an
// indication or a return bug-checks, and the used data of a received list reads back
// across MDLs.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

// Byte i is (seed + 7 * i) mod 256, so Frame(60, 1) starts 1, 8, 15. Neighbouring bytes differ and
// the pattern repeats only after 256 bytes, so a frame read from a wrong offset or with a piece
// missing does not compare equal.
std::vector<uint8_t> Frame(size_t length, uint8_t seed = 1)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

// Copies the pointers out of the Next links, so the result stays valid after the lists are
// relinked or handed on. A null head gives an empty vector.
std::vector<PNET_BUFFER_LIST> Chain(PNET_BUFFER_LIST head)
{
    std::vector<PNET_BUFFER_LIST> out;
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n)) out.push_back(n);
    return out;
}

// Rewrites every Next link, the last one to null, so links left over from an earlier chain cannot
// drag extra lists along. That matters because the tests indicate the same lists again in other
// groupings. A list must appear only once in the vector, and an empty vector gives a null head.
PNET_BUFFER_LIST Link(const std::vector<PNET_BUFFER_LIST>& lists)
{
    for (size_t i = 0; i < lists.size(); i++)
        NET_BUFFER_LIST_NEXT_NBL(lists[i]) = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    return lists.empty() ? nullptr : lists[0];
}

// What the miniport's MiniportReturnNetBufferLists saw; DPCs call it on their own
// threads, hence the lock.
struct ReturnCall {
    // Collected during the call itself, because the lists may be relinked as soon as the miniport
    // has them back.
    std::vector<PNET_BUFFER_LIST> lists;
    ULONG flags;
    KIRQL irql;
};

// Static, because the miniport handlers are plain functions with no way to reach the test object.
// The mutex guards the recorded calls; the two callbacks are assigned without it, so set them
// before starting the operation that triggers them.
struct ReceiveHooks {
    static inline std::mutex mu;
    static inline std::vector<ReturnCall> returns;
    static inline std::function<void()> on_pause;
    // Runs once, on the next return call, after it is recorded.
    static inline std::function<void()> on_next_return;
    // How many return calls the miniport had seen when its pause began.
    static inline size_t returns_at_pause = 0;

    // Returns a copy made under the lock, so a test can examine it while a DPC appends more. Do
    // not call it with mu held: the mutex is not recursive.
    static std::vector<ReturnCall> Returns()
    {
        std::lock_guard<std::mutex> lk(mu);
        return returns;
    }
    static void Reset()
    {
        std::lock_guard<std::mutex> lk(mu);
        returns.clear();
        on_pause = nullptr;
        on_next_return = nullptr;
        returns_at_pause = 0;
    }
};

// Records the call first and runs the one-shot callback last, with the lock released. The callback
// may indicate another list, which during a pause leads straight back into this function on the
// same thread; holding mu there would deadlock.
VOID HookReturn(NDIS_HANDLE context, PNET_BUFFER_LIST chain, ULONG flags)
{
    EXPECT_EQ(context, &Mini());
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> lk(ReceiveHooks::mu);
        ReceiveHooks::returns.push_back({Chain(chain), flags, KeGetCurrentIrql()});
        // The swap leaves on_next_return empty before the callback runs, so a nested return call
        // finds nothing to run and the recursion stops after one level.
        then.swap(ReceiveHooks::on_next_return);
    }
    if (then) then();
}

// Samples the number of return calls before on_pause runs, so returns caused by that callback are
// not counted as having come before the pause. The fixture's HostPause still supplies the status.
NDIS_STATUS HookPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    {
        // The lock ends with this block because on_pause may call Returns() or cause a return
        // call, and both take mu.
        std::lock_guard<std::mutex> lk(ReceiveHooks::mu);
        ReceiveHooks::returns_at_pause = ReceiveHooks::returns.size();
    }
    if (ReceiveHooks::on_pause) ReceiveHooks::on_pause();
    return HostPause(context, parameters);
}

// Runs the scope's body at DISPATCH_LEVEL.
class AtDispatch {
public:
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~AtDispatch() { KeLowerIrql(old_); }
    // A copy would lower the IRQL a second time when it was destroyed.
    AtDispatch(const AtDispatch&) = delete;
    AtDispatch& operator=(const AtDispatch&) = delete;

private:
    KIRQL old_;
};

class NdisReceiveTest : public NdisHostTest {
protected:
    void SetUp() override
    {
        // Cleared ahead of the base set-up, so that nothing recorded during set-up is wiped and
        // nothing from an earlier test remains.
        ReceiveHooks::Reset();
        NdisHostTest::SetUp();
    }
    void Customize(NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c) override
    {
        c.ReturnNetBufferListsHandler = HookReturn;
        c.PauseHandler = HookPause;
    }
    void TearDown() override
    {
        // The base tear-down goes first, while the hooks can still record; the reset afterwards
        // drops callbacks that would otherwise outlive this test in static storage.
        NdisHostTest::TearDown();
        ReceiveHooks::Reset();
    }

    // Call inside a MachineScope.
    void StartAdapter()
    {
        // Initializing leaves the adapter paused, and the restart makes it run; an indication on a
        // paused adapter bug-checks. A failed ASSERT here leaves only this helper, not the calling
        // test.
        ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    }

    // A list of the miniport's with one net buffer per frame.
    PNET_BUFFER_LIST Received(g7::SendNblFactory& factory, std::vector<g7::SendNblFactory::Nb> nbs)
    {
        PNET_BUFFER_LIST nbl = factory.Build(nbs);
        // An indication bug-checks on a list whose SourceHandle is not the adapter's, so every
        // list built for indicating needs this.
        nbl->SourceHandle = handle();
        return nbl;
    }
    PNET_BUFFER_LIST Received(g7::SendNblFactory& factory, size_t length = 60, uint8_t seed = 1)
    {
        return Received(factory, {{Frame(length, seed), {}, 0, 0}});
    }

    // Takes the count from the vector that it also links, so count and chain agree. A test that
    // needs them to disagree has to call NdisMIndicateReceiveNetBufferLists itself.
    void Indicate(const std::vector<PNET_BUFFER_LIST>& lists, ULONG flags = 0, NDIS_PORT_NUMBER port = 0)
    {
        NdisMIndicateReceiveNetBufferLists(handle(), Link(lists), port, static_cast<ULONG>(lists.size()), flags);
    }
};

TEST_F(NdisReceiveTest, LentListsAreHeldUntilGivenBackAndResourcesListsAreNot)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = Received(factory, 60, 1);
    PNET_BUFFER_LIST b = Received(factory, 70, 2);
    Indicate({a, b});

    g7::NdisReceiveCounters c = g7::NdisReceiveCountersOf(adapter);
    // One call carrying two lists counts as one indication and two lists.
    EXPECT_EQ(c.indications, 1u);
    EXPECT_EQ(c.nbls, 2u);
    EXPECT_EQ(c.held, 2u);
    EXPECT_TRUE(ReceiveHooks::Returns().empty());
    // Taking only empties the capture; it gives nothing back. NDIS still holds a and b afterwards,
    // which is why they can be returned below, while a second take finds nothing.
    std::vector<PNET_BUFFER_LIST> held = g7::NdisTakeReceivedNbls(adapter);
    EXPECT_EQ(held, (std::vector<PNET_BUFFER_LIST>{a, b}));
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(adapter).empty());

    // Given back in the order asked, at the caller's IRQL.
    g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{b, a});
    std::vector<ReturnCall> returns = ReceiveHooks::Returns();
    // Both lists travel in one chain and so make one call to the miniport, in the order b, a
    // passed by the caller rather than the order of indication.
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(returns[0].lists, (std::vector<PNET_BUFFER_LIST>{b, a}));
    EXPECT_EQ(returns[0].flags, 0u);
    EXPECT_EQ(returns[0].irql, PASSIVE_LEVEL);
    c = g7::NdisReceiveCountersOf(adapter);
    EXPECT_EQ(c.returned, 2u);
    EXPECT_EQ(c.held, 0u);

    // A list given back may be indicated again; with RESOURCES NDIS copies it and keeps
    // nothing, so the miniport is never called to take it back.
    NET_BUFFER_LIST_NBL_FLAGS(a) = NDIS_NBL_FLAGS_IS_IPV4;
    // An arbitrary marker, set so that the copy can be checked for carrying the out-of-band info
    // as well as the frame bytes.
    NET_BUFFER_LIST_INFO(a, NetBufferListHashValue) = reinterpret_cast<PVOID>(ULONG_PTR{0x1234});
    Indicate({a}, NDIS_RECEIVE_FLAGS_RESOURCES, 3);
    c = g7::NdisReceiveCountersOf(adapter);
    EXPECT_EQ(c.indications, 2u);
    // The two lent lists plus this one: RESOURCES lists count in nbls as well as in
    // resources_nbls, but never in held.
    EXPECT_EQ(c.nbls, 3u);
    EXPECT_EQ(c.resources_nbls, 1u);
    EXPECT_EQ(c.held, 0u);
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(adapter).empty());
    std::vector<g7::NdisReceivedCopy> copies = g7::NdisTakeReceivedFrames(adapter);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].nbl, a);
    EXPECT_EQ(copies[0].port, 3u);
    EXPECT_EQ(copies[0].receive_flags, static_cast<ULONG>(NDIS_RECEIVE_FLAGS_RESOURCES));
    EXPECT_EQ(copies[0].nbl_flags, static_cast<ULONG>(NDIS_NBL_FLAGS_IS_IPV4));
    EXPECT_EQ(copies[0].info[NetBufferListHashValue], reinterpret_cast<PVOID>(ULONG_PTR{0x1234}));
    EXPECT_EQ(copies[0].frames, (std::vector<std::vector<uint8_t>>{Frame(60, 1)}));
    // Still the single call from the first half of the test.
    EXPECT_EQ(ReceiveHooks::Returns().size(), 1u);
}

TEST_F(NdisReceiveTest, TheHandlerSeesEachIndicationAndMayGiveListsBackAtOnceOrFromADpc)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    struct Seen {
        std::vector<PNET_BUFFER_LIST> lists;
        ULONG count;
        NDIS_PORT_NUMBER port;
        ULONG flags;
        KIRQL irql;
    };
    std::vector<Seen> seen;
    std::vector<PNET_BUFFER_LIST> kept;
    // The lambda refers to locals of this test, so it is unregistered before they go out of scope.
    g7::NdisSetReceiveHandler(adapter, [&](const g7::NdisReceiveIndication& ind) {
        // Collected before anything is given back, since the Next link of a returned list belongs
        // to the miniport again and must not be followed.
        std::vector<PNET_BUFFER_LIST> lists = Chain(ind.chain);
        seen.push_back({lists, ind.count, ind.port, ind.flags, KeGetCurrentIrql()});
        // The first list comes back before the indication returns; the rest is kept.
        g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{lists[0]});
        kept.insert(kept.end(), lists.begin() + 1, lists.end());
    });
    PNET_BUFFER_LIST a = Received(factory), b = Received(factory), c = Received(factory);
    {
        // The block limits the raised IRQL to the indication, whose DISPATCH_LEVEL flag has to
        // match it; the rest of the test runs at PASSIVE_LEVEL again.
        AtDispatch raised;
        Indicate({a, b, c}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_SINGLE_QUEUE);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].lists, (std::vector<PNET_BUFFER_LIST>{a, b, c}));
    EXPECT_EQ(seen[0].count, 3u);
    EXPECT_EQ(seen[0].port, 0u);
    EXPECT_EQ(seen[0].flags,
              static_cast<ULONG>(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_SINGLE_QUEUE));
    EXPECT_EQ(seen[0].irql, DISPATCH_LEVEL);
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(adapter).empty()) << "the capture keeps nothing while a handler runs";
    // Three lists were indicated and the handler gave one back, so two remain held.
    EXPECT_EQ(g7::NdisReceiveCountersOf(adapter).held, 2u);

    // The rest comes back from a DPC on another processor.
    struct DpcWork {
        g7::NdisAdapter* adapter;
        std::vector<PNET_BUFFER_LIST> lists;
    } work{adapter, kept};
    KDPC dpc;
    // The lambda captures nothing, so that it converts to a DPC routine; its data comes through
    // the context pointer. Both work and dpc must stay alive until the drain below has let the DPC
    // finish.
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* w = static_cast<DpcWork*>(context);
            g7::NdisReturnNetBufferLists(w->adapter, w->lists);
        },
        &work);
    KeSetTargetProcessorDpc(&dpc, 2);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    machine.Drain();

    std::vector<ReturnCall> returns = ReceiveHooks::Returns();
    ASSERT_EQ(returns.size(), 2u);
    EXPECT_EQ(returns[0].lists, (std::vector<PNET_BUFFER_LIST>{a}));
    // The return inherits the level it was made at: this one happened inside the raised
    // indication, the next one in a DPC, which runs at DISPATCH_LEVEL. Both therefore carry the
    // flag.
    EXPECT_EQ(returns[0].flags, static_cast<ULONG>(NDIS_RETURN_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(returns[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(returns[1].lists, (std::vector<PNET_BUFFER_LIST>{b, c}));
    EXPECT_EQ(returns[1].flags, static_cast<ULONG>(NDIS_RETURN_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(returns[1].irql, DISPATCH_LEVEL);
    g7::NdisReceiveCounters counters = g7::NdisReceiveCountersOf(adapter);
    EXPECT_EQ(counters.returned, 3u);
    EXPECT_EQ(counters.held, 0u);
    g7::NdisSetReceiveHandler(adapter, nullptr);
}

// Indications on the test's thread while DPCs on other processors give lists back:
// the held marks and counts stay exact (and the race detector quiet).
TEST_F(NdisReceiveTest, ReturnsFromDpcsRaceIndicationsSafely)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    constexpr int kLists = 8, kRounds = 200;
    std::vector<PNET_BUFFER_LIST> pool;
    for (int i = 0; i < kLists; i++) pool.push_back(Received(factory, 60, static_cast<uint8_t>(i)));

    // Connects the receive handler, which adds lists, to the DPC, which gives them back. The
    // adapter pointer is set before the DPC is first queued and not changed after that, so it
    // needs no lock.
    struct Shared {
        g7::NdisAdapter* adapter = nullptr;
        KSPIN_LOCK lock{};
        std::vector<PNET_BUFFER_LIST> to_return;  // under the lock
        KDPC dpc{};
    } s;
    s.adapter = adapter;
    KeInitializeSpinLock(&s.lock);
    KeInitializeDpc(
        &s.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* sh = static_cast<Shared*>(context);
            std::vector<PNET_BUFFER_LIST> batch;
            // A DPC is already at DISPATCH_LEVEL, so this variant skips raising the IRQL. The
            // handler, called from the test's thread at PASSIVE_LEVEL, needs the raising form.
            KeAcquireSpinLockAtDpcLevel(&sh->lock);
            // The swap claims the whole batch under the lock, and the return call happens outside
            // it, so the handler can add lists meanwhile. A batch can be empty, when an earlier
            // run already took the lists for which this run was queued.
            batch.swap(sh->to_return);
            KeReleaseSpinLockFromDpcLevel(&sh->lock);
            g7::NdisReturnNetBufferLists(sh->adapter, batch);
        },
        &s);
    KeSetTargetProcessorDpc(&s.dpc, 3);
    g7::NdisSetReceiveHandler(adapter, [&s](const g7::NdisReceiveIndication& ind) {
        KIRQL old;
        KeAcquireSpinLock(&s.lock, &old);
        for (PNET_BUFFER_LIST n : Chain(ind.chain)) s.to_return.push_back(n);
        KeReleaseSpinLock(&s.lock, old);
        // Queued after the lists are added. If the DPC is already queued the insert does nothing,
        // yet no list is stranded: that pending run has not done its swap and will take these too.
        KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
    });

    // The miniport indicates what it has back, as its receive path would.
    std::vector<PNET_BUFFER_LIST> ready = pool;
    uint64_t indicated = 0;
    for (int round = 0; round < kRounds; round++) {
        {
            // Reading and clearing the log under one lock means that each returned list is picked
            // up exactly once. A list missed here would drop out of circulation, and one seen
            // twice would be indicated while held.
            std::lock_guard<std::mutex> lk(ReceiveHooks::mu);
            for (ReturnCall& r : ReceiveHooks::returns) ready.insert(ready.end(), r.lists.begin(), r.lists.end());
            ReceiveHooks::returns.clear();
        }
        // An empty round still uses up one of the 200.
        if (ready.empty()) {
            KeFlushQueuedDpcs();  // everything is out: wait for the DPC to give some back
            continue;
        }
        Indicate(ready);
        indicated += ready.size();
        ready.clear();
    }
    // Lets the last queued DPC run, so that the counters are final before they are compared.
    machine.Drain();
    g7::NdisReceiveCounters c = g7::NdisReceiveCountersOf(adapter);
    EXPECT_EQ(c.nbls, indicated);
    EXPECT_EQ(c.returned, indicated);
    EXPECT_EQ(c.held, 0u);
    // After a flush the outstanding lists are back, so two empty rounds cannot follow each other.
    // At least 100 of the 200 rounds therefore indicate one list or more, which shows that the
    // loop did real work.
    EXPECT_GE(indicated, static_cast<uint64_t>(kRounds / 2));
    g7::NdisSetReceiveHandler(adapter, nullptr);
}

TEST_F(NdisReceiveTest, APauseGetsEveryHeldListBackBeforeMiniportPause)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = Received(factory), b = Received(factory), c = Received(factory), d = Received(factory);
    Indicate({a, b});
    Indicate({c});
    Indicate({d});
    std::vector<PNET_BUFFER_LIST> taken = g7::NdisTakeReceivedNbls(adapter);  // the test forgets these
    g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{c});
    Indicate({c});  // indicated again: it comes back last

    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    std::vector<ReturnCall> returns = ReceiveHooks::Returns();
    // The first call is the test's own return of c; the second is the one NDIS makes for the
    // pause.
    ASSERT_EQ(returns.size(), 2u);
    EXPECT_EQ(ReceiveHooks::returns_at_pause, 2u) << "held lists come back before MiniportPause";
    // One chain covers what is left of all the indications, ordered by each list's latest
    // indication: a, b, c, d loses c when it is returned and gains it again at the end.
    EXPECT_EQ(returns[1].lists, (std::vector<PNET_BUFFER_LIST>{a, b, d, c}));
    EXPECT_EQ(returns[1].flags, 0u);
    EXPECT_EQ(returns[1].irql, PASSIVE_LEVEL);
    g7::NdisReceiveCounters counters = g7::NdisReceiveCountersOf(adapter);
    EXPECT_EQ(counters.held, 0u);
    // One list returned by the test and four by the pause.
    EXPECT_EQ(counters.returned, 5u);
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(adapter).empty());

    // Nothing held: the next pause gives nothing back.
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ReceiveHooks::Returns().size(), 2u);
}

// A DPC still indicating while the miniport pauses: the stack above is paused, so the
// lists come back before the indication returns and the pause ends with none held.
TEST_F(NdisReceiveTest, ListsIndicatedDuringThePauseComeBackAtOnce)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = Received(factory), b = Received(factory), lent = Received(factory);
    // Sampled straight after the indication, to prove that the lists came back before it returned
    // and not merely by the end of the pause.
    size_t returns_after_indication = 0;
    ReceiveHooks::on_pause = [&] {
        Indicate({a, b});
        returns_after_indication = ReceiveHooks::Returns().size();
        // A RESOURCES list needs no return, so it adds no call; with the stack above paused, no
        // copy of its frames is captured either.
        Indicate({lent}, NDIS_RECEIVE_FLAGS_RESOURCES);
    };
    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(returns_after_indication, 1u);
    std::vector<ReturnCall> returns = ReceiveHooks::Returns();
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(returns[0].lists, (std::vector<PNET_BUFFER_LIST>{a, b}));
    EXPECT_EQ(g7::NdisReceiveCountersOf(adapter).held, 0u);
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(adapter).empty());
    EXPECT_TRUE(g7::NdisTakeReceivedFrames(adapter).empty());
}

// A miniport that indicates again as soon as NDIS gives a list back (a DPC with more
// frames ready): NDIS is pausing by then, so that list does not stay held through the
// pause either.
TEST_F(NdisReceiveTest, AListIndicatedWhileAPauseGivesListsBackComesBackBeforeMiniportPause)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = Received(factory), b = Received(factory);
    Indicate({a});
    // Runs inside the return of a, so b is indicated while the pause is still collecting held
    // lists. Being one-shot, it does not fire again when b itself comes back.
    ReceiveHooks::on_next_return = [&] { Indicate({b}); };
    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    std::vector<ReturnCall> returns = ReceiveHooks::Returns();
    ASSERT_EQ(returns.size(), 2u);
    EXPECT_EQ(returns[0].lists, (std::vector<PNET_BUFFER_LIST>{a}));
    EXPECT_EQ(returns[1].lists, (std::vector<PNET_BUFFER_LIST>{b}));
    EXPECT_EQ(ReceiveHooks::returns_at_pause, 2u) << "both lists are back before MiniportPause";
    EXPECT_EQ(g7::NdisReceiveCountersOf(adapter).held, 0u);
    EXPECT_TRUE(g7::NdisTakeReceivedNbls(adapter).empty());
}

TEST_F(NdisReceiveTest, ListsStillHeldAtAHaltAreGivenBackAndAFinding)
{
    // The number in the text is the two lists a and b that are left held below.
    expected_findings = {"halted with 2 received lists held by NDIS"};
    g7::MachineScope scope(machine);
    StartAdapter();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = Received(factory), b = Received(factory);
    Indicate({a, b});
    // A value no real count here reaches, so a halt callback that never ran shows up as 99.
    size_t returns_at_halt = 99;
    mini.on_halt = [&] { returns_at_halt = ReceiveHooks::Returns().size(); };
    // A shut-down adapter is halted as it is, without a pause.
    g7::NdisShutdownAdapter(adapter, NdisShutdownPowerOff);
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    EXPECT_EQ(returns_at_halt, 1u) << "the miniport has its lists back before MiniportHaltEx";
    EXPECT_EQ(g7::NdisReceiveCountersOf(adapter).held, 0u);
    // The callback refers to a local of this test, so it must not survive the body.
    mini.on_halt = nullptr;
}

// Each rule NDIS enforces on an indication or a return, broken once.
TEST_F(NdisReceiveTest, EachBrokenRuleBugChecks)
{
    // Each case sets up its own state, breaks one rule, and names the message that must be
    // printed. The message is a regular expression, which lets the address of a list vary.
    struct Case {
        const char* name;
        std::function<void(g7::SendNblFactory&)> breaks;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"paused adapter",
         [this](g7::SendNblFactory& f) {
             ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
             Indicate({Received(f)});
         },
         "neither running, pausing nor restarting"},
        {"shut-down adapter",
         [this](g7::SendNblFactory& f) {
             g7::NdisShutdownAdapter(adapter, NdisShutdownPowerOff);
             Indicate({Received(f)});
         },
         "neither running, pausing nor restarting"},
        {"DISPATCH flag at PASSIVE_LEVEL",
         [this](g7::SendNblFactory& f) {
             Indicate({Received(f)}, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
         },
         "the DISPATCH_LEVEL flag is set at PASSIVE_LEVEL"},
        {"no DISPATCH flag at DISPATCH_LEVEL",
         [this](g7::SendNblFactory& f) {
             // Built before the IRQL is raised, so that only the indication runs at
             // DISPATCH_LEVEL.
             PNET_BUFFER_LIST n = Received(f);
             AtDispatch raised;
             Indicate({n});
         },
         "the DISPATCH_LEVEL flag is clear at DISPATCH_LEVEL"},
        {"count short of the chain",
         [this](g7::SendNblFactory& f) {
             // Bypasses Indicate, which would have passed the right count of 2.
             PNET_BUFFER_LIST chain = Link({Received(f), Received(f)});
             NdisMIndicateReceiveNetBufferLists(handle(), chain, 0, 1, 0);
         },
         "the count says 1 lists, the chain has 2"},
        {"no list",
         [this](g7::SendNblFactory&) { NdisMIndicateReceiveNetBufferLists(handle(), nullptr, 0, 0, 0); },
         "no net buffer list"},
        {"foreign SourceHandle",
         [this](g7::SendNblFactory& f) {
             // The wrong list sits second, so a check of the chain's head alone would not catch
             // it.
             PNET_BUFFER_LIST n = Received(f);
             n->SourceHandle = &mini;
             Indicate({Received(f), n});
         },
         "has SourceHandle 0x[0-9a-f]+, not the adapter's"},
        {"list without a net buffer",
         [this](g7::SendNblFactory& f) {
             PNET_BUFFER_LIST n = Received(f);
             NET_BUFFER_LIST_FIRST_NB(n) = nullptr;
             Indicate({n});
         },
         "has no net buffer"},
        {"list indicated while held",
         [this](g7::SendNblFactory& f) {
             PNET_BUFFER_LIST n = Received(f);
             // The first indication is valid and makes NDIS the holder; the second brings n in
             // behind a fresh list, so the held check has to look past the head.
             Indicate({n});
             Indicate({Received(f), n});
         },
         "is indicated again while NDIS holds it"},
        {"list never indicated given back",
         [this](g7::SendNblFactory& f) {
             g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{Received(f)});
         },
         "does not have list 0x[0-9a-f]+ held by NDIS"},
        {"list given back twice",
         [this](g7::SendNblFactory& f) {
             PNET_BUFFER_LIST n = Received(f);
             Indicate({n});
             g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{n});
             g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{n});
         },
         "does not have list 0x[0-9a-f]+ held by NDIS"},
        {"RESOURCES list given back",
         [this](g7::SendNblFactory& f) {
             PNET_BUFFER_LIST n = Received(f);
             // NDIS keeps nothing from a RESOURCES indication, so there is no held mark for the
             // return to clear.
             Indicate({n}, NDIS_RECEIVE_FLAGS_RESOURCES);
             g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{n});
         },
         "does not have list 0x[0-9a-f]+ held by NDIS"},
        {"list the pause gave back given back again",
         [this](g7::SendNblFactory& f) {
             PNET_BUFFER_LIST n = Received(f);
             Indicate({n});
             ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
             g7::NdisReturnNetBufferLists(adapter, std::vector<PNET_BUFFER_LIST>{n});
         },
         "does not have list 0x[0-9a-f]+ held by NDIS"},
        {"list freed while held",
         [this](g7::SendNblFactory&) {
             // This case uses a real NDIS pool instead of the factory, because the rule is checked
             // when NdisFreeNetBufferList frees the list.
             NET_BUFFER_LIST_POOL_PARAMETERS p{};
             p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
             // NdisAllocateNetBufferAndNetBufferList requires a pool whose lists come with a net
             // buffer.
             p.fAllocateNetBuffer = TRUE;
             p.PoolTag = 'tvcR';
             NDIS_HANDLE pool = NdisAllocateNetBufferListPool(handle(), &p);
             // Static, so the memory behind the MDL stays valid after the lambda's frame is gone.
             // The frame uses the first 60 of its 256 bytes.
             static UCHAR buffer[256];
             PMDL mdl = NdisAllocateMdl(handle(), buffer, sizeof(buffer));
             PNET_BUFFER_LIST n = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 60);
             n->SourceHandle = handle();
             Indicate({n});
             NdisFreeNetBufferList(n);
         },
         "list 0x[0-9a-f]+ is freed while NDIS holds it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, which the bug check ends. The parent's adapter is
        // never started or changed by it, so every case begins from the same state and has to
        // start the adapter itself.
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                StartAdapter();
                g7::SendNblFactory factory;
                c.breaks(factory);
            },
            c.message);
    }
}

// A frame split over MDLs (one of them empty) behind unused bytes, and a second net
// buffer in the same list: each reads back whole.
TEST_F(NdisReceiveTest, ReceivedFramesWalkTheMdlChainFromTheCurrentOffset)
{
    // The adapter is not started here: NdisReceivedFrames reads a list directly, without an
    // indication.
    g7::MachineScope scope(machine);
    g7::SendNblFactory factory;
    std::vector<uint8_t> first = Frame(300, 5), second = Frame(64, 9);
    PNET_BUFFER_LIST nbl = factory.Build({{first, {14, 0, 20, 100}, 6, 4090}, {second, {}, 0, 0}});
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    // Checks the set-up itself. If the data began at offset 0 or sat in a single MDL, the
    // comparison below would pass without exercising the walk.
    ASSERT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 6u);
    ASSERT_NE(NET_BUFFER_CURRENT_MDL(nb)->Next, nullptr);
    EXPECT_EQ(g7::NdisReceivedFrames(nbl), (std::vector<std::vector<uint8_t>>{first, second}));

    // DataLength short of the MDLs: the bytes beyond it are not part of the frame.
    NET_BUFFER_DATA_LENGTH(nb) = 20;
    // Twenty bytes reach past the 14-byte first piece, so the cut falls after the walk has crossed
    // into a later MDL.
    EXPECT_EQ(g7::NdisReceivedFrames(nbl)[0], std::vector<uint8_t>(first.begin(), first.begin() + 20));
    // Longer than the MDLs hold: a misuse, not a read past them.
    NET_BUFFER_DATA_LENGTH(nb) = 301;
    // From the current offset the MDLs hold exactly the 300 bytes of the first frame, so a
    // DataLength of 301 is one too many.
    EXPECT_DEATH(g7::NdisReceivedFrames(nbl), "hold 1 bytes fewer than its DataLength 301");
}

}  // namespace

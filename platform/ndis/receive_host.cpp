// NDIS's side of receiving: taking the lists a miniport indicates, holding the ones it
// lends until the stack above is done with them, and giving them back through the
// miniport's MiniportReturnNetBufferLists.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "g7/ndis_receive.h"
#include "host.h"

namespace g7 {

namespace {

// NDIS's mark in NdisReserved[1] of a list it holds: the tag in the upper half, the
// list's slot in the adapter's held table in the lower. NdisReserved[0] is the adapter.
constexpr ULONG_PTR kHeldTag = ULONG_PTR{0x4E524356} << 32;  // "NRCV"
// Selects the half of the mark that holds the tag; the other half is the slot.
constexpr ULONG_PTR kTagMask = ULONG_PTR{0xFFFFFFFF} << 32;
constexpr ULONG_PTR kReturnedMark = kHeldTag | 0xFFFFFFFF;  // no slot: held no more


// Whether `a` holds the list (NDIS lock held). The mark alone is not trusted: a list
// the miniport recycled may carry a stale one, so the slot must name the list too.
bool HeldByLocked(const NdisAdapter* a, const NET_BUFFER_LIST* nbl)
{
    // Comes first because the slot in the mark means something only in the table of the adapter
    // that wrote it.
    if (nbl->NdisReserved[0] != a) return false;
    auto mark = reinterpret_cast<ULONG_PTR>(nbl->NdisReserved[1]);
    if ((mark & kTagMask) != kHeldTag) return false;
    auto slot = static_cast<size_t>(mark & 0xFFFFFFFF);
    // The bounds test must precede the indexing, since a stale mark can name a slot this table
    // does not have. It also rejects kReturnedMark, whose slot number lies past the end of the
    // table.
    return slot < a->held_receives.size() && a->held_receives[slot].nbl == nbl;
}

// The live adapter of the machine that holds the list, if any (NDIS lock held).
NdisAdapter* HolderLocked(MachineState& m, const NET_BUFFER_LIST* nbl)
{
    // This pointer may be left over from an adapter that is gone, so it is looked up by address
    // among the live adapters before anything is read through it.
    auto* named = static_cast<NdisAdapter*>(nbl->NdisReserved[0]);
    if (named == nullptr) return nullptr;
    const std::set<NdisAdapter*>& live = NdisStateLocked(m).adapters;
    if (live.count(named) == 0) return nullptr;
    return HeldByLocked(named, nbl) ? named : nullptr;
}

// Enters a list in the held table and writes the matching mark into it (NDIS lock held). A list
// placed in slot 3 gets the tag in the upper half of NdisReserved[1] and 3 in the lower, which
// HeldByLocked later checks against the table.
void MarkHeldLocked(NdisAdapter* a, PNET_BUFFER_LIST nbl)
{
    size_t slot;
    if (!a->free_receive_slots.empty()) {
        // Freed slots are reused, last freed first, so the table grows only to the largest number
        // of lists held at once. Slot order therefore says nothing about indication order; the
        // sequence number does.
        slot = a->free_receive_slots.back();
        a->free_receive_slots.pop_back();
    } else {
        slot = a->held_receives.size();
        a->held_receives.push_back({});
        // Every slot may be free at once: room for that now, so giving back never allocates.
        a->free_receive_slots.reserve(a->held_receives.capacity());
    }
    a->held_receives[slot] = {nbl, a->receive_sequence++};
    nbl->NdisReserved[0] = a;
    nbl->NdisReserved[1] = reinterpret_cast<PVOID>(kHeldTag | slot);
    a->receive_counters.held++;
}

// Undoes MarkHeldLocked (NDIS lock held). It takes the slot from the mark without checking it, so
// the caller must already know that this adapter holds the list.
void UnmarkHeldLocked(NdisAdapter* a, PNET_BUFFER_LIST nbl)
{
    auto slot = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(nbl->NdisReserved[1]) & 0xFFFFFFFF);
    // A cleared entry has a null nbl, which is how ReturnHeldBetween recognises a free slot.
    a->held_receives[slot] = {};
    a->free_receive_slots.push_back(slot);
    nbl->NdisReserved[1] = reinterpret_cast<PVOID>(kReturnedMark);
    a->receive_counters.held--;
}

// Drops held lists from the capture once NDIS has given them back itself (NDIS lock held).
void ForgetCapturedLocked(NdisAdapter* a)
{
    // The test reads the marks, so it must run after the lists are unmarked and before the
    // miniport gets them back, when it may free or reuse them.
    auto gone = [a](PNET_BUFFER_LIST nbl) { return !HeldByLocked(a, nbl); };
    a->received.erase(std::remove_if(a->received.begin(), a->received.end(), gone), a->received.end());
}

// Calls MiniportReturnNetBufferLists with a chain of lists already unmarked, at the
// calling thread's IRQL (NDIS lock not held).
void CallReturnHandler(NdisAdapter* a, NDIS_HANDLE context, PNET_BUFFER_LIST chain)
{
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER handler = a->driver->characteristics.ReturnNetBufferListsHandler;
    if (handler == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "adapter %p indicated lists without a ReturnNetBufferLists handler",
                 static_cast<void*>(a));
    // The handler has to come back at the IRQL it was entered at, and the flag tells it when that
    // is DISPATCH_LEVEL.
    KIRQL entry = CurrentThread()->irql;
    ULONG flags = entry == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
    handler(context, chain, flags);
    if (CurrentThread()->irql != entry)
        BugCheck(kIrqlUnexpectedValue, "MiniportReturnNetBufferLists returned at %s, entered at %s",
                 IrqlName(CurrentThread()->irql), IrqlName(entry));
}

// Gives back, as one chain in indication order, the held lists of the adapter whose
// sequence lies in [from, to) (NDIS lock not held); how many there were.
size_t ReturnHeldBetween(NdisAdapter* a, uint64_t from, uint64_t to)
{
    // Holds copies of the table entries, because UnmarkHeldLocked clears the originals while the
    // sequence numbers and pointers are still needed.
    std::vector<NdisAdapter::HeldReceive> lists;
    NDIS_HANDLE context;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        for (const auto& h : a->held_receives)
            if (h.nbl != nullptr && h.sequence >= from && h.sequence < to) lists.push_back(h);
        // With nothing to give back the miniport is not called, and the code below can rely on
        // lists[0].
        if (lists.empty()) return 0;
        // Reused slots break the table's order. If the list in slot 0 of sequences 0, 1, 2 is
        // returned and sequence 3 takes its place, the table reads 3, 1, 2 and the sort restores
        // 1, 2, 3.
        std::sort(lists.begin(), lists.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
        for (const auto& h : lists) UnmarkHeldLocked(a, h.nbl);
        a->receive_counters.returned += lists.size();
        ForgetCapturedLocked(a);
        context = a->adapter_context;
    }
    // The lists may come from several indications, so the old links are overwritten to form one
    // chain that ends in null.
    for (size_t i = 0; i < lists.size(); i++)
        NET_BUFFER_LIST_NEXT_NBL(lists[i].nbl) = i + 1 < lists.size() ? lists[i + 1].nbl : nullptr;
    // The lock is released by now, so the miniport may indicate again from its handler without
    // deadlocking on it.
    CallReturnHandler(a, context, lists[0].nbl);
    return lists.size();
}

const UCHAR* MappedData(PMDL mdl)
{
    // Uses the system mapping when the MDL's flags say MappedSystemVa is valid, and otherwise the
    // MDL's own virtual address.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return static_cast<const UCHAR*>(mdl->MappedSystemVa);
    return static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl));
}

// Replaces the contents of `into` with the net buffer's used data, gathered from its MDLs. With
// DataLength 100, a current offset of 10 and two 64-byte MDLs, it takes 54 bytes from the first
// and 46 from the second. Clearing keeps the vector's storage, so a caller can reuse one vector
// for many frames.
void UsedDataInto(PNET_BUFFER nb, std::vector<uint8_t>* into)
{
    std::vector<uint8_t>& out = *into;
    out.clear();
    ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
    out.reserve(remaining);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); remaining != 0 && mdl != nullptr; mdl = mdl->Next, offset = 0) {
        if (offset >= mdl->ByteCount) {
            offset -= mdl->ByteCount;
            continue;
        }
        ULONG take = std::min(mdl->ByteCount - offset, remaining);
        const UCHAR* va = MappedData(mdl) + offset;
        out.insert(out.end(), va, va + take);
        remaining -= take;
    }
    // The chain ended before DataLength was reached, so the net buffer's length and its MDLs
    // disagree; a short frame is not passed on.
    if (remaining != 0)
        BugCheck(kPlatformMisuse, "net buffer %p: its MDLs hold %u bytes fewer than its DataLength %u",
                 static_cast<void*>(nb), remaining, NET_BUFFER_DATA_LENGTH(nb));
}

std::vector<uint8_t> UsedData(PNET_BUFFER nb)
{
    std::vector<uint8_t> out;
    UsedDataInto(nb, &out);
    return out;
}

// Makes a copy that outlives the indication, for lists the miniport takes back when the call
// returns. The frames and the info array are copied in full, while c.nbl is just the list's
// address and gives no hold on it.
NdisReceivedCopy CopyOf(PNET_BUFFER_LIST nbl, NDIS_PORT_NUMBER port, ULONG flags)
{
    NdisReceivedCopy c;
    c.nbl = nbl;
    c.port = port;
    c.receive_flags = flags;
    c.nbl_flags = NET_BUFFER_LIST_NBL_FLAGS(nbl);
    memcpy(c.info, nbl->NetBufferListInfo, sizeof(c.info));
    c.frames = NdisReceivedFrames(nbl);
    return c;
}

// Whether the adapter is currently in the named miniport handler (NDIS lock held). Names are
// compared by their text, so they must match what is stored in `busy` exactly.
bool Inside(const NdisAdapter* a, const char* handler)
{
    return a->busy != nullptr && strcmp(a->busy, handler) == 0;
}

}  // namespace

// Gives back every list the adapter still has held, whatever its sequence. If there were any and
// `when` is not null, it also records a finding with their number; a null `when` returns them
// silently. The NDIS lock must not be held on entry.
void NdisReturnHeldReceives(NdisAdapter* a, const char* when)
{
    size_t returned = ReturnHeldBetween(a, 0, UINT64_MAX);
    if (returned == 0 || when == nullptr) return;
    char text[192];
    snprintf(text, sizeof(text), "adapter %p (class instance %04d) %s with %zu received lists held by NDIS",
             static_cast<void*>(a), a->instance, when, returned);
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
}

bool NdisReceiveHeld(const NET_BUFFER_LIST* nbl)
{
    _KTHREAD* t = CurrentThreadOrNull();
    // Without a current thread there is no machine whose adapters could be searched, so the answer
    // is no.
    if (t == nullptr) return false;
    std::lock_guard<std::mutex> lk(NdisLock());
    return HolderLocked(*t->machine, nbl) != nullptr;
}

// Installs the function that receives indications in place of the capture; an empty function
// brings the capture back. The handler sits behind a shared_ptr so that an indication can take a
// reference under the lock and call it afterwards, even if another thread replaces it meanwhile.
void NdisSetReceiveHandler(NdisAdapter* adapter, std::function<void(const NdisReceiveIndication&)> handler)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisSetReceiveHandler");
    std::shared_ptr<const std::function<void(const NdisReceiveIndication&)>> installed;
    if (handler)
        installed = std::make_shared<const std::function<void(const NdisReceiveIndication&)>>(std::move(handler));
    std::lock_guard<std::mutex> lk(NdisLock());
    a->receive_handler = std::move(installed);
}

// Hands over the captured lists and empties the capture. The lists stay held by NDIS, so the
// caller still has to give them back through NdisReturnNetBufferLists.
std::vector<PNET_BUFFER_LIST> NdisTakeReceivedNbls(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisTakeReceivedNbls");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<PNET_BUFFER_LIST> taken;
    taken.swap(a->received);
    return taken;
}

// Hands over the copies made of lists indicated with NDIS_RECEIVE_FLAGS_RESOURCES. Nothing has to
// be returned for these.
std::vector<NdisReceivedCopy> NdisTakeReceivedFrames(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisTakeReceivedFrames");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisReceivedCopy> taken;
    taken.swap(a->received_copies);
    return taken;
}

// Gives a chain of held lists back to the miniport, in the order the caller linked them. Every
// list must be held by this adapter, and the call must come from a thread of the adapter's machine
// at DISPATCH_LEVEL or below.
void NdisReturnNetBufferLists(NdisAdapter* adapter, PNET_BUFFER_LIST chain)
{
    constexpr const char* kCall = "NdisReturnNetBufferLists";
    NdisAdapter* a = AdapterOrMisuse(adapter, kCall);
    if (CurrentThread()->machine != a->machine) BugCheck(kPlatformMisuse, "%s: called from another machine", kCall);
    CheckIrqlAtMost(DISPATCH_LEVEL, kCall);
    if (chain == nullptr) return;
    size_t count = NdisChainLength(chain, kCall);
    NDIS_HANDLE context;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Every list first, so that a bad one leaves the others held.
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            if (!HeldByLocked(a, nbl))
                BugCheck(kPlatformMisuse, "%s: adapter %p does not have list %p held by NDIS", kCall,
                         static_cast<void*>(a), static_cast<void*>(nbl));
        // Unmarking comes before the handler runs, because the miniport may indicate a list again
        // at once and would otherwise be stopped for indicating a held one.
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            UnmarkHeldLocked(a, nbl);
        a->receive_counters.returned += count;
        context = a->adapter_context;
    }
    CallReturnHandler(a, context, chain);
}

// Links the lists in the vector's order and returns them as one chain, overwriting their previous
// links. Each list may appear only once, since it has room for a single next pointer.
void NdisReturnNetBufferLists(NdisAdapter* adapter, const std::vector<PNET_BUFFER_LIST>& lists)
{
    if (lists.empty()) {
        // An empty vector still has its adapter checked, so misuse shows up even when there is
        // nothing to return.
        AdapterOrMisuse(adapter, "NdisReturnNetBufferLists");
        return;
    }
    for (size_t i = 0; i < lists.size(); i++)
        NET_BUFFER_LIST_NEXT_NBL(lists[i]) = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    NdisReturnNetBufferLists(adapter, lists[0]);
}

// Returns a copy taken under the lock, so the counters agree with one another.
NdisReceiveCounters NdisReceiveCountersOf(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisReceiveCountersOf");
    std::lock_guard<std::mutex> lk(NdisLock());
    return a->receive_counters;
}

// Copies out one frame per net buffer, in chain order. The list is left unchanged and stays with
// whoever holds it.
std::vector<std::vector<uint8_t>> NdisReceivedFrames(PNET_BUFFER_LIST nbl)
{
    if (nbl == nullptr) BugCheck(kPlatformMisuse, "NdisReceivedFrames: no net buffer list");
    std::vector<std::vector<uint8_t>> frames;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb))
        frames.push_back(UsedData(nb));
    return frames;
}

// Like NdisReceivedFrames, but reuses the vectors already in `frames`. The outer vector grows and
// never shrinks: with 4 entries on entry and 2 net buffers it returns 2, and entries 2 and 3 keep
// their old bytes. Callers must go by the returned count, not by frames->size().
size_t NdisReceivedFramesInto(PNET_BUFFER_LIST nbl, std::vector<std::vector<uint8_t>>* frames)
{
    if (nbl == nullptr) BugCheck(kPlatformMisuse, "NdisReceivedFrames: no net buffer list");
    size_t n = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb), n++) {
        if (n == frames->size()) frames->emplace_back();
        UsedDataInto(nb, &(*frames)[n]);
    }
    return n;
}

// Gives a pointer to the frame without copying, or null when the data is empty or does not lie
// wholly in the current MDL. The pointer is into the miniport's memory, so it must not be used
// after the list is given back.
const uint8_t* NdisReceivedFrameInPlace(PNET_BUFFER nb)
{
    PMDL mdl = NET_BUFFER_CURRENT_MDL(nb);
    const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    const ULONG length = NET_BUFFER_DATA_LENGTH(nb);
    // The offset test guards the unsigned subtraction after it from wrapping. With 128 bytes and
    // offset 28, a length of 100 fits exactly, and 101 gives null.
    if (mdl == nullptr || length == 0 || offset >= mdl->ByteCount || mdl->ByteCount - offset < length) return nullptr;
    const UCHAR* va = MappedData(mdl);
    return va == nullptr ? nullptr : va + offset;
}

}  // namespace g7

using namespace g7;

// Takes a chain of received lists from the miniport. After the checks, lists are marked held
// unless they are only lent for the call. They then go to the installed handler or, without one,
// into the capture, as pointers for held lists and as copies for lent ones. While the adapter is
// pausing, held lists go straight back before the call returns.
VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags)
{
    constexpr const char* kCall = "NdisMIndicateReceiveNetBufferLists";
    CheckIrqlAtMost(DISPATCH_LEVEL, kCall);
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, kCall);
    const KIRQL irql = CurrentThread()->irql;
    size_t count =
        NdisCheckMiniportChain(NetBufferLists, (ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0, kCall);
    if (count != NumberOfNetBufferLists)
        BugCheck(kDriverVerifierDetectedViolation, "%s: the count says %u lists, the chain has %zu", kCall,
                 NumberOfNetBufferLists, count);
    // With this flag the miniport owns the lists again as soon as the call returns, so they are
    // neither marked held nor given to the return handler.
    const bool lent = (ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
    NdisCheckVmqIndication(a, NetBufferLists, ReceiveFlags);

    std::shared_ptr<const std::function<void(const NdisReceiveIndication&)>> handler;
    bool pausing;
    uint64_t first_sequence;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Running, or inside MiniportPause or MiniportRestart; not inside a halt that
        // follows a surprise removal, and never after MiniportShutdownEx.
        pausing = Inside(a, "MiniportPause");
        bool accepted = !a->shut_down && ((a->state == NdisAdapterState::Running && !Inside(a, "MiniportHaltEx")) ||
                                          pausing || Inside(a, "MiniportRestart"));
        if (!accepted)
            BugCheck(kDriverVerifierDetectedViolation, "%s: adapter %p is neither running, pausing nor restarting",
                     kCall, static_cast<void*>(a));
        // The whole chain is checked before any list is marked, so a bad list cannot leave the
        // ones before it held.
        for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            if (nbl->SourceHandle != MiniportAdapterHandle)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p has SourceHandle %p, not the adapter's %p",
                         kCall, static_cast<void*>(nbl), nbl->SourceHandle, MiniportAdapterHandle);
            if (NET_BUFFER_LIST_FIRST_NB(nbl) == nullptr)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p has no net buffer", kCall,
                         static_cast<void*>(nbl));
            if (HolderLocked(*a->machine, nbl) != nullptr)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p is indicated again while NDIS holds it",
                         kCall, static_cast<void*>(nbl));
            if (NdisSendOutstanding(nbl))
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p is a send NDIS has outstanding", kCall,
                         static_cast<void*>(nbl));
        }
        // Read under the same lock that covers the marking, so this chain gets consecutive
        // numbers. Starting at 40, three lists get 40, 41 and 42, and the range used at the end is
        // [40, 43).
        first_sequence = a->receive_sequence;
        if (!lent)
            for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                MarkHeldLocked(a, nbl);
        a->receive_counters.indications++;
        // Lent lists count here as well as in resources_nbls, so nbls is the total of both kinds.
        a->receive_counters.nbls += count;
        if (lent) a->receive_counters.resources_nbls += count;
        handler = a->receive_handler;
        // The capture keeps what NDIS holds; a pausing stack keeps nothing.
        if (handler == nullptr && !lent && !pausing)
            for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                a->received.push_back(nbl);
    }

    // Called without the NDIS lock, so the handler may return lists from inside the indication.
    if (handler != nullptr) {
        (*handler)({NetBufferLists, NumberOfNetBufferLists, PortNumber, ReceiveFlags});
        if (CurrentThread()->irql != irql)
            BugCheck(kIrqlUnexpectedValue, "the receive handler returned at %s, entered at %s",
                     IrqlName(CurrentThread()->irql), IrqlName(irql));
    } else if (lent && !pausing) {
        // The copies are made before this call returns, while the lent memory may still be read.
        // The lock is taken only to append them.
        std::vector<NdisReceivedCopy> copies;
        for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            copies.push_back(CopyOf(nbl, PortNumber, ReceiveFlags));
        std::lock_guard<std::mutex> lk(NdisLock());
        for (auto& c : copies) a->received_copies.push_back(std::move(c));
    }
    // Gives back what is left of this indication. Lists the handler has already returned are no
    // longer in the table and are skipped, and the range leaves lists from other indications
    // alone.
    if (pausing && !lent) ReturnHeldBetween(a, first_sequence, first_sequence + count);
}

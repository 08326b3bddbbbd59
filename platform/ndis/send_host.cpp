// NDIS's side of sending: handing chains of net buffer lists to a miniport while it
// may take them, keeping each list's outstanding mark, and routing the miniport's
// completions to the sender.

#include "g7/ndis_send.h"
#include "../kernel/fast_locks.h"
#include "host.h"

namespace g7 {

namespace {

// NDIS's marks in NdisReserved[1] of a list it sent; NdisReserved[0] is the adapter.
const PVOID kSendOutstanding = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0x4E534E44'4F555453ULL));
const PVOID kSendCompleted = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0x4E534E44'434D504CULL));

// Hands completed lists to the sender: the handler a test installed or the capture.
void DeliverCompletions(NdisAdapter* a, PNET_BUFFER_LIST chain)
{
    const auto* handler = a->send_complete_handler.load(std::memory_order_acquire);
    if (handler == nullptr) {
        std::lock_guard<std::mutex> lk(a->send_mu);
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            a->send_completions.push_back(nbl);
        return;
    }
    (*handler)(chain);
}

PVOID MarkOf(const NET_BUFFER_LIST* nbl) { return __atomic_load_n(&nbl->NdisReserved[1], __ATOMIC_ACQUIRE); }

}  // namespace

bool NdisSendOutstanding(const NET_BUFFER_LIST* nbl) { return MarkOf(nbl) == kSendOutstanding; }

void NdisSendNetBufferLists(NdisAdapter* adapter, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG flags)
{
    constexpr const char* kCall = "NdisSendNetBufferLists";
    NdisAdapter* a = AdapterOrMisuse(adapter, kCall);
    if (CurrentThread()->machine != a->machine) BugCheck(kPlatformMisuse, "%s: called from another machine", kCall);
    bool atDispatch = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0;
    CheckIrqlAtMost(atDispatch ? DISPATCH_LEVEL : APC_LEVEL, kCall);
    if (chain == nullptr) BugCheck(kPlatformMisuse, "%s: no net buffer list", kCall);
    size_t count = NdisChainLength(chain, kCall);

    // Running, or inside MiniportPause: NDIS stops sending once the pause is done. Read
    // without the NDIS lock, which every send of every machine would otherwise take; the
    // context was set before the adapter first ran.
    const bool accepted = a->state.load() == NdisAdapterState::Running && !a->shut_down.load();
    const NDIS_HANDLE context = accepted ? a->adapter_context : nullptr;
    if (accepted) {
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            if (MarkOf(nbl) == kSendOutstanding)
                BugCheck(kPlatformMisuse, "%s: list %p is sent again before its completion", kCall,
                         static_cast<void*>(nbl));
            __atomic_store_n(&nbl->NdisReserved[0], a, __ATOMIC_RELAXED);
            __atomic_store_n(&nbl->NdisReserved[1], kSendOutstanding, __ATOMIC_RELEASE);
        }
        if (!a->sends_checked.load(std::memory_order_relaxed)) a->sends_checked.store(true);
        a->sends_outstanding.fetch_add(static_cast<LONG>(count));
    }
    if (!accepted) {
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_PAUSED;
        DeliverCompletions(a, chain);
        return;
    }

    _KTHREAD* t = CurrentThread();
    KIRQL old = t->irql;
    bool raised = atDispatch && old < DISPATCH_LEVEL;
    if (raised) old = RaiseIrql(t, DISPATCH_LEVEL);
    const KIRQL entry = t->irql;
    a->driver->characteristics.SendNetBufferListsHandler(context, chain, port, flags);
    if (t->irql != entry)
        BugCheck(kIrqlUnexpectedValue, "MiniportSendNetBufferLists returned at %s, entered at %s", IrqlName(t->irql),
                 IrqlName(entry));
    if (raised) LowerIrql(t, old);
}

void NdisSetSendCompleteHandler(NdisAdapter* adapter, std::function<void(PNET_BUFFER_LIST chain)> handler)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisSetSendCompleteHandler");
    std::unique_ptr<const std::function<void(PNET_BUFFER_LIST)>> installed;
    if (handler) installed = std::make_unique<const std::function<void(PNET_BUFFER_LIST)>>(std::move(handler));
    std::lock_guard<std::mutex> lk(a->send_mu);
    a->send_complete_handler.store(installed.get(), std::memory_order_release);
    if (installed) a->send_complete_handlers.push_back(std::move(installed));
}

std::vector<PNET_BUFFER_LIST> NdisTakeSendCompletions(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisTakeSendCompletions");
    std::lock_guard<std::mutex> lk(adapter->send_mu);
    std::vector<PNET_BUFFER_LIST> taken;
    taken.swap(adapter->send_completions);
    return taken;
}

}  // namespace g7

using namespace g7;

VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferList,
                                     ULONG SendCompleteFlags)
{
    constexpr const char* kCall = "NdisMSendNetBufferListsComplete";
    CheckIrqlAtMost(DISPATCH_LEVEL, kCall);
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, kCall);
    size_t count = NdisCheckMiniportChain(
        NetBufferList, (SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0, kCall);
    if (a->sends_checked.load(std::memory_order_acquire)) {
        // Every list first, so that a bad one leaves the good ones' marks untouched.
        for (PNET_BUFFER_LIST nbl = NetBufferList; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            PVOID mark = MarkOf(nbl);
            if (mark == kSendCompleted)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p is completed twice", kCall,
                         static_cast<void*>(nbl));
            if (mark != kSendOutstanding)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p was never sent to a miniport", kCall,
                         static_cast<void*>(nbl));
            if (__atomic_load_n(&nbl->NdisReserved[0], __ATOMIC_RELAXED) != a)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p was sent to adapter %p, not %p", kCall,
                         static_cast<void*>(nbl), nbl->NdisReserved[0], static_cast<void*>(a));
        }
        // Two completions of one list at once: the second finds it completed.
        for (PNET_BUFFER_LIST nbl = NetBufferList; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            PVOID expected = kSendOutstanding;
            if (!__atomic_compare_exchange_n(&nbl->NdisReserved[1], &expected, kSendCompleted, false,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p is completed twice", kCall,
                         static_cast<void*>(nbl));
        }
        a->sends_outstanding.fetch_sub(static_cast<LONG>(count));
    }
    DeliverCompletions(a, NetBufferList);
}

// The receive side of the NDIS miniport host, for tests, benches and g7sim: what NDIS
// does with the lists a miniport indicates, and how it gives them back.
//
// Indications. NdisMIndicateReceiveNetBufferLists checks what NDIS would, and
// bug-checks a miniport that breaks a rule: the adapter runs (or is inside
// MiniportPause or MiniportRestart, and has not been shut down), the IRQL is at most
// DISPATCH_LEVEL and the DISPATCH flag says whether it is DISPATCH_LEVEL, the chain is
// not empty and as long as the count says, and every list names the adapter's handle
// as its SourceHandle, has a net buffer, and is neither held by NDIS already nor a send
// NDIS has outstanding at a miniport. Each list handed to NDIS without
// NDIS_RECEIVE_FLAGS_RESOURCES is held until it comes back through the miniport's
// MiniportReturnNetBufferLists; the mark lives in the list's NdisReserved (NDIS's own
// field), so indicating allocates nothing once NDIS has seen as many lists held at
// once as it holds now.
//
// Where indicated lists go: the handler NdisSetReceiveHandler installed, called at the
// indication's IRQL on the indicating thread without NDIS locks held, one call per
// indication. It may give lists back at once through NdisReturnNetBufferLists, or keep
// them and give them back later from any thread of the machine (a DPC, the test's
// thread). Without a handler NDIS keeps held lists for NdisTakeReceivedNbls. A list
// given with NDIS_RECEIVE_FLAGS_RESOURCES is seen by the handler (or copied for
// NdisTakeReceivedFrames) and is the miniport's again once the call returns: the
// handler must neither keep, return nor relink it.
//
// Lists indicated once a pause has begun (while NDIS gives back what it holds, or while
// MiniportPause runs) reach the handler as any others, but the
// protocols above are paused by then: those still held when the handler returns come
// back (through MiniportReturnNetBufferLists, at the indication's IRQL) before the
// indication does, and the capture keeps and copies none.
//
// Before NDIS calls MiniportPause it gives back every list it holds for the adapter,
// in indication order, with one call to MiniportReturnNetBufferLists at PASSIVE_LEVEL
// without NDIS_RETURN_FLAGS_DISPATCH_LEVEL (as a pausing protocol gives back what it
// kept), so a pause never waits on lists a test forgot; giving such a list back again
// afterwards bug-checks. A halt does the same before MiniportHaltEx (an adapter halted
// without a pause, after a surprise removal or a shutdown) and records a finding when
// there were any. Giving back a list NDIS does not hold for the adapter (never
// indicated, indicated with RESOURCES, given back already) bug-checks, and so does a
// miniport freeing a list NDIS holds (NdisFreeNetBufferList).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "g7/machine.h"
#include "g7/ndis.h"
#include <ndis.h>

namespace g7 {

// One indication as the handler sees it.
struct NdisReceiveIndication {
    PNET_BUFFER_LIST chain;
    ULONG count;
    NDIS_PORT_NUMBER port;
    ULONG flags;  // NDIS_RECEIVE_FLAGS_*
};

// Where the adapter's receive indications go; an empty function restores the capture.
// Indications made meanwhile are not replayed.
void NdisSetReceiveHandler(NdisAdapter* adapter, std::function<void(const NdisReceiveIndication&)> handler);

// The lists the capture holds (in indication order), handed to the caller: they stay
// held by NDIS until returned with NdisReturnNetBufferLists (or until the adapter
// pauses or halts).
std::vector<PNET_BUFFER_LIST> NdisTakeReceivedNbls(NdisAdapter* adapter);

// What the capture kept of a list indicated with NDIS_RECEIVE_FLAGS_RESOURCES: the list
// itself is the miniport's again, so its frames and information are copied.
struct NdisReceivedCopy {
    PNET_BUFFER_LIST nbl = nullptr;  // for identification only: do not dereference
    NDIS_PORT_NUMBER port = 0;
    ULONG receive_flags = 0;
    ULONG nbl_flags = 0;  // NET_BUFFER_LIST_NBL_FLAGS
    PVOID info[MaxNetBufferListInfo] = {};
    std::vector<std::vector<uint8_t>> frames;  // as NdisReceivedFrames gives them
};
std::vector<NdisReceivedCopy> NdisTakeReceivedFrames(NdisAdapter* adapter);

// NDIS giving held lists back: calls MiniportReturnNetBufferLists with the chain
// (relinked through Next in the given order) on the calling thread. From a thread of
// the machine at PASSIVE_LEVEL or DISPATCH_LEVEL (then with
// NDIS_RETURN_FLAGS_DISPATCH_LEVEL); every list must be held by NDIS for this adapter
// (else a bug check, and none of them is given back). An empty chain does nothing.
void NdisReturnNetBufferLists(NdisAdapter* adapter, PNET_BUFFER_LIST chain);
void NdisReturnNetBufferLists(NdisAdapter* adapter, const std::vector<PNET_BUFFER_LIST>& lists);

// Counts of the adapter's receive side, for its whole life (a new initialisation does
// not clear them).
struct NdisReceiveCounters {
    uint64_t indications = 0;
    uint64_t nbls = 0;           // lists indicated
    uint64_t resources_nbls = 0; // of which with NDIS_RECEIVE_FLAGS_RESOURCES
    uint64_t returned = 0;       // lists given back through MiniportReturnNetBufferLists
    uint64_t held = 0;           // lists NDIS holds now
};
NdisReceiveCounters NdisReceiveCountersOf(NdisAdapter* adapter);

// The used data of a received list's net buffers, each as one byte string (the MDL
// chain walked from the current MDL and offset over DataLength bytes, through each
// MDL's system mapping). A net buffer whose MDLs hold fewer bytes than DataLength is a
// platform misuse.
std::vector<std::vector<uint8_t>> NdisReceivedFrames(PNET_BUFFER_LIST nbl);
// The same into the first entries of `frames` (returned: how many), whose buffers are
// reused from call to call (a checker's per-frame path); entries beyond stay as they are.
size_t NdisReceivedFramesInto(PNET_BUFFER_LIST nbl, std::vector<std::vector<uint8_t>>* frames);
// A received net buffer's used data where it lies, read as those do, when all of it is
// within its current MDL; else (it spans MDLs, or holds no bytes) null.
const uint8_t* NdisReceivedFrameInPlace(PNET_BUFFER nb);

}  // namespace g7

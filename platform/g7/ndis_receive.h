// The receive side of the NDIS miniport host, for tests, benches and g7sim: what NDIS
// does with the lists a miniport indicates, and how it gives them back.
//
// Indications. NdisMIndicateReceiveNetBufferLists checks what NDIS would: the adapter
// runs (or is inside MiniportPause/MiniportRestart), the DISPATCH flag matches the
// IRQL, the count matches the chain, every list's SourceHandle is the adapter's handle
// and no list is indicated while NDIS still holds it (each of these bug-checks). Each
// list handed to NDIS without NDIS_RECEIVE_FLAGS_RESOURCES is held until it is returned
// through the miniport's MiniportReturnNetBufferLists; the mark lives in the list's
// NdisReserved, so indicating allocates nothing.
//
// Where indicated lists go: the handler NdisSetReceiveHandler installed, called at the
// indication's IRQL on the indicating thread, one call per indication (it may return
// lists at once through NdisReturnNetBufferLists, or keep them and return them later
// from any thread of the machine); without a handler NDIS keeps them for
// NdisTakeReceivedNbls. A list given with NDIS_RECEIVE_FLAGS_RESOURCES is seen by the
// handler (or copied for NdisTakeReceivedFrames) and is the miniport's again once the
// call returns.
//
// Before NDIS calls MiniportPause it returns every list it holds for the adapter (the
// protocols above give their lists back when they pause), so a pause never waits on
// lists a test forgot. Lists still held when the adapter halts are a finding.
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
void NdisSetReceiveHandler(NdisAdapter* adapter, std::function<void(const NdisReceiveIndication&)> handler);

// The lists the capture holds (in indication order), handed to the caller: they stay
// held by NDIS until returned with NdisReturnNetBufferLists.
std::vector<PNET_BUFFER_LIST> NdisTakeReceivedNbls(NdisAdapter* adapter);

// NDIS giving held lists back: calls MiniportReturnNetBufferLists with the chain
// (relinked through Next in the given order). From a thread of the machine at
// PASSIVE_LEVEL or DISPATCH_LEVEL (then with NDIS_RETURN_FLAGS_DISPATCH_LEVEL); every
// list must be held by NDIS for this adapter.
void NdisReturnNetBufferLists(NdisAdapter* adapter, PNET_BUFFER_LIST chain);
void NdisReturnNetBufferLists(NdisAdapter* adapter, const std::vector<PNET_BUFFER_LIST>& lists);

// Counts of the adapter's receive side.
struct NdisReceiveCounters {
    uint64_t indications = 0;
    uint64_t nbls = 0;           // lists indicated
    uint64_t resources_nbls = 0; // of which with NDIS_RECEIVE_FLAGS_RESOURCES
    uint64_t returned = 0;       // lists given back through MiniportReturnNetBufferLists
    uint64_t held = 0;           // lists NDIS holds now
};
NdisReceiveCounters NdisReceiveCountersOf(NdisAdapter* adapter);

// The used data of a received list's net buffers, each as one byte string (the MDL
// chain walked from the current MDL and offset over DataLength bytes).
std::vector<std::vector<uint8_t>> NdisReceivedFrames(PNET_BUFFER_LIST nbl);

}  // namespace g7

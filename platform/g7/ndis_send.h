// The send side of the NDIS miniport host, for tests, benches and g7sim: NDIS handing
// net buffer lists to a miniport, where their completions go, how the scatter-gather
// lists of sent net buffers reach the miniport, and a factory of sendable lists.
//
// Sends. NdisSendNetBufferLists plays the protocol stack above the miniport: NDIS
// passes the chain to MiniportSendNetBufferLists only while the adapter runs or while
// a pause is in progress (inside MiniportPause); otherwise it completes every list
// itself with NDIS_STATUS_PAUSED (added, paused, halted or shut-down adapters) and the
// miniport never sees them. Each list handed to the miniport is outstanding until the
// miniport completes it with NdisMSendNetBufferListsComplete; once NDIS has sent
// through an adapter, completing a list that is not outstanding there (never sent, or
// completed already) bug-checks, and so does sending a list still outstanding. Before
// an adapter's first send its completions are not checked (tests that stage lists in
// a miniport's queues by hand). The mark lives in the list's NdisReserved (NDIS's own
// field), so sending allocates nothing. A MiniportPause that returns with sends
// outstanding is a finding at the machine's shutdown.
//
// Completions go to the handler NdisSetSendCompleteHandler installed, called without
// the NDIS lock on the completing thread, one call per NdisMSendNetBufferListsComplete;
// without a handler they are kept for NdisTakeSendCompletions (g7/ndis.h).
//
// Scatter-gather lists. NdisMAllocateNetBufferSGList maps the net buffer's used data
// and calls the registered ProcessSGList handler at DISPATCH_LEVEL: before it returns by
// default, or from a DPC (which runs once the caller's processor drops below
// DISPATCH_LEVEL, or when the machine drains) once NdisSetScatterGatherDeferred is on.
// Fault point "NdisMAllocateNetBufferSGList" (the call fails with the rule's status,
// NDIS_STATUS_RESOURCES unless set). Verifier: a list still mapped when its adapter
// halts is a finding at the machine's shutdown (NDIS unmaps it); freeing a list twice,
// one NDIS did not build, or one with another net buffer than it maps bug-checks. Both
// calls require DISPATCH_LEVEL.
// NdisMAllocateNetBufferSGList builds the list in the caller's buffer and refuses one
// too small for it (NDIS_STATUS_RESOURCES, nothing mapped, no call); with no buffer NDIS
// allocates the list and frees it with the mapping. One element per page-contiguous
// run of the used data (never across a 4 KiB page of the virtual address), in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include <ndis.h>

namespace g7 {

// NDIS calling the adapter's MiniportSendNetBufferLists with `chain` (see above). With
// NDIS_SEND_FLAGS_DISPATCH_LEVEL in `flags` NDIS raises to DISPATCH_LEVEL around the
// call. From a thread of the machine at PASSIVE_LEVEL (or DISPATCH_LEVEL with the flag).
void NdisSendNetBufferLists(NdisAdapter* adapter, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG flags);

// Where the adapter's send completions go; an empty function restores the capture that
// NdisTakeSendCompletions reads. Lists completed meanwhile are not replayed.
void NdisSetSendCompleteHandler(NdisAdapter* adapter, std::function<void(PNET_BUFFER_LIST chain)> handler);

// Whether ProcessSGList runs later from a DPC instead of inside
// NdisMAllocateNetBufferSGList (default false). Per adapter, settable at any time; it
// applies to lists asked for afterwards.
void NdisSetScatterGatherDeferred(NdisAdapter* adapter, bool deferred);

// Scatter-gather lists of the adapter still mapped (built and not freed).
size_t NdisMappedScatterGatherLists(NdisAdapter* adapter);

// The DMA adapter of the device behind `pdo`, as its bus driver would hand it to
// IoGetDmaAdapter: NDIS maps the scatter-gather lists of an adapter over that PDO
// through it, so the device reads the frames at the bus addresses it is given. Without
// one NDIS maps through a DMA adapter of its own that no device reads. A g7bus child
// sets its own for its life; nullptr forgets the PDO. On a thread of the machine; lists
// mapped before keep their adapter.
void NdisSetDeviceDmaAdapter(PDEVICE_OBJECT pdo, PDMA_ADAPTER dma);

// Net buffer lists to send, in non-paged pool of the machine current at construction
// (construct and destroy it on a thread of that machine, inside a MachineScope).
// Everything it made is freed in its destructor, which must run before the machine
// shuts down.
class SendNblFactory {
public:
    struct Nb {
        std::vector<uint8_t> frame;
        // The frame split into one MDL per entry: each of its listed length but the
        // last, which takes the rest ({14, 0, 20} over 100 bytes: 14, empty, 86). A 0
        // makes an empty MDL. Empty vector: one MDL holds the whole frame.
        std::vector<ULONG> mdl_lengths;
        // Unused bytes before the frame in the first MDL (CurrentMdlOffset).
        ULONG leading_unused = 0;
        // Where in its page the first MDL's buffer starts, so a frame can be made to
        // span a chosen number of pages.
        ULONG page_offset = 0;
    };

    SendNblFactory();
    ~SendNblFactory();
    SendNblFactory(const SendNblFactory&) = delete;
    SendNblFactory& operator=(const SendNblFactory&) = delete;

    // One list with a net buffer per entry, in order; every info slot, flag and reserved
    // field zero. A list Released before with the same shapes is reused without
    // allocating.
    PNET_BUFFER_LIST Build(const std::vector<Nb>& nbs);
    // The same for a sender that sends the very same frames again and again (the same
    // `nbs`, unchanged since) and changes only their first `prefix` bytes between
    // sendings, as a stack resending from its own buffers does: a list Released before
    // from these frames has only that prefix of each frame laid out afresh, besides
    // every record; its other bytes are the ones it carried. 0 lays out every byte.
    PNET_BUFFER_LIST BuildAgain(const std::vector<Nb>& nbs, size_t prefix);
    // Gives a list this factory built back for reuse (its Next is ignored). Releasing
    // one a miniport still holds (sent, not completed) bug-checks.
    void Release(PNET_BUFFER_LIST nbl);

    // The used data of a net buffer (from its current MDL and offset, DataLength bytes).
    static std::vector<uint8_t> Bytes(PNET_BUFFER nb);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The offloads a protocol asks of the miniport for one frame.
struct SendOffloads {
    bool checksums = false;  // TCP/UDP and IPv4 header checksums left to the adapter
    ULONG mss = 0;           // a large send when not 0
    USHORT vlan_id = 0;
    UCHAR priority = 0;
};

// The information slots a protocol fills in an NBL carrying `flow` with `offloads`:
// the checksum request, the large send, the 802.1Q tag and, for a tunnelled frame
// (whose checksums are always left to the adapter), where its inner headers lie.
struct SendInfo {
    PVOID checksum = nullptr;
    PVOID large_send = nullptr;
    PVOID ieee8021q = nullptr;
    PVOID encapsulation = nullptr;
};
SendInfo SendInfoFor(const FrameFields& flow, const SendOffloads& offloads);
void ApplySendInfo(PNET_BUFFER_LIST nbl, const SendInfo& info);

}  // namespace g7

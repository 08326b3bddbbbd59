// Access to a net buffer's data: NdisGetDataBuffer and copies between net buffers.

#include "g7/faults.h"
#include "g7/verifier.h"
#include "host.h"

using namespace g7;

namespace {

// Page priority of the mappings NDIS makes on a driver's behalf.
constexpr ULONG kMappingPriority = NormalPagePriority | MdlMappingNoExecute;

// The mask works because NdisGetDataBuffer has already insisted on a power of two. With a multiple
// of 8 and an offset of 2, an address ending in 0xA passes (0xA & 7 is 2) and one ending in 0x8
// does not.
bool IsAligned(const void* address, UINT alignMultiple, UINT alignOffset)
{
    // Multiples 0 and 1 ask for no alignment, and the offset is then ignored.
    if (alignMultiple <= 1) return true;
    return (reinterpret_cast<ULONG_PTR>(address) & (alignMultiple - 1)) == alignOffset;
}

}  // namespace

// Returns a pointer straight into the MDL when the bytes are contiguous and aligned there, and
// otherwise gathers them into Storage. NULL covers several outcomes: too little data, no mapping,
// or a copy that was needed without Storage.
PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                        UINT AlignOffset)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisGetDataBuffer");
    if (NetBuffer == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: no net buffer");
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4. The offset
    // must stay below the multiple, since a masked address could never equal a larger one.
    if (AlignMultiple > 1 && ((AlignMultiple & (AlignMultiple - 1)) != 0 || AlignOffset >= AlignMultiple))
        BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: alignment %u with offset %u", AlignMultiple,
                 AlignOffset);
    // Under low resources the mapping behind the answer may not be had.
    if (ShouldFail("NdisGetDataBuffer")) return nullptr;
    if (BytesNeeded > NET_BUFFER_DATA_LENGTH(NetBuffer)) return nullptr;

    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    // Without an MDL only a request for zero bytes can be met, and its answer is whatever Storage
    // the caller passed, NULL included.
    if (mdl == nullptr) return BytesNeeded == 0 ? Storage : nullptr;
    // An offset equal to the byte count is allowed: the MDL is used up and the data starts in the
    // next one. Ruling out larger offsets keeps the unsigned subtraction below from wrapping.
    if (offset > mdl->ByteCount)
        BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: current MDL offset %u past its %u bytes",
                 offset, mdl->ByteCount);

    if (mdl->ByteCount - offset >= BytesNeeded) {
        auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, kMappingPriority));
        if (mapped == nullptr) return nullptr;
        // Contiguous but misaligned bytes fall through to the copy, just like bytes split over
        // several MDLs.
        if (IsAligned(mapped + offset, AlignMultiple, AlignOffset)) return mapped + offset;
    }
    if (Storage == nullptr) return nullptr;

    auto* out = static_cast<PUCHAR>(Storage);
    ULONG copied = 0;
    // Only the first MDL starts at the net buffer's offset; the step resets it to 0 for the rest.
    // For 40 bytes with 30 left in the first MDL, the passes copy 30 and then 10.
    for (; mdl != nullptr && copied < BytesNeeded; mdl = mdl->Next, offset = 0) {
        // Skips used-up and empty MDLs; the loop step still runs and clears the offset.
        if (mdl->ByteCount <= offset) continue;
        auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, kMappingPriority));
        // A mapping that fails midway leaves the pieces copied so far in Storage, so its contents
        // mean nothing after a NULL return.
        if (mapped == nullptr) return nullptr;
        ULONG take = mdl->ByteCount - offset;
        if (take > BytesNeeded - copied) take = BytesNeeded - copied;
        RtlCopyMemory(out + copied, mapped + offset, take);
        copied += take;
    }
    // A chain shorter than the length the net buffer claims.
    if (copied < BytesNeeded)
        BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: the MDL chain holds %u of the %u bytes",
                 copied, BytesNeeded);
    return Storage;
}

namespace {

// A position in a net buffer's used data: an MDL and the offset in it.
struct DataCursor {
    // NULL once the position has run off the end of the chain.
    PMDL mdl;
    ULONG offset;
};

// The position `offset` bytes into the used data (which must hold them).
DataCursor SeekUsedData(PNET_BUFFER nb, ULONG offset)
{
    // Offsets count from the start of the used data, so the current MDL offset is added once here.
    // With a current offset of 10 and 100 asked for, the walk starts at 110; a first MDL of 64
    // bytes leaves 46 in the second.
    DataCursor c{NET_BUFFER_CURRENT_MDL(nb), NET_BUFFER_CURRENT_MDL_OFFSET(nb) + offset};
    // With >= a position exactly at the end of an MDL becomes offset 0 of the next, and empty MDLs
    // are passed over.
    while (c.mdl != nullptr && c.offset >= c.mdl->ByteCount) {
        c.offset -= c.mdl->ByteCount;
        c.mdl = c.mdl->Next;
    }
    return c;
}

}  // namespace

// Copies as much as the request and both data lengths allow, and reports a shortened copy through
// BytesCopied, still with success. Asking for 100 bytes with 80 of room and 60 of source copies
// 60. The destination's data length is not changed.
NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(PNET_BUFFER Destination, ULONG DestinationOffset, ULONG BytesToCopy,
                                             PNET_BUFFER Source, ULONG SourceOffset, PULONG BytesCopied)
{
    constexpr const char* kCall = "NdisCopyFromNetBufferToNetBuffer";
    CheckIrqlAtMost(DISPATCH_LEVEL, kCall);
    if (Destination == nullptr || Source == nullptr || BytesCopied == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "%s: missing net buffer or count", kCall);
    *BytesCopied = 0;
    // What both sides hold past their offsets bounds the copy.
    ULONG destinationRoom = NET_BUFFER_DATA_LENGTH(Destination) > DestinationOffset
                                ? NET_BUFFER_DATA_LENGTH(Destination) - DestinationOffset
                                : 0;
    ULONG sourceBytes =
        NET_BUFFER_DATA_LENGTH(Source) > SourceOffset ? NET_BUFFER_DATA_LENGTH(Source) - SourceOffset : 0;
    ULONG remaining = BytesToCopy;
    if (remaining > destinationRoom) remaining = destinationRoom;
    if (remaining > sourceBytes) remaining = sourceBytes;

    // A cursor may come back with a NULL MDL when its offset lies at the end of the data; the loop
    // does not look at it when nothing remains to copy.
    DataCursor to = SeekUsedData(Destination, DestinationOffset);
    DataCursor from = SeekUsedData(Source, SourceOffset);
    while (remaining != 0) {
        if (to.mdl == nullptr || from.mdl == nullptr)
            BugCheck(kDriverVerifierDetectedViolation, "%s: a net buffer runs past its MDL chain", kCall);
        // Each side steps on its own and the loop starts over, so the NULL check and the empty-MDL
        // check also apply to the MDL just reached.
        if (to.offset >= to.mdl->ByteCount) {
            to = {to.mdl->Next, 0};
            continue;
        }
        if (from.offset >= from.mdl->ByteCount) {
            from = {from.mdl->Next, 0};
            continue;
        }
        auto* out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(to.mdl, kMappingPriority));
        auto* in = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(from.mdl, kMappingPriority));
        // BytesCopied keeps the total of the pieces finished before the mapping failed.
        if (out == nullptr || in == nullptr) return NDIS_STATUS_RESOURCES;
        ULONG take = to.mdl->ByteCount - to.offset;
        // A piece never crosses an MDL boundary on either side. With 50 bytes left in the
        // destination MDL and 30 in the source MDL, this pass takes 30 and a later one fills the
        // other 20.
        if (take > from.mdl->ByteCount - from.offset) take = from.mdl->ByteCount - from.offset;
        if (take > remaining) take = remaining;
        // The move form tolerates a source piece and a destination piece that overlap in memory.
        RtlMoveMemory(out + to.offset, in + from.offset, take);
        to.offset += take;
        from.offset += take;
        remaining -= take;
        *BytesCopied += take;
    }
    return NDIS_STATUS_SUCCESS;
}

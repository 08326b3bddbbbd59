// Access to a net buffer's data: NdisGetDataBuffer.

#include "g7/faults.h"
#include "g7/verifier.h"
#include "host.h"

using namespace g7;

namespace {

// Page priority of the mappings NDIS makes on a driver's behalf.
constexpr ULONG kMappingPriority = NormalPagePriority | MdlMappingNoExecute;

bool IsAligned(const void* address, UINT alignMultiple, UINT alignOffset)
{
    if (alignMultiple <= 1) return true;
    return (reinterpret_cast<ULONG_PTR>(address) & (alignMultiple - 1)) == alignOffset;
}

}  // namespace

PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                        UINT AlignOffset)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisGetDataBuffer");
    if (NetBuffer == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: no net buffer");
    if (AlignMultiple > 1 && ((AlignMultiple & (AlignMultiple - 1)) != 0 || AlignOffset >= AlignMultiple))
        BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: alignment %u with offset %u", AlignMultiple,
                 AlignOffset);
    // Under low resources the mapping behind the answer may not be had.
    if (ShouldFail("NdisGetDataBuffer")) return nullptr;
    if (BytesNeeded > NET_BUFFER_DATA_LENGTH(NetBuffer)) return nullptr;

    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    if (mdl == nullptr) return BytesNeeded == 0 ? Storage : nullptr;
    if (offset > mdl->ByteCount)
        BugCheck(kDriverVerifierDetectedViolation, "NdisGetDataBuffer: current MDL offset %u past its %u bytes",
                 offset, mdl->ByteCount);

    if (mdl->ByteCount - offset >= BytesNeeded) {
        auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, kMappingPriority));
        if (mapped == nullptr) return nullptr;
        if (IsAligned(mapped + offset, AlignMultiple, AlignOffset)) return mapped + offset;
    }
    if (Storage == nullptr) return nullptr;

    auto* out = static_cast<PUCHAR>(Storage);
    ULONG copied = 0;
    for (; mdl != nullptr && copied < BytesNeeded; mdl = mdl->Next, offset = 0) {
        if (mdl->ByteCount <= offset) continue;
        auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, kMappingPriority));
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

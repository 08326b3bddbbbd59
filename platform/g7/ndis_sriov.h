// SR-IOV between machines: a virtual function of a host's adapter, driven by an adapter
// of a guest machine. The hypervisor links the two; the guest's bus then carries the
// virtual function's configuration-block accesses to the host's adapter as OIDs, and
// the host driver's NdisMInvalidateConfigBlock reaches the guest's adapter later as
// OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK.
#pragma once

#include <cstdint>

#include "g7/ndis.h"

namespace g7 {

// Links virtual function `vf_id` of host adapter `pf` to adapter `guest` of another
// machine. Call from a thread of the guest's machine at PASSIVE_LEVEL; a link of the
// same function is replaced (after its delivery in flight, if any, has ended).
void NdisLinkVirtualFunction(NdisAdapter* pf, ULONG vf_id, NdisAdapter* guest);
// Ends the link (nothing when there is none), after a delivery in flight has ended;
// notices not yet delivered are dropped. Call before either adapter is removed.
void NdisUnlinkVirtualFunction(NdisAdapter* pf, ULONG vf_id);

// A virtual function's configuration-block write or read, as the hypervisor makes it
// on the host: OID_SRIOV_WRITE_VF_CONFIG_BLOCK (set) or OID_SRIOV_READ_VF_CONFIG_BLOCK
// (method, the data area zero-filled before the miniport sees it) on `pf`, waited for
// up to 30 s of machine time. Call from any machine's thread at PASSIVE_LEVEL. Returns
// the request's status (NDIS_STATUS_REQUEST_ABORTED when the adapter cannot take
// requests or never answered). A read copies `length` bytes of the answer's data area.
NDIS_STATUS NdisWriteVfConfigBlock(NdisAdapter* pf, ULONG vf_id, ULONG block_id, const void* data, ULONG length);
NDIS_STATUS NdisReadVfConfigBlock(NdisAdapter* pf, ULONG vf_id, ULONG block_id, void* data, ULONG length);

// What became of the invalidation notices of one link.
struct NdisVfNoticeCounts {
    uint64_t delivered = 0;  // OIDs the guest's adapter answered
    uint64_t dropped = 0;    // notices that found the guest's adapter stopped or no link
    ULONG64 last_mask = 0;   // the block mask of the last OID delivered
};
NdisVfNoticeCounts NdisVirtualFunctionNotices(NdisAdapter* pf, ULONG vf_id);

}  // namespace g7

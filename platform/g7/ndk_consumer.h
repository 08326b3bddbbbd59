// A kernel NDK consumer's objects on one machine, for the tools and tests that drive
// NDK as a consumer would: the interface it uses, the adapter, PD, CQ and QP it made,
// and one buffer registered for its work requests.
#pragma once

#include <ndis.h>
#include <ndkpi.h>

namespace g7 {

struct NdkConsumer {
    const char* ip = nullptr;
    NET_IFINDEX if_index = 0;
    NDK_ADAPTER* adapter = nullptr;
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    PUCHAR raw = nullptr;    // the allocation the buffer lies in
    PUCHAR bytes = nullptr;  // the registered buffer
    PMDL mdl = nullptr;

    // A scatter-gather entry for bytes of the registered buffer.
    NDK_SGE Sge(ULONG offset, ULONG length) const
    {
        NDK_SGE s{};
        s.LogicalAddress = static_cast<NDK_LOGICAL_ADDRESS>(reinterpret_cast<ULONG_PTR>(bytes + offset));
        s.Length = length;
        s.MemoryRegionToken = mr->Dispatch->NdkGetLocalTokenFromMr(mr);
        return s;
    }
};

}  // namespace g7

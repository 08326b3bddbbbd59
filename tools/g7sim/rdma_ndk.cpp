// NDK as a consumer sees it on a g7sim machine (see rdma_ndk.h).
#include "rdma_ndk.h"

#include <cstdio>
#include <string>

#include "ndk/ndk.h"

namespace g7sim {

// Works in three steps, open, query and close, and reports each failure through `outcome` instead
// of a return value. A failed close fails the outcome too.
void ShowNdkAdapter(g7::Machine& machine, size_t index, NET_IFINDEX if_index, Outcome& outcome)
{
    (void)machine;
    NDK_ADAPTER* ndk = nullptr;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // The provider takes its own major version and no later minor: ask from the newest.
    const NDK_VERSION asks[] = {{2, 0}, {1, 2}, {1, 0}};
    // Keeps the version that was asked for, printed beside the one the adapter itself reports.
    NDK_VERSION opened{};
    // Stops at the first version accepted. If all are refused, `status` holds the answer to the
    // last one, and that is the code reported.
    for (const NDK_VERSION& v : asks) {
        status = g7::NdkOpenAdapterForClient(nullptr, v, if_index, &ndk);
        if (status == STATUS_SUCCESS) {
            opened = v;
            break;
        }
    }
    char text[160];
    if (status != STATUS_SUCCESS || ndk == nullptr) {
        snprintf(text, sizeof(text), "adapter %zu: the NDK open of interface %u failed (%#x)", index, if_index,
                 static_cast<unsigned>(status));
        outcome.Fail(text);
        return;
    }
    NDK_ADAPTER_INFO info{};
    // Passed by address, so the query is told how much room `info` has.
    ULONG size = sizeof(info);
    status = ndk->Dispatch->NdkQueryAdapterInfo(ndk, &info, &size);
    if (status != STATUS_SUCCESS) {
        snprintf(text, sizeof(text), "adapter %zu: NDK adapter information refused (%#x)", index,
                 static_cast<unsigned>(status));
        // No return here, unlike after a failed open: the adapter is open by now and must still
        // reach the close below.
        outcome.Fail(text);
    } else {
        printf("  adapter %zu NDK %u.%u (asked %u.%u): vendor %#x device %#x, queue depth %u/%u, SGEs %u/%u "
               "(read %u), inline %u, read limits %u/%u, CQ depth %u, fast-register pages %u, caller/callee data "
               "%u/%u, flags %#x\n",
               index, ndk->Version.Major, ndk->Version.Minor, opened.Major, opened.Minor, info.VendorId, info.DeviceId,
               info.MaxReceiveQueueDepth, info.MaxInitiatorQueueDepth, info.MaxReceiveRequestSge,
               info.MaxInitiatorRequestSge, info.MaxReadRequestSge, info.MaxInlineDataSize, info.MaxInboundReadLimit,
               info.MaxOutboundReadLimit, info.MaxCqDepth, info.FRMRPageCount, info.MaxCallerData,
               info.MaxCalleeData, info.AdapterFlags);
    }
    // Reached only with an open adapter, whether or not the query worked, so each successful open
    // is paired with one close.
    status = g7::NdkCloseAdapterForClient(nullptr, ndk);
    if (status != STATUS_SUCCESS) {
        snprintf(text, sizeof(text), "adapter %zu: NDK close failed (%#x)", index, static_cast<unsigned>(status));
        outcome.Fail(text);
    }
}

}  // namespace g7sim

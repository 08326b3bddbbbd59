// A kernel NDK consumer's completion to wait for: the object-creation, request and
// close callbacks of the NDK interface each set it, on whatever thread the provider
// completes on. For the tools and tests that drive NDK as a consumer would.
#pragma once

#include <atomic>

#include <ndis.h>
#include <ndkpi.h>

namespace g7 {

struct NdkDone {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    static void Create(PVOID ctx, NTSTATUS s, NDK_OBJECT_HEADER*) { Set(ctx, s); }
    static void Request(PVOID ctx, NTSTATUS s) { Set(ctx, s); }
    static void Close(PVOID ctx) { Set(ctx, STATUS_SUCCESS); }
    static void Set(PVOID ctx, NTSTATUS s)
    {
        auto* d = static_cast<NdkDone*>(ctx);
        d->status = s;
        d->done = true;
    }
};

}  // namespace g7

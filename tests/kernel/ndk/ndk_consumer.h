// A kernel NDK consumer for the provider's tests: it opens an adapter through the
// miniport's NDK handler and makes objects as a consumer does, with synchronous
// wrappers over pending completions. A completion that does not come within the
// watchdog's machine time fails the wait instead of hanging the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <ndkpi.h>

#include "g7/machine.h"
#include "nic/adapter.h"
#include "rdma/ndk_provider.h"

namespace ndktest {

// Machine time a pending operation may take before the wait gives up.
constexpr g7::Ticks kWatchdog = g7::Seconds(2);
constexpr g7::Ticks kStep = g7::Milliseconds(1);

struct Done {
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    NTSTATUS status = STATUS_PENDING;
    NDK_OBJECT_HEADER* object = nullptr;

    static void Create(PVOID ctx, NTSTATUS status, NDK_OBJECT_HEADER* object)
    {
        auto* d = static_cast<Done*>(ctx);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "create completion";
        d->status = status;
        d->object = object;
        d->calls++;
        d->done = true;
    }
    static void Request(PVOID ctx, NTSTATUS status)
    {
        auto* d = static_cast<Done*>(ctx);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "request completion";
        d->status = status;
        d->calls++;
        d->done = true;
    }
    static void Close(PVOID ctx)
    {
        auto* d = static_cast<Done*>(ctx);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "close completion";
        d->calls++;
        d->done = true;
    }
};

// Lets machine time pass until `d` completes or the watchdog runs out.
inline bool WaitFor(g7::Machine& m, const Done& d, g7::Ticks limit = kWatchdog)
{
    for (g7::Ticks t = 0; t < limit && !d.done; t += kStep) m.Advance(kStep);
    return d.done;
}

// The result of a pending operation: its completion's status, or STATUS_TIMEOUT when
// the watchdog ran out (a failure the test reports).
inline NTSTATUS Settle(g7::Machine& m, NTSTATUS returned, Done& d)
{
    if (returned != STATUS_PENDING) return returned;
    if (!WaitFor(m, d)) {
        ADD_FAILURE() << "completion did not arrive within the watchdog";
        return STATUS_TIMEOUT;
    }
    return d.status;
}

class Consumer {
public:
    Consumer(g7::Machine& m, NicCtx* nic) : m_(m), nic_(nic) {}

    NDIS_STATUS Open(NDK_VERSION v, ULONG if_index = 7)
    {
        NDIS_OPEN_NDK_ADAPTER_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = 1;
        p.Header.Size = sizeof(p);
        p.Version.Major = v.Major;
        p.Version.Minor = v.Minor;
        p.IfIndex = if_index;
        NDK_ADAPTER* a = nullptr;
        const NDIS_STATUS s = G7Ndk_OpenNDKAdapter(nic_, &p, &a);
        if (s == NDIS_STATUS_SUCCESS) {
            // What a provider hands back: an adapter header with its dispatch record.
            EXPECT_EQ(a->ObjectType, (ULONG)NdkAdapter);
            EXPECT_NE(a->Dispatch, nullptr);
            adapter_ = a;
        }
        return s;
    }
    NDIS_STATUS CloseAdapter()
    {
        const NDIS_STATUS s = G7Ndk_CloseNDKAdapter(nic_, adapter_);
        adapter_ = nullptr;
        return s;
    }
    NDK_ADAPTER* adapter() { return adapter_; }

    NTSTATUS CreatePd(NDK_PD** out)
    {
        Done d;
        NDK_PD* pd = nullptr;
        const NTSTATUS s = Settle(m_, adapter_->Dispatch->NdkCreatePd(adapter_, Done::Create, &d, &pd), d);
        *out = s == STATUS_SUCCESS ? pd : nullptr;
        return s;
    }
    NTSTATUS CreateCq(ULONG depth, NDK_CQ** out, GROUP_AFFINITY* affinity = nullptr,
                      NDK_FN_CQ_NOTIFICATION_CALLBACK* notify = Ignore, PVOID notify_ctx = nullptr)
    {
        Done d;
        NDK_CQ* cq = nullptr;
        const NTSTATUS s = Settle(
            m_, adapter_->Dispatch->NdkCreateCq(adapter_, depth, notify, notify_ctx, affinity, Done::Create, &d, &cq), d);
        *out = s == STATUS_SUCCESS ? cq : nullptr;
        return s;
    }
    NTSTATUS CreateQp(NDK_PD* pd, NDK_CQ* rcq, NDK_CQ* icq, PVOID ctx, NDK_QP** out, ULONG depth = 16, ULONG sge = 4)
    {
        Done d;
        NDK_QP* qp = nullptr;
        const NTSTATUS s =
            Settle(m_, pd->Dispatch->NdkCreateQp(pd, rcq, icq, ctx, depth, depth, sge, sge, 0, Done::Create, &d, &qp), d);
        *out = s == STATUS_SUCCESS ? qp : nullptr;
        return s;
    }
    NTSTATUS CreateMr(NDK_PD* pd, bool fast, NDK_MR** out)
    {
        return pd->Dispatch->NdkCreateMr(pd, fast ? TRUE : FALSE, Done::Create, nullptr, out);
    }
    NTSTATUS Register(NDK_MR* mr, PMDL mdl, SIZE_T len, ULONG flags)
    {
        Done d;
        return Settle(m_, mr->Dispatch->NdkRegisterMr(mr, mdl, len, flags, Done::Request, &d), d);
    }
    NTSTATUS Deregister(NDK_MR* mr)
    {
        Done d;
        return Settle(m_, mr->Dispatch->NdkDeregisterMr(mr, Done::Request, &d), d);
    }
    // Closes any object through its close slot (the first of every record but the adapter's).
    NTSTATUS Close(NDK_OBJECT_HEADER* object, g7::Ticks limit = kWatchdog)
    {
        Done d;
        auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(object->Dispatch);
        const NTSTATUS s = close(object, Done::Close, &d);
        if (s != STATUS_PENDING) return s;
        if (!WaitFor(m_, d, limit)) {
            ADD_FAILURE() << "close did not complete within the watchdog";
            return STATUS_TIMEOUT;
        }
        return STATUS_SUCCESS;
    }

    static void Ignore(PVOID, NTSTATUS) {}

private:
    g7::Machine& m_;
    NicCtx* nic_;
    NDK_ADAPTER* adapter_ = nullptr;
};

constexpr ULONG kBufTag = 'fBtN';

// A page-aligned pool buffer and MDLs over slices of it.
class Buffer {
public:
    explicit Buffer(ULONG pages) : size_((pages + 1) * PAGE_SIZE)
    {
        raw_ = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, size_, kBufTag);
        base_ = (PUCHAR)(((ULONG_PTR)raw_ + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1));
    }
    ~Buffer()
    {
        for (PMDL m : mdls_) IoFreeMdl(m);
        ExFreePoolWithTag(raw_, kBufTag);
    }
    PMDL Mdl(ULONG offset, ULONG length)
    {
        PMDL m = IoAllocateMdl(base_ + offset, length, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(m);
        mdls_.push_back(m);
        return m;
    }
    PUCHAR base() { return base_; }

private:
    ULONG size_;
    PUCHAR raw_;
    PUCHAR base_;
    std::vector<PMDL> mdls_;
};

template <typename T>
NDK_OBJECT_HEADER* H(T* object)
{
    return reinterpret_cast<NDK_OBJECT_HEADER*>(object);
}

}  // namespace ndktest

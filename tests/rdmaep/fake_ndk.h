// Test only: a scriptable fake of the NDK objects an endpoint uses (adapter, PD, CQs, MRs,
// QP, connector), for the endpoint library's own rules. It records every call with the
// IRQL it came at and its flags, completes creates and requests inline or pends them and
// completes them from a system worker thread, fails any call on demand (fault point
// "FakeNdk.<call>"), and lets a test complete posted work, deliver receives, flush,
// disconnect from the peer's side and pause the adapter.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "ndksock.h"

namespace fakendk {

// The fake's own lock. It is held for a few instructions at a time (Pause's callback is
// the one call out of the fake made under it), so a spin costs less than a mutex's round
// trip on every NDK call; the benches count the fake's bookkeeping with the library's.
class FakeSpinLock {
public:
    void lock()
    {
        if (held_.exchange(true, std::memory_order_acquire)) Contended();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    // Out of line, so that the uncontended lock costs its callers no saved registers.
    __attribute__((noinline, cold)) void Contended()
    {
        do {
            while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
        } while (held_.exchange(true, std::memory_order_acquire));
    }

    std::atomic<bool> held_{false};
};
using FakeLock = std::lock_guard<FakeSpinLock>;

struct Call {
    std::string name;
    KIRQL irql;
    ULONG flags;
    PVOID context;
};

struct Posted {
    PVOID context;
    ULONG kind;  // NdkSockRequestType, or 0 for a receive
    std::vector<NDK_SGE> sges;
    ULONG flags;
    NDK_MR* mr;
    ULONG64 base;
    ULONG64 length;
    ULONG page_count;
    ULONG token;  // send-and-invalidate's remote token
};

struct FakeCq;
struct FakeQp;

class FakeNdk {
public:
    explicit FakeNdk(g7::Machine& m);
    ~FakeNdk();

    // Routes the library's open-adapter and close-adapter routines here; the interface
    // index must be one the IP helper knows (for its alias).
    void Install();

    NDK_ADAPTER_INFO info{};
    bool pend = false;  // creates, requests and closes pend and complete on a worker thread
    ULONG inbound_read_limit = 8;
    ULONG outbound_read_limit = 8;
    // Called inside NdkConnect, before it completes (a peer's disconnect can come here).
    std::function<void()> on_connect;
    // Called at every call, before it is made (by its name without the prefix).
    std::function<void(const std::string&)> on_call;
    // Called once a post is made, inside the post call (its completion may already be
    // in the CQ): where a provider that completes elsewhere at once lets other threads run.
    std::function<void()> after_post;
    // Most posts seen running at once: 0 before the first post, 1 while posts have run one
    // at a time, 2 once a post started while another ran. `posting` marks a post running.
    std::atomic<int> posting{0};
    std::atomic<int> most_posting{0};
    // Page addresses NdkBuildLam hands out, in order, instead of the buffer's own pages.
    std::vector<ULONG64> scripted_pages;

    std::vector<Call> Calls();
    std::vector<Call> Calls(const std::string& name);
    size_t Count(const std::string& name);
    void ClearCalls();

    // Objects made and not yet closed, by kind.
    int Live() const;
    int live_adapters = 0, live_pds = 0, live_cqs = 0, live_mrs = 0, live_qps = 0, live_connectors = 0;
    int created = 0;

    // Work the QP holds: posted sends and library requests, posted receives.
    std::vector<Posted> TakeSends();
    std::vector<Posted> Receives();
    size_t PendingSends();
    // Completes the oldest `n` posted sends with `status` into the send CQ.
    void CompleteSends(size_t n, NTSTATUS status = STATUS_SUCCESS);
    // Completes the oldest posted receive with `bytes` of `data` into the receive CQ.
    void CompleteReceive(const void* data, ULONG bytes, NTSTATUS status = STATUS_SUCCESS,
                         ULONG type = NDK_OP_TYPE_RECEIVE, ULONG64 type_output = 0);
    // Runs a CQ's notification at DISPATCH_LEVEL when it is armed (as its DPC would).
    void NotifySend();
    void NotifyReceive();
    // The peer's disconnect: the disconnect-event routine given to NdkCompleteConnect.
    void PeerDisconnect();
    // The adapter's pause path: calls the pause registration at DISPATCH_LEVEL.
    int Pause();
    // Sends post straight into the send CQ (completed with success) and the CQ's
    // notification is left to the caller: what a bench needs.
    bool complete_on_post = false;
    // The QP's flush leaves the posted sends outstanding: a provider that never completes
    // them (a QP whose CQ overflowed); the test completes them itself.
    bool flush_keeps_sends = false;
    // An armed CQ notifies only for results that came after the arm (a provider's
    // edge-triggered arm), not for ones already waiting when it was armed.
    bool arm_fires_on_new_only = false;

    // Internal: one recorded call; fails when the test asked for it. Inline up to the
    // test of whether there is anything to do: a bench records nothing and fails nothing.
    bool Enter(std::string_view name, NTSTATUS* status, ULONG flags = 0, PVOID context = nullptr)
    {
        if (!record && !on_call && g7::g_fault_rule_count.load(std::memory_order_relaxed) == 0) return false;
        return EnterRecorded(name, status, flags, context);
    }
    bool EnterRecorded(std::string_view name, NTSTATUS* status, ULONG flags, PVOID context);
    void CompleteCreate(NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NTSTATUS status, NDK_OBJECT_HEADER* object);
    void CompleteRequest(NDK_FN_REQUEST_COMPLETION* fn, PVOID ctx, NTSTATUS status);
    void CompleteClose(NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx);
    FakeCq* CqUnderLock(FakeCq* FakeNdk::*which);
    void NotifyCounted(FakeCq* FakeNdk::*which);

    g7::Machine& machine;
    FakeSpinLock mu;
    std::vector<Call> calls;
    FakeCq* send_cq = nullptr;
    FakeCq* recv_cq = nullptr;
    FakeQp* qp = nullptr;
    NDK_ADAPTER_PAUSE_REGISTRATION* pause = nullptr;
    NDK_FN_DISCONNECT_EVENT_CALLBACK* disconnect_event = nullptr;
    PVOID disconnect_context = nullptr;
    size_t page_cursor = 0;
    ULONG next_token = 0x100;
    bool record = true;  // off in benches: the call log would grow without end
};

// The fake a test installed (one at a time).
FakeNdk* Current();

// Adds an IP interface the fake's adapter answers on.
NET_IFINDEX AddInterface(g7::Machine& m);

// NDK_ADAPTER_INFO as a 2.0 adapter of ample limits reports it.
NDK_ADAPTER_INFO AmpleInfo();

}  // namespace fakendk

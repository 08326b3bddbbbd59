// The fixture of the endpoint library's tests over the fake NDK objects: a machine with
// an IP interface, the library started with its NDK routines routed to the fake, a
// consumer that records its callbacks, and buffers with MDLs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "fake_ndk.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "ndksock_internal.h"

namespace eptest {

// What the consumer's callbacks saw.
struct Consumer {
    std::atomic<int> disconnects{0};
    // Stays -1, which is no valid IRQL, until the callback has run.
    std::atomic<int> disconnect_irql{-1};
    std::atomic<int> pauses{0};
    std::atomic<int> pause_irql{-1};
    std::atomic<PVOID> paused_endpoint{nullptr};
    struct Received {
        std::vector<UCHAR> data;
        UCHAR invalidated;
        ULONG token;
        KIRQL irql;
    };
    // Guards received. The counters are atomics and are read without it.
    std::mutex mu;
    std::vector<Received> received;

    static void OnDisconnect(PVOID ctx)
    {
        auto* c = static_cast<Consumer*>(ctx);
        c->disconnect_irql = KeGetCurrentIrql();
        // Raised after the IRQL is stored, so a test that sees the new count also reads the IRQL
        // belonging to it.
        c->disconnects++;
    }
    static void OnReceive(PVOID ctx, PVOID data, ULONG bytes, UCHAR invalidated, ULONG token)
    {
        auto* c = static_cast<Consumer*>(ctx);
        std::lock_guard<std::mutex> lk(c->mu);
        auto* p = static_cast<UCHAR*>(data);
        // Copies the bytes, so a test can check them after the callback has returned and the
        // library has its buffer back.
        c->received.push_back({{p, p + bytes}, invalidated, token, KeGetCurrentIrql()});
    }
    // Gets the endpoint instead of the consumer's context, so it reaches the Consumer through the
    // socket's Context. The cast holds only for endpoints created with a Consumer as context, as
    // Create does.
    static void OnAdapterPause(PVOID endpoint)
    {
        auto* s = static_cast<NdkSocket*>(endpoint);
        auto* c = static_cast<Consumer*>(s->Context);
        c->pause_irql = KeGetCurrentIrql();
        c->paused_endpoint = endpoint;
        c->pauses++;
    }
};

// One send's completion.
struct SendDone {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<int> irql{-1};
    static void Routine(NTSTATUS status, PVOID ctx)
    {
        auto* d = static_cast<SendDone*>(ctx);
        d->status = status;
        d->irql = KeGetCurrentIrql();
        // Raised last, so that whoever sees the call counted finds the final status and IRQL in
        // place.
        d->calls++;
    }
};

// Page-aligned pool memory and MDLs over slices of it.
class Buffer {
public:
    // Takes one page more than asked, because rounding up can skip up to PAGE_SIZE - 1 bytes. With
    // 4096-byte pages and raw_ ending in 0x010, base_ lies 0xFF0 bytes further on and the
    // requested pages still fit behind it.
    explicit Buffer(ULONG pages) : size_((pages + 1) * PAGE_SIZE)
    {
        raw_ = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size_, 'fBpE'));
        base_ = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw_) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1));
    }
    ~Buffer()
    {
        // The MDLs describe the pool block, so they go first. The block is freed through raw_, the
        // pointer the allocator returned, not the rounded base_.
        for (PMDL m : mdls_) IoFreeMdl(m);
        ExFreePoolWithTag(raw_, 'fBpE');
    }
    // The Buffer keeps ownership: callers must not free the MDL or use it after the Buffer is
    // gone. The range is not checked, so offset + length must stay within the pages asked for.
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

// Stores host and port unswapped, so callers pass them in network byte order. On a little-endian
// machine 0xBC0C lies in memory as 0C BC, which is port 3260.
inline SOCKADDR_IN Ipv4(ULONG host, USHORT port)
{
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = host;
    return a;
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if_index_ = fakendk::AddInterface(machine_);
        ASSERT_EQ(NdkSockInitialize(), STATUS_SUCCESS);
        fake_ = std::make_unique<fakendk::FakeNdk>(machine_);
        fake_->Install();
        // Taken after the library and the fake are up, so that what they allocated while starting
        // does not count as a leak.
        baseline_ = LivePool();
    }
    void TearDown() override
    {
        // Lets queued work finish before anything is counted. Both counts come before
        // NdkSockCleanup, since the baseline was taken with the library initialized. A Buffer made
        // by a test must be gone by now, as its block counts too.
        machine_.Drain();
        EXPECT_EQ(fake_->Live(), 0) << "NDK objects left open";
        EXPECT_EQ(LivePool(), baseline_) << "pool left allocated";
        g7::ClearFaults(machine_);
        NdkSockCleanup();
        // The limits are global and outlive the fixture, so a test that lowered them would
        // otherwise affect the next one.
        NdkSockGlobalState.Limits = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        fake_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Counts allocations, not bytes, over all the entries of the pool statistics.
    uint64_t LivePool()
    {
        uint64_t n = 0;
        for (const auto& s : g7::PoolStats(machine_)) n += s.live_allocations;
        return n;
    }

    // Pool allocations the machine has made so far, every tag together.
    uint64_t PoolAllocations()
    {
        uint64_t n = 0;
        for (const auto& s : g7::PoolStats(machine_)) n += s.total_allocations;
        return n;
    }

    uint64_t PoolLiveCountOfReceiveBuffers() { return g7::PoolLiveCount(machine_, NDKSOCK_TAG_RECV_BUFFER); }

    NTSTATUS Create(NdkSocket** s)
    {
        return NdkSockCreate(if_index_, Consumer::OnDisconnect, Consumer::OnReceive, Consumer::OnAdapterPause,
                             &consumer_, &affinity_, s);
    }
    // Returns null if creation fails without setting the pointer; the failure is recorded but does
    // not stop the test. The fixture never closes the endpoint, so the test must do so before
    // TearDown counts.
    NdkSocket* CreateOk()
    {
        NdkSocket* s = nullptr;
        EXPECT_EQ(Create(&s), STATUS_SUCCESS);
        return s;
    }
    // The default length of 5 leaves out the string's terminating null.
    NTSTATUS Connect(NdkSocket* s, const void* pdata = "login", ULONG plen = 5)
    {
        SOCKADDR_IN local = Ipv4(0x0100000A, 0);
        SOCKADDR_IN remote = Ipv4(0x0200000A, 0xBC0C);
        return NdkSockConnect(s, reinterpret_cast<SOCKADDR*>(&local), reinterpret_cast<SOCKADDR*>(&remote), pdata,
                              plen);
    }
    NdkSocket* Connected()
    {
        NdkSocket* s = CreateOk();
        if (s != nullptr) {
            EXPECT_EQ(Connect(s), STATUS_SUCCESS);
        }
        // Returned even when the connect failed, so that the test can still close it.
        return s;
    }
    // Waits for the disconnect worker to have ended.
    void Settle() { machine_.Drain(); }

    // Declared first and therefore destroyed last, because scope_ and fake_ are built on it.
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    NET_IFINDEX if_index_ = 0;
    std::unique_ptr<fakendk::FakeNdk> fake_;
    Consumer consumer_;
    GROUP_AFFINITY affinity_{};
    uint64_t baseline_ = 0;
};

}  // namespace eptest

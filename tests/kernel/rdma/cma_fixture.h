// A machine with two adapters on one subnet, each with an RDMA device served by the
// scripted iWARP provider, the RDMA core and both connection managers started, and a
// consumer that records every event its identifiers receive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_iw_provider.h"
#include "fake_provider.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "nic/mode_ops.h"
#include "rdma/cma.h"
#include "rdma/iwcm.h"
#include "rdma/mem.h"

namespace cmatest {

// One event as the consumer's handler saw it.
struct Seen {
    rdma_cm_id* id;
    PVOID context;
    ULONG event;
    LONG status;
    std::string data;  // the private data
    UCHAR responder_resources;
    UCHAR initiator_depth;
    PKTHREAD thread;
    KIRQL irql;
    PVOID consumer_data;  // the identifier's as its handler saw it
};

// A consumer of identifiers: records events and answers them through `react` (0 when
// unset). Handlers run on the managers' threads; the record is guarded.
class Consumer {
public:
    Consumer() { KeInitializeEvent(&changed_, NotificationEvent, FALSE); }

    std::function<int(rdma_cm_id*, rdma_cm_event*)> react;

    static int Handler(rdma_cm_id* id, rdma_cm_event* event)
    {
        auto* self = (Consumer*)id->context;
        Seen seen{id,
                  id->context,
                  event->event,
                  event->status,
                  std::string((const char*)event->param.private_data,
                              event->param.private_data != nullptr ? event->param.private_data_len : 0),
                  event->param.responder_resources,
                  event->param.initiator_depth,
                  KeGetCurrentThread(),
                  KeGetCurrentIrql(),
                  id->consumer_data};
        int ret = self->react ? self->react(id, event) : 0;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->seen_.push_back(seen);
        }
        KeSetEvent(&self->changed_, 0, FALSE);
        return ret;
    }

    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

    // The first event of this kind (for this identifier, when given), waiting for it up
    // to ten seconds of machine time.
    std::optional<Seen> WaitFor(ULONG event, rdma_cm_id* id = nullptr)
    {
        for (;;) {
            KeClearEvent(&changed_);
            if (auto s = Find(event, id)) return s;
            LARGE_INTEGER timeout;
            timeout.QuadPart = -g7::Seconds(10);
            if (KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
                return Find(event, id);
        }
    }

    std::optional<Seen> Find(ULONG event, rdma_cm_id* id = nullptr)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Seen& s : seen_)
            if (s.event == event && (id == nullptr || s.id == id)) return s;
        return std::nullopt;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
    }

    size_t Count(ULONG event)
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const Seen& s : seen_) n += s.event == event;
        return n;
    }

private:
    std::mutex lock_;
    std::vector<Seen> seen_;
    KEVENT changed_;
};

inline SOCKADDR_INET Addr(const char* text, USHORT port = 0) { return g7::InetAddress(text, port); }
inline const SOCKADDR* Sa(const SOCKADDR_INET& a) { return (const SOCKADDR*)&a; }
inline USHORT PortOf(const rdma_cm_id* id) { return RtlUshortByteSwap(id->src_addr.Ipv4.sin_port); }

// A system thread of the machine running `body`, for calls that block until the test
// does something else.
class KernelThread {
public:
    explicit KernelThread(std::function<void()> body) : body_(std::move(body))
    {
        HANDLE handle;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Run, this),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread_, NULL),
                  STATUS_SUCCESS);
        ZwClose(handle);
    }
    ~KernelThread()
    {
        EXPECT_TRUE(Join(g7::Seconds(60))) << "the thread did not end";
        ObDereferenceObject(thread_);
    }
    KernelThread(const KernelThread&) = delete;
    KernelThread& operator=(const KernelThread&) = delete;

    // True once the thread has ended, waiting up to `timeout` of machine time (0: forever).
    bool Join(g7::Ticks timeout)
    {
        LARGE_INTEGER t;
        t.QuadPart = -timeout;
        return KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, timeout != 0 ? &t : NULL) ==
               STATUS_SUCCESS;
    }

private:
    static void Run(PVOID context)
    {
        ((KernelThread*)context)->body_();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    std::function<void()> body_;
    PVOID thread_ = nullptr;
};

// The verbs objects a connection needs on one device.
struct Verbs {
    ib_pd* pd = nullptr;
    ib_cq* cq = nullptr;
};

class RdmaCmaTest : public ::testing::Test {
protected:
    static constexpr fake::Mac kMacA = {0x00, 0x07, 0x43, 0x10, 0x20, 0x30};
    static constexpr fake::Mac kMacB = {0x00, 0x07, 0x43, 0x10, 0x20, 0x31};
    static constexpr fake::Mac kMacC = {0x00, 0x07, 0x43, 0x10, 0x20, 0x32};

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    // The physical function's tables with the L2T entries of the fakes below, for every
    // adapter of the test.
    IWARP_MODE_OPS l2t_ops_{};
    NET_IFINDEX lan_a_ = 0, lan_b_ = 0;
    std::unique_ptr<fake::Adapter> adapter_a_, adapter_b_;
    fake::Device* dev_a_ = nullptr;
    fake::Device* dev_b_ = nullptr;
    std::unique_ptr<fake::IwProvider> iw_;
    bool cma_started_ = false;
    std::vector<ib_qp*> qps_;
    std::vector<Verbs> verbs_;

    void SetUp() override;
    void TearDown() override;

    // Registers a device on an adapter and gives it the scripted provider.
    fake::Device* AddDevice(fake::Adapter* adapter, const fake::Mac& mac);
    void RemoveDevice(fake::Device*& device);

    rdma_cm_id* NewId(Consumer* consumer, int ps = RDMA_PS_TCP)
    {
        rdma_cm_id* id = rdma_create_id(Consumer::Handler, consumer, ps, -1);
        EXPECT_FALSE(IS_ERR_OR_NULL(id));
        // What the consumer keeps on the identifier, which its requests' identifiers carry too.
        if (!IS_ERR_OR_NULL(id)) id->consumer_data = consumer;
        return id;
    }

    Verbs& VerbsOf(fake::Device* device);
    // A QP on the identifier's device, through rdma_create_qp.
    int CreateQp(rdma_cm_id* id);

    // Resolves address and route from src to dst:port (events awaited).
    void Resolve(Consumer& consumer, rdma_cm_id* id, const char* src, const char* dst, USHORT port);

    // A listener on addr:port.
    rdma_cm_id* Listen(Consumer& consumer, const char* addr, USHORT port);
    // An active identifier from src with a QP, connected to dst:port with `data`.
    rdma_cm_id* Connect(Consumer& consumer, const char* src, const char* dst, USHORT port, const std::string& data);

    uint64_t Live(const char (&tag)[5]) { return g7::PoolLiveCount(machine_, RDMA_TAG(tag)); }
    // Waits up to a second of machine time for the count of live blocks of a tag to
    // become `count` (records a handler's return frees go a moment after the event).
    uint64_t LiveAfterHandlers(const char (&tag)[5], uint64_t count)
    {
        for (int i = 0; i < 1000 && Live(tag) != count; i++) machine_.Advance(g7::Milliseconds(1));
        return Live(tag);
    }
};

}  // namespace cmatest

// Kernel NDK consumers on the two machines of a g7sim pair, and the connection between
// them: each machine's interface addressed, its NDK adapter opened with a PD, a CQ, a QP
// and a registered buffer; a listener on B, a connector on A connected to it. Shared by
// the scenarios that need an iWARP connection between the machines.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <ndis.h>
#include <ndkpi.h>

#include "g7/back_to_back.h"
#include "g7/ndk_consumer.h"
#include "g7/ndk_done.h"
#include "run_control.h"

namespace g7sim {

// A completion the consumer waits for (called on the machines' work item threads).
using NdkDone = g7::NdkDone;

// What a consumer's connection and listener calls tell it.
struct NdkCalls {
    std::atomic<int> disconnects{0};
    std::atomic<int> offers{0};
    std::atomic<NDK_CONNECTOR*> offered{nullptr};
    static void Disconnected(PVOID ctx) { static_cast<NdkCalls*>(ctx)->disconnects++; }
    static void Offered(PVOID ctx, NDK_CONNECTOR* cn)
    {
        auto* c = static_cast<NdkCalls*>(ctx);
        c->offered = cn;
        c->offers++;
    }
};

// One machine's consumer: its adapter, PD, CQ, QP and a registered buffer.
struct NdkSide : g7::NdkConsumer {
    static constexpr ULONG kPages = 4;
    g7::BackToBackHost* host = nullptr;
    NdkCalls calls;
};

// The consumers of both machines (A 10.9.0.1, B 10.9.0.2). Calls are made from the
// test's thread; each enters the machine it acts on.
class NdkPair {
public:
    NdkPair(g7::BackToBack& pair, Outcome& outcome);

    // Addresses both interfaces and opens both consumers; false (the outcome failed) on a
    // refused call.
    bool OpenBoth();
    // B's listener on port 445.
    bool Listen(NDK_LISTENER** listener);
    // A connector on A connected to B's listener, and the connector B accepted with.
    bool Connect(NDK_CONNECTOR** active_out, NDK_CONNECTOR** passive_out);
    // Ends the connection from A (B's consumer must be told once) and closes both
    // connectors and B's listener; null ones (a connection never made) are skipped.
    bool Disconnect(NDK_CONNECTOR* active, NDK_CONNECTOR* passive, NDK_LISTENER* listener);
    // Closes what the consumers still hold (objects, adapters, buffers).
    void Close();
    // The same for one machine's consumer.
    void CloseSide(NdkSide& side);

    bool CloseObject(NdkSide& s, NDK_OBJECT_HEADER* o, const std::string& what);
    bool NewQp(NdkSide& s);

    const char* ip_a() const { return a_.ip; }
    const char* ip_b() const { return b_.ip; }

    int connections = 0;

protected:
    // Lets machine time pass on both machines (the wire pumped) until `done` or `limit`.
    bool Wait(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10));
    bool Check(NTSTATUS s, const std::string& what);
    bool Pending(NdkSide& s, const std::function<NTSTATUS()>& call, NdkDone& d, const std::string& what);

    g7::BackToBack& pair_;
    Outcome& outcome_;
    NdkSide a_, b_;

private:
    bool Address(NdkSide& s);
    bool Open(NdkSide& s);
};

}  // namespace g7sim

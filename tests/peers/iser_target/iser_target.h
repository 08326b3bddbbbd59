// The iSER test target on the machine that plays the storage side (machine B of a
// qvg7ndis pair): it speaks NDK directly (listeners, accept, receives, Sends with and
// without invalidate, RDMA Reads and Writes) and serves the protocol of TargetCore. One
// system thread of the machine does all its NDK work; CQ notifications, connect offers
// and disconnects wake it, and held responses wait for it on the virtual clock.
//
//   g7::MachineScope scope(machine_b);
//   NDK_ADAPTER* adapter = ...;               // opened by the caller on machine B
//   isertgt::TargetConfig config;             // name, LUNs, CHAP, addresses
//   isertgt::IserTarget target(machine_b, adapter, config);
//   ASSERT_EQ(target.Listen(g7::InetAddress("10.9.0.2", 3260)), STATUS_SUCCESS);
//   target.core().HoldNextResponse({isertgt::kScsiCommand, g7::Milliseconds(500)});
//   ... the initiator on machine A logs in and does I/O, time passing ...
//   EXPECT_TRUE(target.core().Refusals().empty());
//   target.Stop();                            // before the adapter is closed
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <ndkpi.h>
#include <wdm.h>
#include <ws2ipdef.h>

#include "g7/machine.h"
#include "target_core.h"

namespace isertgt {

// iSER CM REQ private data (RFC 7145 9.2): byte 0 bit 7 says the initiator's tagged
// offsets are not zero-based, bit 6 that it takes no Send with Invalidate.
constexpr uint8_t kCmReqNoZeroBasedOffsets = 0x80;
constexpr uint8_t kCmReqNoSendWithInvalidate = 0x40;

class IserTarget {
public:
    // `adapter` is an NDK adapter of `machine`, open until after Stop.
    IserTarget(g7::Machine& machine, NDK_ADAPTER* adapter, TargetConfig config);
    ~IserTarget();
    IserTarget(const IserTarget&) = delete;
    IserTarget& operator=(const IserTarget&) = delete;

    // Listens on an address of the adapter's interface (IPv4 or IPv6, NDK port). Returns
    // the listen's status; call from a thread that may wait on the machine's clock.
    NTSTATUS Listen(const SOCKADDR_INET& address);
    // Ends every connection, closes the listeners and NDK objects and ends the thread.
    void Stop();

    TargetCore& core() { return core_; }
    // Connect requests refused for their private data, and connections accepted.
    int RefusedConnects() const { return refused_connects_; }
    int AcceptedConnections() const { return accepted_; }
    // The provider requests of every target whose completion is still awaited: one the
    // target stopped waiting for (past its operation limit) stays counted until its late
    // completion comes, which frees it.
    static size_t RequestsAwaited();
    // Connect requests the initiator gave up on before the accept reached it: the accept
    // found the connection aborted. An initiator may do so (its connect timed out), so
    // it is no refusal.
    int AbandonedConnects() const { return abandoned_connects_; }
    // While held, connect requests wait unanswered, as a target too busy to accept
    // leaves them; released, they are taken in their order.
    void HoldConnects(bool hold);

private:
    struct NdkConn;
    struct Waiter;

    static void ThreadStart(PVOID context);
    void Run();
    NTSTATUS Settle(NTSTATUS returned, Waiter* w);
    void Accept(NDK_CONNECTOR* connector);
    void TearDown(NdkConn& c);
    void Reap(NdkConn& c);
    void ServeReceives(NdkConn& c);
    bool WaitFor(NdkConn& c, const std::function<bool()>& done);
    void Wake() { KeSetEvent(&wake_, 0, FALSE); }
    static void OnOffer(PVOID context, NDK_CONNECTOR* connector);
    static void OnDisconnect(PVOID context);
    static void OnCq(PVOID context, NTSTATUS status);

    g7::Machine& machine_;
    NDK_ADAPTER* adapter_;
    TargetCore core_;
    NDK_PD* pd_ = nullptr;
    KEVENT wake_;
    PKTHREAD thread_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> refused_connects_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> abandoned_connects_{0};

    std::mutex lock_;  // what callbacks and the caller hand the thread
    std::deque<NDK_CONNECTOR*> offers_;
    bool hold_offers_ = false;
    struct ListenRequest {
        SOCKADDR_INET address;
        KEVENT done;
        NTSTATUS status;
    };
    std::deque<ListenRequest*> listens_;

    // The thread's own.
    std::vector<NDK_LISTENER*> listeners_;
    std::vector<std::unique_ptr<NdkConn>> conns_;
};

}  // namespace isertgt

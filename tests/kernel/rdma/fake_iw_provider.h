// A scripted iWARP connection provider for the connection managers' tests: the
// iw_cm_verbs of fake devices (tests/kernel/rdma/fake_provider.h). It pairs a connect
// with a listen on the same or another attached device by address and port (a listener
// on the any address takes every address of its port; with several, the one on the
// device of the adapter that owns the destination; each device listens for itself, so
// the same address and port may listen on every device), carries private data both ways,
// and raises the provider's events from a DPC, at DISPATCH_LEVEL, in the order the
// connection steps happen, as the adapter's receive path would:
//   connect          -> listener: CONNECT_REQUEST (or, no listener: CONNECT_REPLY -111)
//   accept           -> passive side: ESTABLISHED; active side: CONNECT_REPLY 0
//   reject           -> active side: CONNECT_REPLY -111 with the reject's private data
//   QP to SQD (4)    -> peer: DISCONNECT; then both: CLOSE
//   QP to ERR (6)    -> both: CLOSE (the peer's with -104)
// Like the real provider it holds a reference on every identifier it may still deliver
// to (a listener until destroy_listen, a connection until its CLOSE or failed reply).
// Knobs script refusals and drops; Raise() delivers any hand-made event.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "fake_provider.h"
#include "rdma/iwcm.h"

namespace fake {

struct IwEndpoint;

// One provider for all attached devices of a test. Needs a machine (its DPC).
class IwProvider {
public:
    IwProvider();
    ~IwProvider();
    IwProvider(const IwProvider&) = delete;
    IwProvider& operator=(const IwProvider&) = delete;

    // Gives the device this provider's iw_cm_verbs (and the QP hook that turns QP state
    // changes into disconnects); Detach takes them away again.
    void Attach(Device* device);
    void Detach(Device* device);

    // Knobs. A non-zero status is answered by the operation without doing anything,
    // except that a refused accept aborts the connection (the peer's CONNECT_REPLY -104).
    int connect_status = 0;
    int accept_status = 0;
    int reject_status = 0;
    int listen_status = 0;
    bool drop_connects = false;  // connect succeeds but nothing ever answers (FailDropped ends it)
    bool ignore_qp_changes = false;  // QP state changes disconnect nothing

    // Queues a hand-made event for the identifier, delivered from the DPC. The private
    // data is copied. Holds a reference on the identifier until delivered.
    void Raise(iw_cm_id* cm_id, const iw_cm_event& event, const std::vector<UCHAR>& private_data = {});
    // Delivers the event now, from the calling thread raised to DISPATCH_LEVEL, and
    // returns the event entry's result.
    int RaiseAtDispatch(iw_cm_id* cm_id, const iw_cm_event& event);

    // The peer ends the identifier's connection: DISCONNECT then CLOSE (graceful), or
    // CLOSE with -104 (abrupt).
    void PeerClose(iw_cm_id* cm_id, bool abrupt);
    // Answers every dropped connect with CONNECT_REPLY of this status.
    void FailDropped(int status);
    // Ends the identifier's connect attempt with CONNECT_REPLY of this status (a
    // request the listening side never took).
    void FailConnect(iw_cm_id* cm_id, int status);

    // Waits until every event raised so far, and everything it caused in turn (handlers
    // that accept, close, ...), has been handled on the manager's thread.
    void Settle();

    // What the event entries answered from the DPC, in delivery order.
    std::vector<int> delivery_results();
    // Calls of each verbs slot.
    int connect_calls = 0, accept_calls = 0, reject_calls = 0, create_listen_calls = 0,
        destroy_listen_calls = 0;
    // Private data the last reject carried.
    std::vector<UCHAR> last_reject_data;
    // QP references taken through the verbs and not yet dropped.
    LONG qp_refs(ib_qp* qp);
    // Listeners and connection endpoints alive.
    int live_endpoints();

    // Internals shared with the verbs (public for the file's static functions).
    struct Delivery {
        iw_cm_id* cm_id;
        iw_cm_event event;
        std::vector<UCHAR> private_data;
        IwEndpoint* close_of;  // the endpoint whose identifier reference goes after this
    };
    void Queue(Delivery delivery);      // takes the delivery's identifier reference
    void QueueHeld(Delivery delivery);  // the caller took it
    void RunDeliveries();
    KDPC dpc_;
    std::deque<Delivery> pending_;
    std::vector<int> results_;
    std::vector<IwEndpoint*> endpoints_;
    std::vector<std::pair<ib_qp*, LONG>> qp_refs_;
    ULONG deliveries_ = 0;  // queued
    ULONG delivered_ = 0;
    iw_cm_verbs verbs_{};
    ib_device* barrier_device_ = nullptr;
    iw_cm_id* barrier_ = nullptr;  // the next Settle's
    KEVENT barrier_done_;
};

// The provider whose verbs the device carries.
IwProvider* IwOf(ib_device* device);

// An IPv4 socket address (host-order address and port) in the identifiers' format.
iw_sockaddr Ip4(ULONG address, USHORT port);

}  // namespace fake

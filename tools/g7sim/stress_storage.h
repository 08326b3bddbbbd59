// What the stress rounds of the two storage drivers share: their requests to the
// Storport adapter tracked by ticket, and the events as the system makes them on a
// storage function and on the network function under it.
#pragma once

#include <string>
#include <vector>

#include "g7/storport.h"
#include "stress.h"

namespace g7 {
class BusChild;
class DriverImage;
}  // namespace g7

namespace g7sim {

class StorageRound : public DriverRound {
public:
    explicit StorageRound(RoundEnv& env) : DriverRound(env) {}

    // Two G9 machines with NDK on, as the iscsi and nvmf runs have them.
    g7::BackToBackOptions PairOptions() override;
    // The protocol stack above each machine's network adapter: what NDIS indicates (ARP,
    // say) it gives back at once, as a stack does; NDIS would otherwise halt the adapter
    // with lists still held.
    void ReturnReceives();

    // The events strike the storage function (its removal, stop and start, sleep) and
    // the network function under it (its halt; a fatal error strikes both).
    bool Strike(StressEvent event) override;
    // The network function back, then the storage function (started again, or added and
    // started again after a removal), then whatever the driver needs to carry work.
    bool Recover(StressEvent event) override;
    bool WorkEnded() override;
    std::string Outstanding() override { return UnendedText(); }

protected:
    // The storage function under test.
    virtual g7::StorportAdapter*& Adapter() = 0;
    virtual g7::DriverImage& Image() = 0;
    virtual g7::BusChild& Bus() = 0;
    virtual const char* Label() = 0;
    // What the driver needs to carry work once its functions are back (a session, a
    // target); false (the outcome told) when it cannot have it.
    virtual bool Reconnect() = 0;
    // The interface of A's network function, as the round's set-up found it.
    virtual NET_IFINDEX IfIndex() = 0;
    // The adapter went (null) or was added again: what the round reads of its device
    // extension follows it.
    virtual void AdapterChanged() = 0;
    // Whether the driver gave up the storage function that Storport holds started: a
    // restart's own later steps that failed (its work item could not attach to the bus,
    // say) leave it answering every request NO_DEVICE, as it must, and only a removal and
    // an add bring it back (an administrator's disable and enable of the device).
    virtual bool DriverGaveUp() { return false; }

    // A request to the adapter, tracked; `must_succeed`: one of the work after the
    // recovery, which must end with SRB_STATUS_SUCCESS. The ticket, 0 when the port
    // refused it (then ended at once).
    g7::StorportTicket Submit(const g7::StorportRequest& r, const std::string& kind, bool must_succeed);
    // The same for a request already given to the port (a pass-through, say).
    void Adopt(g7::StorportTicket ticket, const std::string& kind, bool must_succeed);
    // Takes the results of the requests that ended; `on_result` sees each.
    void Poll();
    // Waits for the work after the recovery; false (the outcome told) when a request of
    // it failed or did not end.
    bool CarriedWorkEnded();
    // Called for every result Poll takes.
    virtual void Result(const std::string& kind, const g7::StorportResult& result) { (void)kind, (void)result; }

    bool removed_ = false;       // the storage function's device is gone
    bool added_again_ = false;   // and was added again
    bool nic_removed_ = false;   // the network function's device is gone
    bool power_refused_ = false;
    size_t requests_ = 0;

    // The removal of the storage function's device, on A's thread with the wire moving;
    // what the port held ends with it.
    bool RemoveStorage();

private:
    struct Request {
        g7::StorportTicket ticket;
        Tracked* tracked;
        bool must_succeed;
        std::string kind;
    };
    std::vector<Request> requests_list_;
    std::vector<std::string> carry_failures_;
};

}  // namespace g7sim

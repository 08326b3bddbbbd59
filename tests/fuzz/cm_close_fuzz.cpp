// The close and abort handling of one connection under any order of what the adapter
// and the consumer may do: an endpoint made as the connection manager makes one (its
// tid in the tid table, spares, a cm_id) in a chosen state, then adapter messages of
// the close set (or any opcode) for its tid or another, with any status and length,
// disconnects, and time passing its timeout. What the driver sends is taken at the
// adapter's send entry. At the end the connection is ended the hard way (a device in
// error) if it still lives, and the adapter removed: a double release, a leak or a
// verifier finding is a finding, and so is more than one CLOSE. One adapter serves many
// inputs: each input's endpoint, packet pool and send hook are undone after it, and an
// input that leaves its tid taken or an endpoint counted brings a new machine.
//
// Input: the first byte picks the state (mod 11, dead excluded) and the MPA revision
// (bit 7); then records of a kind byte: 0-7 an adapter message (kind: opcode from the
// close set, or the next byte as opcode when the kind is 7; then a status byte and a
// length byte, mod 41), 8 a graceful disconnect, 9 an abrupt one, 10 the timeout
// passing, 11 a send failure armed for the next message, others nothing.
#include "iwarp_fuzz_harness.h"

#include <cstring>
#include <memory>

#include <g7_formats.h>
#include <g7_tcp_offload_formats.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/rx_handler.h"
#include "iwarp/tid_table.h"
#include "iwarp/tx_completion.h"
#include "iwarp/work_queue.h"
#include "nic/mode_ops.h"
#include "rdma/iwcm.h"

namespace {

constexpr ULONG kTid = 0x155;
constexpr ULONG kTimeoutSeconds = 3;
const UCHAR kOpcodes[7] = {G7NIC_CPL_PEER_CLOSE,    G7NIC_CPL_CLOSE_CON_RPL, G7NIC_CPL_ABORT_REQ_RSS,
                           G7NIC_CPL_ABORT_RPL_RSS, G7NIC_CPL_SET_TCB_RPL,   G7NIC_CPL_FW4_ACK,
                           0xA2 /* RDMA_TERMINATE */};

int g_closes;
int g_fail_next;

int Capture(lld_port* port, pkt_ctx* p)
{
    if (g_fail_next) {
        g_fail_next = 0;
        return -5;
    }
    G7Iwarp_CompleteTxPkt(port->Common->Adapter, &p->Head);
    return 0;
}

int OnEvent(iw_cm_id*, iw_cm_event* e)
{
    if (e->event == IW_CM_EVENT_CLOSE) g_closes++;
    return 0;
}

struct Marker {
    work_struct work;
    KEVENT done;
};
void MarkerRuns(work_struct* work) { KeSetEvent(&CONTAINING_RECORD(work, Marker, work)->done, 0, FALSE); }

class CmCloseHarness : public g7_fuzz::IwarpFuzzHarness {
public:
    void Begin()
    {
        IwarpFuzzHarness::Begin();
        if (::testing::Test::HasFailure() || BringUpIwarpAdapter(&a_) == nullptr) return;
        NicCtx* n = nic(a_);
        ctx_ = n->UldContext;
        dev_ = xriw_adapter_to_dev(n);
        dev_->rdev.lli.ep_timeout = kTimeoutSeconds;
        live_eps_ = ctx_->live_eps;
    }
    // Whether the input left the adapter as it found it: no endpoint counted, no tid
    // taken, no abort pending.
    bool Clean() const
    {
        return dev_ != nullptr && ctx_->live_eps == live_eps_ && ctx_->pending_aborts == 1 &&
               G7Iwarp_LookupTid(dev_->rdev.lli.tids, kTid) == nullptr &&
               G7Iwarp_LookupTid(dev_->rdev.lli.tids, kTid + 1) == nullptr;
    }
    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (dev_ == nullptr) return;
        NicCtx* n = nic(a_);
        if (G7Iwarp_CreatePktCtxPool(n) != STATUS_SUCCESS) {
            ADD_FAILURE() << "no packet pool";
            return;
        }
        const IWARP_MODE_OPS* saved = n->IwarpModeOps;
        IWARP_MODE_OPS ops = *saved;
        ops.ofld_send = Capture;
        n->IwarpModeOps = &ops;
        g_closes = 0;
        g_fail_next = 0;
        iw_cm_id cm_id = {};
        cm_id.event_handler = OnEvent;
        cm_id.rem_ref = [](iw_cm_id*) {};

        const UCHAR first = in.Byte();
        dev_->rdev.lli.mpa_rev = (first & 0x80) ? 2 : 1;
        auto* ep = static_cast<xriw_ep*>(alloc_ep(dev_, sizeof(xriw_ep), XRIW_TAG_ACTIVE_EP));
        if (ep == nullptr) {
            ADD_FAILURE() << "no endpoint";
            return;
        }
        xriw_ep_count_get(n);
        ep->com.spare_pkts = G7Iwarp_AllocPktCtxChain(n, XRIW_EP_SPARE_PKTS);
        ep->com.cm_id = &cm_id;
        ep->com.state = (first & 0x7F) % XRIW_EP_DEAD;
        ep->hwtid = kTid;
        ep->initiator = 1;
        G7Iwarp_InsertTid(dev_->rdev.lli.tids, ep, kTid);
        // The fuzzer's endpoint is held here so that it can be inspected and ended at the end.
        xriw_ep_get(ep);

        for (int records = 0; !in.Empty() && records < 48; records++) {
            const UCHAR kind = in.Byte() % 16;
            if (kind < 8) {
                const UCHAR opcode = kind == 7 ? in.Byte() : kOpcodes[kind % 7];
                const UCHAR status = in.Byte();
                const UCHAR length = in.Byte();
                UCHAR msg[40] = {};
                msg[0] = opcode;
                G7PutBe32(msg, G7CplWord(opcode, (length & 0x80) ? kTid + 1 : kTid));
                msg[G7NIC_TID_CPL_STATUS] = status;
                msg[G7NIC_FW4_ACK_CREDITS] = status;
                Deliver(msg, (length & 0x7F) % 41);
            } else if (kind == 8 || kind == 9) {
                xriw_ep_disconnect(ep, kind == 9, 0);
            } else if (kind == 10) {
                machine().Advance(g7::Seconds(kTimeoutSeconds) + 1);
            } else if (kind == 11) {
                g_fail_next = 1;
            }
            machine().Drain();
            Flush();
        }
        g_fail_next = 0;
        // Whatever is left is ended: a device in error closes any connection that is not
        // dead, and the timeout and an abort reply finish one waiting for its reply.
        machine().Advance(g7::Seconds(kTimeoutSeconds) + 1);
        machine().Drain();
        Flush();
        if (ep->com.state == XRIW_EP_ABORTING) {
            UCHAR rpl[40] = {};
            G7PutBe32(rpl, G7CplWord(G7NIC_CPL_ABORT_RPL_RSS, kTid));
            Deliver(rpl, 8);
            Flush();
        }
        InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
        xriw_ep_disconnect(ep, 1, 0);
        InterlockedAnd(&dev_->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
        // A timer still running keeps its reference until it expires.
        machine().Advance(g7::Seconds(kTimeoutSeconds) + 1);
        machine().Drain();
        Flush();
        if (g_closes > 1) ADD_FAILURE() << "more than one CLOSE: " << g_closes;
        if (ep->com.kref.refcount != 1) ADD_FAILURE() << "the endpoint has " << ep->com.kref.refcount << " references";
        xriw_ep_put(ep);
        machine().Drain();
        if (ctx_->pending_aborts != 1) ADD_FAILURE() << "pending aborts " << ctx_->pending_aborts;
        n->IwarpModeOps = saved;
        G7Iwarp_DeletePktCtxPool(n);
    }

private:
    void Deliver(const UCHAR* msg, size_t length)
    {
        UCHAR entry[64] = {};
        entry[0] = msg[0];
        std::memcpy(entry + 8, msg, length);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        xriw_uld_rx_handler(ctx_, entry, nullptr);
        KeLowerIrql(old);
    }
    void Flush()
    {
        Marker m;
        INIT_WORK(&m.work, MarkerRuns);
        KeInitializeEvent(&m.done, NotificationEvent, FALSE);
        _enqueue_and_signal(dev_->workq, &m.work);
        KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, NULL);
    }

    size_t a_ = 0;
    xriw_uld_context* ctx_ = nullptr;
    xriw_dev* dev_ = nullptr;
    LONG live_eps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<CmCloseHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

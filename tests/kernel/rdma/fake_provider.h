// A small provider for the RDMA core's tests, standing where the iWARP provider will:
// an adapter context in NicCtxTable (interface index, MAC address, DMA handle) and an
// ib_device on it whose operation slots make plain pool objects and answer the port,
// GID and P_Key queries as the iWARP provider does (active port, one GID: the MAC
// address followed by ten zero bytes, one P_Key: 0). Knobs make single operations fail.
#pragma once

#include <array>
#include <memory>

#include "nic/adapter.h"
#include "rdma/device.h"

namespace fake {

using Mac = std::array<UCHAR, 6>;

// Objects the fake slots make come from pool with this tag, so a test that leaks one
// fails its machine's shutdown.
constexpr ULONG kObjectTag = 'bOkF';

// An adapter context in NicCtxTable[slot] for as long as it lives. Needs a machine.
class Adapter {
public:
    Adapter(ULONG slot, ULONG if_index, Mac mac);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    NicCtx* ctx() { return ctx_.get(); }

private:
    ULONG slot_;
    std::unique_ptr<NicCtx> ctx_;
    vbd_dma_adapter_handle dma_handle_{};
};

// The provider's device record: the core's ib_device first, then the fake's state.
struct Device {
    ib_device ibdev;
    Mac mac;            // what query_gid answers for index 0 of every port
    LONG gid_tbl_len;   // per port
    USHORT pkey_tbl_len;
    int query_port_calls;
    int query_gid_calls;
    int query_port_status;     // answered by query_port when not 0
    int query_gid_fail_index;  // query_gid fails (-5) at this index; -1 never
    UCHAR query_gid_fail_port;  // ... of this port only; 0 every port
    int create_status;         // creation slots answer this error when not 0
    int destroy_status;        // destroy slots answer this when not 0 (once)
    int attach_mcast_calls;
    // QPs get numbers from 1024 up; get_qp of the iWARP fake finds them here.
    ib_qp* qps[16];
    ULONG next_qp_num;
    int modify_qp_calls;
    LONG last_qp_state;  // the state of the last modify_qp that set one
    // Called by modify_qp after it has been counted (the iWARP fake's disconnects).
    void (*modify_qp_hook)(ib_qp* qp, ib_qp_attr* attr, int mask);
    PVOID iw_provider;  // the fake iWARP provider attached to the device, if any
};

// A device record from ib_alloc_device with every slot the iWARP provider fills
// (destroy_ah and resize_cq answer -40; query_srq, attach_mcast and detach_mcast unset),
// node type RNIC, one port, template name "tarnet_%d", on `adapter`.
Device* NewDevice(NicCtx* adapter, Mac mac);
void DeleteDevice(Device* device);

inline Device* Of(ib_device* device) { return CONTAINING_RECORD(device, Device, ibdev); }

}  // namespace fake

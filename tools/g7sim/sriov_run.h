// The sriov scenario's parts (see sriov.cpp) that the stress run builds on: the host
// NDIS's requests that make the NIC switch, a virtual function and its VPort, and a
// guest machine on the host's clock whose qvg7ndis drives the function.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <g7_pfvf.h>
#include <g7bus.h>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "run_control.h"

namespace g7sim::sriov {

// A virtual function's child on its guest machine, attached as a driver attaches.
struct Guest {
    std::unique_ptr<g7::Machine> machine;
    std::unique_ptr<g7::BusChild> bus;
    VbdChildRecord record{};
    ULONG vf_id = 0;
    ULONG vport = 0;
    USHORT vlan = 0;  // the one the host's switch gives the function
    NET_IFINDEX if_index = 0;
    // The guest's qvg7ndis and its adapter, once loaded.
    std::unique_ptr<g7::DriverImage> image;
    g7::NdisAdapter* adapter = nullptr;

    int Command(ULONG code, VbdCmdBlock block)
    {
        block.ChildHandle = record.ChildHandle;
        return record.CommandEntry(code, &block);
    }
    int Block(ULONG code, ULONG block_id, ULONG length, void* data)
    {
        VbdCmdBlock b{};
        VbdCmdPut32(&b, 8, block_id);
        VbdCmdPut32(&b, 12, length);
        VbdCmdPutPtr(&b, 0x30, data);
        return Command(code, b);
    }
};


// A request of NDIS to `adapter` (the caller bound to its machine): the status of its
// answer, waited for when it comes later (NDIS_STATUS_REQUEST_ABORTED if it never does).
NDIS_STATUS AdapterOid(g7::NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer);
// The same of the host's NDIS to its adapter.
NDIS_STATUS HostOid(g7::BackToBackHost& host, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer);
// `size` zero bytes that begin with an NDIS object header of revision `revision`.
std::vector<uint8_t> ObjectBytes(size_t size, UCHAR revision);
void Put32(std::vector<uint8_t>& b, size_t at, ULONG v);

// The NIC switch for `functions` virtual functions; false (the failure told) when refused.
bool CreateSwitch(g7::BackToBackHost& host, int functions, Outcome& outcome);
// A virtual function for `mac` through the switch (bus command 87 behind it): its id,
// or ~0u (and the failure).
ULONG AllocateFunction(g7::BackToBackHost& host, const UCHAR mac[6], Outcome& outcome);
// VPort `vport` for the function, with NDK asked for: the status.
NDIS_STATUS CreateVPort(g7::BackToBackHost& host, ULONG vport, ULONG vf, const UCHAR mac[6]);
// A receive filter for the function's address and VLAN set on the default VPort and
// moved onto the function's VPort, as NDIS gives a VM's network adapter its VLAN: the
// status of the first request refused.
NDIS_STATUS ParkFilter(g7::BackToBackHost& host, ULONG filter_id, ULONG vport, const UCHAR mac[6], USHORT vlan);
// The function's VPort and the function go (the VPort first, as NDIS does). VPort 0 (the
// default one, never a function's): a function that never got a VPort.
void FreeFunction(g7::BackToBackHost& host, ULONG vport, ULONG vf, Outcome& outcome);

// What the host's driver keeps for function `vf`: its channel and the records of what
// it holds, by kind.
struct HostView {
    bool channel = false;
    ULONG held[PFVF_RES_KINDS] = {};
    ULONG total = 0;
};
HostView ViewOfHost(g7::BackToBackHost& host, ULONG vf);
// The CQs the host's adapter keeps for function `vf` (their ids).
std::vector<ULONG> FunctionCqs(g7::BackToBackHost& host, ULONG vf);

// Guest `index` (its machine "guest<index>" on the host's clock, its VPort index + 1) of
// function `id` with address `mac` and VLAN `vlan`: the function's child made on it, not
// attached yet.
void MakeGuest(g7::BackToBackHost& host, int index, ULONG id, const std::array<UCHAR, 6>& mac, USHORT vlan, Guest* g);
// Loads the guest's qvg7ndis over its child as a VF with NDK, its adapter linked to the
// host's: whether the adapter came up running (failures go to `outcome`; g.image stays
// null when the image did not load).
bool LoadGuestDriver(g7::BackToBackHost& host, Guest& g, Outcome& outcome);
// Halts the guest's adapter (when it is not halted yet), unlinks and removes it and
// unloads the image; then the function must keep no VI or MAC entry and, with
// `host_check`, the host nothing of the function (its channel, records, CQs); failures
// go to `outcome`.
void UnloadGuestDriver(g7::BackToBackHost& host, Guest& g, Outcome& outcome, bool host_check = true);

}  // namespace g7sim::sriov

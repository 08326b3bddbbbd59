// An adapter's iWARP device started the way the NDK start does its part of it, for the
// device's tests and fuzz target: the adapter core calls StartDevice and StopDevice
// through the NDK provider's test seams.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "g7/bus.h"
#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/mode_ops.h"

namespace iwarptest {

constexpr ULONG kDmaHandleTag = 'hamd';

// The part of the adapter's NDK start the device needs (the rest is the NDK provider's):
// the DMA handle the core's registration reads, the upper-layer context and the bus
// callbacks; and the stop in the NDK stop's order.
inline NTSTATUS StartDevice(NicCtx* Adapter)
{
    Adapter->DmaAdapterHandle =
        (vbd_dma_adapter_handle*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(vbd_dma_adapter_handle), kDmaHandleTag);
    if (Adapter->DmaAdapterHandle == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The adapter's DMA context, through which the provider maps buffers for the adapter.
    Adapter->DmaAdapterHandle->PhysicalDeviceObject = Adapter->FunctionalDeviceObject;
    Adapter->DmaAdapterHandle->DmaAdapter = (struct _DMA_ADAPTER*)Adapter->Common.DmaAdapter;
    // The emulated network device address resolution reads: Ethernet, the port's MAC.
    Adapter->NdkNetDevType = TARNET_DEV_TYPE_ETHER;
    std::memset(Adapter->NdkNetDevAddr, 0, sizeof(Adapter->NdkNetDevAddr));
    std::memcpy(Adapter->NdkNetDevAddr, Adapter->Common.LldPort.CurrentMacAddress, 6);
    if (Adapter->NicModeOps->UldAdd(Adapter) == NULL) {
        ExFreePoolWithTag(Adapter->DmaAdapterHandle, kDmaHandleTag);
        Adapter->DmaAdapterHandle = NULL;
        return STATUS_NOT_SUPPORTED;
    }
    Adapter->NicModeOps->RegisterUldCallbacks(Adapter);
    return STATUS_SUCCESS;
}

inline void StopDevice(NicCtx* Adapter)
{
    wait_for_all_ep_destroy(Adapter->UldContext);
    wait_for_pending_aborts(Adapter->UldContext);
    wait_for_tx_completions(Adapter->UldContext);
    G7Nic_DeregisterUldCallbacks(Adapter);
    Adapter->NicModeOps->UldRemove(Adapter);
    ExFreePoolWithTag(Adapter->DmaAdapterHandle, kDmaHandleTag);
    Adapter->DmaAdapterHandle = NULL;
}

inline void EmptyPollCq(ib_device* device) { device->poll_cq = NULL; }

// Receives of 64 bytes posted on the QP through the device, one per id.
inline void PostReceives(ib_device* device, ib_qp* qp, std::initializer_list<ULONG64> ids)
{
    static ib_sge sge{0x1000, 64, 5};
    for (ULONG64 id : ids) {
        ib_recv_wr wr{};
        wr.wr_id = id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ib_recv_wr* bad = nullptr;
        ASSERT_EQ(device->post_recv(qp, &wr, &bad), 0) << "receive " << id;
    }
}

// Ranges of one chip: stags, RQT, PBL, QP ids, CQ ids, on-chip queues, L2T size.
inline g7::BusChildConfig ChipConfig(ULONG slot)
{
    g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    const ULONG ranges[g7::kResourceRangeWords] = {0, 0x8000,   0x20000, 0x8000, 0x40000, 0x10000, 64,
                                                   1024, 64, 1024, 0,      0,      4096};
    std::memcpy(c.resource_ranges, ranges, sizeof(ranges));
    c.shared_resource_slot = slot;
    return c;
}

}  // namespace iwarptest

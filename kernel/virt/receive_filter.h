// The adapter's 64 receive-filter slots, shared by the VMQ queues, the VPorts of the NIC
// switch and the PacketDirect receive queues: which NDIS filters the hardware can match,
// taking and giving back a slot (with its MAC lookup entry and its IPv4 and IPv6 filter
// ids), the copy of the NDIS parameters each slot keeps, and the receive-filter
// capabilities the adapter reports. Starting a slot's steering on a queue is elsewhere
// (G7Nic_StartFilter, G7Nic_StartViFilter, G7Nic_StartPDFilter).
//
// No lock guards a slot besides its atomic use count: the receive-filter, VMQ and
// PacketDirect OID paths (which NDIS serialises) and the adapter's power paths change
// the slots.
#pragma once

#include <ndis.h>

struct NicCtx;

// Pool tag of a slot's copy of the NDIS receive-filter parameters.
inline constexpr ULONG G7NIC_FILTER_PARAMS_TAG = 'lfpv';  // "vpfl"

// The bytes a receive-filter request occupies: the filter record and its array of field
// tests, as the record describes it. FALSE, with nothing written, when the array does
// not lie inside the Length bytes of the request, or its elements are shorter than the
// field record (they are read at the field record's size whatever their declared size).
BOOLEAN G7Nic_RxFilterParamsSize(const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length, PULONG Size);

// Takes slot FilterId - 1 for the filter Params describes (Length: the bytes the request
// holds there) and, when Program is not 0, its MAC lookup entry and its IPv4 and IPv6
// filter ids. Returns the slot (0..63), or -1 when the hardware cannot do the filter's
// tests, the request is malformed, the id is out of range or a resource is missing;
// a refusal leaves the slot as it was. The same Program must go to the release.
LONG G7Nic_AllocateRxFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length,
                            ULONG Program);
// Gives back one use of Slot and, when Program is not 0, its hardware resources. A bad
// slot or one not in use is logged and left alone. Always 0.
LONG G7Nic_FreeRxFilter(NicCtx* Adapter, ULONG Slot, ULONG Program);
// A fresh pool copy (tag 'vpfl', free it with NicFreePool) of the slot's parameters, or
// NULL when the slot keeps none or no memory is left. Slot must be 0..63.
PNDIS_RECEIVE_FILTER_PARAMETERS Get_FilterParams(NicCtx* Adapter, ULONG Slot);
// The VLAN id the slot matches (0: untagged or VLAN 0).
USHORT Get_FilterVlanId(NicCtx* Adapter, ULONG Slot);
// Frees a pool block whatever its tag.
void NicFreePool(PVOID Block);

// Whether the hardware can match the filter's field tests: destination MAC (with the
// untagged-or-zero flag) and VLAN id tests by equality on the MAC header. Fields holds
// the filter's FieldParametersArrayNumElements elements, read 56 bytes apart.
BOOLEAN _NicIsSupportedRxVMQFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params,
                                   const UCHAR* Fields);

// Fills the hardware and current receive-filter capability blocks (the physical
// function's SetupRxFilterCaps). Always 0.
NDIS_STATUS G7Nic_SetupRxFilterCapabilities(NicCtx* Adapter);
// Queues the adapter can give VMQs and VPorts: the receive queues the bus granted less
// those the adapter keeps for itself, at most 64.
ULONG G7Nic_VirtualQueueLimit(NicCtx* Adapter);

// The inner-MAC flag of a slot's saved parameters (an encapsulated frame's inner
// destination).
BOOLEAN G7Nic_RxFilterIsInnerMac(const NicCtx* Adapter, ULONG Slot);

// The slot loses its hardware for a power-down: its filter ids and its MAC entry on the
// port's VI, each given back in the form it was taken (a raw entry freed as a unicast
// one would stay taken). The slot's use, address, VLAN and parameters stay.
void G7Nic_DropRxFilterHardware(NicCtx* Adapter, ULONG Slot);
// Takes the slot's hardware again after power-up, in the form it had. FALSE when it
// cannot (what it got is given back): the caller lets the filter go.
BOOLEAN G7Nic_RebuildRxFilterHardware(NicCtx* Adapter, ULONG Slot);

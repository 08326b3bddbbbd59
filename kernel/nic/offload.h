// Task offload and encapsulation configuration of the adapter: the offload records NDIS
// reads at initialisation and through the OIDs, the offload-parameter and encapsulation
// requests, and the NVGRE and VXLAN steering on the NVGRE receive queues (G7/G8).
#pragma once

#include <ndis.h>

struct NicCtx;
struct NicRespQue;

// Offload bits of the two offload words that the configuration never sets but the
// records still describe.
inline constexpr ULONG G7NIC_OFFLOAD_LSO_V1 = 0x80000;
inline constexpr ULONG G7NIC_OFFLOAD_IPSEC = 0x200000;
inline constexpr ULONG G7NIC_OFFLOAD_IPV4_CHECKSUMS = 0x7E00;
inline constexpr ULONG G7NIC_OFFLOAD_IPV6_CHECKSUMS = 0x78000;
inline constexpr ULONG G7NIC_OFFLOAD_CHECKSUMS = 0x7FE00;

// The LSO limits the adapter reports.
inline constexpr ULONG G7NIC_LSO_MAX_OFFLOAD_SIZE = 63000;
inline constexpr ULONG G7NIC_LSO_MIN_SEGMENT_COUNT = 2;
// TCP connection offload capacity reported at most.
inline constexpr ULONG G7NIC_MAX_REPORTED_OFFLOAD_CONNECTIONS = 1024;
// Encapsulated-frame headers the adapter parses.
inline constexpr ULONG G7NIC_ENCAP_MAX_HEADER_SIZE = 256;

// Fills the offload records and registers the offload attributes (from InitializeEx).
// STATUS_INVALID_PARAMETER for NULL, else what NdisMSetMiniportAttributes returns.
NTSTATUS G7Nic_NicSetupOffload(NicCtx* Adapter);
// Rebuild the current configuration (from CurrentOffloadCaps), the default
// configuration (from the configuration's OffloadCaps) and the hardware capabilities.
void _NicOffloadSetCurrentCfg(NicCtx* Adapter);
void _NicOffloadSetDefaultCfg(NicCtx* Adapter);
void _NicOffloadSetHwCaps(NicCtx* Adapter);

// OID_TCP_OFFLOAD_PARAMETERS (set): STATUS_SUCCESS, STATUS_INVALID_PARAMETER (NULL) or
// STATUS_NOT_SUPPORTED (a request the configuration does not allow; nothing changes).
// PASSIVE_LEVEL: the NVGRE and VXLAN steering may be programmed.
NTSTATUS G7Nic_NicSetOffloadParameters(NicCtx* Adapter, PNDIS_OFFLOAD_PARAMETERS Parameters);
// OID_OFFLOAD_ENCAPSULATION (set): the encapsulation of the current configuration.
NTSTATUS G7Nic_NicSetPacketEncapsulation(NicCtx* Adapter, PNDIS_OFFLOAD_ENCAPSULATION Encapsulation);

// Fills the capability blocks the hardware-assist attributes point to: from NDIS 6.30
// the SR-IOV (NicModeOps.SetupSriov), receive-filter and QoS capabilities, below it the
// receive-filter capabilities only. STATUS_INVALID_PARAMETER for NULL.
NTSTATUS G7Nic_NicSetupHwAssistCaps(NicCtx* Adapter);

// Filter ids of an NVGRE receive queue (queue set-up and free): NVGRE takes an IPv4 and
// an IPv6 id, VXLAN an IPv4 id. STATUS_UNSUCCESSFUL when an id is missing.
NTSTATUS G7Nic_NicAllocNvgreFilt(NicCtx* Adapter, NicRespQue* Queue);
NTSTATUS G7Nic_NicAllocVxlanFilt(NicCtx* Adapter, NicRespQue* Queue);
void G7Nic_NicFreeNvgreFilt(NicCtx* Adapter, NicRespQue* Queue);
void G7Nic_NicFreeVxlanFilt(NicCtx* Adapter, NicRespQue* Queue);

// Programs (removes) the filters that steer NVGRE and VXLAN frames to an NVGRE receive
// queue (every NVGRE receive queue). Each waits for the adapter's reply, at most a
// second per filter. PASSIVE_LEVEL.
NTSTATUS G7Nic_NicSetupNvgre(NicCtx* Adapter, NicRespQue* Queue);
NTSTATUS G7Nic_NicSetupVxlan(NicCtx* Adapter, NicRespQue* Queue);
NTSTATUS G7Nic_NicStopNvgre(NicCtx* Adapter);
NTSTATUS G7Nic_NicStopVxlan(NicCtx* Adapter);

// Power-up: programs the steering of the encapsulation offloads that are on (G7/G8).
// Filters that cannot be made are logged, as at the offload's request; the offload
// stays on. PASSIVE_LEVEL.
void G7Nic_NicRestartEncapSteering(NicCtx* Adapter);

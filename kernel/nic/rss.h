// Receive-side scaling: programming the VI's RSS slots and configuration, and the
// transmit map that sends a flow on the queue of the same index as its receive queue.
#pragma once

#include <ndis.h>

struct NicCtx;
struct lld_port;

// The most RSS slots a VI has, and so the size of a slot table and of a transmit map.
inline constexpr ULONG G7NIC_MAX_RSS_SLOTS = 128;

// The hash-type flags of command 16: 0x01 always, then IPv4, IPv4 with ports, IPv6,
// IPv6 with ports.
inline constexpr ULONG G7NIC_RSS_HASH_BASE = 0x01;
inline constexpr ULONG G7NIC_RSS_HASH_IPV4 = 0x02;
inline constexpr ULONG G7NIC_RSS_HASH_IPV4_PORTS = 0x04;
inline constexpr ULONG G7NIC_RSS_HASH_IPV6 = 0x08;
inline constexpr ULONG G7NIC_RSS_HASH_IPV6_PORTS = 0x10;
inline constexpr ULONG G7NIC_RSS_HASH_ALL = 0x1F;

// Programs SlotCount RSS slots of VI ViId from QueueIds (command 15, QueueCount ids), then
// the VI's RSS configuration with every hash type, QueueIds[0] as default queue and the
// key slot (reduced modulo the adapter's key-slot count when it has one) (command 16).
// NDIS_STATUS_FAILURE when either command fails.
NDIS_STATUS G7Nic_NicSetupRSS(NicCtx* Adapter, USHORT ViId, ULONG KeySlot, ULONG SlotCount, const USHORT* QueueIds,
                              ULONG QueueCount);

// Rebuilds the transmit map of the adapter (VPortId above 63) or of a VPort: slot s of
// the map gets the index of the receive queue whose hardware id is SlotQueueIds[s], for
// s below the RSS size of Port; a slot whose id matches no queue keeps its old byte.
// The adapter's mask becomes RSS size - 1.
void G7Nic_ComputeTxQueMap(NicCtx* Adapter, lld_port* Port, const USHORT* SlotQueueIds, ULONG VPortId);

// Fills List (G7NIC_MAX_RSS_SLOTS entries) with the initial slot table: entry i is the
// hardware id of Ethernet receive queue (i mod the Ethernet receive queue count), for i
// below the VI's RSS size. Returns the number of entries filled (0 without Ethernet
// receive queues).
ULONG G7Nic_BuildRssQueueList(NicCtx* Adapter, USHORT* List);

// ---------------------------------------------------------------------------
// The OID side: checks and apply operations of OID_GEN_RECEIVE_SCALE_PARAMETERS, its V2
// form and OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES. VPortId 0-63 names a VPort of the
// NIC switch, any larger value (the OID path passes -1) the adapter itself.

struct _NDIS_RECEIVE_SCALE_PARAMETERS;
struct _NDIS_RECEIVE_SCALE_PARAMETERS_V2;
struct _NDIS_RSS_SET_INDIRECTION_ENTRIES;
struct _NDIS_RSS_SET_INDIRECTION_ENTRY;

// OID_GEN_RECEIVE_SCALE_PARAMETERS (set): check, then enable or disable and apply.
// *BytesRead gets what the request covered (0 when the check fails).
NDIS_STATUS _ReqSetRssParams(NicCtx* Adapter, ULONG VPortId, _NDIS_RECEIVE_SCALE_PARAMETERS* Parameters,
                             ULONG Length, PULONG BytesRead);
// The classic checks; *HashFunction gets the request's hash function when it changes it.
NDIS_STATUS _ReqVerifyRssParams(NicCtx* Adapter, const _NDIS_RECEIVE_SCALE_PARAMETERS* Parameters, ULONG Length,
                                PULONG HashFunction);
NDIS_STATUS G7Nic_NicSetRss(NicCtx* Adapter, ULONG VPortId, const _NDIS_RECEIVE_SCALE_PARAMETERS* Parameters,
                            ULONG BytesRead);
// The RSSv2 checks and apply.
NDIS_STATUS _ReqVerifyRssParamsv2(NicCtx* Adapter, ULONG VPortId, const _NDIS_RECEIVE_SCALE_PARAMETERS_V2* Parameters,
                                  ULONG Length, PULONG HashFunction);
NDIS_STATUS G7Nic_NicSetRssv2(NicCtx* Adapter, ULONG VPortId, _NDIS_RECEIVE_SCALE_PARAMETERS_V2* Parameters);
// OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES: the request's checks, then the per-entry
// updates (each entry's result in its status field; the request itself succeeds).
NDIS_STATUS _ReqVerifyIteParamsv2(NicCtx* Adapter, const _NDIS_RSS_SET_INDIRECTION_ENTRIES* Request, ULONG Length);
NDIS_STATUS G7Nic_NicUpdateRssEntries(NicCtx* Adapter, _NDIS_RSS_SET_INDIRECTION_ENTRIES* Request);
// Maps the target's processor table to receive queues and programs the VI's slots.
void G7Nic_SetIndirectionTable(NicCtx* Adapter, ULONG VPortId);
// Reprograms the stored hash configuration and table (PacketDirect gives queues back).
NDIS_STATUS G7Nic_NicRestoreRss(NicCtx* Adapter, ULONG VPortId);
// The RSS settings NDIS made for VPortId written again after power-up (the adapter
// forgot them): the hash key, then what G7Nic_NicRestoreRss writes.
NDIS_STATUS G7Nic_NicReplayRss(NicCtx* Adapter, ULONG VPortId);
// 0 when the packed processor (group in bits 0-15, number in bits 16-23) is in the
// adapter's RSS processor list, else NDIS_STATUS_INVALID_DATA. VPortId is not used.
NDIS_STATUS _VerifyRssProcessor(NicCtx* Adapter, ULONG VPortId, ULONG PackedProcessor);

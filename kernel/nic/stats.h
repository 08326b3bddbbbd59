// Adapter statistics as the OID queries report them: the port's MAC counters in the
// register window and the per-queue counters of the Ethernet queues.
#pragma once

#include <ndis.h>

struct NicCtx;
struct CommonCtx;

// Offsets of the per-port MAC counters: counter R of port p is the 64-bit word at
// G7NIC_REG_PORT_STATS + p * G7NIC_REG_PORT_STATS_STRIDE + R of the register window.
inline constexpr ULONG G7NIC_REG_PORT_STATS = 0x20000;
inline constexpr ULONG G7NIC_REG_PORT_STATS_STRIDE = 0x2000;
inline constexpr ULONG G7NIC_PORT_STAT_TX_OCTETS = 0x400;
inline constexpr ULONG G7NIC_PORT_STAT_TX_FRAMES = 0x408;
inline constexpr ULONG G7NIC_PORT_STAT_TX_BCAST = 0x410;
inline constexpr ULONG G7NIC_PORT_STAT_TX_MCAST = 0x418;
inline constexpr ULONG G7NIC_PORT_STAT_TX_UCAST = 0x420;
inline constexpr ULONG G7NIC_PORT_STAT_TX_ERROR = 0x428;
inline constexpr ULONG G7NIC_PORT_STAT_TX_DROP = 0x468;
inline constexpr ULONG G7NIC_PORT_STAT_RX_OCTETS = 0x540;
inline constexpr ULONG G7NIC_PORT_STAT_RX_FRAMES = 0x548;
inline constexpr ULONG G7NIC_PORT_STAT_RX_BCAST = 0x550;
inline constexpr ULONG G7NIC_PORT_STAT_RX_MCAST = 0x558;
inline constexpr ULONG G7NIC_PORT_STAT_RX_UCAST = 0x560;
inline constexpr ULONG G7NIC_PORT_STAT_RX_MTU_ERROR = 0x568;
inline constexpr ULONG G7NIC_PORT_STAT_RX_MTU_CRC_ERROR = 0x570;
inline constexpr ULONG G7NIC_PORT_STAT_RX_CRC_ERROR = 0x578;
inline constexpr ULONG G7NIC_PORT_STAT_RX_LEN_ERROR = 0x580;
inline constexpr ULONG G7NIC_PORT_STAT_RX_SYM_ERROR = 0x588;
inline constexpr ULONG G7NIC_PORT_STAT_RX_NO_BUFFER = 0x610;

// Statistics OID_GEN_STATISTICS reports.
inline constexpr ULONG G7NIC_SUPPORTED_STATISTICS = 0x3F87FF;

// One statistic into *Value: an OID code, or one of the raw counter offsets
// G7NIC_PORT_STAT_TX_OCTETS, G7NIC_PORT_STAT_TX_DROP and G7NIC_PORT_STAT_RX_OCTETS.
// Any other code reads 0. The QueryStatistic operation of the physical function;
// always NDIS_STATUS_SUCCESS.
NDIS_STATUS G7Nic_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value);

// The OID_GEN_STATISTICS answer: the port's counters through the adapter's
// QueryStatistic operation and the sums over the Ethernet queues.
void G7Nic_FillStatisticsInfo(NicCtx* Adapter, PNDIS_STATISTICS_INFO Info);
// The OID_TCP_RSC_STATISTICS answer: the coalescing counters of the Ethernet receive
// queues; the header stays zero.
void G7Nic_FillRscStatisticsInfo(NicCtx* Adapter, PNDIS_RSC_STATISTICS_INFO Info);

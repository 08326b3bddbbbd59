// Transmit work requests of the Ethernet rings: the plain request with its large-send
// header, the encapsulated forms, immediate data, the ULPTX scatter-gather list (also
// written by the control and offload rings), the NVGRE loopback forward, and the
// doorbell or unwinding that ends each.
#pragma once

#include <ndis.h>

struct NicCtx;
struct NicTxQue;
struct NicTxNbCtx;
struct lld_port;

// Largest frame that goes inline in the work request instead of by scatter list.
inline constexpr ULONG G7NIC_MAX_IMMEDIATE_TX_LENGTH = 96;

// Whether a frame of Length bytes is sent as immediate data (the CanSendImmediate
// operation of the physical function).
BOOLEAN G7Nic_IsImmediateTx(ULONG Length);

// Flits (8-byte units) of a ULPTX scatter-gather list of N entries (0 for none).
inline constexpr ULONG G7Nic_SglFlits(ULONG N) { return N == 0 ? 0 : 3 * (N - 1) / 2 + ((N - 1) & 1) + 2; }

// Work-request size of a G7/G8 frame in flits.
void _NicNumTxFlits(const NicCtx* Adapter, ULONG Nsge, ULONG Length, BOOLEAN Lso, PULONG Flits, BOOLEAN Encapsulated);

// The checksum control word of a frame from its checksum request (the NBL's
// TcpIpChecksum information), the Ethernet-length code and the IP header length.
void _NicGetTxCsumCtrl(NicCtx* Adapter, ULONG ChecksumInfo, ULONG EthLenCode, ULONG IpHdrLen, ULONG Reserved,
                       PULONG64 CsumCtrl);
void _NicGetTxCsumCtrlEncap(NicCtx* Adapter, ULONG ChecksumInfo, ULONG EthLenCode, ULONG IpHdrLen, ULONG Reserved,
                            PULONG64 CsumCtrl, BOOLEAN InnerIpv6);

// Reserve, build and ring (or unwind) one net buffer's work request.
NTSTATUS _NicSendPktEth(NicTxNbCtx* Ctx);
NTSTATUS _NicSendPktEncap(NicTxNbCtx* Ctx);
NTSTATUS _NicSendPktEncapG9(NicTxNbCtx* Ctx);

// Copies the frame's Length bytes to Dest, continuing at WrapBase at the ring end.
NTSTATUS _NicSendImmData(NicTxQue* Queue, ULONG Length, PNET_BUFFER Nb, PUCHAR Dest, PUCHAR WrapBase);

// Writes the ULPTX list of Nsge entries from First (adding up to TotalLength) at Dest;
// RingEnd is the ring's end, WrEnd the work request's end (Dest + flits * 8, before
// wrapping) and WrapBase the ring start when the request crosses the ring end.
NTSTATUS _NicWriteSgl(NicCtx* Adapter, PSCATTER_GATHER_ELEMENT First, ULONG TotalLength, ULONG Nsge,
                      PUCHAR RingEnd, PUCHAR Dest, PUCHAR WrEnd, PUCHAR WrapBase);

// The transmit channel of a port: the interface of its frames' TX_PKT_XT.
ULONG G7Nic_GetTxChan(lld_port* Port);
// The egress-update bits of a work request's word 1 for a request that must be
// reclaimed on its own (nothing else may follow it): an update, with an interrupt while
// fewer than OutstandingEqus of the queue's are outstanding (*Counted: this one took one).
ULONG G7Nic_TxUpdateBits(NicTxQue* Queue, BOOLEAN* Counted);

// The one-descriptor forward request of the NVGRE hairpin.
NTSTATUS G7NIC_SendNvgreFwdPkt(NicTxNbCtx* FwdCtx, PSCATTER_GATHER_LIST Sgl, USHORT VlanTci);

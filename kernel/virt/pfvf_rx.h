// The physical function's side of the PF-VF channel for RDMA messages: a message of a
// virtual function's connection goes to that function.
#pragma once

#include <wdm.h>

struct NicCtx;
struct NicRxBufList;

// The owner word a message gets when it belongs to no virtual function's connection:
// the caller hands it to the physical function's own iWARP provider.
inline constexpr ULONG G7NIC_PFVF_NOT_A_VF = 0xFFFF;

// 0 when handled (or when *Owner is G7NIC_PFVF_NOT_A_VF), non-zero when the channel
// cannot take the message now. BufList as for xriw_uld_rx_handler.
int PfVf_Pf_uld_rx_handler(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList, ULONG* Owner);

// Test seam until the channel exists.
extern int (*PfVf_Pf_uld_rx_handlerTestHook)(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList,
                                             ULONG* Owner);

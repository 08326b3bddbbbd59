// The physical function's side of the PF-VF channel for RDMA messages.
#include "virt/pfvf_rx.h"

int (*PfVf_Pf_uld_rx_handlerTestHook)(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList,
                                      ULONG* Owner) = NULL;

int PfVf_Pf_uld_rx_handler(NicCtx* Adapter, const UCHAR* Entry, NicRxBufList* BufList, ULONG* Owner)
{
    if (PfVf_Pf_uld_rx_handlerTestHook != NULL) return PfVf_Pf_uld_rx_handlerTestHook(Adapter, Entry, BufList, Owner);
    // TODO(PF-VF channel: match the message's connection against the virtual functions'
    // and forward it; until the channel exists no connection belongs to a VF)
    *Owner = G7NIC_PFVF_NOT_A_VF;
    return 0;
}

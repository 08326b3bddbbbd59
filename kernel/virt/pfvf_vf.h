// The virtual function's end of the PF-VF channel: it asks the physical function for
// RDMA resources and puts its work requests on the adapter through it, and hands the
// adapter messages the physical function forwards to its own iWARP provider.
#pragma once

#include <g7_pfvf.h>
#include <ndis.h>

struct NicCtx;
typedef struct _tarnet_lower_layer_info tarnet_lower_layer_info;
typedef struct _pkt_ctx pkt_ctx;
typedef struct _skb skb;

// What a configuration-block notice (OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK) asks: mask 2
// re-reads the VLAN id, any other mask the responses.
NDIS_STATUS PfVf_Vf_BlocksInvalidated(NicCtx* Adapter, ULONG64 BlockMask);

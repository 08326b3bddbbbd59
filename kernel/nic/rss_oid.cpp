// Receive-side scaling requests from the OID path.
#include "nic/rss.h"

#include "nic/adapter.h"

// TODO(receive-side scaling: the checks and the apply operations)
NDIS_STATUS _ReqSetRssParams(NicCtx*, ULONG, _NDIS_RECEIVE_SCALE_PARAMETERS*, ULONG, PULONG BytesRead)
{
    *BytesRead = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS _ReqVerifyRssParams(NicCtx*, const _NDIS_RECEIVE_SCALE_PARAMETERS*, ULONG, PULONG)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS G7Nic_NicSetRss(NicCtx*, ULONG, const _NDIS_RECEIVE_SCALE_PARAMETERS*, ULONG)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS _ReqVerifyRssParamsv2(NicCtx*, ULONG, const _NDIS_RECEIVE_SCALE_PARAMETERS_V2*, ULONG, PULONG)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS G7Nic_NicSetRssv2(NicCtx*, ULONG, _NDIS_RECEIVE_SCALE_PARAMETERS_V2*) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS _ReqVerifyIteParamsv2(NicCtx*, const _NDIS_RSS_SET_INDIRECTION_ENTRIES*, ULONG)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS G7Nic_NicUpdateRssEntries(NicCtx*, _NDIS_RSS_SET_INDIRECTION_ENTRIES*) { return NDIS_STATUS_NOT_SUPPORTED; }
void G7Nic_SetIndirectionTable(NicCtx*, ULONG) {}
NDIS_STATUS G7Nic_NicRestoreRss(NicCtx*, ULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS _VerifyRssProcessor(NicCtx*, ULONG, ULONG) { return NDIS_STATUS_INVALID_DATA; }

// The virtual functions' configuration blocks: the OIDs that carry them to the physical
// function, and the virtual function's notice that its blocks changed.
#include "nic/trace_log.h"

#include "virt/pfvf_config.h"

#include "nic/adapter.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_vf.h"

namespace {

constexpr ULONG kParamsSize = sizeof(NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS);

// The request's parameters and the block area they name: FALSE when the area does not
// lie inside the request's buffer (a guest chooses the offset and the length).
BOOLEAN _BlockArea(PVOID Buffer, ULONG BufferLength, NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS* Params,
                   PUCHAR* Area)
{
    RtlCopyMemory(Params, Buffer, kParamsSize);
    const ULONG64 end = (ULONG64)Params->BufferOffset + Params->Length;
    if (Params->BufferOffset < kParamsSize || end > BufferLength) return FALSE;
    *Area = (PUCHAR)Buffer + Params->BufferOffset;
    return TRUE;
}

}  // namespace

NDIS_STATUS PfVf_Pf_WriteConfigBlock(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesRead = kParamsSize;
    set.BytesNeeded = kParamsSize;
    if (set.InformationBufferLength < kParamsSize || set.InformationBuffer == NULL) return NDIS_STATUS_INVALID_LENGTH;
    if (((const NDIS_OBJECT_HEADER*)set.InformationBuffer)->Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS params;
    PUCHAR area;
    if (!_BlockArea(set.InformationBuffer, set.InformationBufferLength, &params, &area) ||
        params.VFId >= PFVF_MAX_VFS || params.Length > PFVF_CHUNK_MAX)
        return NDIS_STATUS_INVALID_PARAMETER;
    const ULONG id = params.BlockId & ~PFVF_BLOCK_FLAGS;
    if ((params.BlockId & PFVF_BLOCK_DIRECT) == 0 && id < PFVF_BLOCK_FIRST_SLOT) return NDIS_STATUS_INVALID_PARAMETER;
    return PfVf_Pf_TakeChunk(Adapter, params.VFId, params.BlockId, area, params.Length) == STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_INVALID_PARAMETER;
}

NDIS_STATUS PfVf_Pf_OidReadConfigBlock(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& method = Request->DATA.METHOD_INFORMATION;
    method.BytesRead = kParamsSize;
    method.BytesNeeded = kParamsSize;
    method.BytesWritten = 0;
    // The parameters come in, the block goes out: the one buffer is as long as the
    // longer of the two, but the block area must lie in the output, or a success would
    // claim more written than the output holds.
    const ULONG length = method.InputBufferLength > method.OutputBufferLength ? method.InputBufferLength
                                                                             : method.OutputBufferLength;
    if (length < kParamsSize || method.InformationBuffer == NULL) return NDIS_STATUS_INVALID_LENGTH;
    if (((const NDIS_OBJECT_HEADER*)method.InformationBuffer)->Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_SRIOV_READ_VF_CONFIG_BLOCK_PARAMETERS params;
    PUCHAR area;
    if (!_BlockArea(method.InformationBuffer, method.OutputBufferLength, &params, &area) ||
        params.VFId >= PFVF_MAX_VFS)
        return NDIS_STATUS_INVALID_PARAMETER;
    const ULONG id = params.BlockId & ~PFVF_BLOCK_FLAGS;
    if (id == PFVF_BLOCK_ADAPTER_INFO) {
        const NDIS_STATUS status = PfVf_Pf_AdapterInfo(Adapter, params.VFId, area, params.Length);
        if (status == NDIS_STATUS_SUCCESS) method.BytesWritten = params.BufferOffset + PFVF_INFO_SIZE;
        // A guest that reads the block into less than it takes is told the buffer that
        // would hold it: the request's own size is what it already gave.
        if (status == NDIS_STATUS_BUFFER_TOO_SHORT) method.BytesNeeded = params.BufferOffset + PFVF_INFO_SIZE;
        return status;
    }
    if (id < PFVF_BLOCK_FIRST_SLOT) return NDIS_STATUS_SUCCESS;
    ULONG copied = 0;
    if (PfVf_Pf_ReadConfigBlock(Adapter, params.VFId, id, area, params.Length, &copied) != STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_PARAMETER;
    method.BytesWritten = params.BufferOffset + copied;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PfVf_Vf_ConfigBlockInvalidated(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& method = Request->DATA.METHOD_INFORMATION;
    ULONG64 mask = 3;
    if (method.InformationBuffer != NULL && method.InputBufferLength >= sizeof(NDIS_SRIOV_VF_INVALIDATE_CONFIG_BLOCK_INFO))
        mask = ((const NDIS_SRIOV_VF_INVALIDATE_CONFIG_BLOCK_INFO*)method.InformationBuffer)->BlockMask;
    return PfVf_Vf_BlocksInvalidated(Adapter, mask);
}

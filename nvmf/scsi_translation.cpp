// SCSI requests to NVMe commands: the CDB check, the opcode table, the command builders,
// reads and writes, and the requests answered from what the driver holds.
#include "trace.h"

#include "scsi_translation.h"

namespace {

// Turns SCSI requests into NVMe commands or answers them from state the driver already has.
// NVMeTranslateScsiCommand vets the CDB, settles the requests that need no namespace, looks the
// namespace up and dispatches by opcode; its result tells whether the request is answered, refused
// or ready to submit. The shared state is the command context in the SRB extension, whose
// submission entry, data fields and Completion the builders fill. NVMeTranslationCompletion takes
// over when a command ends and may submit another, such as a commit after a firmware download.
// Temporary buffers are freed at once or through a list that a DPC drains.
inline ULONG _Be16(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }
inline ULONG _Be24(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 16 | _Be16(p + 1); }
inline ULONG _Be32(const UCHAR* p) { return static_cast<ULONG>(p[0]) << 24 | _Be24(p + 1); }
inline ULONG64 _Be64(const UCHAR* p) { return static_cast<ULONG64>(_Be32(p)) << 32 | _Be32(p + 4); }

// Clears the whole entry because one context carries several commands in turn for some requests,
// and dwords left from the previous one would go out with the next.
void _ClearEntry(NvmeCommandContext* context, UCHAR opcode, ULONG nsid)
{
    RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
    context->SubmissionEntry[0] = opcode;
    NVMePut32(context->SubmissionEntry, 4, nsid);
    if (context->Srb != NULL) context->Srb->SrbStatus = SRB_STATUS_PENDING;
}

// Queue 0 is the admin queue. A later I/O command in the same context has to set OwnQueue back to
// 0, as NVMeBuildFlush does.
void _AdminEntry(NvmeCommandContext* context, UCHAR opcode, ULONG nsid)
{
    _ClearEntry(context, opcode, nsid);
    context->OwnQueue = 1;
    context->QueueId = 0;
}

ULONG _Refuse(PSCSI_REQUEST_BLOCK srb, ULONG kind)
{
    srb->DataTransferLength = 0;
    NVMeSetTranslationError(srb, kind);
    return NVME_XLAT_FAILED;
}

ULONG _Unsupported(PSCSI_REQUEST_BLOCK srb)
{
    NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_IO, "SCSI operation %#x not supported", srb->Cdb[0]);
    srb->DataTransferLength = 0;
    // Set before NVMeSetSenseData, which ORs SRB_STATUS_AUTOSENSE_VALID into it; the other order
    // would lose the flag.
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, 0x5, 0x20, 0);
    return NVME_XLAT_UNSUPPORTED;
}

ULONG _Answered(PSCSI_REQUEST_BLOCK srb)
{
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD_;
    return NVME_XLAT_ANSWERED;
}

// NULL for a target number outside the array, so callers test the result before using it.
NvmeTargetSlot* _Slot(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    return srb->TargetId < NVME_MAX_TARGETS ? &extension->Targets[srb->TargetId] : NULL;
}

// Reads and writes: the CDB's LBA and block count, checked against the namespace.
ULONG _TranslateReadWrite(PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context, NvmeNamespaceRecord* ns, BOOLEAN write)
{
    const UCHAR* cdb = srb->Cdb;
    ULONG64 lba = 0;
    ULONG blocks = 0;
    ULONG fua = 0;
    switch (cdb[0]) {
    case 0x08: case 0x0A:
        lba = (static_cast<ULONG>(cdb[1] & 0x1F) << 16) | _Be16(cdb + 2);
        // In the 6-byte form a count of 0 means 256 blocks; in the longer forms it means none and
        // is answered below without a command.
        blocks = cdb[4] == 0 ? 256 : cdb[4];
        // The 6-byte CDB has no FUA bit to read, so these commands go out with FUA set.
        fua = 1;
        break;
    case 0x28: case 0x2A:
        lba = _Be32(cdb + 2);
        blocks = _Be16(cdb + 7);
        fua = (cdb[1] >> 3) & 1;
        break;
    case 0xA8: case 0xAA:
        lba = _Be32(cdb + 2);
        blocks = _Be32(cdb + 6);
        fua = (cdb[1] >> 3) & 1;
        break;
    default:
        lba = _Be64(cdb + 2);
        blocks = _Be32(cdb + 10);
        fua = (cdb[1] >> 3) & 1;
        break;
    }
    if (blocks == 0) {
        srb->DataTransferLength = 0;
        return _Answered(srb);
    }
    context->Completion = NULL;
    // Also marks the SRB pending; each refusal below overwrites that with its own status.
    _ClearEntry(context, write ? 0x01 : 0x02, ns->Nsid);
    PVOID mdl = NULL;
    if (StorPortGetOriginalMdl(context->DeviceExtension, srb, &mdl) != STOR_STATUS_SUCCESS || mdl == NULL) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "no MDL for a read or write");
        return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
    }
    context->DataMdl = static_cast<PMDL>(mdl);
    context->HasData = 1;
    // The range check is written so that neither sum can wrap.
    const ULONG64 nsze = NVMeGet64(ns->Identify, NVME_IDNS_NSZE);
    // The second test can subtract because the first has ruled out lba > nsze. With 1000 blocks,
    // LBA 996 takes 4 blocks and refuses 5. The count must also stay below 0x10000, as the command
    // has 16 bits for it.
    if (lba > nsze || blocks > nsze - lba || blocks >= 0x10000) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, 0x5, 0x21, 0);
        return NVME_XLAT_FAILED;
    }
    // Widened before the shift, since a large count times the block size can pass 32 bits.
    const ULONG64 bytes = static_cast<ULONG64>(blocks) << NVMeNamespaceFormatShift(ns);
    if (srb->DataTransferLength < bytes) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
        NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, 0x5, 0x24, 0);
        return NVME_XLAT_FAILED;
    }
    // Trims a larger buffer to what the CDB asks for. The cast loses nothing, as bytes is no more
    // than the 32-bit length it was compared with.
    srb->DataTransferLength = static_cast<ULONG>(bytes);
    NVMePut32(context->SubmissionEntry, 40, static_cast<ULONG>(lba));
    NVMePut32(context->SubmissionEntry, 44, static_cast<ULONG>(lba >> 32));
    // The block count starts from 0 and FUA is bit 30: 8 blocks with FUA give 0x40000007. A count
    // of 0 would wrap here, which is why it is answered earlier.
    NVMePut32(context->SubmissionEntry, 48, (blocks - 1) | fua << 30);
    return NVME_XLAT_SUBMIT;
}

// Reports no sense, since the sense of a failed request is already returned with that request. Bit
// 0 of byte 1 chooses descriptor format (0x72) over fixed format (0x70).
ULONG _RequestSense(PSCSI_REQUEST_BLOCK srb)
{
    UCHAR data[18] = {};
    ULONG size;
    if (srb->Cdb[1] & 1) {
        data[0] = 0x72;
        size = 16;  // the 8-byte header zero-filled to the allocation length
    } else {
        data[0] = 0x70;
        // The additional length: 10 bytes after the first 8 make up the 18 of fixed-format sense.
        data[7] = 10;
        size = 18;
    }
    const ULONG allocation = srb->Cdb[4];
    NVMeReturnData(srb, data, size < allocation ? size : allocation);
    return _Answered(srb);
}

ULONG _ReportLuns(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    const UCHAR select = srb->Cdb[2];
    if (select != 0 && select != 1 && select != 2 && select != 0x10 && select != 0x11 && select != 0x12)
        return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
    NvmeTargetSlot* slot = _Slot(extension, srb);
    ULONG n = slot != NULL ? slot->NamespaceCount : 0;
    // These selections ask for kinds of units that the driver does not have, so they get a valid
    // but empty list, not an error.
    if (select == 1 || select == 0x10 || select == 0x12 || (select == 0x11 && srb->Lun != 0)) n = 0;
    UCHAR list[8 + NVME_MAX_NAMESPACES * 8];
    RtlZeroMemory(list, sizeof(list));
    ULONG listed = 0;
    // Storport addresses the units below the Namespaces setting only (its logical unit
    // count): a namespace past them is not listed, as no request could reach it.
    const ULONG addressable = extension->Namespaces < NVME_MAX_NAMESPACES ? extension->Namespaces : NVME_MAX_NAMESPACES;
    // With no slot n is 0, so the loop never dereferences it. The index i is the LUN and gaps are
    // kept: namespaces at 0 and 2 are listed as LUNs 0 and 2, with a list length of 16.
    for (ULONG i = 0; i < addressable && listed < n; i++) {
        const NvmeNamespaceRecord* ns = slot->Namespaces[i];
        // The acquire read comes first, so the identify data is not read ahead of the state that
        // says the record is usable.
        if (ns == NULL || ReadAcquire(&ns->UsableState) != 1 || NVMeGet64(ns->Identify, NVME_IDNS_NSZE) == 0) continue;
        // The low four bits of byte 26 select a 4-byte format descriptor from byte 128 on; its
        // first two bytes are the metadata size. Format 1 is at 132.
        const ULONG format = ns->Identify[26] & 0xF;
        if (NVMeGet16(ns->Identify, 128 + 4 * format) != 0) continue;  // formats with metadata are not served
        list[8 + listed * 8 + 1] = static_cast<UCHAR>(i);
        listed++;
    }
    // The list length states what is listed, so an initiator sizing its next request
    // by it gets the whole list.
    const ULONG length = listed * 8;
    list[0] = static_cast<UCHAR>(length >> 24);
    list[1] = static_cast<UCHAR>(length >> 16);
    list[2] = static_cast<UCHAR>(length >> 8);
    list[3] = static_cast<UCHAR>(length);
    const ULONG allocation = _Be32(srb->Cdb + 6);
    const ULONG total = length + 8;
    NVMeReturnData(srb, list, total < allocation ? total : allocation);
    return _Answered(srb);
}

// Maps the power condition to NVMe power state 0, answers condition 7 without a command and
// refuses the rest. Condition 2 with modifier 2 is accepted, with modifier 3 refused. Both the
// translation and the completion of the Flush call it.
ULONG _TranslatePowerCondition(PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context)
{
    const ULONG condition = srb->Cdb[4] >> 4;
    const ULONG modifier = srb->Cdb[3] & 0xF;
    const bool powerState0 = ((condition == 0 || condition == 1) && modifier == 0) ||
                             (condition == 2 && modifier <= 2) || (condition == 3 && modifier <= 1);
    if (powerState0) {
        NVMeBuildSetFeatures(context, 0x02, 0);
        return NVME_XLAT_SUBMIT;
    }
    if (condition == 7) return _Answered(srb);
    return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
}

ULONG _StartStopUnit(PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context, NvmeNamespaceRecord* ns)
{
    srb->DataTransferLength = 0;
    if (srb->Cdb[1] & 1) return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
    // NO_FLUSH skips straight to the power condition. Otherwise a Flush goes first and
    // _StartStopUnitComplete handles the power condition, so a condition that is not supported is
    // refused only after the Flush.
    if (srb->Cdb[4] & 0x04) return _TranslatePowerCondition(srb, context);
    context->Completion = NVMeTranslationCompletion;
    _ClearEntry(context, 0x00, ns->Nsid);
    return NVME_XLAT_SUBMIT;
}

// Mode 5 downloads an image and commits it from _WriteBufferComplete, mode 14 only downloads, and
// mode 15 only commits what was downloaded before.
ULONG _WriteBuffer(PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context)
{
    const ULONG mode = srb->Cdb[1] & 0x1F;
    const ULONG offset = _Be24(srb->Cdb + 3);
    const ULONG length = _Be24(srb->Cdb + 6);
    if (mode == 5 || mode == 14) {
        // The image moves in whole dwords from a dword offset: anything else cannot be
        // described to the controller (and a length of 0 would wrap NUMD).
        if (length == 0 || (length & 3) != 0 || (offset & 3) != 0 || srb->DataTransferLength < length ||
            srb->DataBuffer == NULL)
            return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
        // Both values are in dwords and the length counts from 0: 4096 bytes at offset 8192 become
        // 1023 and 2048.
        NVMeBuildFirmwareDownload(context, length / 4 - 1, offset / 4);
        // The image is described by the SRB's own pages, however many (the command path
        // registers only the parameter list's length of them).
        PVOID mdl = NULL;
        if (StorPortGetOriginalMdl(context->DeviceExtension, srb, &mdl) != STOR_STATUS_SUCCESS || mdl == NULL ||
            MmGetMdlByteCount(static_cast<PMDL>(mdl)) < length) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "no MDL for a firmware image");
            return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
        }
        context->DataMdl = static_cast<PMDL>(mdl);
        context->HasData = 1;
        context->Completion = NVMeTranslationCompletion;
        return NVME_XLAT_SUBMIT;
    }
    if (mode == 15) {
        _AdminEntry(context, 0x10, 0);
        // The buffer ID serves as the firmware slot, and 0x08 is commit action 1, which stores the
        // image and activates it at the next reset. Buffer ID 2 gives 0x0A.
        NVMePut32(context->SubmissionEntry, 40, static_cast<ULONG>(srb->Cdb[2]) | 0x08);
        context->Completion = NULL;
        srb->DataTransferLength = 0;
        return NVME_XLAT_SUBMIT;
    }
    return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
}

// After the Flush of a START STOP UNIT: the power condition.
ULONG _StartStopUnitComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    // Cleared so that the Set Features does not complete through here as well, which would submit
    // it again without end.
    context->Completion = NULL;
    const ULONG disposition = _TranslatePowerCondition(srb, context);
    if (disposition == NVME_XLAT_ANSWERED) return NVME_STEP_DONE;
    if (disposition != NVME_XLAT_SUBMIT) return NVME_STEP_FAILED;
    NVMeSubmitNextCommand(extension, context, FALSE, FALSE);
    return NVME_STEP_SUBMITTED;
}

ULONG _WriteBufferComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if ((srb->Cdb[1] & 0x1F) != 5) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD_;
        return NVME_STEP_DONE;
    }
    // As in _StartStopUnitComplete, this keeps the commit from triggering another commit. The data
    // fields are cleared too, as Firmware Commit carries no data and the download's MDL is still
    // in the context.
    context->Completion = NULL;
    context->HasData = 0;
    context->DataMdl = NULL;
    _AdminEntry(context, 0x10, 0);
    NVMePut32(context->SubmissionEntry, 40, static_cast<ULONG>(srb->Cdb[2]) | 0x08);
    NVMeSubmitNextCommand(extension, context, FALSE, FALSE);
    return NVME_STEP_SUBMITTED;
}

}  // namespace

ULONG NVMeNamespaceFormatShift(const NvmeNamespaceRecord* ns)
{
    const ULONG format = ns->Identify[26] & 0xF;
    // Byte 2 of the format descriptor is the block size as a power of two: 12 means 4096 bytes.
    return ns->Identify[128 + 4 * format + 2];
}

// Copies no more than the host's buffer takes and sets DataTransferLength to the bytes copied, 0
// without a buffer. `data` must hold at least `size` bytes.
void NVMeReturnData(PSCSI_REQUEST_BLOCK srb, const void* data, ULONG size)
{
    ULONG n = size < srb->DataTransferLength ? size : srb->DataTransferLength;
    if (srb->DataBuffer == NULL) n = 0;
    if (n != 0) RtlCopyMemory(srb->DataBuffer, data, n);
    srb->DataTransferLength = n;
}

// Returns 0 to go on; any other value is the final disposition. An opcode must be listed here
// before a case in NVMeTranslateScsiCommand can see it, and being listed does not mean it is
// supported: 0x04, 0xA2 and 0xB5 are turned down later.
ULONG NVMeValidateCdb(PSCSI_REQUEST_BLOCK srb)
{
    // The control byte is the last byte of the CDB, so its index follows from the opcode's CDB
    // length of 6, 10, 12 or 16.
    ULONG control;
    switch (srb->Cdb[0]) {
    case 0x00: case 0x03: case 0x04: case 0x08: case 0x0A: case 0x12: case 0x15: case 0x1A: case 0x1B:
        control = 5;
        break;
    case 0x25: case 0x28: case 0x2A: case 0x35: case 0x3B: case 0x4D: case 0x55: case 0x5A: case 0x5E: case 0x5F:
        control = 9;
        break;
    case 0xA0: case 0xA2: case 0xA8: case 0xAA: case 0xB5:
        control = 11;
        break;
    case 0x88: case 0x8A: case 0x91: case 0x9E:
        control = 15;
        break;
    default:
        return _Unsupported(srb);
    }
    // Bit 2 is NACA, which asks for auto contingent allegiance; such requests are refused.
    if (srb->Cdb[control] & 0x04) return _Refuse(srb, NVME_XLAT_ERROR_FIELD_IN_CDB);
    return 0;
}

// The LUN is the index into the target's namespaces. Returns 0 when found and 4 otherwise; *ns is
// NULL on failure, so callers may test the pointer and ignore the result.
ULONG NVMeGetActiveNamespace(NvmeCommandContext* context, NvmeNamespaceRecord** ns)
{
    *ns = NULL;
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (srb == NULL || srb->TargetId >= NVME_MAX_TARGETS || srb->Lun >= NVME_MAX_NAMESPACES) return 4;
    NvmeNamespaceRecord* record = context->DeviceExtension->Targets[srb->TargetId].Namespaces[srb->Lun];
    if (record == NULL || ReadAcquire(&record->UsableState) != 1) return 4;
    *ns = record;
    return 0;
}

void NVMeBuildGetFeatures(NvmeCommandContext* context, ULONG fid)
{
    _AdminEntry(context, 0x0A, 0);
    NVMePut32(context->SubmissionEntry, 40, fid);
    // Feature 3, LBA Range Type, moves a data buffer, so its data fields are left for the caller.
    // The other features get theirs cleared, in case an earlier command had set them.
    if (fid != 3) {
        context->HasData = 0;
        context->DataMdl = NULL;
    }
}

void NVMeBuildSetFeatures(NvmeCommandContext* context, ULONG fid, ULONG value)
{
    _AdminEntry(context, 0x09, 0);
    NVMePut32(context->SubmissionEntry, 40, fid);
    NVMePut32(context->SubmissionEntry, 44, value);
    if (fid != 3) {
        context->HasData = 0;
        context->DataMdl = NULL;
    }
}

void NVMeBuildGetLogPage(NvmeCommandContext* context, ULONG logId)
{
    ULONG nsid = 0xFFFFFFFF;
    // A dword count that starts from 0: 30 means 31 dwords, or 124 bytes, which is also the length
    // mapped below.
    ULONG numdl = logId == 1 ? 2 : 30;
    if (logId == 2) {
        NvmeNamespaceRecord* ns = NULL;
        const NvmeTargetSlot* slot = &context->DeviceExtension->Targets[context->TargetIndex % NVME_MAX_TARGETS];
        // Log 2 is asked per namespace only if the controller offers that (bit 0 of byte 261);
        // otherwise NSID 0xFFFFFFFF asks for the whole controller.
        if ((slot->ControllerData[261] & 1) && NVMeGetActiveNamespace(context, &ns) == 0) nsid = ns->Nsid;
    }
    _AdminEntry(context, 0x02, nsid);
    NVMePut32(context->SubmissionEntry, 40, numdl << 16 | logId);
    NvmeTranslationArea* area = NVMeTranslation(context);
    // Nothing is mapped without a buffer, so NVMeAllocateTranslationBuffer has to succeed before
    // this builder runs.
    if (area->Buffer != NULL) NVMePrepareMDL(context->DeviceExtension, context, area->Buffer, (numdl + 1) * 4);
}

void NVMeBuildFlush(NvmeCommandContext* context)
{
    NvmeNamespaceRecord* ns = NULL;
    NVMeGetActiveNamespace(context, &ns);
    _ClearEntry(context, 0x00, ns != NULL ? ns->Nsid : 0);
    context->OwnQueue = 0;
}

// Takes numd as the dword count less one and offset in dwords. The data fields are not touched;
// the caller attaches the image.
void NVMeBuildFirmwareDownload(NvmeCommandContext* context, ULONG numd, ULONG offset)
{
    _AdminEntry(context, 0x11, 0);
    NVMePut32(context->SubmissionEntry, 40, numd);
    NVMePut32(context->SubmissionEntry, 44, offset);
}

// Returns NULL on failure. An earlier buffer must have been freed first, as its pointer is
// overwritten here.
PVOID NVMeAllocateTranslationBuffer(NvmeCommandContext* context, ULONG size)
{
    NvmeTranslationArea* area = NVMeTranslation(context);
    area->Buffer = NVMeAllocatePool(context->DeviceExtension, size);
    if (area->Buffer != NULL) {
        RtlZeroMemory(area->Buffer, size);
        area->BufferSize = size;
    }
    return area->Buffer;
}

void NVMeFreeTranslationBuffer(NvmeDeviceExtension* extension, NvmeCommandContext* context, ULONG size)
{
    UNREFERENCED_PARAMETER(size);
    NvmeTranslationArea* area = NVMeTranslation(context);
    // Makes a second call harmless, because the pointer is cleared after the first.
    if (area->Buffer == NULL) return;
    NVMeFreePool(extension, area->Buffer);
    area->Buffer = NULL;
    area->BufferSize = 0;
}

void NVMeAdapterDpcRoutine(PSTOR_DPC dpc, PVOID deviceExtension, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    NVMeDrainFreedBuffers(static_cast<NvmeDeviceExtension*>(deviceExtension));
}

void NVMeDrainFreedBuffers(NvmeDeviceExtension* extension)
{
    for (;;) {
        // The list entry lies at the start of the buffer, so its address is the one to free.
        // Looping until the list is empty lets one DPC serve several queued buffers.
        PSINGLE_LIST_ENTRY entry = ExInterlockedPopEntryList(&extension->FreedBuffers, &extension->FreedBuffersLock);
        if (entry == NULL) return;
        NVMeFreePool(extension, entry);
    }
}

void NVMeQueueTranslationBufferFree(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    NvmeTranslationArea* area = NVMeTranslation(context);
    if (area->Buffer == NULL) return;
    // Freed at once when no DPC can run, or when the buffer is too small to hold the list link.
    if (!extension->AdapterDpcReady || extension->CrashDump || area->BufferSize < sizeof(SINGLE_LIST_ENTRY)) {
        NVMeFreeTranslationBuffer(extension, context, area->BufferSize);
        return;
    }
    auto* entry = static_cast<PSINGLE_LIST_ENTRY>(area->Buffer);
    // The context lets go before the push: once on the list, the buffer may be freed by a DPC at
    // any moment.
    area->Buffer = NULL;
    area->BufferSize = 0;
    ExInterlockedPushEntryList(&extension->FreedBuffers, entry, &extension->FreedBuffersLock);
    // Already queued: the running or coming DPC takes this one too.
    StorPortIssueDpc(extension, &extension->AdapterDpc, NULL, NULL);
}

ULONG NVMeTranslateScsiCommand(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    const ULONG check = NVMeValidateCdb(srb);
    if (check != 0) return check;
    const UCHAR opcode = srb->Cdb[0];
    NvmeTargetSlot* slot = _Slot(extension, srb);
    // TEST UNIT READY, REQUEST SENSE and REPORT LUNS come before the namespace lookup, so they
    // also work on a LUN without an active namespace.
    if (opcode == 0x00) {
        srb->DataTransferLength = 0;
        if (slot != NULL && slot->State == NVME_TARGET_STATE_READY) return _Answered(srb);
        srb->SrbStatus = SRB_STATUS_ERROR;
        NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, 0x2, 0x04, 0);
        return NVME_XLAT_FAILED;
    }
    if (opcode == 0x03) return _RequestSense(srb);
    if (opcode == 0xA0) return _ReportLuns(extension, srb);
    if (opcode == 0x04 || opcode == 0xA2 || opcode == 0xB5) return _Unsupported(srb);
    // Bit 5 of the controller's optional command support (bytes 520-521) announces reservations;
    // without it both reservation opcodes are unsupported.
    const bool reservations = slot != NULL && (NVMeGet16(slot->ControllerData, 520) & 0x20) != 0;
    if ((opcode == 0x5E || opcode == 0x5F) && !reservations) return _Unsupported(srb);
    NvmeNamespaceRecord* ns = NULL;
    if (NVMeGetActiveNamespace(context, &ns) != 0) return _Refuse(srb, NVME_XLAT_ERROR_NOT_ACTIVE);
    switch (opcode) {
    case 0x08: case 0x28: case 0xA8: case 0x88:
        return _TranslateReadWrite(srb, context, ns, FALSE);
    case 0x0A: case 0x2A: case 0xAA: case 0x8A:
        return _TranslateReadWrite(srb, context, ns, TRUE);
    case 0x12: {
        const ULONG disposition = NVMeTranslateInquiry(extension, srb, ns);
        if (srb->SrbStatus == SRB_STATUS_SUCCESS)
            StorPortSetDeviceQueueDepth(extension, srb->PathId, srb->TargetId, srb->Lun, 30);
        return disposition;
    }
    case 0x15: case 0x55:
        return NVMeTranslateModeSelect(extension, srb, context);
    case 0x1A: case 0x5A:
        return NVMeTranslateModeSense(extension, srb, context, ns);
    case 0x1B:
        return _StartStopUnit(srb, context, ns);
    case 0x25: case 0x9E:
        return NVMeTranslateReadCapacity(extension, srb, ns);
    case 0x35: case 0x91:
        srb->DataTransferLength = 0;
        // Without a volatile write cache there is nothing to flush, so the request succeeds at
        // once. slot is not NULL here, because the namespace lookup has already refused a target
        // number out of range.
        if ((slot->ControllerData[525] & 1) == 0) return _Answered(srb);
        context->Completion = NULL;
        NVMeBuildFlush(context);
        return NVME_XLAT_SUBMIT;
    case 0x3B:
        return _WriteBuffer(srb, context);
    case 0x4D:
        return NVMeTranslateLogSense(extension, srb, context, ns);
    case 0x5E:
        return NVMeTranslatePersistentReserveIn(extension, srb, context, ns);
    case 0x5F:
        return NVMeTranslatePersistentReserveOut(extension, srb, context, ns);
    default:
        return _Unsupported(srb);
    }
}

// Returns FALSE while another command is out for the same request and TRUE when the SRB is ready
// to complete.
BOOLEAN NVMeTranslationCompletion(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (srb == NULL) return TRUE;
    const UCHAR opcode = srb->Cdb[0];
    // Must precede the status check: the conflict is a failure status and would otherwise be
    // mapped and returned to the host.
    if (opcode == 0x5F && NVMePersistentReserveOutConflict(extension, context)) return FALSE;
    if (!NVMeStatusIsSuccess(context->ResponseStatus)) {
        if (!extension->CrashDump) NVMeFreeTranslationBuffer(extension, context, 512);
        srb->SrbStatus = SRB_STATUS_ERROR;
        srb->DataTransferLength = 0;
        NVMeMapStatusToScsi(context);
        return TRUE;
    }
    ULONG step = NVME_STEP_CONTINUE;
    switch (opcode) {
    case 0x1A: case 0x5A: step = NVMeModeSenseComplete(extension, context); break;
    case 0x1B: step = _StartStopUnitComplete(extension, context); break;
    case 0x3B: step = _WriteBufferComplete(extension, context); break;
    case 0x4D: step = NVMeLogSenseComplete(extension, context); break;
    case 0x5E: step = NVMePersistentReserveInComplete(extension, context); break;
    case 0x5F: step = NVMePersistentReserveOutComplete(extension, context); break;
    default: break;
    }
    if (step == NVME_STEP_SUBMITTED) return FALSE;
    // These steps have set the SRB status and any sense themselves; mapping the NVMe status on top
    // would overwrite a refusal with success.
    if (step == NVME_STEP_DONE || step == NVME_STEP_FAILED) return TRUE;
    srb->SrbStatus = SRB_STATUS_PENDING;
    NVMeMapStatusToScsi(context);
    return TRUE;
}

BOOLEAN NVMeCompleteTranslatedCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    UNREFERENCED_PARAMETER(extension);
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (srb == NULL) return TRUE;
    // The status mapping ORs its value into SrbStatus, and pending is 0, so the result is exactly
    // the mapped status.
    srb->SrbStatus = SRB_STATUS_PENDING;
    if (!NVMeStatusIsSuccess(context->ResponseStatus)) srb->DataTransferLength = 0;
    // FALSE comes back for an abort request that still waits for other aborts; it must not be
    // completed yet.
    return NVMeMapStatusToScsi(context);
}

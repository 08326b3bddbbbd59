// PERSISTENT RESERVE IN and OUT as NVMe reservation commands: Reservation Report,
// Register, Acquire and Release, and the Reservation Persistence feature. SCSI keys and
// generations are big-endian; NVMe's are little-endian.
#include "trace.h"

#include "scsi_translation.h"

namespace {

// Carries SCSI persistent reservations over to NVMe. The translate functions check the request,
// build a submission entry and name NVMeTranslationCompletion as the completion, which later calls
// the matching Complete function. Keys and reports travel through the context's ReservationData
// area, and a retry reuses both that area and the submission entry, so neither may change while
// the request is out. For PERSISTENT RESERVE IN the finished report is rewritten into SCSI layout;
// PERSISTENT RESERVE OUT may take two commands, a Set Features before the registration or a second
// registration after a conflict.
inline constexpr ULONG kReportBytes = NVME_RESERVATION_DATA_BYTES;  // the reservation data area
// Each entry takes 24 bytes, so parsing all 128 reads up to byte 24 + 128 * 24 = 3096 of the area;
// kReportBytes must not be smaller.
inline constexpr ULONG kReportRegistrants = 128;  // what fits after its 24-byte header

inline ULONG64 _Be64(const UCHAR* p)
{
    ULONG64 v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

// Writes `size` bytes at `at` of the SRB's data as far as `limit` goes.
void _Put(PSCSI_REQUEST_BLOCK srb, ULONG limit, ULONG at, ULONG64 value, ULONG size)
{
    auto* data = static_cast<PUCHAR>(srb->DataBuffer);
    // Most significant byte first, each checked on its own: 0x1234 with size 2 at offset 6 and a
    // limit of 7 stores 0x12 and drops 0x34. A short allocation length thus gets a cut-off prefix,
    // and callers need no bounds checks of their own.
    for (ULONG i = 0; i < size; i++)
        if (at + i < limit) data[at + i] = static_cast<UCHAR>(value >> (8 * (size - 1 - i)));
}

ULONG _Refuse(PSCSI_REQUEST_BLOCK srb, ULONG kind)
{
    srb->DataTransferLength = 0;
    NVMeSetTranslationError(srb, kind);
    return NVME_XLAT_FAILED;
}

// SCSI TYPE to NVMe reservation type; 0xFF: not one NVMe has.
UCHAR _NvmeType(UCHAR scsiType)
{
    // SCSI leaves gaps at 2 and 4 that NVMe closes up: SCSI 5 becomes 3 and SCSI 8 becomes 6. 0
    // stays 0 and is not refused, so a CLEAR whose CDB names no type gets through.
    switch (scsiType) {
    case 0: return 0;
    case 1: return 1;
    case 3: return 2;
    case 5: return 3;
    case 6: return 4;
    case 7: return 5;
    case 8: return 6;
    default: return 0xFF;
    }
}

// The inverse of _NvmeType. The range check matters because the type comes from the controller.
UCHAR _ScsiType(UCHAR nvmeType)
{
    static const UCHAR kTypes[7] = {0, 1, 3, 5, 6, 7, 8};
    return nvmeType < 7 ? kTypes[nvmeType] : 0;
}

// The context's own: nothing to allocate, nothing left behind however the request ends.
PUCHAR _ReservationArea(NvmeCommandContext* context) { return context->ReservationData; }

// Reservation Persistence is a feature of each namespace: it names the namespace.
void _PersistenceFeature(NvmeCommandContext* context, const NvmeNamespaceRecord* ns)
{
    // Must follow NVMeBuildGetFeatures or NVMeBuildSetFeatures: both clear the entry and leave
    // NSID 0, so an earlier write would be lost.
    NVMePut32(context->SubmissionEntry, 4, ns->Nsid);
}

// Builds the Reservation Register for service actions 0, 6 and 7. It runs from the translation or,
// after a Set Features, from NVMePersistentReserveOutComplete, so it reads the parameter list from
// the SRB again. The caller must already have checked that the list holds 24 bytes.
ULONG _BuildRegister(PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context, ULONG nsid)
{
    const auto* parameters = static_cast<const UCHAR*>(srb->DataBuffer);
    const ULONG action = srb->Cdb[1] & 0x1F;
    const ULONG64 key = _Be64(parameters);
    const ULONG64 newKey = _Be64(parameters + 8);
    const bool aptpl = (parameters[20] & 1) != 0;
    PUCHAR data = _ReservationArea(context);
    // Current key at 0, new key at 8. Some branches below write only one of them, and the other
    // must go out as zero.
    RtlZeroMemory(data, 16);
    // CPTPL: 3 turns persistence through power loss on, 2 turns it off, 0 leaves it as it is.
    ULONG rrega, cptpl = aptpl ? 3 : 2;
    ULONG iekey = action == 6 ? 1 : 0;
    if (action == 7) {
        rrega = 2;
        cptpl = 0;
        iekey = 0;
        NVMePut64(data, 0, key);
        if (newKey != 0) NVMePut64(data, 8, newKey);
    } else if (newKey == 0) {
        rrega = 1;  // unregister
        NVMePut64(data, 0, key);
    } else if (key == 0 && action == 0) {
        // Action 6 with key 0 does not come here but takes the Replace below with IEKEY set;
        // NVMePersistentReserveOutConflict handles the host that has no registration yet.
        rrega = 0;  // a first registration
        NVMePut64(data, 8, newKey);
    } else {
        // A registered key changes: Replace with the current key (or, for REGISTER AND
        // IGNORE EXISTING KEY, with the current key ignored).
        rrega = 2;
        NVMePut64(data, 0, key);
        NVMePut64(data, 8, newKey);
    }
    RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
    context->SubmissionEntry[0] = 0x0D;
    NVMePut32(context->SubmissionEntry, 4, nsid);
    // RREGA in bits 0-2, IEKEY in bit 3, CPTPL in bits 30-31. Action 6 with a new key and
    // persistence off gives 2 | 1 << 3 | 2 << 30 = 0x8000000A.
    NVMePut32(context->SubmissionEntry, 40, rrega | iekey << 3 | cptpl << 30);
    // A preceding Set Features left this at 1 for the admin queue; reservation commands belong on
    // an I/O queue.
    context->OwnQueue = 0;
    context->HasData = 0;
    context->DataMdl = NULL;
    if (!NVMePrepareMDL(context->DeviceExtension, context, data, 16)) return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
    context->PeerAccess = NDKSOCK_PEER_READS;
    srb->SrbStatus = SRB_STATUS_PENDING;
    return NVME_XLAT_SUBMIT;
}

}  // namespace

ULONG NVMeTranslatePersistentReserveIn(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb,
                                       NvmeCommandContext* context, NvmeNamespaceRecord* ns)
{
    UNREFERENCED_PARAMETER(extension);
    const ULONG action = srb->Cdb[1] & 0x1F;
    if (action > 3) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "PERSISTENT RESERVE IN action %u refused", action);
        return _Refuse(srb, NVME_XLAT_ERROR_PARAMETER_LIST);
    }
    // An allocation length of 0 asks for no data, which is no error.
    if (srb->DataBuffer == NULL || srb->DataTransferLength == 0) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD_;
        return NVME_XLAT_ANSWERED;
    }
    // The feature supplies only the current persistence setting. The other capabilities come from
    // the namespace's identify data at completion, so no data buffer is prepared.
    if (action == 2) {
        context->Completion = NVMeTranslationCompletion;
        NVMeBuildGetFeatures(context, 0x83);
        _PersistenceFeature(context, ns);
        return NVME_XLAT_SUBMIT;
    }
    PUCHAR data = _ReservationArea(context);
    // Cleared so that whatever the controller does not fill in reads as zero and not as an earlier
    // request's keys.
    RtlZeroMemory(data, kReportBytes);
    RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
    context->SubmissionEntry[0] = 0x0E;
    NVMePut32(context->SubmissionEntry, 4, ns->Nsid);
    // The count is in dwords and starts from 0: 4096 bytes would be 1023. Dword 11 stays 0, which
    // selects the 24-byte registrant entries that the completion parses.
    NVMePut32(context->SubmissionEntry, 40, kReportBytes / 4 - 1);
    if (!NVMePrepareMDL(extension, context, data, kReportBytes)) return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
    context->PeerAccess = NDKSOCK_PEER_WRITES;
    context->Completion = NVMeTranslationCompletion;
    srb->SrbStatus = SRB_STATUS_PENDING;
    return NVME_XLAT_SUBMIT;
}

ULONG NVMePersistentReserveInComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    UNREFERENCED_PARAMETER(extension);
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    const ULONG action = srb->Cdb[1] & 0x1F;
    // Taken first: on entry the field holds the host's allocation length, and it is overwritten
    // with the returned length below.
    const ULONG limit = srb->DataTransferLength;
    NvmeNamespaceRecord* ns = NULL;
    // The namespace may have become inactive since the command was sent; ns is then NULL and
    // RESCAP is taken as 0.
    NVMeGetActiveNamespace(context, &ns);
    if (action == 2) {
        const UCHAR rescap = ns != NULL ? ns->Identify[31] : 0;
        _Put(srb, limit, 0, 8, 2);
        _Put(srb, limit, 2, 0x04 | (rescap & 1), 1);
        _Put(srb, limit, 3, 0x80 | (context->ResponseDw0 & 1), 1);
        // RESCAP bits 1 to 5 move to mask bits 1, 3, 5, 6 and 7, and bit 6 goes to byte 5. A
        // RESCAP of 0x7F gives 0xEA here and 1 there.
        const UCHAR types = static_cast<UCHAR>(((rescap >> 1) & 1) << 1 | ((rescap >> 2) & 1) << 3 |
                                               ((rescap >> 3) & 1) << 5 | ((rescap >> 4) & 1) << 6 |
                                               ((rescap >> 5) & 1) << 7);
        _Put(srb, limit, 4, types, 1);
        _Put(srb, limit, 5, (rescap >> 6) & 1, 1);
        _Put(srb, limit, 6, 0, 2);
        srb->DataTransferLength = limit < 8 ? limit : 8;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD_;
        return NVME_STEP_DONE;
    }
    const UCHAR* report = _ReservationArea(context);
    const ULONG generation = NVMeGet32(report, 0);
    const UCHAR rtype = report[4];
    ULONG registrants = NVMeGet16(report, 5);
    // The controller's count is outside input: only the entries the area holds are read.
    if (registrants > kReportRegistrants) registrants = kReportRegistrants;
    ULONG written = 8;
    ULONG step = NVME_STEP_DONE;
    _Put(srb, limit, 0, generation, 4);
    if (action == 0) {
        // Counts every key even if the buffer holds fewer, so the host can ask again with enough
        // room: 3 registrants give 24 here, 32 bytes with the header.
        _Put(srb, limit, 4, registrants * 8, 4);
        for (ULONG i = 0; i < registrants; i++) _Put(srb, limit, 8 + i * 8, NVMeGet64(report, 24 + i * 24 + 16), 8);
        written = 8 + registrants * 8;
    } else if (action == 1) {
        // This length stands when there is no reservation or no entry is marked as holder; the
        // reply is then the 8-byte header alone.
        _Put(srb, limit, 4, 0, 4);
        if (rtype >= 1 && rtype <= 6) {
            for (ULONG i = 0; i < registrants; i++) {
                const UCHAR* entry = report + 24 + i * 24;
                // Bit 0 of the entry's status byte marks a holder. The first one found supplies
                // the key.
                if ((entry[2] & 1) == 0) continue;
                _Put(srb, limit, 4, 16, 4);
                _Put(srb, limit, 8, NVMeGet64(entry, 16), 8);
                _Put(srb, limit, 16, 0, 4);
                _Put(srb, limit, 20, 0, 1);
                _Put(srb, limit, 21, _ScsiType(rtype), 1);
                _Put(srb, limit, 22, 0, 2);
                written = 24;
                break;
            }
        }
    } else {
        if (rtype > 6) {
            srb->DataTransferLength = 0;
            // Assigned before the sense data, because NVMeSetSenseData ORs the autosense flag into
            // this field.
            srb->SrbStatus = SRB_STATUS_ERROR;
            NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, 0x9, 0x44, 0);
            return NVME_STEP_FAILED;
        }
        _Put(srb, limit, 4, registrants * 32, 4);
        for (ULONG i = 0; i < registrants; i++) {
            const UCHAR* entry = report + 24 + i * 24;
            // A descriptor is 24 fixed bytes plus the 8-byte host identifier, whose size is the 8
            // written at offset 20. The second registrant fills bytes 40 to 71.
            const ULONG at = 8 + i * 32;
            _Put(srb, limit, at, NVMeGet64(entry, 16), 8);
            _Put(srb, limit, at + 8, 0, 4);
            _Put(srb, limit, at + 12, 0x02 | (entry[2] & 1), 1);
            _Put(srb, limit, at + 13, _ScsiType(rtype), 1);
            _Put(srb, limit, at + 14, 0, 4);
            _Put(srb, limit, at + 18, NVMeGet16(entry, 0), 2);
            _Put(srb, limit, at + 20, 8, 4);
            _Put(srb, limit, at + 24, NVMeGet64(entry, 8), 8);
        }
        written = 8 + registrants * 32;
    }
    srb->DataTransferLength = written < limit ? written : limit;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD_;
    return step;
}

ULONG NVMeTranslatePersistentReserveOut(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb,
                                        NvmeCommandContext* context, NvmeNamespaceRecord* ns)
{
    const ULONG action = srb->Cdb[1] & 0x1F;
    const ULONG listLength = static_cast<ULONG>(srb->Cdb[5]) << 24 | static_cast<ULONG>(srb->Cdb[6]) << 16 |
                             static_cast<ULONG>(srb->Cdb[7]) << 8 | srb->Cdb[8];
    const auto* parameters = static_cast<const UCHAR*>(srb->DataBuffer);
    // The order matters: byte 20 of the list is read only once 24 bytes are known to be there.
    // Cdb[2] of 16 or more means a nonzero scope, which is refused.
    if (srb->Cdb[2] >= 16 || listLength < 24 || srb->DataTransferLength < 24 || parameters == NULL ||
        ((parameters[20] & 0x08) != 0 && action != 7))
        return _Refuse(srb, NVME_XLAT_ERROR_PARAMETER_LIST);
    const UCHAR type = _NvmeType(srb->Cdb[2] & 0xF);
    const ULONG64 key = _Be64(parameters);
    const ULONG64 serviceKey = _Be64(parameters + 8);
    context->Completion = NULL;
    switch (action) {
    case 1: case 4: case 5: {
        if (type == 0xFF) return _Refuse(srb, NVME_XLAT_ERROR_PARAMETER_LIST);
        PUCHAR data = _ReservationArea(context);
        RtlZeroMemory(data, 16);
        NVMePut64(data, 0, key);
        // The second key names the registration to preempt; RESERVE has none, so it stays 0.
        if (serviceKey != 0 && action != 1) NVMePut64(data, 8, serviceKey);
        RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
        context->SubmissionEntry[0] = 0x11;
        NVMePut32(context->SubmissionEntry, 4, ns->Nsid);
        // Type in bits 8-15, action in the low bits: PREEMPT with SCSI type 5 gives 3 << 8 | 1 =
        // 0x301.
        NVMePut32(context->SubmissionEntry, 40, static_cast<ULONG>(type) << 8 | (action == 1 ? 0 : action == 4 ? 1 : 2));
        if (!NVMePrepareMDL(extension, context, data, 16)) return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
        context->PeerAccess = NDKSOCK_PEER_READS;
        context->Completion = NVMeTranslationCompletion;
        srb->SrbStatus = SRB_STATUS_PENDING;
        return NVME_XLAT_SUBMIT;
    }
    case 2: case 3: {
        if (type == 0xFF) return _Refuse(srb, NVME_XLAT_ERROR_PARAMETER_LIST);
        PUCHAR data = _ReservationArea(context);
        RtlZeroMemory(data, 16);
        NVMePut64(data, 0, key);
        RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
        context->SubmissionEntry[0] = 0x15;
        NVMePut32(context->SubmissionEntry, 4, ns->Nsid);
        NVMePut32(context->SubmissionEntry, 40, static_cast<ULONG>(type) << 8 | (action == 2 ? 0 : 1));
        // Release carries the current key alone, hence 8 bytes and not 16.
        if (!NVMePrepareMDL(extension, context, data, 8)) return _Refuse(srb, NVME_XLAT_ERROR_INTERNAL);
        context->PeerAccess = NDKSOCK_PEER_READS;
        context->Completion = NVMeTranslationCompletion;
        srb->SrbStatus = SRB_STATUS_PENDING;
        return NVME_XLAT_SUBMIT;
    }
    case 0: case 6:
        if ((parameters[20] & 1) != 0) {
            if ((ns->Identify[31] & 1) == 0) return _Refuse(srb, NVME_XLAT_ERROR_PARAMETER_LIST);
            context->Completion = NVMeTranslationCompletion;
            // Persistence is switched on first. NVMePersistentReserveOutComplete then sends the
            // registration, built from the same parameter list.
            NVMeBuildSetFeatures(context, 0x83, 1);
            _PersistenceFeature(context, ns);
            return NVME_XLAT_SUBMIT;
        }
        context->Completion = NVMeTranslationCompletion;
        return _BuildRegister(srb, context, ns->Nsid);
    case 7:
        context->Completion = NVMeTranslationCompletion;
        return _BuildRegister(srb, context, ns->Nsid);
    default:
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "PERSISTENT RESERVE OUT action %u refused", action);
        return _Refuse(srb, NVME_XLAT_ERROR_PARAMETER_LIST);
    }
}

// Resends a conflicting REGISTER AND IGNORE EXISTING KEY as a plain registration. TRUE means the
// command is out again and the request must not be completed. Clearing RREGA and IEKEY also makes
// the test fail next time, so a second conflict reaches the host and cannot loop.
BOOLEAN NVMePersistentReserveOutConflict(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    // Read from the entry just completed, which the context still holds: 0x8000000A passes the
    // test below and goes out again as 0x80000000.
    const ULONG cdw10 = NVMeGet32(context->SubmissionEntry, 40);
    // SCSI registers an unregistered I_T nexus on this action; NVMe's Replace, even with
    // IEKEY, needs a registration to replace.
    const bool replaceIgnoringKey = (cdw10 & 0x7) == 2 && (cdw10 & 0x8) != 0;
    if (srb == NULL || (srb->Cdb[1] & 0x1F) != 6 || context->SubmissionEntry[0] != 0x0D || !replaceIgnoringKey ||
        NVMeStatusType(context->ResponseStatus) != 0 || NVMeStatusCode(context->ResponseStatus) != 0x83)
        return FALSE;
    // The same new key (and persistence), as a registration.
    NVMePut32(context->SubmissionEntry, 40, cdw10 & ~0xFu);
    NVMeSubmitNextCommand(extension, context, TRUE, FALSE);
    return TRUE;
}

ULONG NVMePersistentReserveOutComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    // After the Set Features of persistence, the registration itself.
    if (context->SubmissionEntry[0] == 0x09) {
        NvmeNamespaceRecord* ns = NULL;
        if (NVMeGetActiveNamespace(context, &ns) != 0) {
            NVMeSetTranslationError(srb, NVME_XLAT_ERROR_NOT_ACTIVE);
            return NVME_STEP_FAILED;
        }
        // This puts opcode 0x0D in the entry, so the next completion skips this branch. On failure
        // the sense data is already set.
        if (_BuildRegister(srb, context, ns->Nsid) != NVME_XLAT_SUBMIT) return NVME_STEP_FAILED;
        // The registration goes to the I/O queue of this processor; a refused one
        // completes the request itself.
        NVMeSubmitNextCommand(extension, context, TRUE, FALSE);
        return NVME_STEP_SUBMITTED;
    }
    // The host gets no data back; NVME_STEP_CONTINUE leaves the final status to
    // NVMeMapStatusToScsi.
    srb->DataTransferLength = 0;
    return NVME_STEP_CONTINUE;
}

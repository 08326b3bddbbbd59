// NVMe completion statuses as SCSI status and fixed-format sense data, and the sense of
// the translation's own refusals.
#include "trace.h"

#include "scsi_translation.h"

namespace {

struct StatusRow {
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR SenseKey;
    UCHAR Asc;
    UCHAR Ascq;
};

constexpr StatusRow kSuccessRow = {SRB_STATUS_SUCCESS, SCSISTAT_GOOD_, 0, 0, 0};
// A status without a row of its own is an internal error of the controller, so the
// request still completes and the class driver sees a failure it can report.
constexpr StatusRow kInternalErrorRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x4, 0x44, 0};

// Rows that several codes share.
constexpr StatusRow kAbortedRow = {SRB_STATUS_ABORTED, SCSISTAT_TASK_ABORTED_, 0xB, 0, 0};
constexpr StatusRow kMediumErrorRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x3, 0, 0};
constexpr StatusRow kInvalidFieldRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x5, 0x24, 0};
constexpr StatusRow kIllegalRequestRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x5, 0, 0};
constexpr StatusRow kUnitAttentionFailureRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x6, 0x44, 0};
constexpr StatusRow kUnrecoveredReadRow = {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x3, 0x11, 0};

// Generic command status: SC 0x00-0x0B, then 0x80-0x83.
constexpr StatusRow kGenericLow[] = {
    kSuccessRow,
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x5, 0x20, 0},
    kInvalidFieldRow,
    kInvalidFieldRow,
    kMediumErrorRow,
    kAbortedRow,
    kInternalErrorRow,
    kAbortedRow,
    kAbortedRow,
    kAbortedRow,
    kAbortedRow,
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x5, 0x20, 0x09},
};
constexpr StatusRow kGenericHigh[] = {
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x5, 0x21, 0},
    kMediumErrorRow,
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x2, 0x04, 0x01},
    // A reservation held by another host: the request failed and must say so.
    {SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT_, 0, 0, 0},
};

// Command specific status: SC 0x00-0x0A, then 0x80-0x82.
constexpr StatusRow kSpecificLow[] = {
    kIllegalRequestRow,
    kUnitAttentionFailureRow,
    kUnitAttentionFailureRow,
    kIllegalRequestRow,
    kUnitAttentionFailureRow,
    kUnitAttentionFailureRow,
    kUnitAttentionFailureRow,
    kUnitAttentionFailureRow,
    kUnitAttentionFailureRow,
    kUnitAttentionFailureRow,
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x5, 0x31, 0x01},
};
constexpr StatusRow kSpecificHigh[] = {
    kInvalidFieldRow,
    kUnitAttentionFailureRow,
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x7, 0x27, 0},
};

// Media and data integrity errors: SC 0x80-0x87.
constexpr StatusRow kMedia[] = {
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x3, 0x03, 0},
    kUnrecoveredReadRow,
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x3, 0x10, 0x01},
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x3, 0x10, 0x02},
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x3, 0x10, 0x03},
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0xE, 0x1D, 0},
    {SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION_, 0x7, 0x20, 0x02},
    // A read of a block never written: the data returned are not the block's, so the
    // read is a medium error rather than a success with whatever was transferred.
    kUnrecoveredReadRow,
};

// The rows of one status code type: codes from 0 up, then codes from 0x80 up.
struct StatusTable {
    const StatusRow* Low;
    ULONG LowCount;
    const StatusRow* High;
    ULONG HighCount;
};

constexpr StatusTable kGeneric = {kGenericLow, ARRAYSIZE(kGenericLow), kGenericHigh, ARRAYSIZE(kGenericHigh)};
constexpr StatusTable kSpecific = {kSpecificLow, ARRAYSIZE(kSpecificLow), kSpecificHigh, ARRAYSIZE(kSpecificHigh)};
constexpr StatusTable kMediaErrors = {nullptr, 0, kMedia, ARRAYSIZE(kMedia)};

const StatusRow& _Row(const StatusTable& table, UCHAR sc)
{
    if (sc < table.LowCount) return table.Low[sc];
    if (sc >= 0x80 && static_cast<ULONG>(sc - 0x80) < table.HighCount) return table.High[sc - 0x80];
    return kInternalErrorRow;
}

void _Apply(PSCSI_REQUEST_BLOCK srb, const StatusRow& row)
{
    NVMeSetSenseData(srb, row.ScsiStatus, row.SenseKey, row.Asc, row.Ascq);
    srb->SrbStatus |= row.SrbStatus;
}

}  // namespace

BOOLEAN NVMeSetSenseData(PSCSI_REQUEST_BLOCK srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc, UCHAR ascq)
{
    srb->ScsiStatus = scsiStatus;
    // A reservation conflict carries no sense: its status says it all.
    if (scsiStatus != SCSISTAT_GOOD_ && scsiStatus != SCSISTAT_RESERVATION_CONFLICT_ && srb->SenseInfoBuffer != NULL && srb->SenseInfoBufferLength >= 18) {
        auto* sense = static_cast<PUCHAR>(srb->SenseInfoBuffer);
        RtlZeroMemory(sense, srb->SenseInfoBufferLength);
        sense[0] = 0x70;
        sense[2] = senseKey & 0x0F;
        sense[7] = 10;
        sense[12] = asc;
        sense[13] = ascq;
        srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        srb->SenseInfoBufferLength = 18;
        return TRUE;
    }
    srb->SenseInfoBufferLength = 0;
    return FALSE;
}

void NVMeSetTranslationError(PSCSI_REQUEST_BLOCK srb, ULONG kind)
{
    UCHAR key = 0, asc = 0;
    switch (kind) {
    case NVME_XLAT_ERROR_INTERNAL: key = 0x9; asc = 0x44; break;
    case NVME_XLAT_ERROR_FIELD_IN_CDB: case NVME_XLAT_ERROR_NOT_ACTIVE: case 5: key = 0x5; asc = 0x24; break;
    case NVME_XLAT_ERROR_PARAMETER_LIST: key = 0x5; asc = 0x26; break;
    default: return;
    }
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    NVMeSetSenseData(srb, SCSISTAT_CHECK_CONDITION_, key, asc, 0);
}

void NVMeMapGenericStatus(PSCSI_REQUEST_BLOCK srb, UCHAR sc)
{
    _Apply(srb, _Row(kGeneric, sc));
}

void NVMeMapCommandSpecificStatus(PSCSI_REQUEST_BLOCK srb, UCHAR sc)
{
    _Apply(srb, _Row(kSpecific, sc));
}

void NVMeMapMediaErrorStatus(PSCSI_REQUEST_BLOCK srb, UCHAR sc)
{
    _Apply(srb, _Row(kMediaErrors, sc));
}

BOOLEAN NVMeMapStatusToScsi(NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (srb == NULL) return FALSE;
    const UCHAR sc = NVMeStatusCode(context->ResponseStatus);
    const UCHAR sct = NVMeStatusType(context->ResponseStatus);
    const StatusRow* row;
    switch (sct) {
    case 0: row = &_Row(kGeneric, sc); break;
    case 1: row = &_Row(kSpecific, sc); break;
    case 2: row = &_Row(kMediaErrors, sc); break;
    default:
        // Path-related and vendor statuses have no table; the request still ends, as a
        // failure, so it never stays with the adapter.
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "status type %u code %#x mapped as internal error", sct, sc);
        row = &kInternalErrorRow;
        break;
    }
    _Apply(srb, *row);
    if (srb->Function == SRB_FUNCTION_ABORT_COMMAND) {
        // An abort that did not succeed is remembered across the others still out.
        if ((row->SrbStatus & SRB_STATUS_SUCCESS) == 0) context->AbortRequested = 1;
        if (context->AbortsIssued > 0) context->AbortsIssued--;
        if (context->AbortsRequested > 0) context->AbortsRequested--;
        if (context->AbortsRequested > 0) return FALSE;
        if (context->AbortRequested || context->AbortsIssued > 0) srb->SrbStatus = SRB_STATUS_ERROR;
        return TRUE;
    }
    return TRUE;
}

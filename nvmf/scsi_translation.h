// The SCSI side of qvnvmfx64: SCSI requests translated into NVMe commands or answered
// from the Identify data held, and NVMe completion statuses turned into SCSI status and
// fixed-format sense data.
#pragma once

#include "controller.h"

// What the translation of one request left for start I/O.
inline constexpr ULONG NVME_XLAT_SUBMIT = 0;       // an NVMe command was built
inline constexpr ULONG NVME_XLAT_ANSWERED = 1;     // the SRB carries its status
inline constexpr ULONG NVME_XLAT_FAILED = 5;       // CHECK CONDITION with sense
inline constexpr ULONG NVME_XLAT_UNSUPPORTED = 6;  // unsupported operation code

// What a completion step left for the response path.
inline constexpr ULONG NVME_STEP_CONTINUE = 1;  // map the response's status
inline constexpr ULONG NVME_STEP_SUBMITTED = 2;  // a follow-up command went out
inline constexpr ULONG NVME_STEP_DONE = 3;       // data and status set
inline constexpr ULONG NVME_STEP_FAILED = 4;     // status (and sense) set

// Translation errors (sense key / ASC below).
inline constexpr ULONG NVME_XLAT_ERROR_INTERNAL = 1;        // 9h / 44h
inline constexpr ULONG NVME_XLAT_ERROR_FIELD_IN_CDB = 2;    // 5h / 24h
inline constexpr ULONG NVME_XLAT_ERROR_NOT_ACTIVE = 4;      // 5h / 24h
inline constexpr ULONG NVME_XLAT_ERROR_PARAMETER_LIST = 3;  // 5h / 26h

inline constexpr UCHAR SCSISTAT_GOOD_ = 0x00;
inline constexpr UCHAR SCSISTAT_CHECK_CONDITION_ = 0x02;
inline constexpr UCHAR SCSISTAT_RESERVATION_CONFLICT_ = 0x18;
inline constexpr UCHAR SCSISTAT_TASK_ABORTED_ = 0x40;

// The translation's record in the command context's translation area.
struct NvmeTranslationArea {
    PVOID Buffer;        // Get Log Page data, freed by the request or handed to the adapter DPC
    ULONG BufferSize;
    UCHAR ModeStage;     // 2 while a MODE SENSE of all pages waits for its Get Features
    UCHAR LogData[16];   // a LOG SENSE page while its commands run
    ULONG ModeCopied;    // bytes of a MODE SENSE already in the SRB
};
static_assert(sizeof(NvmeTranslationArea) <= sizeof(NvmeCommandContext::Area));

// The adapter DPC: frees the translation buffers queued to it.
HW_DPC_ROUTINE NVMeAdapterDpcRoutine;
// Hands the context's translation buffer to the adapter DPC (freed at once where there is none).
void NVMeQueueTranslationBufferFree(NvmeDeviceExtension* extension, NvmeCommandContext* context);
// Frees every buffer queued to the adapter DPC.
void NVMeDrainFreedBuffers(NvmeDeviceExtension* extension);

inline NvmeTranslationArea* NVMeTranslation(NvmeCommandContext* context)
{
    return reinterpret_cast<NvmeTranslationArea*>(context->Area.Translation);
}

// Status and sense.
BOOLEAN NVMeSetSenseData(PSCSI_REQUEST_BLOCK srb, UCHAR scsiStatus, UCHAR senseKey, UCHAR asc, UCHAR ascq);
void NVMeSetTranslationError(PSCSI_REQUEST_BLOCK srb, ULONG kind);
BOOLEAN NVMeMapStatusToScsi(NvmeCommandContext* context);
void NVMeMapGenericStatus(PSCSI_REQUEST_BLOCK srb, UCHAR sc);
void NVMeMapCommandSpecificStatus(PSCSI_REQUEST_BLOCK srb, UCHAR sc);
void NVMeMapMediaErrorStatus(PSCSI_REQUEST_BLOCK srb, UCHAR sc);
// The response path's completion of a command without a step routine.
BOOLEAN NVMeCompleteTranslatedCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context);

// The translation.
ULONG NVMeTranslateScsiCommand(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN NVMeTranslationCompletion(NvmeDeviceExtension* extension, NvmeCommandContext* context);
ULONG NVMeValidateCdb(PSCSI_REQUEST_BLOCK srb);
ULONG NVMeGetActiveNamespace(NvmeCommandContext* context, NvmeNamespaceRecord** ns);
void NVMeBuildGetFeatures(NvmeCommandContext* context, ULONG fid);
void NVMeBuildSetFeatures(NvmeCommandContext* context, ULONG fid, ULONG value);
void NVMeBuildGetLogPage(NvmeCommandContext* context, ULONG logId);
void NVMeBuildFlush(NvmeCommandContext* context);
void NVMeBuildFirmwareDownload(NvmeCommandContext* context, ULONG numd, ULONG offset);
PVOID NVMeAllocateTranslationBuffer(NvmeCommandContext* context, ULONG size);
void NVMeFreeTranslationBuffer(NvmeDeviceExtension* extension, NvmeCommandContext* context, ULONG size);
// The namespace's block size shift as formatted (not limited to the usable range).
ULONG NVMeNamespaceFormatShift(const NvmeNamespaceRecord* ns);
// Copies min(size, DataTransferLength) bytes to the SRB's data and states the count.
void NVMeReturnData(PSCSI_REQUEST_BLOCK srb, const void* data, ULONG size);

// The data pages.
ULONG NVMeTranslateInquiry(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeNamespaceRecord* ns);
ULONG NVMeTranslateReadCapacity(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeNamespaceRecord* ns);
ULONG NVMeTranslateModeSense(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context,
                             NvmeNamespaceRecord* ns);
ULONG NVMeTranslateModeSelect(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context);
ULONG NVMeTranslateLogSense(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeCommandContext* context,
                            NvmeNamespaceRecord* ns);
ULONG NVMeModeSenseComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
ULONG NVMeLogSenseComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
ULONG NVMeTranslatePersistentReserveIn(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb,
                                       NvmeCommandContext* context, NvmeNamespaceRecord* ns);
ULONG NVMeTranslatePersistentReserveOut(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb,
                                        NvmeCommandContext* context, NvmeNamespaceRecord* ns);
ULONG NVMePersistentReserveInComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
ULONG NVMePersistentReserveOutComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
// A REGISTER AND IGNORE EXISTING KEY whose Replace was refused with Reservation Conflict
// (the host holds no registration to replace): the key is registered instead. TRUE when
// that command went out (or its refusal ended the request).
BOOLEAN NVMePersistentReserveOutConflict(NvmeDeviceExtension* extension, NvmeCommandContext* context);
ULONG NVMeFormatHex(char* destination, ULONG64 value, ULONG digits, BOOLEAN underscores, BOOLEAN finalDot);

// Start I/O's abort and power requests.
inline constexpr ULONG NVME_ABORT_NONE = 0;       // no command of the request found
inline constexpr ULONG NVME_ABORT_SENT = 1;       // an Abort went out; the request waits
inline constexpr ULONG NVME_ABORT_COMPLETED = 2;  // the Abort could not go out; the request ended
ULONG NVMeAbortSrb(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void NVMePowerRequest(NvmeDeviceExtension* extension, PSCSI_POWER_REQUEST_BLOCK srb);
void NVMeShutdownControllers(NvmeDeviceExtension* extension);

// Namespaces held out of service and released by hand (0xE000200C, 0xE0002008).
void NVMeIoctlDetachNamespaces(NvmeCommandContext* context);
void NVMeIoctlClearNamespaces(NvmeCommandContext* context);
// The checks of a passed-through Namespace Management, Namespace Attachment and Format NVM:
// 0 when the command may be sent, else the return code the request ends with.
ULONG NVMePassThroughCheckNamespaceManagement(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request);
ULONG NVMePassThroughCheckNamespaceAttachment(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request);
ULONG NVMePassThroughCheckFormat(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request);
ULONG NVMePrepareFormatNvm(NvmeCommandContext* context);
// Completions: TRUE when the request is to be completed, FALSE when a follow-up command
// went out (or a refused one completed the request).
BOOLEAN NVMeFormatNvmComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
BOOLEAN NVMeNamespaceManagementComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
BOOLEAN NVMeNamespaceAttachmentComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context);
// Identifies the controller (nsid 0) or a namespace again after a format; FALSE when the
// Identify did not go out (the request is still the caller's to end).
BOOLEAN NVMeFormatReidentify(NvmeCommandContext* context, ULONG nsid);
void NVMeFormatFinish(NvmeDeviceExtension* extension, NvmeCommandContext* context);
ULONG NVMeRefreshNamespaces(NvmeCommandContext* context);
// A passed-through request that ends before its command was answered (its send refused,
// or a reset or removal flushed it): what its check held goes back. A detach's namespace
// serves again and its unit takes requests, a delete's controller list is freed and the
// request is the delete again (Storport may send it anew), a Format NVM not yet sent
// releases its namespaces and the adapter.
void NVMeReleasePassThroughHolds(NvmeCommandContext* context);
// A Format NVM of the target whose request a reset or removal ended: nothing stays held
// and the adapter is no longer busy.
void NVMeAbandonFormat(NvmeDeviceExtension* extension, ULONG targetIndex);

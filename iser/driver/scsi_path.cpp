// The adapter SRB queue and the completions of the SRBs on it, and the entry of SCSI
// requests for a target.
#include "driver/scsi_path.h"

#include "driver/logical_units.h"
#include "driver/trace.h"

namespace {

srbExt* _ExtensionOf(PSCSI_REQUEST_BLOCK srb) { return static_cast<srbExt*>(srb->SrbExtension); }

bool _IsReadOrWrite(PSCSI_REQUEST_BLOCK srb)
{
    return srb->Cdb[0] == SCSIOP_READ || srb->Cdb[0] == SCSIOP_WRITE;
}

}  // namespace

void InitializeSrbExtension(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    se->iSCSIHBAExtension = adapter;
    se->pSrb = srb;
    se->Age = 1;
    const ULONG timeout = srb->TimeOutValue;
    se->Age1 = timeout / 4 != 0 ? timeout / 4 : 1;
    se->AgeLimit = timeout % 4 == 0 ? 1 : 0;
    se->command = nullptr;
    se->dequeued = 0;
    se->LuExt = nullptr;
}

UCHAR QueueScsiSrb(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    se->flag = 0;
    se->command = nullptr;
    se->Signature = ISER_SRB_SIGNATURE;
    se->pSrb = srb;
    se->iSCSIHBAExtension = adapter;
    const UCHAR target = srb->TargetId;
    iscsi_session* session = target < ISER_MAX_TARGETS ? adapter->sessions[target] : nullptr;
    if (session == nullptr) {
        UCHAR busy = 0;
        CheckAndNotifyBusChange(adapter, target, &busy);
        se->Signature = 0;
        if (busy != 0) {
            InterlockedIncrement(&adapter->statusBusy);
            return SRB_STATUS_BUSY;
        }
        if (_IsReadOrWrite(srb)) InterlockedIncrement(&adapter->rwNoDevice);
        return SRB_STATUS_NO_DEVICE;
    }
    // TODO(SCSI command path): bind the SRB to the session's logical-unit entry, take a
    // command context and send the SCSI Command PDU. No session is ever bound yet.
    se->Signature = 0;
    return SRB_STATUS_INTERNAL_ERROR;
}

void AddSRBToAdapterQueue(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    os_lock(__func__, &adapter->srbqLock);
    InterlockedIncrement(&adapter->pendingSRBs);
    InsertTailList(&adapter->srbq, &se->link);
    os_unlock(__func__, &adapter->srbqLock);
}

void RemoveSRBFromQueue(PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    iSCSIHBAExtension* adapter = se->iSCSIHBAExtension;
    // TODO(logical units): a SCSI SRB listed on its LU entry is unlinked under that
    // entry's lock, with a removal counted on the entry.
    if (adapter == nullptr || se->link.Flink == nullptr) return;
    os_lock(__func__, &adapter->srbqLock);
    if (se->link.Flink != nullptr) {
        RemoveEntryList(&se->link);
        se->link.Flink = se->link.Blink = nullptr;
        InterlockedDecrement(&adapter->pendingSRBs);
    }
    os_unlock(__func__, &adapter->srbqLock);
}

void QvStorPortCompleteRequest(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    InterlockedIncrement(&adapter->scsiFnSPNotifications);
    RemoveSRBFromQueue(srb);
    _ExtensionOf(srb)->Signature = 0;
    StorPortNotification(RequestComplete, adapter, srb);
}

void CompleteSRBsINAdapterQueue(iSCSIHBAExtension* adapter)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    os_lock(__func__, &adapter->srbqLock);
    while (!IsListEmpty(&adapter->srbq)) {
        PLIST_ENTRY link = RemoveHeadList(&adapter->srbq);
        InsertTailList(&taken, link);
        InterlockedDecrement(&adapter->pendingSRBs);
    }
    os_unlock(__func__, &adapter->srbqLock);
    while (!IsListEmpty(&taken)) {
        srbExt* se = CONTAINING_RECORD(RemoveHeadList(&taken), srbExt, link);
        se->link.Flink = se->link.Blink = nullptr;
        PSCSI_REQUEST_BLOCK srb = se->pSrb;
        const UCHAR function = srb->Function;
        srb->SrbStatus = function == SRB_FUNCTION_RESET_LOGICAL_UNIT || function == SRB_FUNCTION_RESET_DEVICE
                             ? SRB_STATUS_SUCCESS
                             : SRB_STATUS_BUS_RESET;
        se->Signature = 0;
        InterlockedIncrement(&adapter->scsiFnSPNotifications);
        StorPortNotification(RequestComplete, adapter, srb);
    }
}

// Bus changes and the pause of a target's logical units.
//
// TODO(logical units, target ids): the LuExt entries, SetTargetId and the target-id slot
// reservations come with the logical-unit work; only what the frame reaches is here.
#include "driver/logical_units.h"

ULONG CheckAndNotifyBusChange(iSCSIHBAExtension* adapter, UCHAR targetId, UCHAR* busy)
{
    if (targetId >= ISER_MAX_TARGETS) {
        if (busy != nullptr) *busy = 0;
        return 0;
    }
    if (busy != nullptr) *busy = adapter->targetBusy[targetId] == 1 ? 1 : 0;
    os_lock(__func__, &adapter->targetLocks[targetId]);
    const LONG found =
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&adapter->busChangePending[targetId]), 0, 1);
    os_unlock(__func__, &adapter->targetLocks[targetId]);
    if (found == 1) {
        QvStorPortPauseDevice(adapter, targetId, 2);
        StorPortNotification(BusChangeDetected, adapter);
    }
    return static_cast<ULONG>(found);
}

void QvStorPortPauseDevice(iSCSIHBAExtension* adapter, UCHAR targetId, ULONG seconds)
{
    for (ULONG lun = 0; lun < ISER_MAX_LUNS; lun++) {
        if (adapter->stopAdapter) return;
        StorPortPauseDevice(adapter, 0, targetId, static_cast<UCHAR>(lun), seconds);
    }
}

void QvStorPortResumeDevice(iSCSIHBAExtension* adapter, UCHAR targetId)
{
    for (ULONG lun = 0; lun < ISER_MAX_LUNS; lun++) {
        if (adapter->stopAdapter) return;
        StorPortResumeDevice(adapter, 0, targetId, static_cast<UCHAR>(lun));
    }
}

// Target ids, the logical-unit entries of a session, bus changes and the pause of a
// target's logical units.
#include <ntstrsafe.h>

#include "driver/logical_units.h"

#include "driver/login.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/wmi_methods.h"
#include "iscsi/node.h"

// Only computes an address: the driver's area starts ISCSI_SESSION_OWNER_BYTES into the session's
// extra block, so the offset is added as bytes before the cast. Nothing is allocated or checked,
// so the session must already have its extra block.
QviserSessionLuns* QviserLunsOf(iscsi_session* session)
{
    return reinterpret_cast<QviserSessionLuns*>(static_cast<UCHAR*>(session->extra) + ISCSI_SESSION_OWNER_BYTES);
}

void InitializeLuExtension(iSCSIHBAExtension* adapter, LuExt* entry, UCHAR pathId, UCHAR targetId, UCHAR lun)
{
    // Zeroed first, since everything below is set on top of it. The old counters, flags and list
    // link of a reused session record go with it, so no SRB may still be queued on the entry.
    RtlZeroMemory(entry, sizeof(*entry));
    entry->adapter = adapter;
    // The pointer refers into the entry itself, so an entry copied elsewhere would still use the
    // lock of the original.
    entry->lock = &entry->lockStorage;
    os_lock_init(__func__, entry->lock);
    entry->PathId = pathId;
    entry->TargetId = targetId;
    entry->Lun = lun;
    entry->resetPending = 0;
    entry->flags = LU_INITIALISED;
    // An empty list head must point to itself; the zeroes left by the clearing above would break
    // the first insert or walk.
    InitializeListHead(&entry->outstandingList);
}

// Runs once the login has succeeded. The table entry, the logical units and the login queue change
// together under the node lock, while a logout that was waiting is sent only after that lock is
// released.
void SetTargetId(iscsi_session* session, ULONG targetId)
{
    iSCSIHBAExtension* adapter = session->adapter;
    iscsi_connection* connection = session->leading_connection;
    auto* record = static_cast<plogin*>(connection->osock.login);
    if (record != NULL) record->Session = session;
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Logged into target: id %d target %s",
                            static_cast<int>(targetId), session->target_name);
    iscsi_node* node = adapter->defaultInitiator;
    os_lock(__func__, node->lock);
    // A record without a target id (a discovery session logged in again after a
    // hibernation) binds nothing: the table and the logical units are a target's.
    if (targetId < ISER_MAX_TARGETS) {
        QviserSessionLuns* luns = QviserLunsOf(session);
        os_lock_init(__func__, &luns->depthListLock);
        // The entries' next links are wiped in the loop below, so a head kept from an earlier
        // login would lead into a stale chain.
        luns->depthList = NULL;
        for (ULONG lun = 0; lun < ISCSI_LUN_ENTRIES; lun++)
            InitializeLuExtension(adapter, &luns->entries[lun], 0, static_cast<UCHAR>(targetId),
                                  static_cast<UCHAR>(lun));
        // The table keeps one session per id: a second session reaching here for a bound
        // id replaces the first in the table, whose own close no longer touches the entry
        // (it only clears the entry while it still names that session).
        if (SessionOfTarget(adapter, targetId) != NULL && SessionOfTarget(adapter, targetId) != session)
            QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "target id %u rebound", targetId);
        SetSessionOfTarget(adapter, targetId, session);
        WriteUCharRelease(&adapter->activeSessions, 1);  // StartIo reads it without the node lock
        session->target_id = static_cast<UCHAR>(targetId);
    }
    bool logOff = false;
    PVOID request = NULL;  // read under the node lock, where its time-out withdraws it
    if (record != NULL) {
        if (record->LoginType != 3) {
            // Unlinked before it is appended, so that a record already on the queue is not linked
            // twice; it ends up at the tail.
            LoginQueueUnlink(&adapter->loginq, record);
            LoginQueueAppend(&adapter->loginq, record);
        }
        // Copied under the lock because AnswerPendingLogout clears the flag and takes the request
        // under the same lock.
        logOff = record->logOff != 0;
        request = record->wmiRequestContext;
    }
    os_unlock(__func__, node->lock);
    if (logOff) {
        // A logout arrived while the login ran: it is sent now, and its response answers
        // the LogoutFromTarget request that waits with the record.
        InterlockedIncrement(&connection->osock.references);
        // The reference taken just above keeps the connection alive until this call has returned,
        // even if the connection is closed meanwhile.
        QueueISCSICommand(ISCSI_COMMAND_LOGOUT, connection, ReplyWMISRB, request);
        QviserDropSocketReference(connection);
    }
}

// Sums over the whole entry array, unused LUNs adding zero: 2 on LUN 0 and 3 on LUN 7 give 5.
ULONG GetLunBusyCount(iscsi_session* session)
{
    ULONG sum = 0;
    for (ULONG lun = 0; lun < ISCSI_LUN_ENTRIES; lun++) sum += QviserLuEntry(session, lun)->busy;
    return sum;
}

NTSTATUS ReserveTargetId(iSCSIHBAExtension* adapter, ULONG targetId, const char* name)
{
    if (targetId >= ISER_MAX_TARGETS) {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Target id out of bound/invalid!!");
        return STATUS_SUCCESS;
    }
    TargetIdSlot* slot = &adapter->targetIdSlots[targetId];
    // Any flag counts as a conflict, so a slot that is only held by a running login or temporarily
    // reserved is refused too.
    if (slot->flags != 0) {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Target id conflict in persistent login");
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Try recreating persistent logins");
        return STATUS_UNSUCCESSFUL;
    }
    slot->flags = TARGET_ID_PERSISTENT;
    // A longer name is cut to fit and still terminated; a null name is stored as an empty one.
    RtlStringCbPrintfA(slot->name, sizeof(slot->name), "%s", name != NULL ? name : "");
    return STATUS_SUCCESS;
}

// First fit from id 0: with slots 0 and 1 in use and 2 free, the answer is 2. When no slot is
// free, *targetId is left unwritten.
NTSTATUS TemporarilyReserveTargetId(iSCSIHBAExtension* adapter, ULONG* targetId, const char* name)
{
    os_lock(__func__, &adapter->targetIdLock);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
        TargetIdSlot* slot = &adapter->targetIdSlots[id];
        if (slot->flags != 0) continue;
        // AllocTargetLoginInfo later takes over a slot with exactly this flag when its name
        // matches the target's, so the login gets the id reserved here.
        slot->flags = TARGET_ID_TEMPORARY;
        RtlStringCbPrintfA(slot->name, sizeof(slot->name), "%s", name != NULL ? name : "");
        os_unlock(__func__, &adapter->targetIdLock);
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Target id %d temporarily reserved",
                                static_cast<int>(id));
        *targetId = id;
        return STATUS_SUCCESS;
    }
    os_unlock(__func__, &adapter->targetIdLock);
    return STATUS_UNSUCCESSFUL;
}

void MarkPLTargetId(iSCSIHBAExtension* adapter, ULONG targetId)
{
    if (targetId >= ISER_MAX_TARGETS) return;
    os_lock(__func__, &adapter->targetIdLock);
    // Added to the flags already there, so a login holding the slot keeps its marks.
    adapter->targetIdSlots[targetId].flags |= TARGET_ID_PERSISTENT;
    os_unlock(__func__, &adapter->targetIdLock);
}

void UnMarkPLTargetId(iSCSIHBAExtension* adapter, ULONG targetId)
{
    if (targetId >= ISER_MAX_TARGETS) {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Target id out of bound/invalid!!");
        return;
    }
    os_lock(__func__, &adapter->targetIdLock);
    // The marks of a login that holds the slot survive, and the id stays taken until
    // FreeTargetLoginInfo clears them. Name and generation are not touched here.
    adapter->targetIdSlots[targetId].flags &= static_cast<USHORT>(~(TARGET_ID_PERSISTENT | TARGET_ID_TEMPORARY));
    os_unlock(__func__, &adapter->targetIdLock);
}

// Finds the id most recently given to this name by AllocTargetLoginInfo, which stamps each slot
// with a rising generation. If the name is on id 3 with generation 7 and on id 5 with generation
// 9, the answer is 5. The name must not be null.
NTSTATUS QueryTargetId(iSCSIHBAExtension* adapter, ULONG* targetId, const char* name)
{
    ULONG best = ISER_MAX_TARGETS;
    ULONG bestGeneration = 0;
    os_lock(__func__, &adapter->targetIdLock);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
        const TargetIdSlot* slot = &adapter->targetIdSlots[id];
        // Generation 0 means that no login record was ever given the slot; a temporary reservation
        // does not count as an answer either.
        if ((slot->flags & TARGET_ID_TEMPORARY) != 0 || slot->generation == 0) continue;
        if (strncmp(slot->name, name, sizeof(slot->name)) != 0) continue;
        if (slot->generation > bestGeneration) {
            bestGeneration = slot->generation;
            best = id;
        }
    }
    os_unlock(__func__, &adapter->targetIdLock);
    if (best == ISER_MAX_TARGETS) return STATUS_UNSUCCESSFUL;
    *targetId = best;
    return STATUS_SUCCESS;
}

ULONG CheckAndNotifyBusChange(iSCSIHBAExtension* adapter, UCHAR targetId, UCHAR* busy)
{
    if (targetId >= ISER_MAX_TARGETS) {
        if (busy != nullptr) *busy = 0;
        return 0;
    }
    // Only a mark of exactly 1 is reported as busy.
    if (busy != nullptr) *busy = ReadUCharAcquire(&adapter->targetBusy[targetId]) == 1 ? 1 : 0;
    os_lock(__func__, &adapter->targetLocks[targetId]);
    // Swaps 1 for 0 in one step, so of two callers racing for the same pending change one finds 1
    // and the other 0, and the change is reported once.
    const LONG found =
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&adapter->busChangePending[targetId]), 0, 1);
    os_unlock(__func__, &adapter->targetLocks[targetId]);
    if (found == 1) {
        // Done after the target's lock is released, so it is not held across the calls into
        // Storport for every LUN.
        QvStorPortPauseDevice(adapter, targetId, 2);
        StorPortNotification(BusChangeDetected, adapter);
    }
    return static_cast<ULONG>(found);
}

void QvStorPortPauseDevice(iSCSIHBAExtension* adapter, UCHAR targetId, ULONG seconds)
{
    for (ULONG lun = 0; lun < ISER_MAX_LUNS; lun++) {
        // Read again before each LUN, so a stop of the adapter ends the sweep partway; LUNs
        // already paused are not resumed here.
        if (ReadUCharAcquire(&adapter->stopAdapter)) return;
        StorPortPauseDevice(adapter, 0, targetId, static_cast<UCHAR>(lun), seconds);
    }
}

// Undoes QvStorPortPauseDevice before its time runs out, over the same LUN range and with the same
// early end when the adapter stops.
void QvStorPortResumeDevice(iSCSIHBAExtension* adapter, UCHAR targetId)
{
    for (ULONG lun = 0; lun < ISER_MAX_LUNS; lun++) {
        if (ReadUCharAcquire(&adapter->stopAdapter)) return;
        StorPortResumeDevice(adapter, 0, targetId, static_cast<UCHAR>(lun));
    }
}

// Logins that replace a lost session, persistent and hibernation logins: their
// completion, the recovery queue and the watchdog's recovery rounds.
#include <ntstrsafe.h>

#include "driver/boot_targets.h"
#include "driver/iser_transport.h"
#include "driver/logical_units.h"
#include "driver/login.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "iscsi/node.h"

namespace {

// The lock of the default initiator node. Unlinking and appending records on the process, pending,
// recovery and hibernation queues happens under it here, and it is dropped before calls that may
// take other locks.
os_spinlock* _NodeLock(iSCSIHBAExtension* adapter) { return adapter->defaultInitiator->lock; }

// A target not found at the address a redirection named may still answer at the portal it had
// before. A zero pre-redirect address means the record was not redirected. Once
// StartRecoveryLogins has put the old address back, both addresses are equal, so a second "not
// found" no longer counts as a miss.
bool _RedirectMiss(const plogin* record, ULONG status)
{
    if (status != LOGIN_STATUS_TARGET_NOT_FOUND) return false;
    if (record->IpType == 2)
        return record->preRedirectIPhi != 0 && record->preRedirectIPhi != record->TargetIpv6AddrHi &&
               record->preRedirectIPlo != record->TargetIpv6AddrLo;
    return record->preRedirectIP != 0 && record->preRedirectIP != record->TargetIPAddr;
}

// Ends a record for good. TRUE is what LoginRecoveryComplete hands back for a login it gave up; it
// returns FALSE after a success or a requeue.
BOOLEAN _Finish(iSCSIHBAExtension* adapter, plogin* record)
{
    // A countdown still running has not announced its bus change yet, and no later failure of this
    // record will bring it to zero, so the change is announced now.
    if (record->notifyFailureCount != 0) {
        record->notifyFailureCount = 0;
        StorPortNotification(BusChangeDetected, adapter);
    }
    RemoveFromProcessLoginQ(adapter, record);
    return TRUE;
}

// What the crash-dump context needs to log in to the boot target again, its CHAP secret
// included: the boot target may come back under a record that is not the boot login
// record, which the dump context could otherwise take it from.
void _RecordBootSession(iSCSIHBAExtension* adapter, iscsi_connection* connection, const plogin* record)
{
    BootSessionDetails* boot = &adapter->bootDetails;
    boot->targetPort = record->TargetPort;
    boot->targetIpv4 = record->TargetIPAddr;
    boot->adapterIndex = adapter->AdapterIndex;
    boot->AuthType = record->AuthType;
    // The negotiated digests as their key values: 1 CRC32C, 0 none.
    boot->headerDigest = connection->header_digest_length != 0 ? 1 : 0;
    boot->dataDigest = connection->data_digest_length != 0 ? 1 : 0;
    boot->vlanEnabled = adapter->vlanEnabled;
    boot->vlanId = adapter->vlanId;
    RtlStringCbCopyA(boot->chapName, sizeof(boot->chapName), record->Username);
    RtlStringCbCopyA(boot->chapSecret, sizeof(boot->chapSecret), record->Password);
    RtlStringCbCopyA(boot->targetName, sizeof(boot->targetName), record->TargetName);
    RtlStringCbCopyA(boot->initiatorName, sizeof(boot->initiatorName), record->InitiatorName);
    // The next hop comes from the live socket, because the login record holds the portal's IP
    // address but no MAC address.
    RtlCopyMemory(boot->nextHopMac, connection->osock.next_hop_mac, sizeof(boot->nextHopMac));
}

// HandleRedirection tests and clears the same bit under the same lock, so a login is ended by
// whichever side gets there first.
void _EndLoginInProgress(iscsi_connection* connection)
{
    os_socket* osock = &connection->osock;
    os_lock(__func__, osock->locks[0]);
    osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
    os_unlock(__func__, osock->locks[0]);
}

}  // namespace

// Both outcomes store bootLoginDone before they set adapterEvent, so whoever the event wakes finds
// the result in place. A failure returns TRUE without taking the record off the process queue
// here; a success removes it and returns FALSE.
BOOLEAN LoginCompleteBoot(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status)
{
    if (connection == NULL || status != LOGIN_STATUS_SUCCESS) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "boot login to %s failed: %u", record->TargetName, status);
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&adapter->bootLoginDone), BOOT_LOGIN_FAILED);
        KeSetEvent(&adapter->adapterEvent, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    _EndLoginInProgress(connection);
    RemoveFromProcessLoginQ(adapter, record);
    SetTargetId(connection->session, record->TargetId);
    WriteUCharRelease(&adapter->activeSessions, 1);
    // The dump details and the boot target name are filled in before BOOT_LOGIN_LOGGED_IN is
    // published, so a reader that sees that state finds them complete.
    _RecordBootSession(adapter, connection, record);
    SetBootTargetName(record->TargetName);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&adapter->bootLoginDone), BOOT_LOGIN_LOGGED_IN);
    // UpdateNdiParams clears this flag when it starts writing the boot addresses to the driver
    // key.
    WriteUCharRelease(&adapter->registryToBeUpdated, 1);
    SetBootTargetLoginInfo(adapter, record);
    StorPortNotification(BusChangeDetected, adapter);
    KeSetEvent(&adapter->adapterEvent, IO_NO_INCREMENT, FALSE);
    return FALSE;
}

// The target name decides, not the record, so a recovered, persistent or hibernation login can
// turn out to be the boot target. The details are recorded only when no boot login record exists
// to take them from.
BOOLEAN CheckRecoveredBootTarget(iSCSIHBAExtension* adapter, plogin* record, iscsi_connection* connection)
{
    if (!IsBootTargetName(record->TargetName)) return FALSE;
    if (BootLoginOf(adapter) == NULL) _RecordBootSession(adapter, connection, record);
    return TRUE;
}

// Takes no lock: the caller holds the node lock, as StartRecoveryLogins does. The recovery queue
// is left out on purpose, since the record being checked still sits there and would match itself.
BOOLEAN CheckLoginQueuesForTarget(iSCSIHBAExtension* adapter, ULONG targetId)
{
    for (plogin* r = adapter->loginPendingq.head; r != NULL; r = r->next)
        if (r->TargetId == targetId) return TRUE;
    for (plogin* r = adapter->loginProcessq.head; r != NULL; r = r->next)
        if (r->TargetId == targetId) return TRUE;
    return FALSE;
}

// The record must be on the process queue. Between the two locked steps it is on no queue, because
// AnswerPendingLogout has to run without the node lock. If a logout was waiting, the record ends
// there and is not queued for recovery.
void MoveFromProcessToRecoveryLoginQ(iSCSIHBAExtension* adapter, plogin* record)
{
    os_lock(__func__, _NodeLock(adapter));
    LoginQueueUnlink(&adapter->loginProcessq, record);
    record->finalStatus = 0;
    os_unlock(__func__, _NodeLock(adapter));
    if (AnswerPendingLogout(adapter, record)) return;
    os_lock(__func__, _NodeLock(adapter));
    LoginQueueAppend(&adapter->recovery_loginq, record);
    os_unlock(__func__, _NodeLock(adapter));
}

// Completion of persistent (type 4), recovery (type 5) and hibernation (type 6) logins. A login
// either succeeds, goes back to the recovery queue for another round, or is given up.
BOOLEAN LoginRecoveryComplete(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status)
{
    // Each hibernation login is counted down once: a retry comes back from StartRecoveryLogins as
    // type 5. With two outstanding, the first completion leaves 1 and isRestarting stays set. If
    // the last one fails the flag is cleared here; if it succeeds, further down, once the session
    // has its target id.
    if (record->LoginType == 6) {
        const ULONG before = adapter->hiberLogins;
        if (before != 0) adapter->hiberLogins = before - 1;
        if (status != LOGIN_STATUS_SUCCESS && before == 1) WriteUCharRelease(&adapter->isRestarting, 0);
    }
    if (record->TargetId < ISER_MAX_TARGETS) WriteUCharRelease(&adapter->targetBusy[record->TargetId], 0);
    const bool redirectMiss = _RedirectMiss(record, status);
    if (redirectMiss)
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL,
                                "TGT_NOT_FND_IN_REDIRECTED_TGT preRedirectIP 0%x preRedirectIPhi 0x%llx preRedirectIPlo "
                                "0x%llx TargetIP 0%x TargetIPhi 0x%llx TargetIPlo 0x%llx\n",
                                record->preRedirectIP, static_cast<unsigned long long>(record->preRedirectIPhi),
                                static_cast<unsigned long long>(record->preRedirectIPlo), record->TargetIPAddr,
                                static_cast<unsigned long long>(record->TargetIpv6AddrHi),
                                static_cast<unsigned long long>(record->TargetIpv6AddrLo));
    // Counts failures down to one bus change. With 3, the first two failures are silent and the
    // third announces it; at 0 nothing more is announced, though retries may go on.
    if (status != LOGIN_STATUS_SUCCESS && record->notifyFailureCount != 0) {
        if (--record->notifyFailureCount == 0) StorPortNotification(BusChangeDetected, adapter);
    }
    if (status == LOGIN_STATUS_SUCCESS && connection != NULL) {
        os_socket* osock = &connection->osock;
        os_lock(__func__, osock->locks[0]);
        osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
        os_unlock(__func__, osock->locks[0]);
        InterlockedIncrement(&adapter->recoveryLoginSuccess);
        RemoveFromProcessLoginQ(adapter, record);
        SetTargetId(connection->session, record->TargetId);
        if (record->LoginType == 6 && adapter->hiberLogins == 0) WriteUCharRelease(&adapter->isRestarting, 0);
        const bool bound = record->TargetId < ISER_MAX_TARGETS;
        // The flag is cleared before the device is resumed, so a later login with this record does
        // not resume it again.
        if (record->resume && bound) {
            record->resume = 0;
            QvStorPortResumeDevice(adapter, static_cast<UCHAR>(record->TargetId));
            WriteUCharRelease(&adapter->targetBusy[record->TargetId], 0);
        }
        if (bound) WriteUCharRelease(&adapter->activeSessions, 1);
        if (CheckRecoveredBootTarget(adapter, record, connection)) SetBootTargetLoginInfo(adapter, record);
        StorPortNotification(BusChangeDetected, adapter);
        return FALSE;
    }
    // A success without a connection also lands here and is retried. A status outside these cases
    // ends the record at once.
    const bool retryable = connection == NULL || status == 1 || status == LOGIN_STATUS_NO_CONNECTION || redirectMiss;
    if (retryable) {
        bool again = record->limitRetry == 0;
        // The old value is compared, so the 10 that DoPersistentLogin sets allows nine requeues:
        // the tenth failure finds 1 and gives up. With limitRetry at 0 the count is not touched
        // and retries have no limit.
        if (!again) again = record->retries-- != 1;
        if (again) {
            if (connection != NULL) {
                // The record lives on in the recovery queue, so the connection on its way out must
                // stop pointing to it.
                if (status == LOGIN_STATUS_TARGET_NOT_FOUND) connection->osock.login = NULL;
                MarkConnectionForDestruction(connection);
            }
            MoveFromProcessToRecoveryLoginQ(adapter, record);
            // After the move the record may have been ended by a waiting logout or picked up by a
            // recovery round, so only the adapter is touched.
            InterlockedIncrement(&adapter->recoveryLoginFailure);
            return FALSE;
        }
        record->limitRetry = 0;
        InterlockedIncrement(&adapter->asyncGiveUp);
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Retry after async giveup status 0x%x", status);
        return _Finish(adapter, record);
    }
    InterlockedIncrement(&adapter->recoveryLoginGiveUp);
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Recovery login giveup status 0x%x", status);
    InterlockedIncrement(&adapter->recoveryLoginFailure);
    return _Finish(adapter, record);
}

// One recovery round. Under the node lock each record is dropped, set aside for its logout, left
// for the next round or moved to the pending queue; the work that needs the lock released follows.
void StartRecoveryLogins(iSCSIHBAExtension* adapter)
{
    plogin* freed = NULL;
    plogin* answer = NULL;
    bool moved = false;
    os_lock(__func__, _NodeLock(adapter));
    for (plogin* r = adapter->recovery_loginq.head; r != NULL;) {
        // Read first, because the branches below relink the record through the same field.
        plogin* next = r->next;
        if (ReadUCharAcquire(&adapter->stopAdapter) || CheckLoginQueuesForTarget(adapter, r->TargetId)) {
            LoginQueueUnlink(&adapter->recovery_loginq, r);
            // The target id slot is the pending record's now: this one lets go of it
            // without clearing it.
            if (!ReadUCharAcquire(&adapter->stopAdapter)) r->TargetId = PLOGIN_NO_TARGET_ID;
            r->next = freed;
            freed = r;
        } else if (r->logOff || r->logoutCallbackFn != NULL) {
            LoginQueueUnlink(&adapter->recovery_loginq, r);
            r->next = answer;
            answer = r;
        } else if (r->skipOnce) {
            // The record sits out this round and is taken in the next one.
            r->skipOnce = 0;
        } else {
            LoginQueueUnlink(&adapter->recovery_loginq, r);
            r->LoginType = 5;
            r->loginCallbackFn = LoginRecoveryComplete;
            // A redirected record starts again at its original portal, which can redirect it anew.
            // The pre-redirect fields keep their values for _RedirectMiss to compare.
            if (r->preRedirectIP != 0 || r->preRedirectIPhi != 0 || r->preRedirectIPlo != 0) {
                r->TargetIPAddr = r->preRedirectIP;
                r->TargetIpv6AddrHi = r->preRedirectIPhi;
                r->TargetIpv6AddrLo = r->preRedirectIPlo;
            }
            LoginQueueAppend(&adapter->loginPendingq, r);
            moved = true;
        }
        r = next;
    }
    os_unlock(__func__, _NodeLock(adapter));
    // Freed and answered outside the node lock: both take other locks and write events.
    while (freed != NULL) {
        plogin* next = freed->next;
        freed->next = NULL;
        // A logout that waits with a dropped record is over as well.
        if (!AnswerPendingLogout(adapter, freed)) FreeTargetLoginInfo(adapter, freed);
        freed = next;
    }
    while (answer != NULL) {
        plogin* next = answer->next;
        answer->next = NULL;
        if (!AnswerPendingLogout(adapter, answer)) FreeTargetLoginInfo(adapter, answer);
        answer = next;
    }
    if (moved) ProcessLoginPendingQueue(adapter);
}

// With nothing to log in, the restart is over at once. Otherwise isRestarting stays set until
// LoginRecoveryComplete sees the last hibernation login end.
void DoHiberLogins(iSCSIHBAExtension* adapter)
{
    os_lock(__func__, _NodeLock(adapter));
    const bool none = adapter->hiberLoginq.head == NULL;
    os_unlock(__func__, _NodeLock(adapter));
    if (none) {
        WriteUCharRelease(&adapter->isRestarting, 0);
        return;
    }
    // Records are taken one at a time, so the node lock is not held while QueueLoginOrEndIt runs.
    for (;;) {
        os_lock(__func__, _NodeLock(adapter));
        plogin* record = adapter->hiberLoginq.head;
        if (record != NULL) LoginQueueUnlink(&adapter->hiberLoginq, record);
        os_unlock(__func__, _NodeLock(adapter));
        if (record == NULL) break;
        record->LoginType = 6;
        record->loginCallbackFn = LoginRecoveryComplete;
        QueueLoginOrEndIt(adapter, record);
    }
}

// The watchdog pass and the start and stop conditions.
#include "driver/watchdog.h"

#include "driver/boot_targets.h"
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/registry.h"
#include "driver/scsi_path.h"
#include "driver/task_management.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/wmi_methods.h"
#include "driver/work_items.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace {

BOOLEAN _Condition(iSCSIHBAExtension* adapter, ULONG kind)
{
    switch (kind) {
    case EVENT_BOOT_LOGIN_DONE:
        return ReadAcquire(reinterpret_cast<volatile LONG*>(&adapter->bootLoginDone)) != BOOT_LOGIN_PENDING;
    case EVENT_NO_CONNECTIONS:
        return ReadAcquire(reinterpret_cast<volatile LONG*>(&adapter->NoOfConnections)) == 0;
    case EVENT_ALL_WORK_ITEMS_BACK:
        return ReadAcquire(&adapter->workItems.count) == static_cast<LONG>(ISER_WORK_ITEMS);
    case EVENT_NONE_ESTABLISHING:
        return adapter->ConnectionsInEstablishingState == 0;
    case EVENT_LOGIN_QUEUES_EMPTY: {
        // Read under the node lock the queues change under: a login moving from the
        // pending queue to the one in progress is on neither for a moment under that
        // lock, and an unlocked look then would take a login in flight for none.
        iscsi_node* node = adapter->defaultInitiator;
        if (node == nullptr) return adapter->loginPendingq.head == nullptr && adapter->loginProcessq.head == nullptr;
        os_lock(__func__, node->lock);
        const bool empty = adapter->loginPendingq.head == nullptr && adapter->loginProcessq.head == nullptr;
        os_unlock(__func__, node->lock);
        return empty;
    }
    default:
        return FALSE;
    }
}

}  // namespace

BOOLEAN IsEventDone(iSCSIHBAExtension* adapter, ULONG kind)
{
    BOOLEAN done = _Condition(adapter, kind);
    if (!done && KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10'000'000LL;
        KeWaitForSingleObject(&adapter->adapterEvent, Executive, KernelMode, FALSE, &timeout);
        done = _Condition(adapter, kind);
    }
    return done;
}

namespace {

// True when the login timed out (and the node lock was dropped on the way).
bool _LoginTimeOut(iscsi_connection* connection)
{
    iSCSIHBAExtension* adapter = connection->session->adapter;
    os_socket* osock = &connection->osock;
    auto* record = static_cast<plogin*>(osock->login);
    os_lock(__func__, connection->lock);
    const ULONG ticks = connection->login_outstanding;
    if (ticks == 0) {
        os_unlock(__func__, connection->lock);
        return false;
    }
    connection->login_outstanding = ticks + 1;
    const bool logout = record != NULL && (record->logOff || record->logoutCallbackFn != NULL);
    if (ticks <= 5 && !logout) {
        os_unlock(__func__, connection->lock);
        return false;
    }
    connection->login_outstanding = 0;
    os_unlock(__func__, connection->lock);
    if (MarkConnectionAsClosed(connection, QVISER_CLOSE_TYPE_CLOSE, 1, QVISER_CLOSE_LOGIN_TIMEOUT) == STATUS_SUCCESS)
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "Connection closed to target %s : login timedout",
                                connection->session->target_name);
    os_lock(__func__, osock->locks[0]);
    const bool inProgress = (osock->login_word & OS_SOCKET_LOGIN_IN_PROGRESS) != 0;
    osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
    os_unlock(__func__, osock->locks[0]);
    // The record leaves the socket only with the login this pass ends: a Login Response
    // that took the flag first ends the login with the record it reads from the socket,
    // and the connection's release takes it from there afterwards.
    if (inProgress) osock->login = NULL;
    os_spinlock* nodeLock = adapter->defaultInitiator->lock;
    os_unlock(__func__, nodeLock);
    if (inProgress && record != NULL) {
        // LoginComplete drops the attempt's socket reference.
        LoginComplete(adapter, connection, record, LOGIN_STATUS_TIMED_OUT);
    }
    os_lock(__func__, nodeLock);
    return true;
}

}  // namespace

void CheckIscsiLoginTimeOut(iscsi_connection* connection) { (void)_LoginTimeOut(connection); }

void CheckIscsiLogOutTimeOut(iscsi_connection* connection)
{
    iSCSIHBAExtension* adapter = connection->session->adapter;
    os_lock(__func__, connection->lock);
    const ULONG ticks = connection->logout_outstanding;
    if (ticks == 0) {
        os_unlock(__func__, connection->lock);
        return;
    }
    connection->logout_outstanding = ticks + 1;
    if (ticks <= 5) {
        os_unlock(__func__, connection->lock);
        return;
    }
    connection->logout_outstanding = 0;
    os_unlock(__func__, connection->lock);
    if (MarkConnectionAsClosed(connection, QVISER_CLOSE_TYPE_CLOSE, 1, QVISER_CLOSE_LOGOUT_TIMEOUT) == STATUS_SUCCESS)
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "Connection closed to target %s : logout timedout",
                                connection->session->target_name);
    auto* record = static_cast<plogin*>(connection->osock.login);
    if (record != NULL && record->logOff) {
        InterlockedIncrement(&adapter->logoutMtimeout);
        record->logOff = 0;
        ReplyWMILogout(connection);
    }
}

PSCSIWMI_REQUEST_CONTEXT CheckIscsiSendTargetsTimeOut(iscsi_connection* connection)
{
    os_lock(__func__, connection->lock);
    const ULONG ticks = connection->text_outstanding;
    if (ticks == 0) {
        os_unlock(__func__, connection->lock);
        return NULL;
    }
    connection->text_outstanding = ticks + 1;
    if (ticks <= 2) {
        os_unlock(__func__, connection->lock);
        return NULL;
    }
    connection->text_outstanding = 0;
    os_unlock(__func__, connection->lock);
    connection->osock.timed_out = 1;
    MarkConnectionAsClosed(connection, QVISER_CLOSE_TYPE_CLOSE, 1, QVISER_CLOSE_SEND_TARGETS_TIMEOUT);
    // The request leaves the record while the node lock is held, so neither a late Text
    // Response nor the connection's release answers it too; its answer waits until the
    // lock is dropped, since answering takes that lock. The record stays with the socket:
    // the connection's release retires it (cut loose here, it was never freed).
    return TakeSendTargetsRequest(connection);
}

namespace {

// An SRB the watchdog took off srbq, as it was then: its ticket and function are read
// under the queue's lock, since a WMI request's answer may complete the SRB (and the port
// hand it out again) before the watchdog gets to it.
struct ExpiredSrb {
    PSCSI_REQUEST_BLOCK srb;
    LONG ticket;
    UCHAR function;
    UCHAR cdb0;
};

void _AgeAdapterQueue(iSCSIHBAExtension* adapter)
{
    // Taken in batches into an array, never threaded through the SRBs' own links once the
    // lock is dropped: those belong to whoever owns the SRB next.
    constexpr ULONG kBatch = 32;
    ExpiredSrb expired[kBatch];
    bool aged = false;
    for (;;) {
        ULONG count = 0;
        bool more = false;
        os_lock(__func__, &adapter->srbqLock);
        for (PLIST_ENTRY l = adapter->srbq.Flink; l != &adapter->srbq;) {
            PLIST_ENTRY next = l->Flink;
            srbExt* se = CONTAINING_RECORD(l, srbExt, link);
            if (!aged) {
                se->Age++;
                if (se->Age > adapter->maxAge) adapter->maxAge = se->Age;
            }
            // One StartIo still handles is its to complete: it expires on a later pass.
            if (se->Age > adapter->maxCmdTimeoutAge && se->startIoHolds == 0) {
                if (count == kBatch) {
                    more = true;
                    if (aged) break;
                } else {
                    RemoveEntryList(l);
                    se->link.Flink = se->link.Blink = nullptr;
                    InterlockedDecrement(&adapter->pendingSRBs);
                    expired[count++] = {se->pSrb, ReadAcquire(&se->ticket), se->pSrb->Function, se->pSrb->Cdb[0]};
                }
            }
            l = next;
        }
        aged = true;
        os_unlock(__func__, &adapter->srbqLock);
        for (ULONG i = 0; i < count; i++)
            CompleteTimedOutSrb(adapter, expired[i].srb, expired[i].ticket, expired[i].function, expired[i].cdb0);
        if (!more) return;
    }
}

// A closing socket whose last reference is gone is already on its way to the release: it
// must not be referenced (and so torn down) again.
bool _ReferenceUnlessReleased(os_socket* osock)
{
    for (;;) {
        const LONG references = ReadAcquire(&osock->references);
        if (references <= 0) return false;
        if (InterlockedCompareExchange(&osock->references, references + 1, references) == references) return true;
    }
}

// The node's sessions whose socket holds a login record: the login, SendTargets and
// logout time-outs.
void _CheckRequestTimeOuts(iSCSIHBAExtension* adapter)
{
    iscsi_node* node = adapter->defaultInitiator;
    // The SendTargets request a time-out took, answered once the node lock is dropped.
    PSCSIWMI_REQUEST_CONTEXT timedOut = NULL;
    os_lock(__func__, node->lock);
    // A time-out may drop the node lock (the login's completion): the walk starts again
    // after each one that did, since the list may have changed meanwhile; a connection it
    // counted already this pass is not counted again, or its requests would time out early.
restart:
    for (auto* session = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); session != NULL;
         session = session->next) {
        iscsi_connection* connection = session->leading_connection;
        if (connection == NULL || connection->osock.login == NULL) continue;
        if (connection->watchdog_pass == adapter->watchDogCounter) continue;
        os_socket* osock = &connection->osock;
        os_lock(__func__, session->lock);
        const ULONG flags = QviserSocketFlags(osock);
        if ((flags & OS_SOCKET_ESTABLISHED) == 0) {
            os_unlock(__func__, session->lock);
            continue;
        }
        // A connection closed while its login still runs (the peer left between two
        // login steps) keeps the attempt's reference until the login ends: only the
        // login's time-out ends it, and with it the connection and its queued record.
        const bool closing = (flags & OS_SOCKET_CLOSE_STARTED) != 0;
        if (!closing) {
            InterlockedIncrement(&osock->references);
        } else if (!_ReferenceUnlessReleased(osock)) {
            os_unlock(__func__, session->lock);
            continue;
        }
        os_unlock(__func__, session->lock);
        connection->watchdog_pass = adapter->watchDogCounter;
        bool relocked = _LoginTimeOut(connection);
        if (!relocked && !closing) {
            PSCSIWMI_REQUEST_CONTEXT request = CheckIscsiSendTargetsTimeOut(connection);
            if (request != NULL && timedOut == NULL) {
                timedOut = request;
            } else if (request != NULL) {
                // WMI requests run one at a time, so a second one cannot wait here; should
                // it, it is answered at once rather than lost.
                os_unlock(__func__, node->lock);
                AnswerFailedSendTargets(adapter, request);
                os_lock(__func__, node->lock);
                relocked = true;
            }
            CheckIscsiLogOutTimeOut(connection);
        }
        QviserDropSocketReference(connection);
        if (relocked) goto restart;
    }
    os_unlock(__func__, node->lock);
    if (timedOut != NULL) AnswerFailedSendTargets(adapter, timedOut);
}

void _ReturnOverdueCommands(iSCSIHBAExtension* adapter)
{
    LIST_ENTRY overdue;
    InitializeListHead(&overdue);
    iscsi_node* node = adapter->defaultInitiator;
    os_lock(__func__, node->lock);
    for (auto* session = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); session != NULL;
         session = session->next) {
        if (session->target_id == ISCSI_NO_TARGET_ID || session->leading_connection == NULL) continue;
        iscsi_connection* connection = session->leading_connection;
        os_socket* osock = &connection->osock;
        os_lock(__func__, session->lock);
        if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0) {
            os_unlock(__func__, session->lock);
            continue;
        }
        InterlockedIncrement(&osock->references);
        os_unlock(__func__, session->lock);
        if (!CheckForCommandsToBeReturnedWithBusyStatus(osock, &overdue)) {
            QviserDropSocketReference(connection);
            continue;
        }
        // The connection's own reference keeps it until the close below.
        QviserDropSocketReference(connection);
        osock->timed_out = 1;
        auto* record = static_cast<plogin*>(osock->login);
        ULONG type = QVISER_CLOSE_TYPE_HOLD;
        if (record != NULL && record == BootLoginOf(adapter))
            type = QVISER_CLOSE_TYPE_BOOT_LOST;
        else if (record != NULL && record->MPIO)
            type = QVISER_CLOSE_TYPE_MPIO_LOST;
        if (MarkConnectionAsClosed(connection, type, 1, QVISER_CLOSE_COMMAND_TIMEOUT) == STATUS_SUCCESS)
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "Connection closed to target %s : command timeout",
                                    session->target_name);
    }
    os_unlock(__func__, node->lock);
    CompleteSrbList(adapter, &overdue);
}

}  // namespace

void WatchDogRoutine(PVOID deviceExtension)
{
    auto* adapter = static_cast<iSCSIHBAExtension*>(deviceExtension);
    os_lock(__func__, &adapter->watchdogLock);
    if (ReadUCharAcquire(&adapter->stopAdapter) &&
        ReadAcquire(reinterpret_cast<volatile LONG*>(&adapter->NoOfConnections)) == 0) {
        os_unlock(__func__, &adapter->watchdogLock);
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "adapter stopped: watchdog ends");
        return;
    }
    KickBootRecv(adapter);
    adapter->watchDogCounter++;
    // Taken as the writer is queued, so that passes while it waits queue no second one; a
    // change made before it runs is written by it, since it reads the values as it runs.
    if (ReadUCharAcquire(&adapter->registryToBeUpdated) != 0) {
        WriteUCharRelease(&adapter->registryToBeUpdated, 0);
        if (!NT_SUCCESS(AllocateAndQueueWorkItem(adapter, UpdateNdiParamsWorkItem, NULL, NULL)))
            WriteUCharRelease(&adapter->registryToBeUpdated, 1);  // the next pass tries again
    }
    _AgeAdapterQueue(adapter);
    if (ReadUCharAcquire(&adapter->linkUp) != 0 && adapter->defaultInitiator != NULL) {
        _CheckRequestTimeOuts(adapter);
        if (++adapter->recoveryCounter % 2 == 0) StartRecoveryLogins(adapter);
    }
    if (adapter->defaultInitiator != NULL) _ReturnOverdueCommands(adapter);
    if (ReadUCharAcquire(&adapter->reset) != 0) {
        if (adapter->resetAge++ == 1) {
            adapter->resetAge = 0;
            CompleteBusResets(adapter);
        }
    }
    os_unlock(__func__, &adapter->watchdogLock);
    StorPortNotification(RequestTimerCall, adapter, WatchDogRoutine, ISER_WATCHDOG_INTERVAL_US);
}

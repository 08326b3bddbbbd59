// Target login records, the login queues and the login attempts.
#include <ntstrsafe.h>

#include "driver/login.h"

#include "driver/boot_targets.h"
#include "driver/iser_transport.h"
#include "driver/logical_units.h"
#include "driver/routes.h"
#include "driver/session_resources.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/wmi_blocks.h"
#include "driver/wmi_methods.h"
#include "driver/work_items.h"
#include "iscsi/control_pdus.h"
#include "iscsi/linked_queue.h"
#include "iscsi/login.h"
#include "iscsi/node.h"

namespace {

constexpr LONGLONG kLinkWait = -50'000'000LL;  // 5 s
constexpr ULONG kLinkWaits = 5;
constexpr ULONG kDiscoveryPdus = 20;
constexpr ULONG kReceivePdus = 256;

os_spinlock* _NodeLock(iSCSIHBAExtension* adapter) { return adapter->defaultInitiator->lock; }

bool _RecoveryToAnswer(const plogin* record)
{
    return record->LoginType == 5 && (record->logOff || record->logoutCallbackFn != NULL);
}

void _Delay(LONGLONG interval)
{
    LARGE_INTEGER wait;
    wait.QuadPart = interval;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

}  // namespace

void LoginQueueAppend(LoginQueue* queue, plogin* record) { iscsi_queue::append(queue, record); }

bool LoginQueueUnlink(LoginQueue* queue, plogin* record) { return iscsi_queue::unlink(queue, record); }

// loginq is changed under the node lock, as every login queue the node's users walk:
// the bind that appends to it holds that lock already.
void RemoveFromLoginQueue(iSCSIHBAExtension* adapter, plogin* record)
{
    os_lock(__func__, _NodeLock(adapter));
    (void)LoginQueueUnlink(&adapter->loginq, record);
    os_unlock(__func__, _NodeLock(adapter));
}

plogin* AllocTargetLoginInfo(iSCSIHBAExtension* adapter, BOOLEAN reserve, const char* targetName)
{
    auto* record = static_cast<plogin*>(QviserAllocatePool(sizeof(plogin), ISER_TAG_GERC));
    if (record == NULL) return NULL;
    record->adapter = adapter;
    record->TargetId = PLOGIN_NO_TARGET_ID;
    if (!reserve) return record;
    os_lock(__func__, &adapter->targetIdLock);
    ULONG id = 0;
    for (; id < ISER_MAX_TARGETS; id++) {
        TargetIdSlot* slot = &adapter->targetIdSlots[id];
        if (slot->flags == 0 ||
            (slot->flags == TARGET_ID_TEMPORARY && targetName != NULL &&
             strncmp(slot->name, targetName, sizeof(slot->name)) == 0))
            break;
    }
    if (id == ISER_MAX_TARGETS) {
        os_unlock(__func__, &adapter->targetIdLock);
        // A record left with id 0 would name another target's slot.
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "no free target id for %s",
                     targetName != NULL ? targetName : "");
        QviserFreePool(record, ISER_TAG_GERC);
        return NULL;
    }
    TargetIdSlot* slot = &adapter->targetIdSlots[id];
    record->TargetId = id;
    if (targetName != NULL) {
        RtlStringCbPrintfA(record->TargetName, sizeof(record->TargetName), "%s", targetName);
        RtlStringCbPrintfA(slot->name, sizeof(slot->name), "%s", targetName);
    }
    slot->generation = ++adapter->targetIdGeneration;
    slot->flags = slot->flags == TARGET_ID_TEMPORARY ? (TARGET_ID_HELD | TARGET_ID_LOGIN_ACTIVE | 1)
                                                     : (TARGET_ID_HELD | TARGET_ID_LOGIN_ACTIVE);
    os_unlock(__func__, &adapter->targetIdLock);
    return record;
}

void FreeTargetLoginInfo(iSCSIHBAExtension* adapter, plogin* record)
{
    if (record->TargetId < ISER_MAX_TARGETS) {
        os_lock(__func__, &adapter->targetIdLock);
        TargetIdSlot* slot = &adapter->targetIdSlots[record->TargetId];
        slot->flags &= static_cast<USHORT>(~(TARGET_ID_HELD | TARGET_ID_LOGIN_ACTIVE));
        RtlZeroMemory(slot->name, sizeof(slot->name));
        os_unlock(__func__, &adapter->targetIdLock);
        WriteUCharRelease(&adapter->targetBusy[record->TargetId], 0);
    }
    if (ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&adapter->bootLogin)) == record)
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&adapter->bootLogin), NULL);
    // The boot receive follows the boot target to its next record, if one is logged in.
    ReleaseBootTargetLoginInfo(adapter, record);
    record->pwmiRequestContext = NULL;
    // The record holds the CHAP secrets.
    RtlZeroMemory(record->Password, sizeof(record->Password));
    RtlZeroMemory(record->Ckey, sizeof(record->Ckey));
    QviserFreePool(record, ISER_TAG_GERC);
}

namespace {

// The first record on the process queue no round has taken up, now taken (its attempt
// begins); the caller holds the node lock.
plogin* _TakeIdleRecord(iSCSIHBAExtension* adapter)
{
    plogin* record = adapter->loginProcessq.head;
    while (record != NULL && record->state != 0) record = record->next;
    if (record != NULL) {
        record->state = 1;
        KeInitializeEvent(&record->attemptEvent, NotificationEvent, FALSE);
        record->disconnected = 0;
    }
    return record;
}

}  // namespace

NTSTATUS AddAndProcessPendingLoginQueue(iSCSIHBAExtension* adapter, plogin* record)
{
    os_lock(__func__, _NodeLock(adapter));
    if (adapter->loginProcessq.count >= LOGIN_MAX_IN_PROGRESS) {
        LoginQueueAppend(&adapter->loginPendingq, record);
        os_unlock(__func__, _NodeLock(adapter));
        return STATUS_SUCCESS;
    }
    record->scratch1 = NULL;
    record->scratch2 = 0;
    record->state = 0;
    LoginQueueAppend(&adapter->loginProcessq, record);
    os_unlock(__func__, _NodeLock(adapter));
    const NTSTATUS queued = AllocateAndQueueWorkItem(adapter, TryLogin, NULL, NULL);
    if (NT_SUCCESS(queued)) return queued;
    // The caller frees a record it could not queue: it leaves the process queue first,
    // unless a login round already running took it up (its attempt has begun, or it was
    // answered and freed there): the record is that round's now.
    os_lock(__func__, _NodeLock(adapter));
    bool untouched = false;
    for (plogin* r = adapter->loginProcessq.head; r != NULL && !untouched; r = r->next)
        untouched = r == record && record->state == 0;
    if (untouched) LoginQueueUnlink(&adapter->loginProcessq, record);
    os_unlock(__func__, _NodeLock(adapter));
    return untouched ? queued : STATUS_SUCCESS;
}

void QueueLoginOrEndIt(iSCSIHBAExtension* adapter, plogin* record)
{
    if (NT_SUCCESS(AddAndProcessPendingLoginQueue(adapter, record))) return;
    QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "no work item for the login of record %p",
                 static_cast<void*>(record));
    LoginComplete(adapter, NULL, record, LOGIN_STATUS_NO_RESOURCES);
}

void ProcessLoginPendingQueue(iSCSIHBAExtension* adapter)
{
    plogin* answer = NULL;
    ULONG moved = 0;
    os_lock(__func__, _NodeLock(adapter));
    for (plogin* r = adapter->loginPendingq.head; r != NULL;) {
        plogin* next = r->next;
        if (_RecoveryToAnswer(r)) {
            LoginQueueUnlink(&adapter->loginPendingq, r);
            r->next = answer;
            answer = r;
        }
        r = next;
    }
    while (adapter->loginProcessq.count < LOGIN_MAX_IN_PROGRESS && adapter->loginPendingq.head != NULL) {
        plogin* r = adapter->loginPendingq.head;
        LoginQueueUnlink(&adapter->loginPendingq, r);
        r->state = 0;
        if (r->TargetId < ISER_MAX_TARGETS) {
            // The slot's flags change under the target id lock wherever else they change.
            os_lock(__func__, &adapter->targetIdLock);
            adapter->targetIdSlots[r->TargetId].flags |= TARGET_ID_LOGIN_ACTIVE;
            os_unlock(__func__, &adapter->targetIdLock);
        }
        LoginQueueAppend(&adapter->loginProcessq, r);
        moved++;
    }
    os_unlock(__func__, _NodeLock(adapter));
    while (answer != NULL) {
        plogin* next = answer->next;
        answer->next = NULL;
        if (!AnswerPendingLogout(adapter, answer)) FreeTargetLoginInfo(adapter, answer);
        answer = next;
    }
    for (ULONG i = 0; i < moved; i++) {
        if (NT_SUCCESS(AllocateAndQueueWorkItem(adapter, TryLogin, NULL, NULL))) continue;
        // No round will take up one of the records just moved: left idle it would hold its
        // place and target id for good, its requester never answered. One idle record
        // (each round takes any) ends now, as an attempt that found no resources.
        os_lock(__func__, _NodeLock(adapter));
        plogin* record = _TakeIdleRecord(adapter);
        os_unlock(__func__, _NodeLock(adapter));
        if (record == NULL) continue;
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "no work item for the login of record %p",
                     static_cast<void*>(record));
        ReportLoginFailure(adapter, record, LOGIN_STATUS_NO_RESOURCES);
    }
}

void RemoveFromProcessLoginQ(iSCSIHBAExtension* adapter, plogin* record)
{
    os_lock(__func__, _NodeLock(adapter));
    LoginQueueUnlink(&adapter->loginProcessq, record);
    record->finalStatus = 0;
    os_unlock(__func__, _NodeLock(adapter));
}

BOOLEAN DummyLoginComplete(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status)
{
    UNREFERENCED_PARAMETER(connection);
    UNREFERENCED_PARAMETER(status);
    RemoveFromProcessLoginQ(adapter, record);
    return TRUE;
}

// A record that a WMI logout waits for leaves the login machinery: the logout has
// nothing left to end, so its request is answered success and the record freed. A
// logout waits whether it was only kept with a queued record (logOff) or already sent
// (its routine set) and the flag since cleared by a command time-out; the request is
// taken under the node lock, where a timed-out request is taken back too.
BOOLEAN AnswerPendingLogout(iSCSIHBAExtension* adapter, plogin* record)
{
    os_lock(__func__, _NodeLock(adapter));
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(record->wmiRequestContext);
    const srbExt* pending = reinterpret_cast<const srbExt*>(request);
    const bool waiting = request != NULL && (record->logOff != 0 || record->logoutCallbackFn != NULL) &&
                         pending->wmiGuidIndex == 0 && pending->wmiMethodId == ISCSI_WMI_LOGOUT;
    record->logOff = 0;
    bool claimed = false;
    if (waiting) {
        record->wmiRequestContext = NULL;
        record->logoutCallbackFn = NULL;
        claimed = ClaimWMICommand(request, record->wmiRequestTicket) != FALSE;
    }
    os_unlock(__func__, _NodeLock(adapter));
    if (!waiting) return FALSE;
    if (claimed) AnswerWmiLogoutRequest(adapter, request);
    FreeTargetLoginInfo(adapter, record);
    return TRUE;
}

void ReportLoginFailure(iSCSIHBAExtension* adapter, plogin* record, ULONG status)
{
    if (record->LoginType != 2) {
        LoginComplete(adapter, NULL, record, status);
        return;
    }
    // A LoginToTarget that found no way to its portal is answered as a connection that
    // failed; the record ends without its routine, and the request is completed once the
    // record is gone.
    // Claimed as it is taken, before its buffer is written: a time-out that answered it
    // first gave its buffer back to Storport.
    os_lock(__func__, _NodeLock(adapter));
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(record->pwmiRequestContext);
    record->pwmiRequestContext = NULL;
    if (request != NULL && !ClaimWMICommand(request, record->pwmiRequestTicket)) request = NULL;
    os_unlock(__func__, _NodeLock(adapter));
    if (request != NULL) {
        constexpr ULONG kConnectionFailed = 0xEFFF0003;
        RtlZeroMemory(request->Buffer, 24);
        RtlCopyMemory(request->Buffer, &kConnectionFailed, sizeof(kConnectionFailed));
    }
    record->loginCallbackFn = DummyLoginComplete;
    LoginComplete(adapter, NULL, record, status);
    if (request != NULL) IserWmiAnswerClaimed(adapter, request, SRB_STATUS_SUCCESS, 24);
}

void TryLogin(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    iSCSIHBAExtension* adapter = entry->extension;
    for (ULONG i = 0; i < kLinkWaits && (ReadUCharAcquire(&adapter->linkUp) == 0 || QviserInterfaceIndex(adapter) == 0);
         i++)
        _Delay(kLinkWait);

    plogin* answer = NULL;
    os_lock(__func__, _NodeLock(adapter));
    for (plogin* r = adapter->loginProcessq.head; r != NULL;) {
        plogin* next = r->next;
        if (r->state == 0 && _RecoveryToAnswer(r)) {
            LoginQueueUnlink(&adapter->loginProcessq, r);
            r->finalStatus = 0;
            r->next = answer;
            answer = r;
        }
        r = next;
    }
    plogin* record = _TakeIdleRecord(adapter);
    os_unlock(__func__, _NodeLock(adapter));
    while (answer != NULL) {
        plogin* next = answer->next;
        answer->next = NULL;
        if (!AnswerPendingLogout(adapter, answer)) FreeTargetLoginInfo(adapter, answer);
        answer = next;
    }
    if (record == NULL) {
        PutWorkItemEntry(adapter, entry);
        return;
    }

    SOCKADDR_INET source;
    UCHAR mac[IF_MAX_PHYS_ADDRESS_LENGTH];
    RtlZeroMemory(&source, sizeof(source));
    RtlZeroMemory(mac, sizeof(mac));
    const ULONG ifIndex = QviserInterfaceIndex(adapter);
    const NTSTATUS route =
        record->IpType == 2
            ? qviscsi_resolve_route6(ifIndex, record->TargetIpv6AddrHi, record->TargetIpv6AddrLo, &source, mac)
            : qviscsi_resolve_route4(ifIndex, record->TargetIPAddr, &source, mac);
    if (!NT_SUCCESS(route)) {
        ReportLoginFailure(adapter, record, LOGIN_STATUS_NO_ROUTE);
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR,
                                "Login failed, Invalid source ip address or gateway address\n");
        PutWorkItemEntry(adapter, entry);
        return;
    }

    os_lock(__func__, &adapter->establishLock);
    iscsi_session* session = EstablishSession(adapter, record, &source, mac);
    os_unlock(__func__, &adapter->establishLock);
    if (session == NULL) {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "EstablishSession() failed to allocate resources\n");
        PutWorkItemEntry(adapter, entry);
        return;
    }
    iscsi_connection* connection = session->leading_connection;
    if (source.si_family == AF_INET6) {
        RtlCopyMemory(connection->local_ipv6, &source.Ipv6.sin6_addr, 16);
    } else {
        connection->local_ipv4 = source.Ipv4.sin_addr.s_addr;
    }
    record->scratch1 = connection;

    NTSTATUS status = QviserEstablishRdmaConnection(adapter, session, connection, &source);
    if (status == STATUS_NETWORK_UNREACHABLE || status == LOGIN_CONNECT_RETRYABLE) {
        _Delay(kLinkWait);
        status = QviserEstablishRdmaConnection(adapter, session, connection, &source);
    }
    if (status != STATUS_SUCCESS) {
        // Held across the completion: a recovery routine that retries hands the half-made
        // connection to its destruction and drops the connection's own reference itself,
        // so that the connection may be gone once the completion returns.
        InterlockedIncrement(&connection->osock.references);
        // The login ends once: a Login Response that came just after the wait gave up
        // may have ended it already on the receive path (and then it stands as that
        // answer left it), or may still come, and must then find it ended.
        os_socket* osock = &connection->osock;
        os_lock(__func__, osock->locks[0]);
        const bool inProgress = (osock->login_word & OS_SOCKET_LOGIN_IN_PROGRESS) != 0;
        osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
        os_unlock(__func__, osock->locks[0]);
        if (inProgress) {
            LoginComplete(adapter, connection, record, LOGIN_STATUS_NO_CONNECTION);
            if (connection->osock.destroy == 0) {
                // The half-made connection goes the way of every closed one.
                os_lock(__func__, _NodeLock(adapter));
                MarkConnectionAsClosed(connection, 0, 1, QVISER_CLOSE_LOGIN_FAILURE);
                os_unlock(__func__, _NodeLock(adapter));
            }
        }
        QviserDropSocketReference(connection);
    }
    PutWorkItemEntry(adapter, entry);
}

iscsi_session* EstablishSession(iSCSIHBAExtension* adapter, plogin* record, const SOCKADDR_INET* source,
                                const UCHAR* nextHopMac)
{
    const bool normal = record->SessionType != 0;
    iscsi_connection* connection = NULL;
    int sourcePort = -1;
    iscsi_session* session = iscsi_initiator_session_alloc(adapter, normal ? TRUE : FALSE);
    do {
        if (session == NULL) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "%s Insufficient resources %d\n", __func__,
                                    __LINE__);
            break;
        }
        session->target_id = ISCSI_NO_TARGET_ID;
        session->adapter = adapter;
        session->type = static_cast<USHORT>(normal ? ISCSI_SESSION_TYPE_NORMAL : ISCSI_SESSION_TYPE_DISCOVERY);
        session->lun_reset_active = 0;
        session->flags |= ISCSI_SESSION_DRIVER_FLAG1;

        connection = iscsi_connection_create(1);
        if (connection == NULL) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "%s Insufficient resources %d\n", __func__,
                                    __LINE__);
            break;
        }
        connection->isock.mode = 16;
        if (record->IpType == 2) {
            connection->address_family = ISCSI_ADDRESS_IPV6;
            for (int i = 0; i < 8; i++) {
                connection->target_ipv6[i] = static_cast<UCHAR>(record->TargetIpv6AddrHi >> (56 - 8 * i));
                connection->target_ipv6[8 + i] = static_cast<UCHAR>(record->TargetIpv6AddrLo >> (56 - 8 * i));
            }
        } else {
            connection->address_family = ISCSI_ADDRESS_IPV4;
            connection->target_ipv4 = record->TargetIPAddr;
        }
        connection->session = session;
        connection->target_port = os_htons(static_cast<USHORT>(record->TargetPort));

        sourcePort = GetSourcePortNumber(adapter);
        if (sourcePort < 0) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "%s Insufficient resources %d\n", __func__,
                                    __LINE__);
            break;
        }
        connection->source_port = static_cast<USHORT>(sourcePort);
        connection->osock.source_port = sourcePort;

        connection->isock.offload = NULL;
        connection->isock.send = QviserSendPdus;
        RtlCopyMemory(connection->osock.next_hop_mac, nextHopMac, sizeof(connection->osock.next_hop_mac));
        connection->osock.login = record;

        const ULONG sourceWord = source->si_family == AF_INET6
                                     ? *reinterpret_cast<const ULONG*>(&source->Ipv6.sin6_addr.u.Byte[12])
                                     : source->Ipv4.sin_addr.s_addr;
        if (iscsi_session_isid_generate(session, sourceWord, static_cast<ULONG>(sourcePort)) < 0) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "%s Insufficient resources %d\n", __func__,
                                    __LINE__);
            break;
        }
        iscsi_connection_set_flags(connection, ISCSI_CONNECTION_DRIVER_KEEPS);
        if (iscsi_session_add_connection(session, connection) < 0) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "%s Not able to add connection %d\n", __func__,
                                    __LINE__);
            break;
        }
        session->leading_connection = connection;
        session->leading_socket = &connection->osock;
        connection->tx_pool_size = normal ? adapter->params[4] : kDiscoveryPdus;
        connection->rx_pool_size = normal ? kReceivePdus : kDiscoveryPdus;
        if (iscsi_connection_pdu_pool_fill(connection) != STATUS_SUCCESS) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "iscsi_connection_pdu_pool_fill failed %s %d\n",
                                    __func__, __LINE__);
            break;
        }
        // Cleared first: the counted copy takes the bytes after the name too, and a reused
        // session record still holds its last target's.
        RtlZeroMemory(session->target_name, sizeof(session->target_name));
        RtlStringCbPrintfA(session->target_name, sizeof(session->target_name), "%.*s",
                           static_cast<int>(strnlen(record->TargetName, PLOGIN_NAME_SIZE - 1)), record->TargetName);
        QviserSessionLuns* area = QviserLunsOf(session);
        ConvertAsciiToWideName(&area->targetName, session->target_name);
        area->persistent = 0;
        os_lock(__func__, _NodeLock(adapter));
        iscsi_session_add_to_node(session, adapter->defaultInitiator);
        os_unlock(__func__, _NodeLock(adapter));
        const char* initiatorName = record->InitiatorName[0] != '\0' ? record->InitiatorName : adapter->n_name;
        if (record->InitiatorName[0] == '\0' && adapter->n_name != NULL)
            RtlStringCbPrintfA(record->InitiatorName, sizeof(record->InitiatorName), "%s", adapter->n_name);
        if (iscsi_initiator_connection_login_prepare(connection, normal ? record->TargetName : NULL, initiatorName,
                                                     record->InitiatorAlias) < 0)
            break;
        if (CreateLoginKeyText(adapter, connection, record) != STATUS_SUCCESS) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "%s Not able to set header data digest %d\n",
                                    __func__, __LINE__);
            break;
        }
        iscsi_connection_set_flags(connection, ISCSI_CONNECTION_LOGIN_ACTIVE | ISCSI_CONNECTION_SEND_LOGIN);
        InterlockedIncrement(adapter->defaultInitiator->login_counter);
        connection->osock.login_word |= OS_SOCKET_LOGIN_IN_PROGRESS;
        InterlockedIncrement(&connection->osock.references);
        session->flags |= ISCSI_SESSION_LOGGED_IN;
        if (record->LoginType == 4) area->persistent = 1;
        return session;
    } while (false);

    if (sourcePort >= 0) PutSourcePortNumber(adapter, sourcePort);
    if (connection != NULL) connection->osock.source_port = 0;
    LoginComplete(adapter, NULL, record, LOGIN_STATUS_NO_RESOURCES);
    if (connection != NULL) {
        connection->osock.login = NULL;
        iscsi_connection_clear_flags(connection, ISCSI_CONNECTION_DRIVER_KEEPS);
        // Without the keep flag the library closes and destroys it.
        iscsi_connection_terminate(connection);
    }
    if (session != NULL) {
        os_lock(__func__, _NodeLock(adapter));
        session->flags &= ~ISCSI_SESSION_DRIVER_FLAG1;
        iscsi_session_free(session);
        os_unlock(__func__, _NodeLock(adapter));
    }
    return NULL;
}


// The iSCSI WMI methods: the operations of GUID index 0 (SendTargets, LoginToTarget,
// LogoutFromTarget, RemovePersistentLogin, the CHAP secret and node name) and the few
// other methods the driver answers. Every answer ends through CompleteWMICommand; the
// methods that wait on the network are answered from the login and connection code.
#include "driver/wmi_methods.h"

#include "driver/boot_targets.h"
#include "driver/iser_transport.h"
#include "driver/logical_units.h"
#include "driver/login.h"
#include "driver/registry.h"
#include "driver/routes.h"
#include "driver/scsi_path.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include <ntstrsafe.h>
#include "driver/work_items.h"
#include "driver/wmi_blocks.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace {

UCHAR _U32Answer(PUCHAR buffer, ULONG value)
{
    RtlCopyMemory(buffer, &value, sizeof(value));
    return SRB_STATUS_SUCCESS;
}

ULONG _ReadU32(const UCHAR* buffer, ULONG offset)
{
    ULONG v = 0;
    RtlCopyMemory(&v, buffer + offset, sizeof(v));
    return v;
}

srbExt* _PendingOf(PSCSIWMI_REQUEST_CONTEXT request) { return reinterpret_cast<srbExt*>(request); }

// More than 63 target ids in use by logins of the input's kind (persistent or not); a
// discovery session needs none.
bool _TooManyLogins(iSCSIHBAExtension* e, const UCHAR* input)
{
    if (_ReadU32(input, ISER_LOGIN_SESSION_TYPE) == 0) return false;
    ULONG normal = 0;
    ULONG persistent = 0;
    os_lock(__func__, &e->targetIdLock);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
        const USHORT flags = e->targetIdSlots[id].flags;
        if (flags & TARGET_ID_HELD) normal++;
        if (flags & (TARGET_ID_PERSISTENT | TARGET_ID_TEMPORARY)) persistent++;
    }
    os_unlock(__func__, &e->targetIdLock);
    const bool isPersistent = input[ISER_LOGIN_IS_PERSISTENT] != 0;
    return (isPersistent ? persistent : normal) > 63;
}

// A login record for the LoginToTarget input, queued with the WMI request kept in it;
// 0 (pending) or the discovery status that refuses it.
ULONG _QueueLogin(iSCSIHBAExtension* e, const UCHAR* input, ULONG inSize, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket)
{
    const bool discovery = _ReadU32(input, ISER_LOGIN_SESSION_TYPE) == 0;
    char name[PLOGIN_NAME_SIZE];
    bool named = true;
    if (discovery)
        RtlStringCbPrintfA(name, sizeof(name), "discovery.adapter%u", e->AdapterIndex);
    else
        named = LoginInputTargetName(input, inSize, name, sizeof(name)) != FALSE;
    // The target id slot carries the target's name: the refresh of the target's persistent
    // entry finds it there (and a slot reserved for the entry at the start is taken up),
    // rather than reserving another id for the same target.
    plogin* record = AllocTargetLoginInfo(e, discovery ? FALSE : TRUE, named ? name : NULL);
    if (record == NULL) return ISCSI_WMI_OUT_OF_RESOURCES;
    if (!FillLoginFromPersistent(record, input, inSize)) {
        FreeTargetLoginInfo(e, record);
        return ISCSI_WMI_INPUT_TOO_SHORT;
    }
    if (discovery) RtlStringCbCopyA(record->TargetName, sizeof(record->TargetName), name);
    record->LoginType = 2;
    record->loginCallbackFn = ReportWMILoginToTargetStatus;
    record->pwmiRequestContext = request;
    record->pwmiRequestTicket = ticket;
    IserNodeArea* area = IserNodeAreaOf(e);
    if (area != NULL) RtlCopyMemory(record->Ckey, area->chapSecret, sizeof(record->Ckey));
    if (!NT_SUCCESS(AddAndProcessPendingLoginQueue(e, record))) {
        FreeTargetLoginInfo(e, record);
        return ISCSI_WMI_OUT_OF_RESOURCES;
    }
    return 0;
}

// A persistent LoginToTarget's portal: reachable from the adapter's interface (the route
// lookup's failure is the answer), and, for the initiator port 0xFFFFFFFF ("any"), the
// index of the adapter address the route leaves from (IPv6 indices follow the IPv4
// ones), written into the input that is recorded.
ULONG _CheckPersistentPortal(iSCSIHBAExtension* e, PUCHAR input)
{
    QviscsiAddress portal;
    RtlZeroMemory(&portal, sizeof(portal));
    portal.family = _ReadU32(input, ISER_LOGIN_ADDRESS_TYPE) == 1 ? 1 : 2;
    if (portal.family == 1)
        portal.ipv4 = _ReadU32(input, ISER_LOGIN_ADDRESS);
    else
        RtlCopyMemory(portal.ipv6, input + ISER_LOGIN_IPV6_ADDRESS, sizeof(portal.ipv6));
    const NTSTATUS reachable = qviscsi_is_reachable(e, &portal);
    if (!NT_SUCCESS(reachable)) return static_cast<ULONG>(reachable);
    if (_ReadU32(input, ISER_LOGIN_INITIATOR_PORT) != 0xFFFFFFFF) return 0;
    ULONG index = 0xFFFFFFFF;
    if (portal.family == 1) {
        for (ULONG i = 0; i < e->NumV4Address && i < ISER_MAX_V4_ADDRESSES && index == 0xFFFFFFFF; i++)
            if (e->IpV4Address[i].address == portal.ipv4) index = i;
    } else {
        ULONG64 high = 0;
        ULONG64 low = 0;
        RtlCopyMemory(&high, portal.ipv6, 8);
        RtlCopyMemory(&low, portal.ipv6 + 8, 8);
        high = RtlUlonglongByteSwap(high);
        low = RtlUlonglongByteSwap(low);
        for (ULONG i = 0; i < e->NumV6Address && i < ISER_MAX_V6_ADDRESSES && index == 0xFFFFFFFF; i++)
            if (e->IpV6Address[i].addressHigh == high && e->IpV6Address[i].addressLow == low)
                index = e->NumV4Address + i;
    }
    if (index != 0xFFFFFFFF) RtlCopyMemory(input + ISER_LOGIN_INITIATOR_PORT, &index, sizeof(index));
    return 0;
}

struct MethodAnswer {
    UCHAR status;
    ULONG size;
};

MethodAnswer _SetSecret(iSCSIHBAExtension* e, ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 0};
    if (inSize < 4) return {SRB_STATUS_INVALID_REQUEST, 0};
    const ULONG length = _ReadU32(buffer, 0);
    if (inSize - 4 < length) return {SRB_STATUS_INVALID_REQUEST, 0};
    if (length >= ISER_CHAP_SECRET_SIZE) return {_U32Answer(buffer, ISCSI_WMI_SECRET_TOO_LONG), 4};
    IserNodeArea* area = IserNodeAreaOf(e);
    if (area == NULL) return {SRB_STATUS_ERROR, 0};
    iscsi_node* node = e->defaultInitiator;
    os_lock(__func__, node->lock);
    RtlZeroMemory(area->chapSecret, sizeof(area->chapSecret));
    RtlCopyMemory(area->chapSecret, buffer + 4, length);
    area->chapSecretLength = length;
    os_unlock(__func__, node->lock);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_WMI, "initiator CHAP secret %s", length ? "set" : "cleared");
    return {_U32Answer(buffer, 0), 4};
}

MethodAnswer _SetNodeName(iSCSIHBAExtension* e, ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    if (inSize < ISER_WMI_COUNTED_NAME_SIZE) return {SRB_STATUS_INVALID_REQUEST, 0};
    if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 4};
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL) return {SRB_STATUS_ERROR, 0};
    USHORT bytes = 0;
    RtlCopyMemory(&bytes, buffer, sizeof(bytes));
    ULONG chars = bytes / sizeof(WCHAR);
    if (chars > ISCSI_NODE_NAME_SIZE - 1) chars = ISCSI_NODE_NAME_SIZE - 1;
    char name[ISCSI_NODE_NAME_SIZE] = {};
    for (ULONG i = 0; i < chars; i++) {
        WCHAR c = 0;
        RtlCopyMemory(&c, buffer + 2 + 2 * i, sizeof(c));
        if (c == 0) break;
        name[i] = static_cast<char>(c);
    }
    os_lock(__func__, node->lock);
    RtlCopyMemory(node->name, name, sizeof(name));
    os_unlock(__func__, node->lock);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_WMI, "initiator node name %s", name);
    return {_U32Answer(buffer, 0), 4};
}

// The methods answer `request` (the method's own, under the ticket it had as the method
// started): never the adapter's running request, which a time-out may have ended and the
// next request replaced meanwhile.
MethodAnswer _Operation(iSCSIHBAExtension* e, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket, ULONG methodId,
                        ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    switch (methodId) {
    case ISCSI_WMI_SEND_TARGETS: {
        if (inSize < 456) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 12) return {SRB_STATUS_DATA_OVERRUN, 12};
        ULONG64 id = 0;
        RtlCopyMemory(&id, buffer, sizeof(id));
        if (NT_SUCCESS(iSpProcessSendTargets(e, id, request, ticket))) return {SRB_STATUS_PENDING, 0};
        RtlZeroMemory(buffer, 12);
        _U32Answer(buffer, ISCSI_WMI_SEND_TARGETS_NOT_QUEUED);
        return {SRB_STATUS_ERROR, 12};
    }
    case ISCSI_WMI_LOGIN_TO_TARGET: {
        if (inSize < ISER_LOGIN_INPUT_MINIMUM) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 24) return {SRB_STATUS_DATA_OVERRUN, 24};
        ULONG status = _TooManyLogins(e, buffer) ? ISCSI_WMI_TOO_MANY_LOGINS : qviSpValidateLoginInput(buffer, inSize);
        // A portal that is not IPv4 without a scope gets scope 64, in the input itself: a
        // persistent entry records it so.
        if (status == 0 && _ReadU32(buffer, ISER_LOGIN_ADDRESS_TYPE) != 1 && _ReadU32(buffer, ISER_LOGIN_SCOPE_ID) == 0) {
            const ULONG scope = 64;
            RtlCopyMemory(buffer + ISER_LOGIN_SCOPE_ID, &scope, sizeof(scope));
        }
        if (status == 0) {
            IserNodeArea* area = IserNodeAreaOf(e);
            status = qviSpCheckChapLengths(buffer, area != NULL ? area->chapSecretLength : 0);
        }
        if (status == 0 && buffer[ISER_LOGIN_IS_PERSISTENT] != 0) {
            // A persistent login is only recorded now; its login comes at the next start,
            // from a portal that can be reached and an initiator port that is chosen.
            status = _CheckPersistentPortal(e, buffer);
        }
        if (status == 0 && buffer[ISER_LOGIN_IS_PERSISTENT] != 0) {
            // The work item answers it: claimed now, since no time-out could withdraw it
            // from there (one that came first leaves nothing to do).
            if (!ClaimWMICommand(request, ticket)) return {SRB_STATUS_PENDING, 0};
            if (!NT_SUCCESS(AllocateAndQueueWorkItem(e, AddPersistentTarget, request,
                                                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(inSize))))) {
                RtlZeroMemory(buffer, 24);
                _U32Answer(buffer, ISCSI_WMI_OUT_OF_RESOURCES);
                IserWmiAnswerClaimed(e, request, SRB_STATUS_SUCCESS, 24);
            }
            return {SRB_STATUS_PENDING, 0};
        }
        if (status == 0) {
            status = _QueueLogin(e, buffer, inSize, request, ticket);
            if (status == 0) return {SRB_STATUS_PENDING, 0};
        }
        RtlZeroMemory(buffer, 24);
        _U32Answer(buffer, status);
        return {SRB_STATUS_SUCCESS, 24};
    }
    case ISCSI_WMI_LOGOUT: {
        if (inSize < 8) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 4};
        ULONG64 id = 0;
        RtlCopyMemory(&id, buffer, sizeof(id));
        const ULONG status = qviSpProcessLogOutFromTarget(e, id, request, ticket);
        if (status == 0) return {SRB_STATUS_PENDING, 0};
        _U32Answer(buffer, status);
        return {SRB_STATUS_ERROR, 4};
    }
    case 32:
        if (inSize < 632) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 16) return {SRB_STATUS_DATA_OVERRUN, 16};
        _U32Answer(buffer, ISCSI_WMI_NOT_SUPPORTED);
        RtlZeroMemory(buffer + 8, 8);
        return {SRB_STATUS_SUCCESS, 16};
    case ISCSI_WMI_REMOVE_PERSISTENT:
        if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 4};
        // The answer is 0 whatever the removal gave.
        if (inSize > 4) RemovePersistentTarget(e, buffer + 4, inSize - 4);
        return {_U32Answer(buffer, 0), 4};
    case 34:
        if (inSize < 16) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 4};
        return {_U32Answer(buffer, ISCSI_WMI_NOT_SUPPORTED), 4};
    case 50:
    case 51:
    case 52: {
        const ULONG minimum = methodId == 50 ? 24 : methodId == 51 ? 16 : 8;
        if (inSize < minimum) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 28) return {SRB_STATUS_DATA_OVERRUN, 28};
        return {SRB_STATUS_SUCCESS, 28};
    }
    case ISCSI_WMI_SET_SECRET:
        return _SetSecret(e, inSize, outSize, buffer);
    case ISCSI_WMI_SET_NODE_NAME:
        return _SetNodeName(e, inSize, outSize, buffer);
    default:
        return {SRB_STATUS_INVALID_REQUEST, 0};
    }
}

MethodAnswer _Dispatch(iSCSIHBAExtension* e, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket, ULONG guidIndex,
                       ULONG methodId, ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    switch (guidIndex) {
    case 0:
        return _Operation(e, request, ticket, methodId, inSize, outSize, buffer);
    case 13:
        if (methodId != 10) break;
        if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 4};
        return {_U32Answer(buffer, 0), 4};
    case 20:
        if (methodId != 10 && methodId != 11) break;
        if (outSize < 8) return {SRB_STATUS_DATA_OVERRUN, 8};
        RtlZeroMemory(buffer, 8);
        return {SRB_STATUS_SUCCESS, 8};
    case 22:
        if (methodId != 1 && methodId != 3 && methodId != 4) break;
        return {SRB_STATUS_SUCCESS, 0};
    case 26: {
        if (methodId != 10) break;
        if (outSize < 8) return {SRB_STATUS_DATA_OVERRUN, 8};
        // The length at +44 is read only from an input that holds it (48 bytes).
        if (inSize < 48 || inSize - 46 < _ReadU32(buffer, 44)) return {SRB_STATUS_INVALID_REQUEST, 0};
        const ULONG answer[2] = {0, 1};
        RtlCopyMemory(buffer, answer, sizeof(answer));
        return {SRB_STATUS_SUCCESS, 8};
    }
    case 27:
    case 28:
    case 29:
        return {SRB_STATUS_SUCCESS, 0};
    default:
        break;
    }
    return {SRB_STATUS_INVALID_REQUEST, 0};
}

}  // namespace

ULONG WmiStatusOfLoginReason(ULONG reason)
{
    switch (reason) {
    case LOGIN_STATUS_SUCCESS:
        return 0;
    case LOGIN_STATUS_NO_CONNECTION:
        return 0xEFFF0003;
    case LOGIN_STATUS_NO_RESOURCES:
        return ISCSI_WMI_OUT_OF_RESOURCES;
    case LOGIN_STATUS_AUTH_FAILED:
        return 0xEFFF0009;
    case LOGIN_STATUS_INITIATOR_ERROR:
        return 0xEFFF0008;
    case LOGIN_STATUS_TARGET_ERROR:
        return 0xEFFF0012;
    case LOGIN_STATUS_STAGE_MISMATCH:
        return 0xEFFF0002;
    case LOGIN_STATUS_AUTHZ_FAILED:
        return 0xEFFF000A;
    default:
        return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    }
}

BOOLEAN ReportWMILoginToTargetStatus(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* login,
                                     ULONG reason)
{
    RemoveFromProcessLoginQ(adapter, login);
    // Claimed as it is taken: a request whose time-out answered it first is not waited
    // for any more, and its buffer is Storport's again.
    os_lock(__func__, adapter->defaultInitiator->lock);
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(login->pwmiRequestContext);
    login->pwmiRequestContext = NULL;
    if (request != NULL && !ClaimWMICommand(request, login->pwmiRequestTicket)) request = NULL;
    os_unlock(__func__, adapter->defaultInitiator->lock);
    if (request == NULL) {
        // Nobody waits for this login any more: a session it made is not kept.
        if (reason == LOGIN_STATUS_SUCCESS && connection != NULL) {
            os_lock(__func__, adapter->defaultInitiator->lock);
            MarkConnectionAsClosed(connection, 0, 1, LOGIN_STATUS_TARGET_ERROR);
            os_unlock(__func__, adapter->defaultInitiator->lock);
        }
        return TRUE;
    }
    PUCHAR buffer = request->Buffer;
    if (reason == LOGIN_STATUS_SUCCESS && connection != NULL && connection->session != NULL &&
        connection->session->type == ISCSI_SESSION_TYPE_NORMAL) {
        iscsi_session* session = connection->session;
        session->flags &= ~ISCSI_SESSION_DRIVER_FLAG0;
        SetTargetId(session, login->TargetId);
        // A login of the boot target becomes the boot target's record, as a recovered one.
        if (CheckRecoveredBootTarget(adapter, login, connection)) SetBootTargetLoginInfo(adapter, login);
        StorPortNotification(BusChangeDetected, adapter);
        // The request still holds the LoginToTarget input: the refresh of a persistent
        // entry rewrites it from there before the answer overwrites its first bytes.
        _PendingOf(request)->tlogin = login;
        InterlockedIncrement(&connection->osock.references);
        if (NT_SUCCESS(AllocateAndQueueWorkItem(adapter, RefreshPersistentTargetWorkItem, connection, request)))
            return FALSE;
        QviserDropSocketReference(connection);
        _PendingOf(request)->tlogin = NULL;
    }
    RtlZeroMemory(buffer, 24);
    const ULONG status = WmiStatusOfLoginReason(reason);
    RtlCopyMemory(buffer, &status, sizeof(status));
    if (reason == LOGIN_STATUS_SUCCESS) {
        const ULONG64 ids[2] = {reinterpret_cast<ULONG64>(login), reinterpret_cast<ULONG64>(connection)};
        RtlCopyMemory(buffer + 8, ids, sizeof(ids));
    } else if (reason == LOGIN_STATUS_NO_CONNECTION && connection != NULL && connection->session != NULL) {
        iscsi_session_set_closing(connection->session);
    }
    IserWmiAnswerClaimed(adapter, request, SRB_STATUS_SUCCESS, 24);
    return reason == LOGIN_STATUS_SUCCESS ? FALSE : TRUE;
}

void RefreshPersistentTargetWorkItem(PDEVICE_OBJECT deviceObject, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* entry = static_cast<WorkItemEntry*>(context);
    iSCSIHBAExtension* e = entry->extension;
    auto* connection = static_cast<iscsi_connection*>(entry->parameter1);
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(entry->parameter2);
    srbExt* pending = _PendingOf(request);
    plogin* login = pending->tlogin;
    pending->tlogin = NULL;
    PUCHAR buffer = request->Buffer;
    const ULONG inSize = pending->wmiInSize;
    // A multipath login keeps its own numbered entry; a plain one is written anew so the
    // entry holds the input that logged in last.
    if (!login->MPIO && inSize > ISER_LOGIN_TARGET_NAME &&
        IsPersistentTarget(e, buffer + ISER_LOGIN_TARGET_NAME, inSize - ISER_LOGIN_TARGET_NAME)) {
        NTSTATUS status = RemovePersistentTarget(e, buffer + ISER_LOGIN_TARGET_NAME, inSize - ISER_LOGIN_TARGET_NAME);
        if (NT_SUCCESS(status)) status = AddPersistentKey(e, buffer, inSize);
        if (!NT_SUCCESS(status))
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_WMI, "persistent entry not refreshed: %#x",
                         static_cast<unsigned>(status));
    }
    RtlZeroMemory(buffer, 24);
    const ULONG64 ids[2] = {reinterpret_cast<ULONG64>(login), reinterpret_cast<ULONG64>(connection)};
    RtlCopyMemory(buffer + 8, ids, sizeof(ids));
    QviserDropSocketReference(connection);
    PutWorkItemEntry(e, entry);
    IserWmiAnswerClaimed(e, request, SRB_STATUS_SUCCESS, 24);
}

void AddPersistentTarget(PDEVICE_OBJECT deviceObject, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* entry = static_cast<WorkItemEntry*>(context);
    iSCSIHBAExtension* e = entry->extension;
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(entry->parameter1);
    const auto inSize = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(entry->parameter2));
    PUCHAR buffer = request->Buffer;
    const NTSTATUS status = AddPersistentKey(e, buffer, inSize);
    if (!NT_SUCCESS(status))
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_WMI, "persistent target not recorded: %#x", status);
    RtlZeroMemory(buffer, 24);
    _U32Answer(buffer, NT_SUCCESS(status) ? 0 : ISCSI_WMI_OUT_OF_RESOURCES);
    PutWorkItemEntry(e, entry);
    IserWmiAnswerClaimed(e, request, SRB_STATUS_SUCCESS, 24);
}

ULONG qviSpValidateLoginInput(const UCHAR* input, ULONG inputSize)
{
    if (inputSize < ISER_LOGIN_VARIABLE_PART) return ISCSI_WMI_INPUT_TOO_SHORT;
    // The lengths are the caller's: summed in 64 bits, so no sum wraps below the input.
    const ULONG64 portals = _ReadU32(input, ISER_LOGIN_PORTAL_COUNT);
    const ULONG64 needed = ISER_LOGIN_VARIABLE_PART + 16 * portals + _ReadU32(input, ISER_LOGIN_KEY_TEXT_LENGTH) +
                           _ReadU32(input, ISER_LOGIN_USERNAME_LENGTH) + _ReadU32(input, ISER_LOGIN_PASSWORD_LENGTH);
    if (needed > inputSize) return ISCSI_WMI_INPUT_TOO_SHORT;
    if (_ReadU32(input, ISER_LOGIN_SESSION_TYPE) > 2) return ISCSI_WMI_BAD_SESSION_TYPE;
    const ULONG auth = _ReadU32(input, ISER_LOGIN_AUTH_TYPE);
    if ((input[ISER_LOGIN_OPTIONS] & 0x80) != 0 && auth > 2) return ISCSI_WMI_BAD_AUTH_TYPE;
    const ULONG limitA = _ReadU32(input, 2032);
    const ULONG limitB = _ReadU32(input, 2036);
    if ((limitA != 0xFFFFFFFF && limitA > 255) || (limitB != 0xFFFFFFFF && limitB > 127))
        return ISCSI_WMI_LIMITS_EXCEEDED;
    for (ULONG64 i = 0; i < portals; i++)
        if (_ReadU32(input, static_cast<ULONG>(ISER_LOGIN_VARIABLE_PART + 16 * i + 8)) >= 256)
            return ISCSI_WMI_LIMITS_EXCEEDED;
    return 0;
}

ULONG qviSpCheckChapLengths(const UCHAR* input, ULONG initiatorSecretLength)
{
    const ULONG auth = _ReadU32(input, ISER_LOGIN_AUTH_TYPE);
    if (auth == 2 && (initiatorSecretLength < 6 || initiatorSecretLength > 255)) return ISCSI_WMI_BAD_MUTUAL_SECRET_LENGTH;
    if (auth == 1 || auth == 2) {
        const ULONG user = _ReadU32(input, ISER_LOGIN_USERNAME_LENGTH);
        const ULONG password = _ReadU32(input, ISER_LOGIN_PASSWORD_LENGTH);
        if (user < 1 || user > 255) return ISCSI_WMI_BAD_USERNAME_LENGTH;
        if (password < 6 || password > 255) return ISCSI_WMI_BAD_PASSWORD_LENGTH;
    }
    return 0;
}

BOOLEAN iSCSIExecuteWmiMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                              ULONG instanceIndex, ULONG methodId, ULONG inBufferSize, ULONG outBufferSize,
                              PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    // Read as the method starts, while its SRB is still this request's.
    const LONG ticket = WmiRequestTicket(requestContext);
    srbExt* pending = _PendingOf(requestContext);
    pending->wmiGuidIndex = static_cast<USHORT>(guidIndex);
    pending->wmiMethodId = static_cast<USHORT>(methodId);
    pending->wmiInSize = inBufferSize;
    const MethodAnswer a =
        _Dispatch(extension, requestContext, ticket, guidIndex, methodId, inBufferSize, outBufferSize, buffer);
    if (a.status == SRB_STATUS_PENDING) return FALSE;  // a completion answers it
    CompleteWMICommand(extension, static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext), requestContext, ticket,
                       TRUE, a.status, a.size);
    return FALSE;
}

namespace {

// The connection of the session whose login record is `id`; null when no session
// carries it. A socket reference is taken unless its close has begun (*closing): a
// reference taken then could start the release a second time. Called under the node lock.
iscsi_connection* _FindSession(iSCSIHBAExtension* e, ULONG64 id, bool* closing)
{
    *closing = false;
    for (auto* s = static_cast<iscsi_session*>(e->defaultInitiator->queues[ISCSI_NODE_QUEUE_SESSIONS].head);
         s != NULL; s = s->next) {
        iscsi_connection* leading = s->leading_connection;
        if (leading == NULL || reinterpret_cast<ULONG64>(leading->osock.login) != id) continue;
        os_lock(__func__, s->lock);
        *closing = (QviserSocketFlags(&leading->osock) & OS_SOCKET_CLOSE_STARTED) != 0 ||
                   (s->flags & ISCSI_SESSION_CLOSING) != 0;
        if (!*closing) InterlockedIncrement(&leading->osock.references);
        os_unlock(__func__, s->lock);
        return leading;
    }
    return NULL;
}

// Takes the WMI request back from the record when it still waits there: whoever takes
// it answers it, so a request is never answered twice nor left unanswered.
bool _Reclaim(iSCSIHBAExtension* e, plogin* record, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket)
{
    os_lock(__func__, e->defaultInitiator->lock);
    const bool mine = record != NULL && record->wmiRequestContext == request && record->wmiRequestTicket == ticket;
    if (mine) {
        record->wmiRequestContext = NULL;
        record->logoutCallbackFn = NULL;
    }
    os_unlock(__func__, e->defaultInitiator->lock);
    return mine;
}

// _Reclaim for a request this caller answers itself later: claimed in the same lock hold
// (a time-out withdraws requests from records under that lock before it claims them), so
// that its buffer is written only while it is still the request's.
bool _TakeAndClaim(iSCSIHBAExtension* e, plogin* record, PSCSIWMI_REQUEST_CONTEXT request)
{
    os_lock(__func__, e->defaultInitiator->lock);
    bool mine = record == NULL || record->wmiRequestContext == request;
    // Claimed under the ticket kept with it; a request no record kept is the SRB's own.
    const LONG ticket = record != NULL ? record->wmiRequestTicket : WmiRequestTicket(request);
    if (mine && record != NULL) {
        record->wmiRequestContext = NULL;
        record->logoutCallbackFn = NULL;
    }
    mine = mine && ClaimWMICommand(request, ticket) != FALSE;
    os_unlock(__func__, e->defaultInitiator->lock);
    return mine;
}

// Keeps the request in a queued login record that is `id`; counts it in `counter`.
bool _KeepInQueue(LoginQueue* q, ULONG64 id, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket, LONG* counter)
{
    os_lock(__func__, q->lock);
    plogin* p = q->head;
    while (p != NULL && reinterpret_cast<ULONG64>(p) != id) p = p->next;
    // Found but answered already (its time-out): nothing is left with the record, and the
    // request counts as kept, so that nobody answers it again.
    if (p != NULL && WmiRequestOpen(request, ticket)) {
        p->wmiRequestContext = request;
        p->wmiRequestTicket = ticket;
        p->logOff = 1;
        InterlockedIncrement(counter);
    }
    os_unlock(__func__, q->lock);
    return p != NULL;
}

}  // namespace

ULONG qviSpProcessLogOutFromTarget(iSCSIHBAExtension* e, ULONG64 id, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket)
{
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL || id == 0) {
        InterlockedIncrement(&e->logoutMinvid);
        return ISCSI_WMI_UNKNOWN_SESSION;
    }
    os_lock(__func__, node->lock);
    bool closing = false;
    iscsi_connection* connection = _FindSession(e, id, &closing);
    if (connection != NULL) {
        if (!WmiRequestOpen(request, ticket)) {
            // Its time-out answered it (and withdrew it from every record) meanwhile.
            os_unlock(__func__, node->lock);
            if (!closing) QviserDropSocketReference(connection);
            return 0;
        }
        iscsi_session* session = connection->session;
        auto* record = static_cast<plogin*>(connection->osock.login);
        record->wmiRequestContext = request;
        record->wmiRequestTicket = ticket;
        if (closing) {
            // Its release answers the request.
            record->logOff = 1;
            record->logoutCallbackFn = ReplyWMISRB;
            os_unlock(__func__, node->lock);
            return 0;
        }
        if (session->target_id == ISCSI_NO_TARGET_ID && session->type == ISCSI_SESSION_TYPE_NORMAL) {
            // Its target id is bound next; the logout goes out from there.
            record->logOff = 1;
            InterlockedIncrement(&e->logoutMinvidsess);
            os_unlock(__func__, node->lock);
            QviserDropSocketReference(connection);
            return 0;
        }
        InterlockedIncrement(&e->logoutMlive);
        os_unlock(__func__, node->lock);
        const NTSTATUS status = QueueISCSICommand(ISCSI_COMMAND_LOGOUT, connection, ReplyWMISRB, request);
        // A logout that could not go out leaves a session whose close is under way: the
        // request is answered now rather than left to a release that may not look for it.
        if (!NT_SUCCESS(status) && _TakeAndClaim(e, record, request)) AnswerWmiLogoutRequest(e, request);
        QviserDropSocketReference(connection);
        return 0;
    }
    const bool kept = _KeepInQueue(&e->recovery_loginq, id, request, ticket, &e->logoutMrecq) ||
                      _KeepInQueue(&e->loginProcessq, id, request, ticket, &e->logoutMproq) ||
                      _KeepInQueue(&e->loginPendingq, id, request, ticket, &e->logoutMpendq);
    if (!kept) InterlockedIncrement(&e->logoutMinvid);
    os_unlock(__func__, node->lock);
    return kept ? 0 : ISCSI_WMI_UNKNOWN_SESSION;
}

namespace {

void _ForgetIn(plogin* record, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket)
{
    if (record == NULL) return;
    if (record->wmiRequestContext == request && record->wmiRequestTicket == ticket) {
        record->wmiRequestContext = NULL;
        record->logoutCallbackFn = NULL;
        record->logOff = 0;
    }
    if (record->pwmiRequestContext == request && record->pwmiRequestTicket == ticket) record->pwmiRequestContext = NULL;
}

}  // namespace

BOOLEAN ForgetWmiRequest(iSCSIHBAExtension* e, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket)
{
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL) return ClaimWMICommand(request, ticket);
    LoginQueue* const queues[] = {&e->loginq, &e->loginPendingq, &e->loginProcessq, &e->recovery_loginq,
                                  &e->hiberLoginq};
    os_lock(__func__, node->lock);
    for (LoginQueue* q : queues)
        for (plogin* r = q->head; r != NULL; r = r->next) _ForgetIn(r, request, ticket);
    // Records on no queue (a login kept off loginq) are reached through their sessions.
    for (auto* s = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); s != NULL; s = s->next)
        for (iscsi_connection* c = s->connections.head; c != NULL; c = c->next)
            _ForgetIn(static_cast<plogin*>(c->osock.login), request, ticket);
    const BOOLEAN claimed = ClaimWMICommand(request, ticket);
    os_unlock(__func__, node->lock);
    return claimed;
}

void AnswerWmiLogoutRequest(iSCSIHBAExtension* adapter, PSCSIWMI_REQUEST_CONTEXT request)
{
    _U32Answer(request->Buffer, 0);
    IserWmiAnswerClaimed(adapter, request, SRB_STATUS_SUCCESS, 4);
}

void ReplyWMISRB(iscsi_connection* connection, PVOID context)
{
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(context);
    if (request == NULL) return;
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    auto* record = static_cast<plogin*>(connection->osock.login);
    // The request is this call's now, and claimed before anything is written into it: a
    // later release of the record must not answer it, and one its time-out answered (and
    // withdrew from the record) is not touched.
    if (!_TakeAndClaim(adapter, record, request)) return;
    const srbExt* pending = _PendingOf(request);
    PUCHAR buffer = request->Buffer;
    if (pending->wmiGuidIndex != 0) {
        IserWmiAnswerClaimed(adapter, request, SRB_STATUS_SUCCESS, 0);
        return;
    }
    if (pending->wmiMethodId == ISCSI_WMI_SEND_TARGETS) {
        const ULONG length = connection->osock.text_reply_length;
        RtlZeroMemory(buffer, 8);
        ULONG status = 0;
        if (iscsi_connection_state(connection) != ISCSI_CONN_STATE_FULL_FEATURE)
            // A session its target let go of or that is ending is closing; any other
            // connection that left the full feature phase failed the SendTargets.
            status = (session->flags & (ISCSI_SESSION_TARGET_DETACHED | ISCSI_SESSION_SEND_TARGETS_CLOSING)) != 0
                         ? ISCSI_WMI_SEND_TARGETS_CLOSING
                         : ISCSI_WMI_TARGET_ERROR;
        _U32Answer(buffer, status);
        RtlCopyMemory(buffer + 4, &length, sizeof(length));
        // This reply's length is the text's and 11 (ReplySendTargets answers 12 + text).
        const ULONG size = 11 + length;
        IserWmiAnswerClaimed(adapter, request,
                             size <= request->BufferSize ? SRB_STATUS_SUCCESS : SRB_STATUS_DATA_OVERRUN, size);
        return;
    }
    if (pending->wmiMethodId != ISCSI_WMI_LOGOUT) {
        IserWmiAnswerClaimed(adapter, request, SRB_STATUS_SUCCESS, 0);
        return;
    }
    _U32Answer(buffer, 0);
    os_lock(__func__, adapter->defaultInitiator->lock);
    const NTSTATUS closed = MarkConnectionAsClosed(connection, QVISER_CLOSE_TYPE_CLOSE, 2, QVISER_CLOSE_WMI_REPLY);
    os_unlock(__func__, adapter->defaultInitiator->lock);
    if (closed == STATUS_SUCCESS && session->type != 0) {
        InterlockedIncrement(&adapter->LogoutNormals);
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_WMI, "logged out of %s", session->target_name);
    }
    IserWmiAnswerClaimed(adapter, request, SRB_STATUS_SUCCESS, 4);
}

void ReplyWMILogout(iscsi_connection* connection)
{
    auto* record = static_cast<plogin*>(connection->osock.login);
    if (record == NULL || record->logoutCallbackFn == NULL || record->wmiRequestContext == NULL) return;
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(record->wmiRequestContext);
    // The stop's logout waits with the record beside a SendTargets, which is not its
    // to answer.
    if (_PendingOf(request)->wmiGuidIndex != 0 || _PendingOf(request)->wmiMethodId != ISCSI_WMI_LOGOUT) return;
    record->wmiRequestContext = NULL;
    record->logoutCallbackFn = NULL;
    // Taken under the node lock the caller holds, and claimed in the same hold.
    if (ClaimWMICommand(request, record->wmiRequestTicket)) AnswerWmiLogoutRequest(connection->session->adapter, request);
}

NTSTATUS iSpProcessSendTargets(iSCSIHBAExtension* e, ULONG64 id, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket)
{
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL || id == 0) return STATUS_UNSUCCESSFUL;
    os_lock(__func__, node->lock);
    bool closing = false;
    iscsi_connection* connection = _FindSession(e, id, &closing);
    if (connection == NULL || closing) {
        os_unlock(__func__, node->lock);
        return STATUS_UNSUCCESSFUL;
    }
    // Its time-out answered it (and withdrew it from every record) meanwhile: nothing is
    // left for the Text Responses to write into, and nothing is sent.
    if (!WmiRequestOpen(request, ticket)) {
        os_unlock(__func__, node->lock);
        QviserDropSocketReference(connection);
        return STATUS_SUCCESS;
    }
    auto* record = static_cast<plogin*>(connection->osock.login);
    record->wmiRequestContext = request;
    record->wmiRequestTicket = ticket;
    connection->osock.text_reply_length = 0;
    os_unlock(__func__, node->lock);
    NTSTATUS status = QueueISCSICommand(ISCSI_COMMAND_SEND_TARGETS, connection, NULL, NULL);
    // Not sent: the caller answers, unless an answer already took the request.
    if (!NT_SUCCESS(status) && !_Reclaim(e, record, request, ticket)) status = STATUS_SUCCESS;
    QviserDropSocketReference(connection);
    return status;
}

namespace {

void _AnswerSendTargets(iSCSIHBAExtension* adapter, PSCSIWMI_REQUEST_CONTEXT request, ULONG length, NTSTATUS result)
{
    PUCHAR buffer = request->Buffer;
    const ULONG64 size = 12ull + length;
    UCHAR status = SRB_STATUS_SUCCESS;
    if (result == STATUS_UNSUCCESSFUL) {
        _U32Answer(buffer, ISCSI_WMI_TARGET_ERROR);
    } else if (size <= request->BufferSize) {
        _U32Answer(buffer, 0);
        RtlCopyMemory(buffer + 4, &length, sizeof(length));
    } else {
        status = SRB_STATUS_DATA_OVERRUN;
    }
    IserWmiAnswerClaimed(adapter, request, status, size > MAXULONG ? MAXULONG : static_cast<ULONG>(size));
}

PSCSIWMI_REQUEST_CONTEXT _SendTargetsRequestOf(plogin* record)
{
    if (record == NULL) return NULL;
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(record->wmiRequestContext);
    if (request == NULL || _PendingOf(request)->wmiMethodId != ISCSI_WMI_SEND_TARGETS) return NULL;
    return request;
}

}  // namespace

void ReplySendTargets(iscsi_connection* connection, ULONG length, NTSTATUS result)
{
    iSCSIHBAExtension* adapter = connection->session->adapter;
    if (adapter == NULL) return;
    // Taken and claimed under the node lock, where its time-out withdraws it: a request
    // withdrawn is the port's again and is not looked at.
    os_lock(__func__, adapter->defaultInitiator->lock);
    auto* record = static_cast<plogin*>(connection->osock.login);
    PSCSIWMI_REQUEST_CONTEXT request = _SendTargetsRequestOf(record);
    if (request != NULL) {
        record->wmiRequestContext = NULL;
        record->logoutCallbackFn = NULL;
        if (!ClaimWMICommand(request, record->wmiRequestTicket)) request = NULL;
    }
    os_unlock(__func__, adapter->defaultInitiator->lock);
    if (request == NULL) return;
    connection->osock.text_reply_length = 0;
    _AnswerSendTargets(adapter, request, length, result);
}

void CopySendTargetsText(iscsi_connection* connection, const iscsi_pdu* pdu)
{
    iSCSIHBAExtension* adapter = connection->session->adapter;
    if (adapter == NULL || pdu->data_length == 0) return;
    // Under the node lock, where its time-out withdraws and claims it: a request still
    // open here keeps its buffer until the lock goes.
    os_lock(__func__, adapter->defaultInitiator->lock);
    auto* record = static_cast<plogin*>(connection->osock.login);
    PSCSIWMI_REQUEST_CONTEXT request = _SendTargetsRequestOf(record);
    if (request != NULL && WmiRequestOpen(request, record->wmiRequestTicket)) {
        // After the answer's two words, and never past the output buffer: the last 4 of
        // the 12 + length bytes an answer needs are left to the terminator.
        const ULONG limit = request->BufferSize;
        const ULONG64 at = 8ull + connection->osock.text_reply_length;
        const ULONG room = at + 4 < limit ? static_cast<ULONG>(limit - 4 - at) : 0;
        ULONG left = pdu->data_length < room ? pdu->data_length : room;
        UCHAR* to = request->Buffer + at;
        for (ULONG i = 0; i < pdu->sg_count && left != 0; i++) {
            const ULONG n = pdu->sglist[i].length < left ? pdu->sglist[i].length : left;
            RtlCopyMemory(to, pdu->sglist[i].address, n);
            to += n;
            left -= n;
        }
    }
    os_unlock(__func__, adapter->defaultInitiator->lock);
}

PSCSIWMI_REQUEST_CONTEXT TakeSendTargetsRequest(iscsi_connection* connection)
{
    auto* record = static_cast<plogin*>(connection->osock.login);
    PSCSIWMI_REQUEST_CONTEXT request = _SendTargetsRequestOf(record);
    if (request == NULL) return NULL;
    record->wmiRequestContext = NULL;
    record->logoutCallbackFn = NULL;
    connection->osock.text_reply_length = 0;
    // Claimed under the node lock the caller holds, as it is taken.
    return ClaimWMICommand(request, record->wmiRequestTicket) ? request : NULL;
}

void AnswerFailedSendTargets(iSCSIHBAExtension* adapter, PSCSIWMI_REQUEST_CONTEXT request)
{
    _AnswerSendTargets(adapter, request, 0, STATUS_UNSUCCESSFUL);
}

void FailPendingSendTargets(iSCSIHBAExtension* adapter, plogin* record)
{
    os_lock(__func__, adapter->defaultInitiator->lock);
    PSCSIWMI_REQUEST_CONTEXT request = _SendTargetsRequestOf(record);
    if (request != NULL) {
        record->wmiRequestContext = NULL;
        record->logoutCallbackFn = NULL;
        if (!ClaimWMICommand(request, record->wmiRequestTicket)) request = NULL;
    }
    os_unlock(__func__, adapter->defaultInitiator->lock);
    if (request != NULL) AnswerFailedSendTargets(adapter, request);
}

int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu)
{
    // The text lands in driver memory first: the request's buffer is written only under
    // the node lock, while the request is still the record's (CopySendTargetsText).
    return iscsi_pdu_alloc_data_buf(pdu, pdu->data_length);
}

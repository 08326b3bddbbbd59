// The iSCSI WMI methods: the operations of GUID index 0 (SendTargets, LoginToTarget,
// LogoutFromTarget, RemovePersistentLogin, the CHAP secret and node name) and the few
// other methods the driver answers. Every answer ends through CompleteWMICommand.
//
// TODO(WMI methods and completions): SendTargets, LoginToTarget and the logout of a
// live session wait on the network and are completed from the login and connection
// code; until that is built they answer the discovery statuses below without queuing
// anything (0xEFFF001F, 0xEFFF0014, and for a logout of a known session 0xEFFF001C is
// not claimed: it is refused with ERROR).
#include "driver/wmi_methods.h"

#include "driver/login.h"
#include "driver/registry.h"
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

// Whether a session or queued login carries the WMI session id.
bool _KnownSession(iSCSIHBAExtension* e, ULONG64 id)
{
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL || id == 0) return false;
    bool found = false;
    os_lock(__func__, node->lock);
    for (auto* s = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); s != NULL && !found;
         s = s->next) {
        iscsi_connection* leading = s->leading_connection;
        found = leading != NULL && reinterpret_cast<ULONG64>(leading->osock.login) == id;
    }
    LoginQueue* queues[] = {&e->recovery_loginq, &e->loginProcessq, &e->loginPendingq};
    for (LoginQueue* q : queues) {
        if (found) break;
        os_lock(__func__, q->lock);
        for (plogin* p = q->head; p != NULL && !found; p = p->next) found = reinterpret_cast<ULONG64>(p) == id;
        os_unlock(__func__, q->lock);
    }
    os_unlock(__func__, node->lock);
    return found;
}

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
ULONG _QueueLogin(iSCSIHBAExtension* e, const UCHAR* input, ULONG inSize)
{
    const bool discovery = _ReadU32(input, ISER_LOGIN_SESSION_TYPE) == 0;
    char name[PLOGIN_NAME_SIZE];
    if (discovery)
        RtlStringCbPrintfA(name, sizeof(name), "discovery.adapter%u", e->AdapterIndex);
    plogin* record = AllocTargetLoginInfo(e, discovery ? FALSE : TRUE, discovery ? name : NULL);
    if (record == NULL) return ISCSI_WMI_OUT_OF_RESOURCES;
    if (!FillLoginFromPersistent(record, input, inSize)) {
        FreeTargetLoginInfo(e, record);
        return ISCSI_WMI_INPUT_TOO_SHORT;
    }
    if (discovery) RtlStringCbCopyA(record->TargetName, sizeof(record->TargetName), name);
    if (record->IpType == 2 && record->TargetIpv6ScopeId == 0) record->TargetIpv6ScopeId = 64;
    record->LoginType = 2;
    record->loginCallbackFn = ReportWMILoginToTargetStatus;
    record->pwmiRequestContext = e->wmiRequestContext;
    IserNodeArea* area = IserNodeAreaOf(e);
    if (area != NULL) RtlCopyMemory(record->Ckey, area->chapSecret, sizeof(record->Ckey));
    if (!NT_SUCCESS(AddAndProcessPendingLoginQueue(e, record))) {
        FreeTargetLoginInfo(e, record);
        return ISCSI_WMI_OUT_OF_RESOURCES;
    }
    return 0;
}

struct MethodAnswer {
    UCHAR status;
    ULONG size;
};

MethodAnswer _SetSecret(iSCSIHBAExtension* e, ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    if (outSize < 4) return {SRB_STATUS_DATA_OVERRUN, 4};
    if (inSize < 4) return {SRB_STATUS_INVALID_REQUEST, 0};
    const ULONG length = _ReadU32(buffer, 0);
    if (length >= ISER_CHAP_SECRET_SIZE) return {_U32Answer(buffer, ISCSI_WMI_SECRET_TOO_LONG), 4};
    if (inSize - 4 < length) return {SRB_STATUS_INVALID_REQUEST, 0};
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

MethodAnswer _Operation(iSCSIHBAExtension* e, ULONG methodId, ULONG inSize, ULONG outSize, PUCHAR buffer)
{
    switch (methodId) {
    case ISCSI_WMI_SEND_TARGETS:
        if (inSize < 456) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 12) return {SRB_STATUS_DATA_OVERRUN, 12};
        // TODO(WMI methods and completions): the Text exchange on the session's connection.
        RtlZeroMemory(buffer, 12);
        _U32Answer(buffer, ISCSI_WMI_SEND_TARGETS_NOT_QUEUED);
        return {SRB_STATUS_ERROR, 12};
    case ISCSI_WMI_LOGIN_TO_TARGET: {
        if (inSize < ISER_LOGIN_INPUT_MINIMUM) return {SRB_STATUS_INVALID_REQUEST, 0};
        if (outSize < 24) return {SRB_STATUS_DATA_OVERRUN, 24};
        ULONG status = _TooManyLogins(e, buffer) ? ISCSI_WMI_TOO_MANY_LOGINS : qviSpValidateLoginInput(buffer, inSize);
        if (status == 0) {
            IserNodeArea* area = IserNodeAreaOf(e);
            status = qviSpCheckChapLengths(buffer, area != NULL ? area->chapSecretLength : 0);
        }
        if (status == 0 && buffer[ISER_LOGIN_IS_PERSISTENT] != 0) {
            // A persistent login is only recorded now; its login comes at the next start.
            // TODO(routes): the portal's reachability check before it is recorded.
            if (NT_SUCCESS(AllocateAndQueueWorkItem(e, AddPersistentTarget, e->wmiRequestContext,
                                                    reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(inSize)))))
                return {SRB_STATUS_PENDING, 0};
            status = ISCSI_WMI_OUT_OF_RESOURCES;
        }
        if (status == 0) {
            status = _QueueLogin(e, buffer, inSize);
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
        if (!_KnownSession(e, id)) {
            _U32Answer(buffer, ISCSI_WMI_UNKNOWN_SESSION);
            return {SRB_STATUS_ERROR, 4};
        }
        // TODO(WMI methods and completions): the iSCSI logout of that session.
        return {SRB_STATUS_ERROR, 0};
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

MethodAnswer _Dispatch(iSCSIHBAExtension* e, ULONG guidIndex, ULONG methodId, ULONG inSize, ULONG outSize,
                       PUCHAR buffer)
{
    switch (guidIndex) {
    case 0:
        return _Operation(e, methodId, inSize, outSize, buffer);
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
    auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(login->pwmiRequestContext);
    login->pwmiRequestContext = NULL;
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
    RtlZeroMemory(buffer, 24);
    const ULONG status = WmiStatusOfLoginReason(reason);
    RtlCopyMemory(buffer, &status, sizeof(status));
    if (reason == LOGIN_STATUS_SUCCESS) {
        // TODO(logical units): a normal session's target id bound to its LUNs, the bus
        // change and the refresh of its persistent entry come with the target-id work.
        const ULONG64 ids[2] = {reinterpret_cast<ULONG64>(login), reinterpret_cast<ULONG64>(connection)};
        RtlCopyMemory(buffer + 8, ids, sizeof(ids));
    } else if (reason == LOGIN_STATUS_NO_CONNECTION && connection != NULL && connection->session != NULL) {
        iscsi_session_set_closing(connection->session);
    }
    IserWmiAnswer(adapter, request, SRB_STATUS_SUCCESS, 24);
    return reason == LOGIN_STATUS_SUCCESS ? FALSE : TRUE;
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
    IserWmiAnswer(e, request, SRB_STATUS_SUCCESS, 24);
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
    const MethodAnswer a = _Dispatch(extension, guidIndex, methodId, inBufferSize, outBufferSize, buffer);
    if (a.status == SRB_STATUS_PENDING) return FALSE;  // a completion answers it
    return IserWmiAnswer(context, requestContext, a.status, a.size);
}

void ReplySendTargets(iscsi_connection* connection, ULONG length, NTSTATUS result)
{
    // TODO(WMI methods and completions): no SendTargets reply is pending until the Text
    // exchange is queued by iSpProcessSendTargets.
    UNREFERENCED_PARAMETER(connection);
    UNREFERENCED_PARAMETER(length);
    UNREFERENCED_PARAMETER(result);
}

int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu)
{
    // No pending reply, so no Text Response data has a place.
    UNREFERENCED_PARAMETER(pdu);
    return -22;
}

// Stand-ins for the iSER driver services the iSCSI library calls.
#include "driver_stand_ins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "iscsi/driver_services.h"
#include "iscsi/os.h"
#include "iscsi/scsi_command.h"
#include "iscsi/session.h"

namespace iscsi_test {

std::vector<EventLogEntry>& EventLog()
{
    static std::vector<EventLogEntry> entries;
    return entries;
}

namespace {

struct ContextPool {
    std::vector<iscsi_scsi_command*> all;
    std::vector<iscsi_scsi_command*> free;
};

std::map<iscsi_session*, ContextPool>& Pools()
{
    static std::map<iscsi_session*, ContextPool> pools;
    return pools;
}

}  // namespace

void GiveCommandContexts(iscsi_session* session, ULONG count)
{
    ContextPool& pool = Pools()[session];
    for (ULONG i = 0; i < count; ++i) {
        auto* command = static_cast<iscsi_scsi_command*>(os_alloc(__func__, sizeof(iscsi_scsi_command), 0));
        command->session = session;
        command->adapter = session->adapter;
        pool.all.push_back(command);
        pool.free.push_back(command);
    }
}

ULONG FreeCommandContexts(iscsi_session* session)
{
    auto it = Pools().find(session);
    return it == Pools().end() ? 0 : static_cast<ULONG>(it->second.free.size());
}

std::vector<ULONG64>& IsidTable()
{
    static std::vector<ULONG64> table;
    return table;
}

bool& FailSessionResources()
{
    static bool fail = false;
    return fail;
}

std::vector<Redirection>& Redirections()
{
    static std::vector<Redirection> redirections;
    return redirections;
}

void InitAdapter(iSCSIHBAExtension* adapter)
{
    std::memset(adapter, 0, sizeof(*adapter));
    iscsi_pduq_init(&adapter->global_pdu_pool);
    adapter->free_sessions_lock = &adapter->free_sessions_lock_storage;
    os_lock_init(__func__, adapter->free_sessions_lock);
}

void FreeAdapter(iSCSIHBAExtension* adapter)
{
    while (iscsi_session* session = adapter->free_sessions_head) {
        adapter->free_sessions_head = session->next;
        adapter->free_sessions_count--;
        FreeSCs(session);
        os_free(__func__, session);
    }
    adapter->free_sessions_tail = nullptr;
    iscsi_pdu_free_from_global_pool(adapter);
}

std::vector<ClosedConnection>& ClosedConnections()
{
    static std::vector<ClosedConnection> closed;
    return closed;
}

std::vector<SendTargetsReply>& SendTargetsReplies()
{
    static std::vector<SendTargetsReply> replies;
    return replies;
}

std::vector<PVOID>& BusChanges()
{
    static std::vector<PVOID> changes;
    return changes;
}

std::vector<ConnectionCloseRequest>& CloseRequests()
{
    static std::vector<ConnectionCloseRequest> requests;
    return requests;
}

std::set<std::pair<iscsi_session*, ULONG>>& LunsUnderReset()
{
    static std::set<std::pair<iscsi_session*, ULONG>> luns;
    return luns;
}

void ResetDriverStandIns()
{
    LunsUnderReset().clear();
    CloseRequests().clear();
    ClosedConnections().clear();
    SendTargetsReplies().clear();
    BusChanges().clear();
    EventLog().clear();
    IsidTable().clear();
    FailSessionResources() = false;
    Redirections().clear();
}

void PrepareCommand(iscsi_scsi_command* command, ULONG length, void* buffer)
{
    command->expected_length = length;
    command->remaining = length;
    command->sglist = buffer;
    command->sg_count = 0;
    command->residual = 0;
    command->next_offset = 0;
    command->next_data_sn = 0;
    command->next_r2t_offset = 0;
    command->r2ts_received = 0;
    command->unsolicited_length = 0;
}

}  // namespace iscsi_test

// The driver's writer cuts the text at 95 characters.
void qviscsi_write_event_log(PVOID io_object, ULONG message_id, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    text[95] = '\0';
    iscsi_test::EventLog().push_back({io_object, message_id, text});
}

iscsi_scsi_command* GetSC(iscsi_session* session)
{
    auto it = iscsi_test::Pools().find(session);
    if (it == iscsi_test::Pools().end() || it->second.free.empty())
        return nullptr;
    iscsi_scsi_command* command = it->second.free.back();
    it->second.free.pop_back();
    return command;
}

void PutSC(iscsi_session* session, iscsi_scsi_command* command)
{
    iscsi_test::Pools()[session].free.push_back(command);
}

void FreeSCs(iscsi_session* session)
{
    auto it = iscsi_test::Pools().find(session);
    if (it == iscsi_test::Pools().end())
        return;
    for (iscsi_scsi_command* command : it->second.all)
        os_free(__func__, command);
    iscsi_test::Pools().erase(it);
}

NTSTATUS AddISID(iSCSIHBAExtension* /*adapter*/, ULONG64 isid)
{
    for (ULONG64 known : iscsi_test::IsidTable()) {
        if (known == isid)
            return STATUS_UNSUCCESSFUL;
    }
    iscsi_test::IsidTable().push_back(isid);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveISID(iSCSIHBAExtension* /*adapter*/, ULONG64 isid)
{
    auto& table = iscsi_test::IsidTable();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (*it == isid) {
            table.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

BOOLEAN AllocResourcesForSession(iscsi_session* /*session*/, BOOLEAN /*commands*/)
{
    return iscsi_test::FailSessionResources() ? FALSE : TRUE;
}

void InitializeSession(iscsi_session* /*session*/, BOOLEAN /*commands*/) {}

NTSTATUS HandleRedirection(iSCSIHBAExtension* /*adapter*/, iscsi_connection* /*connection*/, ULONG address_family,
                           ULONG64 ipv6_high, ULONG64 ipv6_low, ULONG ipv4_address, USHORT port)
{
    iscsi_test::Redirections().push_back({address_family, ipv6_high, ipv6_low, ipv4_address, port});
    return STATUS_SUCCESS;
}

int CaptureKeyValue(const char* text, const char* key, char* value, ULONG key_length)
{
    for (const char* p = text; *p != '\0' || p[1] != '\0'; ++p) {
        if (std::strncmp(p, key, key_length) == 0) {
            std::strcpy(value, p + key_length);
            return 1;
        }
    }
    return 0;
}

BOOLEAN ConvertIpv4TextToAddress(const char* text, ULONG length, ULONG* address)
{
    *address = 0;
    ULONG value = 0;
    ULONG octet = 0;
    ULONG digits = 0;
    ULONG parts = 0;
    for (ULONG i = 0; i <= length; ++i) {
        if (i == length || text[i] == '.') {
            if (digits == 0 || octet > 255 || parts == 4)
                return FALSE;
            value |= octet << (8 * parts);
            ++parts;
            octet = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            octet = octet * 10 + static_cast<ULONG>(text[i] - '0');
            ++digits;
        } else {
            return FALSE;
        }
    }
    if (parts != 4)
        return FALSE;
    *address = value;
    return TRUE;
}

// Hex groups of either case; "::" once.
BOOLEAN ConvertIpv6TextToAddress(const char* text, ULONG length, ULONG64* high, ULONG64* low)
{
    *high = *low = 0;
    std::vector<ULONG> before, after;
    bool gap = false;
    std::vector<ULONG>* groups = &before;
    ULONG i = 0;
    while (i < length) {
        if (text[i] == ':' && i + 1 < length && text[i + 1] == ':') {
            if (gap)
                return FALSE;
            gap = true;
            groups = &after;
            i += 2;
            continue;
        }
        if (text[i] == ':') {
            ++i;
            continue;
        }
        ULONG value = 0;
        ULONG digits = 0;
        for (; i < length && text[i] != ':'; ++i, ++digits) {
            const char c = text[i];
            ULONG d = 0;
            if (c >= '0' && c <= '9')
                d = static_cast<ULONG>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<ULONG>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<ULONG>(c - 'A' + 10);
            else
                return FALSE;
            value = value * 16 + d;
        }
        if (digits == 0 || digits > 4)
            return FALSE;
        groups->push_back(value);
    }
    if (before.size() + after.size() > 8 || (!gap && before.size() != 8))
        return FALSE;
    ULONG all[8] = {};
    for (size_t k = 0; k < before.size(); ++k)
        all[k] = before[k];
    for (size_t k = 0; k < after.size(); ++k)
        all[8 - after.size() + k] = after[k];
    for (int k = 0; k < 4; ++k) {
        *high = (*high << 16) | all[k];
        *low = (*low << 16) | all[4 + k];
    }
    return TRUE;
}

int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu)
{
    return iscsi_pdu_alloc_data_buf(pdu, pdu->data_length);
}

BOOLEAN IsLunResetPending(iscsi_session* session, ULONG lun)
{
    return iscsi_test::LunsUnderReset().count({session, lun}) != 0;
}

NTSTATUS MarkConnectionAsClosed(iscsi_connection* connection, ULONG close_type, ULONG close_value, ULONG close_reason)
{
    for (const auto& closed : iscsi_test::ClosedConnections()) {
        if (closed.connection == connection)
            return STATUS_UNSUCCESSFUL;
    }
    iscsi_test::ClosedConnections().push_back({connection, close_type, close_value, close_reason});
    return STATUS_SUCCESS;
}

void AbortConnReq(iscsi_connection* connection)
{
    iscsi_test::CloseRequests().push_back({connection, iscsi_test::CloseRequest::Abort});
}

void CloseConnReq(iscsi_connection* connection)
{
    iscsi_test::CloseRequests().push_back({connection, iscsi_test::CloseRequest::Close});
}

void SendAbortRpl(iscsi_connection* connection)
{
    iscsi_test::CloseRequests().push_back({connection, iscsi_test::CloseRequest::AbortReply});
}

void DestroyConnReq(iscsi_connection* connection)
{
    iscsi_test::CloseRequests().push_back({connection, iscsi_test::CloseRequest::Destroy});
}

void ReplySendTargets(iscsi_connection* connection, ULONG length, NTSTATUS result)
{
    iscsi_test::SendTargetsReplies().push_back({connection, length, result});
}

#if !__has_include(<storport.h>)
// Declared by the library until the platform's Storport host exists.
enum SCSI_NOTIFICATION_TYPE { BusChangeDetected = 7 };
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...)
{
    if (NotificationType == BusChangeDetected)
        iscsi_test::BusChanges().push_back(HwDeviceExtension);
}
#endif

// The iSER driver around the iSCSI library in its tests: the driver's own event log,
// ISID table and session resources on a Storport adapter, and recording stand-ins for
// the services of later driver work.
#include "driver_stand_ins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "driver/session_resources.h"
#include "g7/errlog.h"
#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/storport.h"
#include "iscsi/driver_services.h"
#include "iscsi/os.h"
#include "iscsi/pdu.h"
#include "iscsi/scsi_command.h"
#include "iscsi/session.h"
#include "test_driver.h"

namespace iscsi_test {

namespace {

// A miniport registered only so that Storport makes the adapter whose extension the
// library's tests use; it is never started.
BOOLEAN TestInitialize(PVOID) { return TRUE; }
// Completes a request at once as having no device, so none stays pending. The status is set before
// the notification because RequestComplete hands the request back to Storport.
BOOLEAN TestStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb)
{
    srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    StorPortNotification(RequestComplete, extension, srb);
    return TRUE;
}
ULONG TestFindAdapter(PVOID, PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN)
{
    return SP_RETURN_FOUND;
}
BOOLEAN TestResetBus(PVOID, ULONG) { return TRUE; }

// Owns what one adapter needs for its lifetime. The adapter pointer is not owning: FreeAdapter has
// to remove the device before this record is destroyed.
struct TestAdapter {
    g7test::TestDriver driver{u"iscsitest"};
    std::unique_ptr<g7::PlatformDevice> pdo;
    g7::StorportAdapter* adapter = nullptr;
    // Storport's bus change counter as it stood at the last reset, subtracted by BusChangeCount.
    uint64_t bus_changes_seen = 0;
};

// The helpers serve tests and benchmarks alike, so a broken set-up stops the program.
void Require(bool ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "driver stand-ins: expected that %s\n", what);
    std::abort();
}

// Keyed by the device extension, the only pointer a test holds, so that FreeAdapter can find the
// record that belongs to it.
std::map<iSCSIHBAExtension*, std::unique_ptr<TestAdapter>>& Adapters()
{
    static std::map<iSCSIHBAExtension*, std::unique_ptr<TestAdapter>> adapters;
    return adapters;
}

}  // namespace

std::vector<EventLogEntry> EventLog()
{
    std::vector<EventLogEntry> entries;
    for (const g7::ErrorLogRecord& r : g7::ErrorLogRecords(*g7::CurrentMachine()))
        entries.push_back({r.object, static_cast<ULONG>(r.error_code), r.strings.empty() ? "" : r.strings[0]});
    return entries;
}

void ClearEventLog() { g7::ClearErrorLog(*g7::CurrentMachine()); }

// Builds the session's full command block, then takes contexts off the free list until count
// remain. A count above what the block holds leaves the whole block free. The session's adapter
// must be set beforehand.
void GiveCommandContexts(iscsi_session* session, ULONG count)
{
    session->command_block = AllocateMemoryForSC(session->adapter);
    InitializeSession(session, TRUE);
    // The contexts taken aside stay in the block, which FreeSCs frees.
    while (static_cast<ULONG>(session->free_commands.count) > count) GetSC(session);
}

ULONG FreeCommandContexts(iscsi_session* session) { return static_cast<ULONG>(session->free_commands.count); }

std::vector<ULONG64> IsidTable()
{
    std::vector<ULONG64> isids;
    for (ULONG64 isid : QviserDriver.isidTable)
        if (isid != 0) isids.push_back(isid);
    return isids;
}

void PutIsid(ULONG64 isid) { Require(AddISID(nullptr, isid) == STATUS_SUCCESS, "the ISID table took the ISID"); }

void ClearIsidTable() { std::memset(QviserDriver.isidTable, 0, sizeof(QviserDriver.isidTable)); }

void FailSessionResources(g7::Machine& machine)
{
    // The session record is the first library allocation, its command block the second.
    g7::InjectFault(machine, "pool:sivb", {1, 1, STATUS_INSUFFICIENT_RESOURCES});
}

std::vector<Redirection>& Redirections()
{
    static std::vector<Redirection> redirections;
    return redirections;
}

// The status HandleRedirection returns. Tests assign through the reference, and
// ResetDriverStandIns puts success back.
NTSTATUS& RedirectionResult()
{
    static NTSTATUS result = STATUS_SUCCESS;
    return result;
}

// Registers the miniport, adds a device for it and returns the extension Storport allocated, with
// its queues and locks ready. It needs a current machine, and each adapter is to be given back
// through FreeAdapter.
iSCSIHBAExtension* InitAdapter()
{
    auto t = std::make_unique<TestAdapter>();
    VIRTUAL_HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof(init);
    init.AdapterInterfaceType = Internal;
    init.HwInitialize = TestInitialize;
    init.HwStartIo = TestStartIo;
    init.HwFindAdapter = TestFindAdapter;
    init.HwResetBus = TestResetBus;
    // Makes the extension large enough to be the iSCSIHBAExtension itself, which is why the cast
    // below works.
    init.DeviceExtensionSize = sizeof(iSCSIHBAExtension);
    init.SrbExtensionSize = sizeof(srbExt);
    Require(StorPortInitialize(&t->driver.object, nullptr, &init, nullptr) == static_cast<ULONG>(STATUS_SUCCESS),
            "Storport registered the test miniport");
    t->pdo = std::make_unique<g7::PlatformDevice>();
    Require(g7::StorportAddDevice(*g7::CurrentMachine(), &t->driver.object, t->pdo->device(), &t->adapter) == STATUS_SUCCESS,
            "Storport added the test adapter");
    auto* adapter = static_cast<iSCSIHBAExtension*>(g7::StorportDeviceExtension(t->adapter));
    adapter->FDO = g7::StorportFdo(t->adapter);
    adapter->PDO = t->pdo->device();
    InitializeAdapterQueuesAndLocks(adapter);
    // Moves only the owning pointer; the record stays where it is on the heap, so the driver
    // object's address given to Storport remains valid.
    Adapters()[adapter] = std::move(t);
    return adapter;
}

void FreeAdapter(iSCSIHBAExtension* adapter)
{
    if (adapter == nullptr) return;
    // Stale sessions and pooled PDUs go first, since both calls need the extension, which belongs
    // to the Storport device removed further down.
    FreeAllStaleSessions(adapter);
    iscsi_pdu_free_from_global_pool(adapter);
    auto it = Adapters().find(adapter);
    Require(it != Adapters().end(), "the adapter was one InitAdapter made");
    TestAdapter& t = *it->second;
    // The device goes before the driver unloads, and the record goes last because it holds the
    // driver object and the PDO both steps use.
    g7::StorportRemoveDevice(t.adapter);
    t.driver.object.DriverUnload(&t.driver.object);
    Adapters().erase(it);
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

// Sums the bus changes of the live adapters since the last reset: a counter at 5 with 3 already
// seen adds 2. A freed adapter no longer counts.
uint64_t BusChangeCount()
{
    uint64_t count = 0;
    for (auto& [extension, t] : Adapters()) count += g7::StorportCountersOf(t->adapter).bus_changes - t->bus_changes_seen;
    return count;
}

std::vector<ConnectionCloseRequest>& CloseRequests()
{
    static std::vector<ConnectionCloseRequest> requests;
    return requests;
}

// Tests insert session and LUN pairs here to make IsLunResetPending answer TRUE for them.
std::set<std::pair<iscsi_session*, ULONG>>& LunsUnderReset()
{
    static std::set<std::pair<iscsi_session*, ULONG>> luns;
    return luns;
}

// Brings the recorded calls and settable results back to their starting state between tests.
// Adapters stay alive, and the ISID table is left alone; ClearIsidTable empties that.
void ResetDriverStandIns()
{
    LunsUnderReset().clear();
    CloseRequests().clear();
    ClosedConnections().clear();
    SendTargetsReplies().clear();
    // Storport's counter keeps running, so its present value becomes the new baseline.
    for (auto& [extension, t] : Adapters()) t->bus_changes_seen = g7::StorportCountersOf(t->adapter).bus_changes;
    // The event log belongs to the current machine, so without one there is nothing to clear.
    if (g7::CurrentMachine() != nullptr) ClearEventLog();
    Redirections().clear();
    RedirectionResult() = STATUS_SUCCESS;
}

// Sets up a command with its whole length still to transfer; sglist points straight at the buffer,
// with an element count of zero.
void PrepareCommand(iscsi_scsi_command* command, ULONG length, void* buffer)
{
    command->expected_length = length;
    command->remaining = length;
    command->sglist = buffer;
    command->sg_count = 0;
    command->residual = 0;
}

}  // namespace iscsi_test

NTSTATUS HandleRedirection(iSCSIHBAExtension* /*adapter*/, iscsi_connection* /*connection*/, ULONG address_family,
                           ULONG64 ipv6_high, ULONG64 ipv6_low, ULONG ipv4_address, USHORT port)
{
    iscsi_test::Redirections().push_back({address_family, ipv6_high, ipv6_low, ipv4_address, port});
    return iscsi_test::RedirectionResult();
}

int CaptureKeyValue(const char* text, const char* key, char* value, ULONG key_length)
{
    // The text is a run of NUL-terminated strings, and two NULs in a row end it. In "A=1", NUL,
    // "B=2", NUL, NUL, the key "B=" with length 2 yields "2".
    for (const char* p = text; *p != '\0' || p[1] != '\0'; ++p) {
        if (std::strncmp(p, key, key_length) == 0) {
            std::strcpy(value, p + key_length);
            return 1;
        }
    }
    return 0;
}

// Parses exactly four decimal parts; on failure the address stays zero.
BOOLEAN ConvertIpv4TextToAddress(const char* text, ULONG length, ULONG* address)
{
    *address = 0;
    ULONG value = 0;
    ULONG octet = 0;
    ULONG digits = 0;
    ULONG parts = 0;
    for (ULONG i = 0; i <= length; ++i) {
        // The end of the text counts as a separator, so the last part is stored by the same branch
        // as the others.
        if (i == length || text[i] == '.') {
            // Refuses an empty part as in "1..2", a part above 255 and a fifth part.
            if (digits == 0 || octet > 255 || parts == 4)
                return FALSE;
            value |= octet << (8 * parts);
            ++parts;
            octet = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            // At most three digits get here, so octet cannot exceed 999 before the range check.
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
    // Groups are collected separately on each side of "::", because the number of zero groups it
    // stands for is known only at the end.
    std::vector<ULONG> before, after;
    bool gap = false;
    std::vector<ULONG>* groups = &before;
    ULONG i = 0;
    while (i < length) {
        // Tested before the single colon, which would otherwise consume the pair one by one and
        // lose the gap.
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
        // Checked after the group is read, so an overlong group is refused whatever value it came
        // to.
        if (digits == 0 || digits > 4)
            return FALSE;
        groups->push_back(value);
    }
    // Without a gap all eight groups must be written out; with one, eight is the upper limit.
    if (before.size() + after.size() > 8 || (!gap && before.size() != 8))
        return FALSE;
    ULONG all[8] = {};
    for (size_t k = 0; k < before.size(); ++k)
        all[k] = before[k];
    // Right-aligns the groups after the gap: "fe80::1" puts 0xfe80 in slot 0 and 1 in slot 7, with
    // zeros between.
    for (size_t k = 0; k < after.size(); ++k)
        all[8 - after.size() + k] = after[k];
    // The first group ends up in the top 16 bits, so "fe80::1" gives high 0xfe80000000000000 and
    // low 1.
    for (int k = 0; k < 4; ++k) {
        *high = (*high << 16) | all[k];
        *low = (*low << 16) | all[4 + k];
    }
    return TRUE;
}

// Takes the buffer size from the PDU, so data_length must be set before the call.
int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu)
{
    return iscsi_pdu_alloc_data_buf(pdu, pdu->data_length);
}

BOOLEAN IsLunResetPending(iscsi_session* session, ULONG lun)
{
    return iscsi_test::LunsUnderReset().count({session, lun}) != 0;
}

// The first close wins: a second one for the same connection fails and leaves the recorded type,
// value and reason unchanged. Connections are matched by address, so a new one at a reused address
// counts as closed until ResetDriverStandIns clears the list.
NTSTATUS MarkConnectionAsClosed(iscsi_connection* connection, ULONG close_type, ULONG close_value, ULONG close_reason)
{
    for (const auto& closed : iscsi_test::ClosedConnections()) {
        if (closed.connection == connection)
            return STATUS_UNSUCCESSFUL;
    }
    iscsi_test::ClosedConnections().push_back({connection, close_type, close_value, close_reason});
    return STATUS_SUCCESS;
}

// This and the three requests below append to one list, so tests can check their order across
// kinds. Nothing is done to the connection itself.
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

// Records the length and result of the reply without sending anything.
void ReplySendTargets(iscsi_connection* connection, ULONG length, NTSTATUS result)
{
    iscsi_test::SendTargetsReplies().push_back({connection, length, result});
}

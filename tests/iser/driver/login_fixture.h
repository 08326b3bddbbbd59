// qviserx64 started on an adapter whose network function is paired with an IP interface
// (10.1.0.5/24, a target at 10.1.0.9 whose neighbour entry is reachable), its endpoints
// made on the endpoint library's scriptable NDK fake, and a scripted target that reads
// what the transport posts and answers with iSER messages of its own making (it shares
// no code with the driver: its BHS bytes are written here).
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../rdmaep/fake_ndk.h"
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/routes.h"
#include "driver/watchdog.h"
#include "driver/wmi_methods.h"
#include "g7/netio.h"
#include "iscsi/node.h"
#include "iser_fixture.h"

namespace iser_test {

inline constexpr char kTarget[] = "iqn.2024-01.com.example:disk1";
inline constexpr char kHost[] = "iqn.2024-01.com.example:host1";
inline constexpr g7::MacAddress kTargetMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

inline std::string Items(std::initializer_list<std::string> items)
{
    std::string text;
    for (const std::string& item : items) {
        text += item;
        text += '\0';
    }
    return text;
}

inline std::string ValueOf(const std::string& text, const std::string& key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\0', pos);
        const std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

inline ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
inline ULONG64 Be64(const UCHAR* p) { return ULONG64(Be32(p)) << 32 | Be32(p + 4); }
inline void PutBe32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (24 - 8 * i));
}

// One Send the transport posted: the bytes of its SGEs, and the parts of an iSER PDU.
struct SentMessage {
    std::vector<UCHAR> bytes;
    const UCHAR* iser() const { return bytes.data(); }
    const UCHAR* bhs() const { return bytes.data() + 28; }
    UCHAR opcode() const { return bytes.size() >= 76 ? bhs()[0] & 0x3f : 0xff; }
    ULONG data_length() const { return bytes.size() >= 76 ? (ULONG(bhs()[5]) << 16 | ULONG(bhs()[6]) << 8 | bhs()[7]) : 0; }
    std::string data() const
    {
        return bytes.size() > 76 ? std::string(reinterpret_cast<const char*>(bytes.data() + 76), bytes.size() - 76) : "";
    }
};

// What a record's completion routine saw.
struct LoginOutcomes {
    std::mutex mu;
    std::vector<ULONG> statuses;
    std::vector<ULONG> Statuses()
    {
        std::lock_guard<std::mutex> lk(mu);
        return statuses;
    }
};
inline LoginOutcomes& Outcomes()
{
    static LoginOutcomes outcomes;
    return outcomes;
}

// Finished on failure; kept on success (the connection holds it until it is released).
inline BOOLEAN RecordingLoginCallback(iSCSIHBAExtension*, iscsi_connection*, plogin*, ULONG status)
{
    std::lock_guard<std::mutex> lk(Outcomes().mu);
    Outcomes().statuses.push_back(status);
    return status != 0 ? TRUE : FALSE;
}

class IserLoginTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Outcomes().statuses.clear();
        if_index_ = g7::AddNetInterface(machine_);
        g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("10.1.0.5"), 24);
        g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.9"), g7::NeighbourReachable(kTargetMac));
        bus_->PairWithNetInterface(if_index_);
        Start();
        fake_ = std::make_unique<fakendk::FakeNdk>(machine_);
        fake_->Install();
    }

    void TearDown() override
    {
        machine_.Drain();
        if (fake_ != nullptr) {
            EXPECT_EQ(fake_->Live(), 0) << "NDK objects left open";
        }
        IserDriverTest::TearDown();
    }

    static ULONG V4(const char* text) { return g7::InetAddress(text).Ipv4.sin_addr.s_addr; }

    plogin* NewRecord(const char* portal = "10.1.0.9")
    {
        plogin* r = AllocTargetLoginInfo(ext_, TRUE, kTarget);
        EXPECT_NE(r, nullptr);
        r->LoginType = 3;
        r->SessionType = 2;
        r->IpType = 1;
        r->TargetIPAddr = V4(portal);
        r->TargetPort = 3260;
        std::strcpy(r->InitiatorName, kHost);
        r->loginCallbackFn = RecordingLoginCallback;
        return r;
    }

    // Lets machine time run in steps until the transport has posted `n` Sends not yet
    // taken, or `limit` passes.
    bool WaitForSends(size_t n, g7::Ticks limit = g7::Milliseconds(500))
    {
        for (g7::Ticks t = 0; t < limit; t += g7::Milliseconds(1)) {
            if (Sends().size() >= n) return true;
            machine_.Advance(g7::Milliseconds(1));
        }
        return Sends().size() >= n;
    }

    // The Sends posted and not yet taken (library requests left out).
    std::vector<SentMessage> Sends()
    {
        std::vector<SentMessage> out;
        const auto posted = fake_->TakeSends();
        for (size_t i = taken_; i < posted.size(); i++) {
            if (posted[i].kind != NdkSockRequestSend) continue;
            SentMessage m;
            for (const NDK_SGE& s : posted[i].sges) {
                const auto* p = reinterpret_cast<const UCHAR*>(s.LogicalAddress);
                m.bytes.insert(m.bytes.end(), p, p + s.Length);
            }
            out.push_back(std::move(m));
        }
        return out;
    }
    // Every request the transport posted (sends, fast-registers, invalidates), from the first.
    std::vector<fakendk::Posted> Posted() { return fake_->TakeSends(); }

    // Completes everything posted so far and takes it.
    void CompletePosted()
    {
        const size_t n = fake_->PendingSends();
        fake_->CompleteSends(n);
        fake_->NotifySend();
        taken_ = 0;
    }

    // Delivers one message from the target.
    void Deliver(const std::vector<UCHAR>& message, ULONG type = NDK_OP_TYPE_RECEIVE, ULONG token = 0)
    {
        fake_->CompleteReceive(message.data(), static_cast<ULONG>(message.size()), STATUS_SUCCESS, type, token);
        fake_->NotifyReceive();
    }

    // A Login Response answering `request`.
    static std::vector<UCHAR> LoginResponse(const SentMessage& request, UCHAR flags, const std::string& text,
                                            UCHAR statusClass = 0, UCHAR statusDetail = 0, USHORT tsih = 0x1234)
    {
        std::vector<UCHAR> m(76 + text.size() + ((4 - text.size() % 4) % 4), 0);
        m[0] = 0x10;
        UCHAR* bhs = m.data() + 28;
        bhs[0] = 0x23;
        bhs[1] = flags;
        bhs[5] = static_cast<UCHAR>(text.size() >> 16);
        bhs[6] = static_cast<UCHAR>(text.size() >> 8);
        bhs[7] = static_cast<UCHAR>(text.size());
        std::memcpy(bhs + 8, request.bhs() + 8, 6);  // ISID
        bhs[14] = static_cast<UCHAR>(tsih >> 8);
        bhs[15] = static_cast<UCHAR>(tsih);
        std::memcpy(bhs + 16, request.bhs() + 16, 4);  // ITT
        PutBe32(bhs + 24, stat_sn_++);
        const ULONG cmdSn = Be32(request.bhs() + 24);
        PutBe32(bhs + 28, cmdSn);
        PutBe32(bhs + 32, cmdSn + 31);
        bhs[36] = statusClass;
        bhs[37] = statusDetail;
        std::memcpy(m.data() + 76, text.data(), text.size());
        return m;
    }

    static std::string OperationalAnswer()
    {
        return Items({"HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=65536", "RDMAExtensions=Yes"});
    }

    // Runs a login without authentication up to full feature phase; true when the
    // completion routine saw success.
    bool LogInNone(plogin* record)
    {
        EXPECT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        if (!WaitForSends(1)) return false;
        const SentMessage request = Sends().back();
        CompletePosted();
        Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
        machine_.Drain();
        const auto s = Outcomes().Statuses();
        return s.size() == 1 && s[0] == 0;
    }

    // Starts `record`'s login and answers its first step in the operational stage without
    // transit, so the initiator asks again; true once that second request is posted (not
    // yet completed: the login waits on its answer).
    bool LoginAtItsSecondStep(plogin* record)
    {
        const NTSTATUS started = AddAndProcessPendingLoginQueue(ext_, record);
        if (started != STATUS_SUCCESS) {
            ADD_FAILURE() << "the login did not start: " << std::hex << started;
            return false;
        }
        if (!WaitForSends(1)) return false;
        const SentMessage first = Sends().back();
        CompletePosted();
        Deliver(LoginResponse(first, 0x04, Items({"HeaderDigest=None"})));
        return WaitForSends(1);
    }

    // A new login at its second step with a LogoutFromTarget for it, kept with the login in
    // progress (the next watchdog pass ends that login); true once kept.
    bool LoginAtItsSecondStepWithALogout(g7::StorportTicket* logout)
    {
        plogin* record = NewRecord();
        if (!LoginAtItsSecondStep(record)) return false;
        CompletePosted();
        const LONG kept = ReadNoFence(&ext_->logoutMinvidsess);
        *logout = SubmitLogout(record);
        const LONG now = WaitForCountAbove(&ext_->logoutMinvidsess, kept);
        EXPECT_EQ(now, kept + 1) << "kept with the login in progress";
        return now == kept + 1;
    }

    // `record` as a recovery login waiting on `queue`, the way the login machinery leaves it.
    plogin* QueueAsRecovery(plogin* record, LoginQueue* queue)
    {
        record->LoginType = 5;
        record->loginCallbackFn = LoginRecoveryComplete;
        os_lock("test", ext_->defaultInitiator->lock);
        LoginQueueAppend(queue, record);
        os_unlock("test", ext_->defaultInitiator->lock);
        return record;
    }

    // Lets machine time run until `counter` moves from `kept` (a logout kept with a record
    // counts there); its value then.
    LONG WaitForCountAbove(LONG* counter, LONG kept)
    {
        for (int t = 0; t < 100 && ReadNoFence(counter) == kept; t++) machine_.Advance(g7::Milliseconds(1));
        return ReadNoFence(counter);
    }

    // A LogoutFromTarget for the session (or login) of `record`, as the iSCSI service asks.
    g7::StorportTicket SubmitLogout(const void* record)
    {
        std::vector<UCHAR> id(8, 0);
        const ULONG64 value = reinterpret_cast<ULONG64>(record);
        std::memcpy(id.data(), &value, 8);
        return g7::StorportSubmit(adapter_,
                                  AdapterWmiRequest(ext_, IRP_MN_EXECUTE_METHOD, 0, 8, id, ISCSI_WMI_LOGOUT, 1000));
    }

    // `n` watchdog passes, a millisecond of machine time apart.
    void WatchdogPasses(int n)
    {
        for (int i = 0; i < n; i++) {
            WatchDogRoutine(ext_);
            machine_.Advance(g7::Milliseconds(1));
        }
    }

    // The connection of the one session on the adapter's node, read under the lock of the
    // node's session queue that the release takes the session off it under (on a worker
    // thread).
    iscsi_connection* OnlyConnection()
    {
        iscsi_node_queue* sessions = &ext_->defaultInitiator->queues[ISCSI_NODE_QUEUE_SESSIONS];
        os_lock(__func__, sessions->lock);
        auto* session = static_cast<iscsi_session*>(sessions->head);
        iscsi_connection* connection = session != nullptr ? session->leading_connection : nullptr;
        os_unlock(__func__, sessions->lock);
        return connection;
    }

    // Records waiting for a recovery round or parked for hibernation, read under the node
    // lock the release appends them under (on a worker thread).
    LONG QueuedForRecovery() { return Queued(&ext_->recovery_loginq); }
    LONG ParkedForHibernation() { return Queued(&ext_->hiberLoginq); }
    LONG Queued(LoginQueue* queue)
    {
        os_lock(__func__, ext_->defaultInitiator->lock);
        const LONG n = queue->count;
        os_unlock(__func__, ext_->defaultInitiator->lock);
        return n;
    }

    // The peer goes away; the disconnect closes the connection and its work releases it.
    void PeerDisconnects()
    {
        fake_->PeerDisconnect();
        machine_.Drain();
    }

    NET_IFINDEX if_index_ = 0;
    std::unique_ptr<fakendk::FakeNdk> fake_;
    size_t taken_ = 0;
    static inline ULONG stat_sn_ = 1;
};

}  // namespace iser_test

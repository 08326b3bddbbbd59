// qviserx64 end to end: two machines joined back to back, qvg7ndis loaded from its image
// on both (NDK on), qviserx64 on A (linked into the test, DriverEntry run on a driver
// object of the test) over the iSER function of A's adapter paired with A's network
// function, and the iSER test target on B speaking NDK on B's adapter. Targets are added
// and logged in as the system's iSCSI service does through the driver: a login record
// (AllocTargetLoginInfo) queued for an attempt (AddAndProcessPendingLoginQueue), its
// completion routine telling the outcome.
//
//   class MyTest : public iser_e2e::IserE2eTest {};
//   TEST_F(MyTest, X) {
//       StartTarget();                                  // config() may be changed first
//       plogin* record = NewRecord();                   // B's first portal, AuthMethod None
//       ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS); // waits with the wire pumped
//       iscsi_connection* c = OnlyConnection();
//       ... Until([&] { ... }) lets machine time pass on both machines ...
//       ASSERT_TRUE(LogOut(c));
//   }
//
// A (10.9.0.1) reaches B's portals 10.9.0.2 and 10.9.0.3 (both B's); with ipv6_ set, A
// (fd00::1) also reaches fd00::2 and fd00::3. Whatever a test
// leaves connected is disconnected by the target at TearDown; the Storport adapter is
// then removed, the driver unloaded, the target stopped and both machines shut down:
// a leak, a verifier finding, a device fault or a refusal the test did not expect fails
// the test. Set ISER_E2E_CAPTURE to a path to capture the wire.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/frame.h"
#include "driver/hba.h"
#include "driver/login.h"
#include "driver/routes.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/errlog.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/registry.h"
#include "g7/storport.h"
#include "g7/trace.h"
#include "iscsi/node.h"
#include "iscsi/scsi_command.h"
#include "iscsi/session.h"
#include "iser_target.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "test_driver.h"

namespace iser_e2e {

inline constexpr char kTargetName[] = "iqn.2026-12.com.example.g7:ram0";
inline constexpr char kInitiatorName[] = "iqn.2026-12.com.example:host-a";
inline constexpr char kIpA[] = "10.9.0.1";
inline constexpr char kIpB[] = "10.9.0.2";
inline constexpr char kIpB2[] = "10.9.0.3";  // B's second portal address
inline constexpr char kIp6A[] = "fd00::1";
inline constexpr char kIp6B[] = "fd00::2";
inline constexpr char kIp6B2[] = "fd00::3";  // B's second IPv6 portal address
inline constexpr char kIp6B2Text[] = "FD00::3";  // the same as a TargetAddress writes it
inline constexpr USHORT kPort = 3260;
inline constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qviserx64";

// What the records' completion routine saw, by record. A record freed and another
// allocated at its address is a new record: NewRecord forgets what the old one saw.
class LoginOutcomes {
public:
    static LoginOutcomes& Get()
    {
        static LoginOutcomes outcomes;
        return outcomes;
    }
    void Add(const plogin* record, ULONG status)
    {
        std::lock_guard<std::mutex> lk(mu_);
        seen_[record].push_back(status);
    }
    std::vector<ULONG> Of(const plogin* record)
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = seen_.find(record);
        return it == seen_.end() ? std::vector<ULONG>{} : it->second;
    }
    void Forget(const plogin* record)
    {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.erase(record);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.clear();
    }

private:
    std::mutex mu_;
    std::map<const plogin*, std::vector<ULONG>> seen_;
};

// The routine of the test's records, as the service's login completion: a failed record
// is finished (freed by the driver); a logged-in one leaves the attempts' queue and stays
// with its connection until the connection is released.
inline BOOLEAN RecordingLoginCallback(iSCSIHBAExtension* adapter, iscsi_connection*, plogin* record, ULONG status)
{
    LoginOutcomes::Get().Add(record, status);
    if (status != LOGIN_STATUS_SUCCESS) return TRUE;
    RemoveFromProcessLoginQ(adapter, record);
    return FALSE;
}

class IserE2eTest : public ::testing::Test {
protected:
    // Set in a derived fixture's constructor to change the machines.
    g7::BackToBackOptions options_;
    // Cleared in a derived fixture's constructor: the test calls AddAdapter and
    // StartAdapter itself (to set up the machine's firmware in between, say).
    bool start_in_setup_ = true;

    IserE2eTest()
    {
        options_.keywords = {{"*NetworkDirect", 1}};
        options_.worker_threads = 4;
    }

    void SetUp() override
    {
        LoginOutcomes::Get().Clear();
        std::string why;
        ASSERT_TRUE(pair_.Start(options_, &why)) << why;
        if (const char* path = std::getenv("ISER_E2E_CAPTURE")) {
            ASSERT_TRUE(pair_.CaptureTo(path)) << path;
        }
        if_a_ = Address(pair_.a(), {kIpA}, pair_.b(), {kIpB, kIpB2});
        if_b_ = Address(pair_.b(), {kIpB, kIpB2}, pair_.a(), {kIpA});
        if (ipv6_) {
            g7::AddressInterface(pair_.a(), if_a_, {kIp6A}, 64, pair_.b(), {kIp6B, kIp6B2});
            g7::AddressInterface(pair_.b(), if_b_, {kIp6B, kIp6B2}, 64, pair_.a(), {kIp6A});
        }
        {
            g7::MachineScope scope(B());
            ASSERT_EQ(g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, if_b_, &b_ndk_), STATUS_SUCCESS);
        }
        config_.name = kTargetName;
        config_.addresses = {std::string(kIpB) + ":3260,1"};
        if (start_in_setup_) {
            AddAdapter();
            StartAdapter(false);
        }
    }

    void TearDown() override
    {
        if (HasFailure() || std::getenv("ISER_E2E_TRACE") != nullptr) PrintDriverLog();
        // Whatever is still connected goes from the target's side, the driver's
        // connections with it.
        if (target_ != nullptr && ext_ != nullptr && Sessions() != 0) {
            for (int c = 1; c <= target_->AcceptedConnections(); c++) target_->core().Disconnect(c);
            EXPECT_TRUE(Until([&] { return Sessions() == 0; }, g7::Seconds(5))) << "sessions left at the end";
        }
        Settle();
        {
            g7::MachineScope scope(A());
            if (adapter_ != nullptr) g7::StorportRemoveDevice(adapter_);
            adapter_ = nullptr;
            ext_ = nullptr;
            if (driver_.object.DriverUnload != nullptr) driver_.object.DriverUnload(&driver_.object);
            A().Drain();
            for (const IoBuffer& b : buffers_) {
                IoFreeMdl(b.mdl);
                ExFreePoolWithTag(b.raw, 'bEsI');
            }
            buffers_.clear();
            // Every detach of the adapter withdrew what it had registered with the bus.
            if (iser_bus_ != nullptr)
                for (const std::string& left : iser_bus_->RegisteredAtDetach())
                    ADD_FAILURE() << "left registered at detach: " << left;
            iser_bus_.reset();
        }
        if (target_ != nullptr) {
            target_->Stop();
            for (const isertgt::Refusal& r : target_->core().Refusals())
                if (!refusals_expected_) ADD_FAILURE() << "target refused: " << r.kind << ": " << r.detail;
            target_.reset();
        }
        if (b_ndk_ != nullptr) {
            g7::MachineScope scope(B());
            g7::NdkCloseAdapterForClient(nullptr, b_ndk_);
            b_ndk_ = nullptr;
        }
        for (const auto& f : pair_.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // What the driver on A traced and logged (a failure's context).
    void PrintDriverLog()
    {
        for (const auto& r : g7::TraceRecords(A()))
            if (r.function.empty() || r.flag != 0) printf("  A trace: %s: %s\n", r.function.c_str(), r.text.c_str());
        for (const auto& r : g7::ErrorLogRecords(A()))
            printf("  A event: %s\n", r.strings.empty() ? "" : r.strings[0].c_str());
    }

    // --- The machines.

    g7::Machine& A() { return *pair_.a().machine; }
    g7::Machine& B() { return *pair_.b().machine; }

    // Lets machine time pass on both machines in steps of `step`, the wire pumped after
    // each, until `done` or `limit`.
    bool Until(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10),
               g7::Ticks step = g7::Milliseconds(1))
    {
        return pair_.RunUntil(done, limit, step);
    }
    // Lets what is due on both machines and the wire run.
    void Settle()
    {
        for (int i = 0; i < 5; i++) {
            {
                g7::MachineScope scope(A());
                A().Advance(g7::Milliseconds(2));
            }
            pair_.Drain();
        }
    }

    // --- The target on B.

    // Starts the target with config_ and listens on B's first portal (and `more`).
    void StartTarget(std::vector<SOCKADDR_INET> more = {})
    {
        target_ = std::make_unique<isertgt::IserTarget>(B(), b_ndk_, config_);
        ASSERT_EQ(target_->Listen(g7::InetAddress(kIpB, kPort)), STATUS_SUCCESS);
        for (const SOCKADDR_INET& at : more) ASSERT_EQ(target_->Listen(at), STATUS_SUCCESS);
    }
    isertgt::TargetCore& core() { return target_->core(); }

    // --- The driver on A.

    // Logs in to the listening target as a persistent target is (login recovery's
    // completion binds the session to its target id and reports the bus change Storport
    // scans for) and waits for that scan. Empty when the scan came; otherwise what failed.
    std::string LogInForScan(UCHAR* targetId)
    {
        plogin* record = NewRecord();
        if (record == nullptr) return "no login record";
        record->LoginType = 4;
        record->loginCallbackFn = LoginRecoveryComplete;
        *targetId = static_cast<UCHAR>(record->TargetId);
        uint64_t scans = 0;
        {
            g7::MachineScope scope(A());
            scans = g7::StorportCountersOf(adapter_).scans;
            if (AddAndProcessPendingLoginQueue(ext_, record) != STATUS_SUCCESS) return "the login was not queued";
        }
        const bool scanned = Until(
            [&] {
                g7::MachineScope scope(A());
                return g7::StorportCountersOf(adapter_).scans > scans;
            },
            g7::Seconds(60));
        return scanned ? std::string() : "no scan after the login";
    }

    // A record for kTargetName at `portal`:`port`, logging in as kInitiatorName without
    // authentication into a normal session; the test may change it before LogIn.
    plogin* NewRecord(const char* portal = kIpB, USHORT port = kPort, const char* target = kTargetName)
    {
        g7::MachineScope scope(A());
        plogin* r = AllocTargetLoginInfo(ext_, TRUE, target);
        EXPECT_NE(r, nullptr);
        if (r == nullptr) return nullptr;
        LoginOutcomes::Get().Forget(r);
        r->LoginType = 3;
        r->SessionType = 2;
        r->IpType = 1;
        r->TargetIPAddr = g7::InetAddress(portal).Ipv4.sin_addr.s_addr;
        r->TargetPort = port;
        std::snprintf(r->InitiatorName, sizeof(r->InitiatorName), "%s", kInitiatorName);
        r->loginCallbackFn = RecordingLoginCallback;
        return r;
    }

    // Queues the record's login and waits for its first outcome: the status, or ~0u when
    // none came within `limit`. A failed record is freed by the driver once told.
    ULONG LogIn(plogin* record, g7::Ticks limit = g7::Seconds(60))
    {
        {
            g7::MachineScope scope(A());
            EXPECT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        }
        ULONG status = ~0u;
        Until([&] {
            const auto seen = LoginOutcomes::Get().Of(record);
            if (seen.empty()) return false;
            status = seen.front();
            return true;
        }, limit);
        Settle();
        return status;
    }

    // The sessions on the adapter's node.
    size_t Sessions()
    {
        g7::MachineScope scope(A());
        iscsi_node* node = ext_->defaultInitiator;
        size_t n = 0;
        os_lock(__func__, node->lock);
        for (auto* s = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); s != nullptr;
             s = s->next)
            n++;
        os_unlock(__func__, node->lock);
        return n;
    }
    // The leading connection of the only session (null when there is none).
    iscsi_connection* OnlyConnection()
    {
        g7::MachineScope scope(A());
        auto* session = static_cast<iscsi_session*>(ext_->defaultInitiator->queues[ISCSI_NODE_QUEUE_SESSIONS].head);
        return session != nullptr ? session->leading_connection : nullptr;
    }

    // Logs the connection's session out as the service does (a Logout Request closing the
    // session) and waits until the driver released it and the target saw it go.
    bool LogOut(iscsi_connection* connection, g7::Ticks limit = g7::Seconds(30))
    {
        {
            g7::MachineScope scope(A());
            const NTSTATUS closing = CloseISCSIConnection(connection);
            EXPECT_EQ(closing, STATUS_SUCCESS) << "the logout was not queued";
            if (closing != STATUS_SUCCESS) return false;
        }
        return Until([&] { return Sessions() == 0 && core().OpenConnections() == 0; }, limit);
    }

    // --- SCSI commands through the iSCSI library (as the SCSI path queues them).

    // A buffer of A's non-paged pool, page aligned, described by an MDL.
    struct IoBuffer {
        UCHAR* raw = nullptr;
        UCHAR* data = nullptr;
        PMDL mdl = nullptr;
        ULONG length = 0;
    };
    IoBuffer NewBuffer(ULONG length)
    {
        g7::MachineScope scope(A());
        IoBuffer b;
        b.length = length;
        b.raw = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length + PAGE_SIZE, 'bEsI'));
        b.data = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(b.raw) + PAGE_SIZE - 1) & ~ULONG_PTR(PAGE_SIZE - 1));
        b.mdl = IoAllocateMdl(b.data, length, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(b.mdl);
        buffers_.push_back(b);
        return b;
    }

    struct CommandDone {
        std::atomic<bool> done{false};
        std::atomic<UCHAR> status{0xff};
    };
    // READ(10) or WRITE(10) of `blocks` 512-byte blocks at `lba` of LUN 0 over the whole
    // of `buffer`, queued on the session; `done` tells the SCSI status.
    void QueueReadWrite(iscsi_session* session, bool write, ULONG lba, USHORT blocks, const IoBuffer& buffer,
                        CommandDone* done)
    {
        g7::MachineScope scope(A());
        iscsi_scsi_command* c = iscsi_scsi_command_alloc(session);
        ASSERT_NE(c, nullptr);
        c->flags |= write ? ISCSI_SCMD_WRITE : ISCSI_SCMD_READ;
        c->expected_length = ULONG(blocks) * 512;
        c->remaining = c->expected_length;
        c->sglist = buffer.data;
        c->sg_count = 0;
        c->data_mdl = buffer.mdl;
        c->cdb_length = 10;
        std::memset(c->cdb, 0, sizeof(c->cdb));
        c->cdb[0] = write ? 0x2A : 0x28;
        for (int i = 0; i < 4; i++) c->cdb[2 + i] = static_cast<UCHAR>(lba >> (24 - 8 * i));
        c->cdb[7] = static_cast<UCHAR>(blocks >> 8);
        c->cdb[8] = static_cast<UCHAR>(blocks);
        c->completion = CommandCompleted;
        c->completion_context = c;
        c->completion_area = done;
        iscsi_scmdq_enqueue(&session->new_commands, c);
        ii_process_new_scmd(session);
    }
    // Waits for the command; its SCSI status, or 0xff when it did not end.
    UCHAR Wait(CommandDone& done, g7::Ticks limit = g7::Seconds(10))
    {
        Until([&] { return done.done.load(); }, limit);
        return done.done ? done.status.load() : UCHAR(0xff);
    }

    // DriverEntry on A and the Storport adapter added over the iSER function of A's
    // adapter, paired with A's network function; ext_ is its extension.
    void AddAdapter()
    {
        g7::MachineScope scope(A());
        g7::RegistrySetDword(A(), kServiceKey, "Start", 0);
        ASSERT_EQ(DriverEntry(&driver_.object, &driver_.registry_path), STATUS_SUCCESS);
        iser_bus_ = std::make_unique<g7::BusChild>(
            g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Iser));
        iser_bus_->PairWithNetInterface(if_a_);
        ASSERT_EQ(g7::StorportAddDevice(A(), &driver_.object, iser_bus_->pdo(), &adapter_), STATUS_SUCCESS);
        ext_ = static_cast<iSCSIHBAExtension*>(g7::StorportDeviceExtension(adapter_));
    }

    // Starts the adapter (and, with `scan`, scans its bus) on a thread of A while the wire
    // moves here, since a start may log in (a boot target) before it returns; then waits
    // for the pairing to settle.
    void StartAdapter(bool scan)
    {
        std::atomic<bool> started{false};
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread start([&] {
            g7::MachineScope scope(A());
            g7::StorportStartOptions options;
            options.scan = scan;
            options.poison_completed_extensions = true;
            status = g7::StorportStartDevice(adapter_, options);
            started = true;
        });
        // The start's own waits are bounded, so this ends.
        if (!Until([&] { return started.load(); }, g7::Seconds(600))) {
            ADD_FAILURE() << "the start takes more than 600 s";
            while (!Until([&] { return started.load(); })) {
            }
        }
        start.join();
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_TRUE(Until([&] { return QviserInterfaceIndex(ext_) == if_a_; }, g7::Seconds(10)))
            << "the iSER function is not paired with A's network function";
        Settle();
    }

    g7::BackToBack pair_;
    bool ipv6_ = false;  // set in a derived fixture's constructor: fd00::1 on A, fd00::2 on B
    isertgt::TargetConfig config_;
    std::unique_ptr<isertgt::IserTarget> target_;
    bool refusals_expected_ = false;
    NET_IFINDEX if_a_ = 0, if_b_ = 0;
    NDK_ADAPTER* b_ndk_ = nullptr;
    g7test::TestDriver driver_{u"qviserx64"};
    std::unique_ptr<g7::BusChild> iser_bus_;
    g7::StorportAdapter* adapter_ = nullptr;
    iSCSIHBAExtension* ext_ = nullptr;

private:
    static void CommandCompleted(void* context, iscsi_connection*)
    {
        auto* command = static_cast<iscsi_scsi_command*>(context);
        auto* done = static_cast<CommandDone*>(command->completion_area);
        const UCHAR status = command->scsi_status;
        iscsi_scmdq_remove(&command->session->active_commands, command);
        iscsi_scsi_command_free(command);
        done->status = status;
        done->done = true;
    }

    std::vector<IoBuffer> buffers_;

    // The interface NDIS gave the host's adapter, with `ips` on it and the peer's
    // addresses as reachable neighbours.
    static NET_IFINDEX Address(g7::BackToBackHost& h, std::vector<const char*> ips, g7::BackToBackHost& peer,
                               std::vector<const char*> peer_ips)
    {
        const NET_IFINDEX index = static_cast<const NicCtx*>(g7::NdisAdapterContext(h.adapter))->NetIfIndex;
        g7::AddressInterface(h, index, ips, 24, peer, peer_ips);
        return index;
    }

};

}  // namespace iser_e2e

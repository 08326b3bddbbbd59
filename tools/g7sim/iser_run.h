// The iser scenario's run (see iser.cpp): B's iSER test target, A's qviserx64 loaded on
// its iSER function, the WMI login and logout, the disks Storport finds and the requests
// to them. The stress run builds on it.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "back_to_back_run.h"
#include "driver/hba.h"
#include "driver/login.h"
#include "driver/routes.h"
#include "driver/wmi_methods.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/bus_dump.h"
#include "g7/image.h"
#include "g7/netio.h"
#include "g7/registry.h"
#include "g7/security.h"
#include "g7/errlog.h"
#include "g7/firmware.h"
#include "g7/storport.h"
#include "g7/trace.h"
#include "iser_target.h"
#include "ndk_connection.h"
#include "scenarios.h"
#include "storport_bringup.h"

namespace g7sim::iser {

constexpr USHORT kPort = 3260;
constexpr char kTargetName[] = "iqn.2026-12.io.qv.test:g7sim-ram";
constexpr char kInitiatorName[] = "iqn.2026-12.io.qv.test:g7sim-host-a";
// Test accounts of B's target: A's CHAP name and secret, and the secret B proves itself with.
constexpr char kChapName[] = "g7sim-host-a";
constexpr char kChapSecret[] = "initiator-secret-a1";
constexpr char kTargetSecret[] = "target-secret-b22";
constexpr ULONG kBlock = 512;
constexpr size_t kUnits = 2;  // B's RAM LUNs

inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}
// A WMI counted string: its length in bytes, then UTF-16 characters.
inline void PutCounted(std::vector<uint8_t>& b, size_t at, const char* text)
{
    const uint16_t bytes = static_cast<uint16_t>(2 * std::strlen(text));
    std::memcpy(&b[at], &bytes, 2);
    for (size_t i = 0; text[i] != 0; i++) b[at + 2 + 2 * i] = static_cast<uint8_t>(text[i]);
}

// The bytes of a pattern run: different for every unit, offset and pass.
inline uint8_t PatternByte(uint64_t lun, uint64_t offset, uint32_t pass)
{
    return static_cast<uint8_t>((offset * 131 + (offset >> 9) * 7 + lun * 29 + pass * 53 + 1) & 0xFF);
}

struct Disk {
    UCHAR target_id = 0;
    UCHAR lun = 0;
    uint64_t blocks = 0;
};

class IserRun : public NdkPair {
public:
    IserRun(g7::BackToBack& pair, Outcome& outcome, bool dump, bool persistent, bool boot)
        : NdkPair(pair, outcome), dump_(dump), persistent_(persistent), boot_(boot)
    {
    }

    bool Run()
    {
        if (!OpenBoth()) return false;
        if (!StartTarget()) return false;
        if (boot_) {
            return WriteFirmwareTable() && LoadDriver() && BootLogin() && FindDisks() && GoOn() && Dump() && GoOn() &&
                   Patterns() && GoOn() && AdvancedProperties() && RemoveBootAdapter();
        }
        if (!LoadDriver() || !SetSecret() || !LogIn()) return false;
        // After a Ctrl-C the session is logged out and the rest skipped, once Storport's
        // scan of the new disks, which the login set going, has ended: what is in flight
        // arrives first.
        const bool used = FindDisks() && GoOn() && Dump() && GoOn() && Patterns() && GoOn() && AbortAndReset() &&
                          GoOn() && LinkDrop();
        if (!used && !Interrupted()) return false;
        return LogOut() && used && GoOn() && Persistent();
    }

    void Finish()
    {
        g7::Machine& am = *a_.host->machine;
        if (outcome_.failed()) PrintDriverLog();
        // A session a failed run left is ended from B's side, the wire moving, before the
        // adapter goes: the removal would otherwise wait on its close with the wire still.
        if (target_ != nullptr && target_->core().OpenConnections() != 0) {
            for (int c = 1; c <= target_->AcceptedConnections(); c++) target_->core().Disconnect(c);
            if (!Wait([&] { return target_->core().OpenConnections() == 0 && Connections() == 0; }, g7::Seconds(30)))
                outcome_.Fail("a connection left after B ended them");
        }
        if (adapter_ != nullptr) {
            g7::MachineScope scope(am);
            g7::StorportRemoveDevice(adapter_);
            adapter_ = nullptr;
            printf("A: adapter removed\n");
        }
        if (image_ != nullptr) {
            // The connections' closes wait for their disconnects: the wire moves meanwhile.
            pair_.Drain();
            if (UnloadStorportImage(image_, "qviserx64", outcome_)) printf("A: qviserx64 unloaded\n");
        }
        {
            g7::MachineScope scope(am);
            bus_.reset();
        }
        if (target_ != nullptr) {
            target_->Stop();
            for (const isertgt::Refusal& r : target_->core().Refusals())
                outcome_.Fail("B's target refused: " + r.kind + ": " + r.detail);
            printf("B: %d login(s) to full feature phase, %zu PDU(s) received\n", target_->core().FullFeatureLogins(),
                   target_->core().ReceivedPdus().size());
            target_.reset();
        }
        Close();
    }

protected:
    // What qviserx64 traced and the last events of A's log: the context of a failure.
    void PrintDriverLog()
    {
        g7::Machine& am = *a_.host->machine;
        g7::MachineScope scope(am);
        // qviserx64's own trace points are named for their functions; the network driver's
        // all go through one.
        for (const auto& r : g7::TraceRecords(am))
            if (!r.function.empty() && r.flag != 0 && r.function != "TracePrint")
                printf("  A trace: %s: %s\n", r.function.c_str(), r.text.c_str());
        const auto events = g7::ErrorLogRecords(am);
        for (size_t i = events.size() > 12 ? events.size() - 12 : 0; i < events.size(); i++) {
            std::string text = events[i].strings.empty() ? "" : events[i].strings[0];
            while (!text.empty() && text.back() == '\n') text.pop_back();
            printf("  A event: %s\n", text.c_str());
        }
    }

    size_t Logouts()
    {
        size_t n = 0;
        for (const isertgt::Received& r : target_->core().ReceivedPdus())
            if (r.pdu.bhs.opcode() == isertgt::kLogoutRequest) n++;
        return n;
    }

    bool StartTarget()
    {
        isertgt::TargetConfig config;
        config.name = kTargetName;
        config.addresses = {std::string(b_.ip) + ":3260,1"};
        config.chap = true;
        config.initiators = {{kChapName, kChapSecret}};
        config.target_chap_secret = kTargetSecret;
        config.luns = {{0, 4096}, {1, 8192}};
        g7::MachineScope scope(*b_.host->machine);
        target_ = std::make_unique<isertgt::IserTarget>(*b_.host->machine, b_.adapter, config);
        const NTSTATUS listening = target_->Listen(g7::InetAddress(b_.ip, kPort));
        if (!Check(listening, "B: listen on the target's portal")) return false;
        printf("B: iSER target %s listens on %s:%u: LUN 0 of 2 MiB, LUN 1 of 4 MiB, mutual CHAP\n", kTargetName, b_.ip,
               kPort);
        return true;
    }

    bool LoadDriver()
    {
        g7::Machine& am = *a_.host->machine;
        {
            g7::MachineScope scope(am);
            g7::BusChildConfig child = g7::DefaultBusChildConfig(g7::ChipGeneration::G9, g7::BusFunction::Iser);
            bus_ = std::make_unique<g7::BusChild>(std::move(child));
            bus_->PairWithNetInterface(a_.if_index);
            image_ = LoadStorportImage(am, "qviserx64", outcome_);
            if (image_ == nullptr) return false;
            if (!boot_) {
                std::vector<g7::StorportAdapter*> adapters;
                if (!AddAndStartStorportAdapter(am, *image_, *bus_, "A: iSER adapter", adapters, outcome_))
                    return false;
                adapter_ = adapters.back();
            } else if (!NT_SUCCESS(g7::StorportAddDevice(am, image_->driver_object(), bus_->pdo(), &adapter_))) {
                outcome_.Fail("A: iSER adapter: Storport could not add it");
                return false;
            }
            extension_ = static_cast<iSCSIHBAExtension*>(g7::StorportDeviceExtension(adapter_));
        }
        // A boot start logs in before it returns: it runs beside the wire, and Storport's
        // first scan finds the boot target's disks, as at a system's boot.
        if (boot_) {
            NTSTATUS started = STATUS_UNSUCCESSFUL;
            if (!OnThreadOfA([&] {
                    g7::StorportStartOptions options;
                    options.scan = true;
                    started = g7::StorportStartDevice(adapter_, options);
                }, "A: the iSER adapter's start", g7::Seconds(600)))
                return false;
            if (!NT_SUCCESS(started)) {
                outcome_.Fail("A: iSER adapter: find and initialise failed");
                return false;
            }
        }
        if (!Wait([&] { return QviserInterfaceIndex(extension_) == a_.if_index && ReadUCharAcquire(&extension_->linkUp); },
                  g7::Seconds(10))) {
            outcome_.Fail("A: the iSER function is not paired with the network function, or its link is down");
            return false;
        }
        printf("A: qviserx64 started on the iSER function, paired with interface %u (%s), link up\n", a_.if_index,
               a_.ip);
        return true;
    }

    // A request that ended, or nullopt (the outcome failed) when the port refused it or it
    // did not end within `limit`.
    std::optional<g7::StorportResult> Submit(const g7::StorportRequest& r, const std::string& what,
                                             g7::Ticks limit = g7::Seconds(60))
    {
        g7::Machine& am = *a_.host->machine;
        g7::StorportTicket ticket;
        {
            g7::MachineScope scope(am);
            ticket = g7::StorportSubmit(adapter_, r);
        }
        if (ticket == 0 || !Wait([&] { return g7::StorportEnded(adapter_, ticket); }, limit)) {
            outcome_.Fail(what + ": no answer");
            return std::nullopt;
        }
        g7::MachineScope scope(am);
        return g7::StorportWait(adapter_, ticket, 0);
    }

    // The SRB of an iSCSI WMI method of the adapter, as the service sends it.
    g7::StorportRequest MethodRequest(ULONG method, const std::vector<uint8_t>& input, ULONG output) const
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_WMI;
        r.data = input;
        if (r.data.size() < output) r.data.resize(output);
        r.timeout_seconds = 120;
        r.wmi_sub_function = IRP_MN_EXECUTE_METHOD;
        r.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
        r.wmi_guid = *extension_->WmiLibContext.GuidList[0].Guid;
        r.wmi_item_or_method_id = method;
        r.wmi_input_size = static_cast<ULONG>(input.size());
        return r;
    }

    // An iSCSI WMI method of the adapter, as the service calls it; the output, or nullopt.
    std::optional<std::vector<uint8_t>> Method(ULONG method, const std::vector<uint8_t>& input, ULONG output,
                                               const std::string& what)
    {
        auto result = Submit(MethodRequest(method, input, output), what, g7::Seconds(120));
        if (!result) return std::nullopt;
        if (result->srb_status != SRB_STATUS_SUCCESS || result->data.size() < 4) {
            outcome_.Fail(what + ": SRB status " + std::to_string(result->srb_status));
            return std::nullopt;
        }
        return result->data;
    }

    bool SetSecret()
    {
        std::vector<uint8_t> in(4 + sizeof(kTargetSecret) - 1, 0);
        Put32(in, 0, static_cast<uint32_t>(sizeof(kTargetSecret) - 1));
        std::memcpy(&in[4], kTargetSecret, sizeof(kTargetSecret) - 1);
        auto out = Method(ISCSI_WMI_SET_SECRET, in, 4, "SetInitiatorSecret");
        if (!out) return false;
        // The secret itself is never printed.
        printf("A: initiator CHAP secret set (%zu characters): answered %#x\n", sizeof(kTargetSecret) - 1,
               Get32(*out, 0));
        if (Get32(*out, 0) != 0) {
            outcome_.Fail("SetInitiatorSecret answered " + std::to_string(Get32(*out, 0)));
            return false;
        }
        return true;
    }

    // A LoginToTarget input for B's target: its portal, mutual CHAP with A's account.
    std::vector<uint8_t> LoginInput(bool persistent) const
    {
        const size_t user = sizeof(kChapName) - 1;
        const size_t password = sizeof(kChapSecret) - 1;
        std::vector<uint8_t> in(std::max<size_t>(ISER_LOGIN_INPUT_MINIMUM, ISER_LOGIN_VARIABLE_PART + user + password),
                                0);
        Put32(in, ISER_LOGIN_AUTH_TYPE, 2);     // mutual CHAP
        Put32(in, ISER_LOGIN_SESSION_TYPE, 2);  // normal
        Put32(in, 48, 1);                       // IPv4 portal
        Put32(in, 52, g7::InetAddress(b_.ip).Ipv4.sin_addr.s_addr);
        Put32(in, 600, kPort);
        PutCounted(in, 620, kInitiatorName);
        PutCounted(in, 1580, kTargetName);
        Put32(in, 2032, 0xFFFFFFFF);
        Put32(in, 2036, 0xFFFFFFFF);
        Put32(in, ISER_LOGIN_USERNAME_LENGTH, static_cast<uint32_t>(user));
        Put32(in, ISER_LOGIN_PASSWORD_LENGTH, static_cast<uint32_t>(password));
        in[ISER_LOGIN_IS_PERSISTENT] = persistent ? 1 : 0;
        std::memcpy(&in[ISER_LOGIN_VARIABLE_PART], kChapName, user);
        std::memcpy(&in[ISER_LOGIN_VARIABLE_PART + user], kChapSecret, password);
        return in;
    }

    bool LogIn()
    {
        const std::vector<uint8_t> in = LoginInput(false);
        printf("A: LoginToTarget %s at %s:%u as %s, mutual CHAP ...\n", kTargetName, b_.ip, kPort, kChapName);
        scans_ = [&] {
            g7::MachineScope scope(*a_.host->machine);
            return g7::StorportCountersOf(adapter_).scans;
        }();
        auto out = Method(ISCSI_WMI_LOGIN_TO_TARGET, in, 24, "LoginToTarget");
        if (!out) return false;
        const uint32_t status = Get32(*out, 0);
        printf("A: LoginToTarget answered %#x; B saw %d login(s) to full feature phase\n", status,
               target_->core().FullFeatureLogins());
        if (status != 0 || target_->core().FullFeatureLogins() != 1) {
            outcome_.Fail(Printf("LoginToTarget answered %#x", status));
            return false;
        }
        std::memcpy(&session_id_, &(*out)[8], sizeof(session_id_));
        return true;
    }

    ULONG Connections()
    {
        if (extension_ == nullptr) return 0;
        g7::MachineScope scope(*a_.host->machine);
        return static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG volatile*>(&extension_->NoOfConnections)));
    }

    // LogoutFromTarget of the login's session, as the service asks for it: answered 0 once
    // B saw the Logout Request and the connection is gone on both sides.
    bool LogOut()
    {
        std::vector<uint8_t> in(8, 0);
        std::memcpy(in.data(), &session_id_, sizeof(session_id_));
        const size_t before = Logouts();
        auto out = Method(ISCSI_WMI_LOGOUT, in, 8, "LogoutFromTarget");
        if (!out) return false;
        const bool gone = Wait([&] { return target_->core().OpenConnections() == 0 && Connections() == 0; },
                               g7::Seconds(30));
        printf("A: LogoutFromTarget answered %#x; B saw %zu Logout Request(s); %s\n", Get32(*out, 0),
               Logouts() - before, gone ? "no connection left" : "CONNECTIONS LEFT");
        if (Get32(*out, 0) != 0 || Logouts() == before || !gone) {
            outcome_.Fail("the logout did not end the session");
            return false;
        }
        return true;
    }

    std::optional<g7::StorportResult> Scsi(const Disk& d, std::vector<uint8_t> cdb, std::vector<uint8_t> data,
                                           bool out, const std::string& what)
    {
        auto result = Submit(Request(d, std::move(cdb), std::move(data), out), what);
        if (!result) return std::nullopt;
        if (result->srb_status != SRB_STATUS_SUCCESS) {
            outcome_.Fail(what + Printf(": SRB status %#x, SCSI status %#x", result->srb_status, result->scsi_status));
            return std::nullopt;
        }
        return result;
    }

    static g7::StorportRequest Request(const Disk& d, std::vector<uint8_t> cdb, std::vector<uint8_t> data, bool out)
    {
        g7::StorportRequest r;
        r.target_id = d.target_id;
        r.lun = d.lun;
        r.cdb = std::move(cdb);
        r.data = std::move(data);
        r.srb_flags = r.data.empty() ? 0 : (out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
        r.timeout_seconds = 30;
        return r;
    }

    // The login's bus change makes Storport scan as a disk class would: REPORT LUNS of
    // each target that answers, each unit's INQUIRY and READ CAPACITY. Its units are
    // the disks.
    bool FindDisks()
    {
        g7::Machine& am = *a_.host->machine;
        // A scan queued meanwhile is waited for here too, with the wire moving: its
        // commands cross it.
        const bool scanned = Wait([&] {
            g7::MachineScope scope(am);
            return g7::StorportCountersOf(adapter_).scans > scans_ && g7::StorportScansIdle(adapter_);
        }, g7::Seconds(30));
        std::vector<g7::StorportDevice> devices;
        {
            g7::MachineScope scope(am);
            devices = g7::StorportDevices(adapter_);
        }
        if (!scanned || devices.empty()) {
            outcome_.Fail(scanned ? "Storport's scan after the login found no unit"
                                  : "no scan after the login: the session reported no bus change");
            return false;
        }
        printf("A: Storport's scan after the login found %zu unit(s), at target %u\n", devices.size(),
               devices.front().target_id);
        for (const g7::StorportDevice& unit : devices) {
            Disk d{unit.target_id, unit.lun, unit.blocks};
            const std::string name = Printf("disk %u:%u", d.target_id, d.lun);
            if (unit.inquiry.size() < 36) {
                outcome_.Fail(name + Printf(": INQUIRY data of %zu bytes", unit.inquiry.size()));
                return false;
            }
            printf("A: %s: '%.8s' '%.16s' rev '%.4s', %llu blocks of %u bytes (%.1f MiB)\n", name.c_str(),
                   reinterpret_cast<const char*>(&unit.inquiry[8]), reinterpret_cast<const char*>(&unit.inquiry[16]),
                   reinterpret_cast<const char*>(&unit.inquiry[32]), static_cast<unsigned long long>(d.blocks),
                   unit.block_size, static_cast<double>(d.blocks) * unit.block_size / (1024 * 1024));
            if (unit.block_size != kBlock || d.blocks < 1024) {
                outcome_.Fail(name + Printf(": %llu blocks of %u bytes", static_cast<unsigned long long>(d.blocks),
                                            unit.block_size));
                return false;
            }
            disks_.push_back(d);
        }
        if (disks_.size() != kUnits) {
            outcome_.Fail(Printf("Storport's scan found %zu unit(s) of B's %zu", disks_.size(), kUnits));
            return false;
        }
        return true;
    }

    static std::vector<uint8_t> Cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks)
    {
        return {opcode, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
    }
    static std::vector<uint8_t> Pattern(const Disk& d, uint32_t lba, size_t bytes, uint32_t pass)
    {
        std::vector<uint8_t> p(bytes);
        for (size_t k = 0; k < bytes; k++) p[k] = PatternByte(d.lun, uint64_t{lba} * kBlock + k, pass);
        return p;
    }

    // One batch of writes (all submitted before any is waited for), then their reads,
    // each read compared with its write and with B's store. `ios`: {LBA, blocks}.
    bool Batch(const Disk& d, const std::vector<std::pair<uint32_t, uint16_t>>& ios, uint32_t pass, size_t* bytes)
    {
        g7::Machine& am = *a_.host->machine;
        for (int phase = 0; phase < 2; phase++) {
            const bool write = phase == 0;
            std::vector<g7::StorportTicket> tickets;
            {
                g7::MachineScope scope(am);
                for (const auto& [lba, blocks] : ios) {
                    const size_t n = size_t{blocks} * kBlock;
                    tickets.push_back(g7::StorportSubmit(
                        adapter_, Request(d, Cdb10(write ? 0x2A : 0x28, lba, blocks),
                                          write ? Pattern(d, lba, n, pass) : std::vector<uint8_t>(n, 0), write)));
                }
            }
            const bool ended = Wait([&] {
                for (auto t : tickets)
                    if (t == 0 || !g7::StorportEnded(adapter_, t)) return false;
                return true;
            }, g7::Seconds(60));
            if (!ended) {
                outcome_.Fail(Printf("disk %u:%u: %s of %zu at once did not all end (a stuck SRB)", d.target_id, d.lun,
                                     write ? "writes" : "reads", ios.size()));
                return false;
            }
            g7::MachineScope scope(am);
            for (size_t i = 0; i < tickets.size(); i++) {
                auto result = g7::StorportWait(adapter_, tickets[i], 0);
                const auto [lba, blocks] = ios[i];
                const size_t n = size_t{blocks} * kBlock;
                if (!result || result->srb_status != SRB_STATUS_SUCCESS) {
                    outcome_.Fail(Printf("disk %u:%u: %s(10) at LBA %u: SRB status %#x", d.target_id, d.lun,
                                         write ? "WRITE" : "READ", lba, result ? result->srb_status : 0));
                    return false;
                }
                if (write) continue;
                const std::vector<uint8_t> expected = Pattern(d, lba, n, pass);
                if (result->data != expected) {
                    outcome_.Fail(Printf("disk %u:%u: the %zu bytes read at LBA %u differ from those written",
                                         d.target_id, d.lun, n, lba));
                    return false;
                }
                if (target_->core().luns().Bytes(d.lun, uint64_t{lba} * kBlock, n) != expected) {
                    outcome_.Fail(Printf("disk %u:%u: B's store at LBA %u differs from what A wrote", d.target_id,
                                         d.lun, lba));
                    return false;
                }
                *bytes += n;
            }
        }
        return true;
    }

    // Per disk: 4 to 128 KiB one at a time, then 32 writes of 4 KiB at once and their reads.
    // A READ whose response B holds back is aborted (ABORT TASK), then the LUN is reset:
    // each request succeeds, the aborted SRB ends once, and the disk reads back after.
    bool AbortAndReset()
    {
        g7::Machine& am = *a_.host->machine;
        const Disk& d = disks_.front();
        target_->core().HoldNextResponse({isertgt::kScsiCommand, 0, true, false});
        g7::StorportTicket held;
        {
            g7::MachineScope scope(am);
            held = g7::StorportSubmit(adapter_, Request(d, Cdb10(0x28, 64, 8), std::vector<uint8_t>(4096, 0), false));
        }
        // B ran it and dropped its response.
        const size_t commands = target_->core().ReceivedPdus().size();
        Wait([&] { return target_->core().ReceivedPdus().size() > commands; }, g7::Seconds(5));
        g7::StorportRequest abort;
        abort.function = SRB_FUNCTION_ABORT_COMMAND;
        abort.target_id = d.target_id;
        abort.lun = d.lun;
        abort.abort_ticket = held;
        auto aborted = Submit(abort, "ABORT TASK");
        if (!aborted) return false;
        const bool ended = Wait([&] { return g7::StorportEnded(adapter_, held); }, g7::Seconds(30));
        std::optional<g7::StorportResult> heldResult;
        if (ended) {
            g7::MachineScope scope(am);
            heldResult = g7::StorportWait(adapter_, held, 0);
        }
        g7::StorportRequest reset;
        reset.function = SRB_FUNCTION_RESET_LOGICAL_UNIT;
        reset.target_id = d.target_id;
        reset.lun = d.lun;
        auto resetResult = Submit(reset, "LOGICAL UNIT RESET");
        if (!resetResult) return false;
        size_t bytes = 0;
        const bool after = Batch(d, {{64, 8}}, 99, &bytes);
        printf("A: disk %u:%u: a held READ aborted (SRB status %#x, the READ ended %#x); LUN reset: SRB status %#x; "
               "4 KiB written and read back after: %s\n",
               d.target_id, d.lun, aborted->srb_status, heldResult ? heldResult->srb_status : 0,
               resetResult->srb_status, after ? "data verified" : "FAILED");
        if (aborted->srb_status != SRB_STATUS_SUCCESS || !ended || resetResult->srb_status != SRB_STATUS_SUCCESS) {
            outcome_.Fail(ended ? "the abort or the LUN reset was not answered SUCCESS"
                                : "the aborted READ never ended (a stuck SRB)");
            return false;
        }
        return after;
    }

    // Up to 128 KiB, the largest transfer the adapter announces.
    bool Patterns()
    {
        Progress progress("iser");
        uint32_t pass = 0;
        for (const Disk& d : disks_) {
            size_t bytes = 0;
            uint32_t lba = 64;
            for (uint16_t kib = 4; kib <= 128; kib *= 2) {
                const uint16_t blocks = static_cast<uint16_t>(kib * 1024 / kBlock);
                if (!Batch(d, {{lba, blocks}}, ++pass, &bytes)) return false;
                lba += blocks;
                progress.Tick([&] { return Printf("disk %u:%u: %zu bytes verified", d.target_id, d.lun, bytes); });
            }
            std::vector<std::pair<uint32_t, uint16_t>> deep;
            for (uint32_t i = 0; i < 32; i++) deep.push_back({lba + i * 8, 8});
            if (!Batch(d, deep, ++pass, &bytes)) return false;
            progress.Tick([&] { return Printf("disk %u:%u: %zu bytes verified", d.target_id, d.lun, bytes); });
            printf("A: disk %u:%u: 4 to 128 KiB at depth 1 and 32 x 4 KiB at depth 32 written and read back, "
                   "%zu bytes compared with A's data and B's store: data verified\n",
                   d.target_id, d.lun, bytes);
        }
        progress.End();
        return true;
    }

    // One write of the stream the link drop runs under: its own blocks, never written by
    // another, so B's store must hold its pattern once it was acknowledged.
    struct StreamWrite {
        size_t disk = 0;
        uint32_t lba = 0;
        uint32_t pass = 0;
        g7::StorportTicket ticket = 0;
        bool ended = false;
        bool acknowledged = false;
        g7::Ticks again_at = 0;  // when the run sends it again after a BUSY or a failure
        UCHAR status = SRB_STATUS_PENDING;
        int sent = 0;  // times the run (as the class driver) sent it
    };

    // Keeps `depth` writes out per disk while `more` allows, and takes those that ended.
    void ServeStream(std::vector<StreamWrite>& writes, size_t depth, bool more)
    {
        g7::Machine& am = *a_.host->machine;
        g7::MachineScope scope(am);
        std::vector<size_t> out(disks_.size(), 0);
        for (StreamWrite& w : writes) {
            if (w.ended) continue;
            if (!g7::StorportEnded(adapter_, w.ticket)) {
                out[w.disk]++;
                continue;
            }
            auto result = g7::StorportWait(adapter_, w.ticket, 0);
            w.ended = true;
            w.status = result ? result->srb_status : SRB_STATUS_ERROR;
            w.acknowledged = w.status == SRB_STATUS_SUCCESS;
            if (!w.acknowledged) w.again_at = am.Now() + kResendDelay;
            stream_ends_[w.status]++;
            stream_busy_retries_ += result ? result->busy_retries : 0;
            stream_bus_reset_retries_ += result ? result->bus_reset_retries : 0;
        }
        if (!more) return;
        // As the disk class does: a write the port gave back unwritten goes again after a
        // pause, until it is written.
        for (StreamWrite& w : writes) {
            if (!w.ended || w.acknowledged || am.Now() < w.again_at) continue;
            w.ticket = g7::StorportSubmit(adapter_, StreamRequest(w));
            w.ended = false;
            w.sent++;
            out[w.disk]++;
        }
        for (size_t k = 0; k < disks_.size(); k++) {
            while (out[k] < depth && stream_next_[k] < kStreamWrites) {
                StreamWrite w;
                w.disk = k;
                w.lba = kStreamLba + stream_next_[k]++ * 8;
                w.pass = 1000 + static_cast<uint32_t>(writes.size());
                w.ticket = g7::StorportSubmit(adapter_, StreamRequest(w));
                w.sent = 1;
                writes.push_back(w);
                out[k]++;
            }
        }
    }

    g7::StorportRequest StreamRequest(const StreamWrite& w) const
    {
        const Disk& d = disks_[w.disk];
        g7::StorportRequest r = Request(d, Cdb10(0x2A, w.lba, 8), Pattern(d, w.lba, 8 * kBlock, w.pass), true);
        // As the disk class sends its writes: a BUS_RESET goes again (at most 4 times), a
        // BUSY is retried by the port until the request's time-out.
        r.class_retries = true;
        r.timeout_seconds = kStreamTimeoutSeconds;
        return r;
    }

    static size_t Sendings(const std::vector<StreamWrite>& writes)
    {
        size_t n = 0;
        for (const StreamWrite& w : writes) n += static_cast<size_t>(w.sent);
        return n;
    }

    static size_t Count(const std::vector<StreamWrite>& writes, const std::function<bool(const StreamWrite&)>& which)
    {
        size_t n = 0;
        for (const StreamWrite& w : writes) n += which(w) ? 1 : 0;
        return n;
    }

    // A session the driver closed, as its closed-session events tell it.
    struct ClosedSession {
        double at = 0;  // seconds after the pull
        unsigned target = 0, reason = 0, type = 0, returned = 0;
    };

    // qviserx64's events logged since `from`, printed as the run's account of the drop; a
    // closed session's two info lines are read into `closed`.
    size_t PrintEventsSince(size_t from, double since_pull, std::vector<ClosedSession>* closed)
    {
        g7::Machine& am = *a_.host->machine;
        std::vector<g7::ErrorLogRecord> events;
        {
            g7::MachineScope scope(am);
            events = g7::ErrorLogRecords(am);
        }
        for (size_t i = from; i < events.size(); i++) {
            std::string text = events[i].strings.empty() ? "" : events[i].strings[0];
            while (!text.empty() && text.back() == '\n') text.pop_back();
            if (events[i].source != "qviserx64" || text.empty()) continue;
            // The closed-session record comes as two lines of bare words: each is printed
            // with what its words are.
            std::string meaning;
            unsigned cmdsn, flags, reason, port;
            unsigned w[8];
            if (std::sscanf(text.c_str(), "Closed sess info %x %x %x %x", &cmdsn, &flags, &reason, &port) == 4) {
                closed->push_back({since_pull, 0, reason, 0, 0});
                meaning = Printf(" (CmdSN %#x, socket flags %#x, close reason %u, source port %u)", cmdsn, flags,
                                 reason, port);
            } else if (!closed->empty() && closed->back().type == 0 &&
                       std::sscanf(text.c_str(), "%x %x %x %x %x %x %x %x", &w[0], &w[1], &w[2], &w[3], &w[4], &w[5],
                                   &w[6], &w[7]) == 8) {
                closed->back().target = w[0];
                closed->back().returned = w[4];
                closed->back().type = w[5];
                meaning = Printf(" (target %u, send size %u, target address %u.%u.%u.%u, login word %#x, %u SRB(s) "
                                 "returned, close type %u, %u busy, %u without a device)",
                                 w[0], w[1], w[2] & 0xFF, w[2] >> 8 & 0xFF, w[2] >> 16 & 0xFF, w[2] >> 24, w[3], w[4],
                                 w[5], w[6], w[7]);
            }
            printf("A: %5.1f s: qviserx64: %s%s\n", since_pull, text.c_str(), meaning.c_str());
        }
        return events.size();
    }

    size_t EventCount()
    {
        g7::MachineScope scope(*a_.host->machine);
        return g7::ErrorLogRecords(*a_.host->machine).size();
    }

    // Both ends' links go down with the cable, the iSER function's with its network
    // function's port.
    void SetLinks(bool up) { SetStorageLinks(pair_, *bus_, up); }

    bool AnyUnitPaused()
    {
        g7::MachineScope scope(*a_.host->machine);
        for (const Disk& d : disks_)
            if (g7::StorportUnitStateOf(adapter_, 0, d.target_id, d.lun).paused) return true;
        return false;
    }

    // The cable is pulled for 20 s of machine time while writes stream to both disks (8
    // out on each), then plugged back. On the pulled wire the session's RDMA connection
    // ends (or its commands outlive their time-out): the driver holds the target (its
    // units paused, its SRBs answered BUSY) and queues the login for recovery, which
    // waits for the link. Once it is back a recovery round logs in again, resumes the
    // units and the stream is served again. A write the port gave back unwritten goes
    // again, as the disk class sends it; every acknowledged write must be on B and read
    // back the same through A.
    bool LinkDrop()
    {
        constexpr g7::Ticks kPulledFor = g7::Seconds(20);
        constexpr size_t kDepth = 8;
        g7::Machine& am = *a_.host->machine;
        Progress progress("iser link drop");
        std::vector<StreamWrite> writes;
        stream_next_.assign(disks_.size(), 0);
        const int logins = target_->core().FullFeatureLogins();
        const uint64_t lost_before = pair_.FromA().lost_frames + pair_.FromB().lost_frames;
        // Mid-I/O: the stream runs a little before the pull.
        if (!Wait([&] {
                ServeStream(writes, kDepth, true);
                return Count(writes, [](const StreamWrite& w) { return w.acknowledged; }) >= 16;
            }, g7::Seconds(30))) {
            outcome_.Fail("link drop: the stream did not get going before the pull");
            return false;
        }
        size_t events = EventCount();
        std::vector<ClosedSession> closed;
        const g7::Ticks pulled_at = am.Now();
        const auto since_pull = [&] { return static_cast<double>(am.Now() - pulled_at) / g7::kTicksPerSecond; };
        const size_t out_at_pull = Count(writes, [](const StreamWrite& w) { return !w.ended; });
        SetLinks(false);
        printf("A: link pulled (both ports down) with %zu write(s) of 4 KiB out, %zu acknowledged before\n",
               out_at_pull, Count(writes, [](const StreamWrite& w) { return w.acknowledged; }));
        double paused_at = -1, pause_ended_at = -1;
        const auto watch_pause = [&] {
            const bool paused = AnyUnitPaused();
            if (paused && paused_at < 0) paused_at = since_pull();
            if (!paused && paused_at >= 0 && pause_ended_at < 0) pause_ended_at = since_pull();
        };
        Wait([&] {
            ServeStream(writes, kDepth, true);
            watch_pause();
            events = PrintEventsSince(events, since_pull(), &closed);
            progress.Tick([&] {
                return Printf("link pulled %.1f s: %zu write(s) acknowledged, %zu out", since_pull(),
                              Count(writes, [](const StreamWrite& w) { return w.acknowledged; }),
                              Count(writes, [](const StreamWrite& w) { return !w.ended; }));
            });
            return false;
        }, kPulledFor);
        const size_t acknowledged_pulled =
            Count(writes, [&](const StreamWrite& w) { return w.acknowledged; });
        SetLinks(true);
        const double replugged_at = since_pull();
        printf("A: link plugged back after %.1f s of machine time; %llu frame(s) lost on the cable\n", since_pull(),
               static_cast<unsigned long long>(pair_.FromA().lost_frames + pair_.FromB().lost_frames - lost_before));
        // Recovery: B sees a new login, the units are resumed and the stream is served again.
        double recovered_at = 0, served_at = -1;
        const bool recovered = Wait([&] {
            ServeStream(writes, kDepth, true);
            watch_pause();
            if (served_at < 0 && Count(writes, [](const StreamWrite& w) { return w.acknowledged; }) > acknowledged_pulled)
                served_at = since_pull();
            events = PrintEventsSince(events, since_pull(), &closed);
            if (recovered_at == 0 && target_->core().FullFeatureLogins() > logins) recovered_at = since_pull();
            progress.Tick([&] {
                return Printf("link back %.1f s: B saw %d login(s), %zu write(s) out", since_pull(),
                              target_->core().FullFeatureLogins() - logins,
                              Count(writes, [](const StreamWrite& w) { return !w.ended; }));
            });
            return recovered_at != 0 && !AnyUnitPaused() &&
                   Count(writes, [](const StreamWrite& w) { return w.acknowledged; }) >= acknowledged_pulled + 32;
        }, g7::Seconds(120));
        // The stream stops; what is out ends.
        const bool drained = Wait([&] {
            ServeStream(writes, kDepth, false);
            return Count(writes, [](const StreamWrite& w) { return !w.ended; }) == 0;
        }, g7::Seconds(120));
        events = PrintEventsSince(events, since_pull(), &closed);
        progress.End();
        if (!drained) {
            outcome_.Fail(Printf("link drop: %zu write(s) did not end within 120 s of the stream's end (a stuck SRB)",
                                 Count(writes, [](const StreamWrite& w) { return !w.ended; })));
            return false;
        }
        if (!recovered) {
            outcome_.Fail(recovered_at == 0 ? "link drop: no login to B within 120 s of the replug"
                                            : "link drop: I/O was not served again within 120 s of the replug");
            return false;
        }
        // The loss held the target: a closed session of type 4, its units paused, SRBs BUSY.
        const ClosedSession* held = nullptr;
        for (const ClosedSession& c : closed)
            if (c.type == kCloseTypeHold && held == nullptr) held = &c;
        if (held == nullptr) {
            outcome_.Fail("link drop: no session was closed and held for recovery while the wire was out");
            return false;
        }
        printf("A: the session to target %u was lost at %.1f s (close reason %u%s), held for recovery (close type "
               "%u), %u SRB(s) returned BUSY; its units paused %s\n",
               held->target, held->at, held->reason, CloseReasonText(held->reason), held->type, held->returned,
               paused_at < 0 ? "NEVER"
                             : Printf("from %.1f s to %.1f s", paused_at,
                                      pause_ended_at < 0 ? since_pull() : pause_ended_at).c_str());
        const size_t busy = stream_ends_[SRB_STATUS_BUSY];
        if (paused_at < 0 || (busy == 0 && stream_busy_retries_ == 0)) {
            outcome_.Fail(paused_at < 0 ? "link drop: the held target's units were never paused"
                                        : "link drop: no write was answered BUSY while the target was held");
            return false;
        }
        // How the writes ended; those the port could not place are sent again.
        std::string ends;
        for (const auto& [status, n] : stream_ends_) ends += Printf("%s%zu %s", ends.empty() ? "" : ", ", n, SrbStatusName(status));
        printf("A: %zu write(s) in the stream, sent %zu time(s): %s; the port retried BUSY %llu time(s) and sent BUS_RESET again "
               "%llu time(s)\n",
               writes.size(), Sendings(writes), ends.c_str(), static_cast<unsigned long long>(stream_busy_retries_),
               static_cast<unsigned long long>(stream_bus_reset_retries_));
        size_t resent = 0;
        for (StreamWrite& w : writes) {
            if (w.acknowledged) continue;
            auto result = Submit(StreamRequest(w), Printf("link drop: write at LBA %u sent again", w.lba));
            if (!result) return false;
            if (result->srb_status != SRB_STATUS_SUCCESS) {
                outcome_.Fail(Printf("link drop: disk %u:%u: a write sent again after the recovery ended %s",
                                     disks_[w.disk].target_id, disks_[w.disk].lun, SrbStatusName(result->srb_status)));
                return false;
            }
            w.acknowledged = true;
            w.sent++;
            resent++;
        }
        printf("A: B saw %d recovery login(s), the first at %.1f s; the first write acknowledged again at %.1f s, "
               "%.1f s after the replug; %zu write(s) sent again after the stream\n",
               target_->core().FullFeatureLogins() - logins, recovered_at, served_at, served_at - replugged_at, resent);
        // Every acknowledged write is on B and reads back the same through A.
        size_t verified = 0;
        for (size_t k = 0; k < disks_.size(); k++) {
            for (const StreamWrite& w : writes) {
                if (w.disk != k) continue;
                const std::vector<uint8_t> expected = Pattern(disks_[k], w.lba, 8 * kBlock, w.pass);
                if (target_->core().luns().Bytes(disks_[k].lun, uint64_t{w.lba} * kBlock, expected.size()) != expected) {
                    outcome_.Fail(Printf("link drop: disk %u:%u: an acknowledged write at LBA %u is not on B",
                                         disks_[k].target_id, disks_[k].lun, w.lba));
                    return false;
                }
                if (!ReadBack(disks_[k], w)) return false;
                verified++;
            }
        }
        printf("A: all %zu acknowledged write(s) are on B and read back the same through A: data verified\n",
               verified);
        return true;
    }

    bool ReadBack(const Disk& d, const StreamWrite& w)
    {
        auto back = Scsi(d, Cdb10(0x28, w.lba, 8), std::vector<uint8_t>(8 * kBlock, 0), false,
                         Printf("link drop: read at LBA %u", w.lba));
        if (!back) return false;
        if (back->data != Pattern(d, w.lba, 8 * kBlock, w.pass)) {
            outcome_.Fail(Printf("link drop: disk %u:%u: LBA %u reads back other than written", d.target_id, d.lun,
                                 w.lba));
            return false;
        }
        return true;
    }

    static const char* CloseReasonText(unsigned reason)
    {
        switch (reason) {
        case 10: return ": link down";
        case 12: return ": command time-out";
        case 13: return ": the RDMA connection ended";
        default: return "";
        }
    }

    static const char* SrbStatusName(UCHAR status)
    {
        switch (status & 0x3F) {
        case SRB_STATUS_SUCCESS: return "SUCCESS";
        case SRB_STATUS_BUSY: return "BUSY";
        case SRB_STATUS_BUS_RESET: return "BUS_RESET";
        case SRB_STATUS_TIMEOUT: return "TIMEOUT";
        case SRB_STATUS_NO_DEVICE: return "NO_DEVICE";
        case SRB_STATUS_ERROR: return "ERROR";
        case SRB_STATUS_ABORTED: return "ABORTED";
        case SRB_STATUS_LINK_DOWN: return "LINK_DOWN";
        case SRB_STATUS_SELECTION_TIMEOUT: return "SELECTION_TIMEOUT";
        default: return "other";
        }
    }

    static constexpr unsigned kCloseTypeHold = 4;  // lost: hold the target and recover
    static constexpr uint32_t kStreamLba = 1024;
    static constexpr uint32_t kStreamWrites = 256;  // per disk, each its own 4 KiB
    static constexpr ULONG kStreamTimeoutSeconds = 10;
    static constexpr g7::Ticks kResendDelay = g7::Milliseconds(500);
    std::vector<uint32_t> stream_next_;
    uint64_t stream_busy_retries_ = 0;
    std::map<UCHAR, size_t> stream_ends_;  // how each sending of a stream write ended
    uint64_t stream_bus_reset_retries_ = 0;

    // Runs `call` on a thread of A while the wire moves here: a call that waits for B's
    // answers (a boot login at the start, a session's close at the removal) would wait
    // for ever with the wire still. False (the outcome failed) when it takes longer than
    // `limit`; the call's own waits are bounded, so it is waited for even then.
    bool OnThreadOfA(const std::function<void()>& call, const std::string& what, g7::Ticks limit)
    {
        g7::Machine& am = *a_.host->machine;
        std::atomic<bool> done{false};
        std::thread thread([&] {
            g7::MachineScope scope(am);
            call();
            done = true;
        });
        const bool ended = Wait([&] { return done.load(); }, limit);
        if (!ended) {
            outcome_.Fail(what + Printf(": more than %llu s of machine time",
                                        static_cast<unsigned long long>(limit / g7::Seconds(1))));
            while (!Wait([&] { return done.load(); }, g7::Seconds(60))) {
            }
        }
        thread.join();
        return ended;
    }

    // --boot: A's firmware leaves an iBFT in low memory, as a BIOS that booted from B's
    // target does: A's network function's NIC with A's address, and B's target selected
    // for boot with mutual CHAP (A's account, and the secret B proves itself with).
    bool WriteFirmwareTable()
    {
        std::vector<uint8_t> t(kIbftLength, 0);
        auto put16 = [&](size_t at, size_t v) {
            const uint16_t w = static_cast<uint16_t>(v);
            std::memcpy(&t[at], &w, 2);
        };
        // Each structure: {id, version, length u16, index, flags (valid, selected for boot)}.
        auto structure = [&](size_t at, uint8_t id, size_t length) {
            t[at] = id;
            t[at + 1] = 1;
            put16(at + 2, length);
            t[at + 5] = 0x03;
        };
        size_t names = kIbftNames;
        auto name = [&](size_t field, const char* text) {
            const size_t n = std::strlen(text);
            put16(field, n);
            put16(field + 2, names);
            std::memcpy(&t[names], text, n);
            names += n + 1;
        };
        // An IPv4 address as the table keeps it: IPv4-mapped IPv6.
        auto address = [&](size_t at, const char* ip) {
            t[at + 10] = t[at + 11] = 0xFF;
            const SOCKADDR_INET a = g7::InetAddress(ip);
            std::memcpy(&t[at + 12], &a.Ipv4.sin_addr, 4);
        };
        std::memcpy(&t[0], "iBFT", 4);
        t[8] = 1;  // revision
        std::memcpy(&t[10], "G7SIM ", 6);
        structure(kIbftControl, 1, 18);
        t[kIbftControl + 5] = 0;
        put16(kIbftControl + 8, kIbftInitiator);
        put16(kIbftControl + 10, kIbftNic);
        put16(kIbftControl + 12, kIbftTarget);
        structure(kIbftInitiator, 2, 74);
        name(kIbftInitiator + 70, kInitiatorName);
        structure(kIbftNic, 3, 102);
        address(kIbftNic + 6, a_.ip);
        t[kIbftNic + 22] = 24;  // prefix
        const auto mac = a_.host->mac();
        std::memcpy(&t[kIbftNic + 90], mac.data(), 6);
        structure(kIbftTarget, 4, 54);
        address(kIbftTarget + 6, b_.ip);
        put16(kIbftTarget + 22, kPort);
        t[kIbftTarget + 32] = 2;  // mutual CHAP
        name(kIbftTarget + 34, kTargetName);
        name(kIbftTarget + 38, kChapName);
        name(kIbftTarget + 42, kChapSecret);
        name(kIbftTarget + 46, kTargetName);
        name(kIbftTarget + 50, kTargetSecret);
        const uint32_t length = static_cast<uint32_t>(t.size());
        std::memcpy(&t[4], &length, 4);
        uint8_t sum = 0;
        for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
        t[9] = static_cast<uint8_t>(0x100 - sum);
        {
            g7::MachineScope scope(*a_.host->machine);
            g7::SetLowMemory(*a_.host->machine, kIbftAddress, t);
        }
        printf("A: firmware: an iBFT of %u bytes at %#llx: NIC %02x:%02x:%02x:%02x:%02x:%02x at %s/24, boot target %s "
               "at %s:%u, mutual CHAP as %s (the secrets, in the table, not shown)\n",
               length, static_cast<unsigned long long>(kIbftAddress), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
               a_.ip, kTargetName, b_.ip, kPort, kChapName);
        return true;
    }

    // The start found the table and logged in to its target before it returned.
    bool BootLogin()
    {
        g7::Machine& am = *a_.host->machine;
        ULONG state = 0;
        bool booted = false;
        bool sameMac = false;
        std::string target;
        {
            g7::MachineScope scope(am);
            state = static_cast<ULONG>(ReadAcquire(reinterpret_cast<volatile LONG*>(&extension_->bootLoginDone)));
            booted = extension_->iBFTBooted != 0;
            const auto mac = a_.host->mac();
            sameMac = std::memcmp(extension_->PermanentMACAddress, mac.data(), 6) == 0;
            target = extension_->bootDetails.targetName;
        }
        const int logins = target_->core().FullFeatureLogins();
        printf("A: qviserx64's start read the iBFT (%s; the adapter's MAC address %s the table's NIC) and logged in to "
               "%s before it returned: boot login %s; B saw %d login(s) to full feature phase\n",
               booted ? "booted from it" : "NOT BOOTED FROM IT", sameMac ? "is" : "IS NOT",
               target.empty() ? "no target" : target.c_str(),
               state == BOOT_LOGIN_LOGGED_IN ? "logged in" : state == BOOT_LOGIN_FAILED ? "FAILED" : "PENDING", logins);
        if (!booted || !sameMac || state != BOOT_LOGIN_LOGGED_IN || logins != 1 || target != kTargetName) {
            outcome_.Fail("the boot login from the iBFT did not reach B's target");
            return false;
        }
        return true;
    }

    // The watchdog writes the boot session's configuration into the advanced properties
    // ("Ndi\params" of the driver key, which the installation did not make).
    bool AdvancedProperties()
    {
        g7::Machine& am = *a_.host->machine;
        if (!Wait([&] { return ReadUCharAcquire(&extension_->registryToBeUpdated) == 0; }, g7::Seconds(10))) {
            outcome_.Fail("the watchdog did not write the advanced properties");
            return false;
        }
        pair_.Drain();
        std::string shown;
        {
            g7::MachineScope scope(am);
            const std::string params =
                g7::RegistryDeviceKeyPath(am, bus_->pdo(), PLUGPLAY_REGKEY_DRIVER) + "\\Ndi\\params";
            for (const char* key : {"SourceIPAddress", "NetMask", "GatewayIPAddress", "Vlan"}) {
                const auto v = g7::RegistryGetValue(am, params + "\\" + key + "\\enum", "0");
                if (!v) continue;
                const std::u16string text(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2);
                shown += Printf("%s%s %s", shown.empty() ? "" : ", ", key, g7::Utf16ToUtf8(text).c_str());
            }
        }
        printf("A: the watchdog wrote the boot configuration into the advanced properties (Ndi\\params): %s\n",
               shown.empty() ? "NOTHING" : shown.c_str());
        if (shown.find(std::string("SourceIPAddress ") + a_.ip) == std::string::npos) {
            outcome_.Fail("the advanced properties do not show A's boot address");
            return false;
        }
        return true;
    }

    // The boot session ends with the adapter: its removal closes the session while the
    // wire moves, and neither side keeps a connection.
    bool RemoveBootAdapter()
    {
        const bool removed = OnThreadOfA([&] { g7::StorportRemoveDevice(adapter_); }, "A: the adapter's removal",
                                         g7::Seconds(120));
        // The adapter's records went with it: A's side has nothing left to count.
        adapter_ = nullptr;
        extension_ = nullptr;
        if (!removed) return false;
        const bool gone = Wait([&] { return target_->core().OpenConnections() == 0; }, g7::Seconds(30));
        printf("A: adapter removed with the boot session up: %s\n",
               gone ? "the session's connection closed on both sides" : "B KEEPS A CONNECTION");
        if (!gone) {
            outcome_.Fail("the boot session's connection outlived the adapter's removal");
            return false;
        }
        return true;
    }

    static constexpr ULONG64 kIbftAddress = 0x9A000;
    static constexpr size_t kIbftLength = 512;
    static constexpr size_t kIbftControl = 48;
    static constexpr size_t kIbftInitiator = 72;
    static constexpr size_t kIbftNic = 152;
    static constexpr size_t kIbftTarget = 256;
    static constexpr size_t kIbftNames = 312;

    // --persistent: the login is made persistent through WMI (the driver keeps it under its
    // PersistentTargets key, secret included, readable by the system alone); then A's
    // driver restarts with the machine's registry: its start logs into the stored target
    // with the stored secret, Storport finds the disks again, and a block written before
    // the restart reads back as B holds it.
    bool Persistent()
    {
        if (!persistent_) return true;
        g7::Machine& am = *a_.host->machine;
        auto out = Method(ISCSI_WMI_LOGIN_TO_TARGET, LoginInput(true), 24, "LoginToTarget (persistent)");
        if (!out) return false;
        if (Get32(*out, 0) != 0) {
            outcome_.Fail(Printf("LoginToTarget (persistent) answered %#x", Get32(*out, 0)));
            return false;
        }
        std::string key;
        std::optional<g7::RegistryValue> input, secret, id;
        bool system_only = false;
        {
            g7::MachineScope scope(am);
            key = g7::RegistryDeviceKeyPath(am, bus_->pdo(), PLUGPLAY_REGKEY_DRIVER) + "\\PersistentTargets\\" +
                  kTargetName;
            input = g7::RegistryGetValue(am, key, "LoginTargetsIn");
            secret = g7::RegistryGetValue(am, key, "Ckey");
            id = g7::RegistryGetValue(am, key, "TargetId");
            system_only = g7::RegistryKeyGrants(am, key, g7::Account::LocalSystem, KEY_READ) &&
                          !g7::RegistryKeyGrants(am, key, g7::Account::Administrator, KEY_READ) &&
                          !g7::RegistryKeyGrants(am, key, g7::Account::User, KEY_READ);
        }
        if (!input || !secret || !id || !id->Dword()) {
            outcome_.Fail("LoginToTarget (persistent): no complete entry under " + key);
            return false;
        }
        printf("A: LoginToTarget (persistent) answered 0: PersistentTargets\\%s holds LoginTargetsIn (%zu bytes), "
               "Ckey (the secret, not shown) and TargetId %u; %s\n",
               kTargetName, input->data.size(), *id->Dword(),
               system_only ? "only the system may read it" : "OTHER ACCOUNTS MAY READ IT");
        if (!system_only) {
            outcome_.Fail("the persistent entry, which holds a CHAP secret, is readable by other accounts");
            return false;
        }
        // The restart: the adapter goes, the driver is unloaded and loaded again.
        const int logins = target_->core().FullFeatureLogins();
        {
            g7::MachineScope scope(am);
            g7::StorportRemoveDevice(adapter_);
            adapter_ = nullptr;
        }
        pair_.Drain();
        if (!UnloadStorportImage(image_, "qviserx64", outcome_)) return false;
        {
            g7::MachineScope scope(am);
            image_ = LoadStorportImage(am, "qviserx64", outcome_);
            if (image_ == nullptr) return false;
            std::vector<g7::StorportAdapter*> adapters;
            const bool started =
                AddAndStartStorportAdapter(am, *image_, *bus_, "A: iSER adapter, restarted", adapters, outcome_);
            if (!adapters.empty()) adapter_ = adapters.back();
            if (!started) return false;
            extension_ = static_cast<iSCSIHBAExtension*>(g7::StorportDeviceExtension(adapter_));
        }
        printf("A: qviserx64 restarted with the machine's registry\n");
        std::vector<g7::StorportDevice> devices;
        // Read without waiting for the scan: a wait here would hold the wire still while the
        // scan's own requests need it.
        const bool back = Wait([&] {
            if (target_->core().FullFeatureLogins() == logins) return false;
            g7::MachineScope scope(am);
            devices = g7::StorportDevices(adapter_);
            return devices.size() == kUnits;
        }, g7::Seconds(60));
        printf("A: the start logged into %s by itself (B saw %d login(s)); Storport found %zu unit(s)%s\n",
               kTargetName, target_->core().FullFeatureLogins() - logins, devices.size(),
               devices.empty() ? "" : Printf(" at target %u", devices.front().target_id).c_str());
        if (!back) {
            const int again = target_->core().FullFeatureLogins() - logins;
            outcome_.Fail(again == 0 ? "after the restart: no login to the persistent target"
                                     : Printf("after the restart: the persistent target was logged into %d time(s) "
                                              "but Storport did not find its disks again",
                                              again));
            return false;
        }
        const g7::StorportDevice& unit = devices.front();
        const Disk d{unit.target_id, unit.lun, unit.blocks};
        auto read = Scsi(d, Cdb10(0x28, 64, 8), std::vector<uint8_t>(8 * kBlock, 0), false,
                         "after the restart: READ(10) at LBA 64");
        if (!read) return false;
        if (read->data != target_->core().luns().Bytes(d.lun, 64 * kBlock, 8 * kBlock)) {
            outcome_.Fail("after the restart: LBA 64 reads back other than B holds it");
            return false;
        }
        printf("A: disk %u:%u: LBA 64, written before the restart, reads back as B holds it: data verified\n",
               d.target_id, d.lun);
        return true;
    }

    // --dump: the driver's debug-detail dump (the bus's callback kind 6) with the session
    // up, as a tool reads it; it must hold the target and no CHAP secret.
    bool Dump()
    {
        if (!dump_) return true;
        std::optional<std::string> text;
        {
            g7::MachineScope scope(*a_.host->machine);
            text = g7::BusDebugDump(*bus_, kDumpKind, 0);
        }
        if (!text) {
            outcome_.Fail("--dump: qviserx64 registered no debug-detail dump with the bus");
            return false;
        }
        printf("A: qviserx64's debug-detail dump (%zu bytes):\n%s%s", text->size(), text->c_str(),
               text->empty() || text->back() == '\n' ? "" : "\n");
        for (const char* secret : {kChapSecret, kTargetSecret}) {
            if (text->find(secret) != std::string::npos) {
                outcome_.Fail("--dump: the dump shows a CHAP secret");
                return false;
            }
        }
        if (text->find(kTargetName) == std::string::npos) {
            outcome_.Fail("--dump: the dump does not name the logged-in target");
            return false;
        }
        return true;
    }

    static constexpr ULONG kDumpKind = 6;
    const bool dump_;
    const bool persistent_;
    const bool boot_;
    std::unique_ptr<isertgt::IserTarget> target_;
    std::unique_ptr<g7::BusChild> bus_;
    std::unique_ptr<g7::DriverImage> image_;
    g7::StorportAdapter* adapter_ = nullptr;
    iSCSIHBAExtension* extension_ = nullptr;
    uint64_t scans_ = 0;
    ULONG64 session_id_ = 0;
    std::vector<Disk> disks_;
};

}  // namespace g7sim::iser

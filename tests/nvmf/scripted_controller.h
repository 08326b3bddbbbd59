// Test only: an NVMe over Fabrics controller scripted over the fake NDK objects, for the
// driver's queue connections, fabrics commands, start state machine and command path.
// It reads the capsules the driver posts, answers each with a 16-byte response (its data
// moved by hand into the buffer the keyed SGL names, as the peer's RDMA would), and keeps
// what it saw. Written apart from the driver: it reads the wire layouts on its own.
//
// The fake holds one queue pair at a time, so the controller serves the admin queue; a
// controller with namespaces is given I/O queue counts the tests do not connect.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "fake_ndk.h"
#include "g7/faults.h"
#include "nvmf_fixture.h"

namespace nvmf_test {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline void SetLe16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
inline void SetLe32(uint8_t* p, uint32_t v) { SetLe16(p, static_cast<uint16_t>(v)); SetLe16(p + 2, static_cast<uint16_t>(v >> 16)); }
inline void SetLe64(uint8_t* p, uint64_t v) { SetLe32(p, static_cast<uint32_t>(v)); SetLe32(p + 4, static_cast<uint32_t>(v >> 32)); }

struct Capsule {
    std::vector<uint8_t> sqe;     // 64 bytes
    std::vector<uint8_t> data;    // what the keyed SGL described (host to controller)
    uint64_t address = 0;
    uint32_t length = 0;
    uint32_t key = 0;
    uint8_t sgl_type = 0;
    uint8_t opcode() const { return sqe[0]; }
    uint8_t fctype() const { return sqe[4]; }
    uint16_t cid() const { return Le16(&sqe[2]); }
    uint32_t nsid() const { return Le32(&sqe[4]); }
    uint32_t cdw(int n) const { return Le32(&sqe[static_cast<size_t>(40 + (n - 10) * 4)]); }
};

struct ScriptedController {
    // Model.
    uint16_t mqes = 127;
    uint32_t nn = 0;
    uint8_t oacs = 0;
    uint8_t aerl = 3;
    uint16_t cntlid = 0x21;
    uint32_t version = 0x10400;
    int ready_after_polls = 1;  // CSTS reads with RDY clear after the enable
    bool cap_fails = false;
    bool enable_refused = false;  // a Property Set of CC with EN set is answered Invalid Field
    bool csts_all_ones = false;  // CSTS reads 0xFFFFFFFF (the controller is gone)
    // CSTS reads after a normal shutdown notification that still show it under way (SHST
    // 01b) before it completes; negative: it never completes.
    int shutdown_polls = 0;
    bool withhold = false;  // read and keep capsules, answer none
    int hold_opcode = -1;   // keep the capsules of this opcode only, answer the others
    struct Ns {
        uint32_t nsid;
        uint64_t blocks;
        uint8_t lbads;
        uint16_t ms;
    };
    std::vector<Ns> namespaces;
    uint16_t nq_granted = 0;  // zero-based count answered to Number of Queues
    // LBA Range Type attributes (byte 1 of the first entry) by NSID; a namespace without
    // one is answered "not supported".
    std::map<uint32_t, uint8_t> range_attributes;
    // Status answered to the next Identify of a CNS, once.
    std::map<uint32_t, uint16_t> identify_status_by_cns;
    // Status answered to the next command of an opcode (SCT << 8 | SC), once.
    std::map<uint8_t, uint16_t> next_status;
    // DW0 answered to every successful command of an opcode (Get Features values).
    std::map<uint8_t, uint32_t> dw0_by_opcode;
    // Data moved to the host for every successful command of an opcode.
    std::map<uint8_t, std::vector<uint8_t>> data_by_opcode;

    // What was seen.
    std::vector<Capsule> seen;
    std::vector<std::vector<uint8_t>> connect_data;
    uint32_t cc = 0;
    int csts_polls = 0;
    int shutdown_csts_polls = 0;
    std::deque<Capsule> held;

    const Ns* Find(uint32_t nsid) const
    {
        for (const Ns& n : namespaces)
            if (n.nsid == nsid) return &n;
        return nullptr;
    }

    // The response of one capsule (16 bytes) and the data the controller moves to the host.
    std::vector<uint8_t> Answer(const Capsule& c, std::vector<uint8_t>* to_host)
    {
        uint32_t dw0 = 0, dw1 = 0;
        uint16_t status = 0;  // SCT << 8 | SC
        auto it = next_status.find(c.opcode() == 0x7F ? static_cast<uint8_t>(0x7F) : c.opcode());
        if (it != next_status.end()) {
            status = it->second;
            next_status.erase(it);
        }
        if (c.opcode() == 0x06 && status == 0) {
            auto byCns = identify_status_by_cns.find(c.cdw(10) & 0xFF);
            if (byCns != identify_status_by_cns.end()) {
                status = byCns->second;
                identify_status_by_cns.erase(byCns);
            }
        }
        // Reservation Persistence is kept per namespace: NSID 0 names none, and all of them
        // (0xFFFFFFFF) may be set at once but not read.
        if (status == 0 && (c.opcode() == 0x09 || c.opcode() == 0x0A) && (c.cdw(10) & 0xFF) == 0x83 &&
            (c.nsid() == 0 || (c.opcode() == 0x0A && c.nsid() == 0xFFFFFFFF)))
            status = 0x0002;
        if (status == 0) {
            if (c.opcode() == 0x7F) {
                const uint32_t offset = Le32(&c.sqe[44]);
                switch (c.fctype()) {
                case 0x01:
                    connect_data.push_back(c.data);
                    dw0 = cntlid;
                    break;
                case 0x04:
                    if (offset == 0x00) {
                        if (cap_fails) status = 0x0002;
                        const uint64_t cap = mqes | (1ull << 16) | (20ull << 24);
                        dw0 = static_cast<uint32_t>(cap);
                        dw1 = static_cast<uint32_t>(cap >> 32);
                    } else if (offset == 0x08) {
                        dw0 = version;
                    } else if (offset == 0x14) {
                        dw0 = cc;
                    } else if (offset == 0x1C) {
                        csts_polls++;
                        dw0 = (cc & 1) != 0 && csts_polls > ready_after_polls ? 1u : 0u;
                        // A normal shutdown notification (CC.SHN 01b) completes (SHST 10b) once
                        // shutdown_polls reads have shown it under way (01b).
                        if ((cc & 0xC000) == 0x4000) {
                            const bool done = shutdown_polls >= 0 && shutdown_csts_polls >= shutdown_polls;
                            shutdown_csts_polls++;
                            dw0 |= done ? 0x8 : 0x4;
                        }
                        if (csts_all_ones) dw0 = 0xFFFFFFFF;
                    }
                    break;
                case 0x00:
                    if (offset == 0x14 && enable_refused && (Le32(&c.sqe[48]) & 1) != 0)
                        status = 0x0002;
                    else if (offset == 0x14)
                        cc = Le32(&c.sqe[48]);
                    break;
                }
            } else if (c.opcode() == 0x06) {
                to_host->assign(4096, 0);
                const uint32_t cns = c.cdw(10) & 0xFF;
                if (cns == 1) {
                    SetLe16(&(*to_host)[0], 0x1D1D);
                    SetLe16(&(*to_host)[78], cntlid);
                    (*to_host)[256] = oacs;
                    (*to_host)[259] = aerl;
                    SetLe32(&(*to_host)[516], nn);
                } else if (cns == 0) {
                    const Ns* n = Find(c.nsid());
                    if (n == nullptr) {
                        status = 0x000B;
                    } else {
                        SetLe64(&(*to_host)[0], n->blocks);
                        SetLe64(&(*to_host)[8], n->blocks);
                        SetLe16(&(*to_host)[128], n->ms);
                        (*to_host)[130] = n->lbads;
                    }
                } else if (cns == 2 || cns == 0x10) {
                    size_t k = 0;
                    for (const Ns& n : namespaces) SetLe32(&(*to_host)[4 * k++], n.nsid);
                }
            } else if (c.opcode() == 0x09 && (c.cdw(10) & 0xFF) == 7) {
                dw0 = nq_granted | static_cast<uint32_t>(nq_granted) << 16;
            } else if (c.opcode() == 0x0A && (c.cdw(10) & 0xFF) == 3) {
                auto range = range_attributes.find(c.nsid());
                if (range == range_attributes.end()) {
                    status = 0x0002;  // LBA Range Type not supported
                } else {
                    to_host->assign(64, 0);
                    (*to_host)[1] = range->second;
                }
            } else if (c.opcode() == 0x02) {
                to_host->assign(c.length, 0xA5);
            }
        }
        if (status == 0 && dw0_by_opcode.count(c.opcode()) != 0) dw0 = dw0_by_opcode[c.opcode()];
        if (status == 0 && data_by_opcode.count(c.opcode()) != 0) *to_host = data_by_opcode[c.opcode()];
        std::vector<uint8_t> r(16, 0);
        SetLe32(&r[0], dw0);
        SetLe32(&r[4], dw1);
        SetLe16(&r[8], 1);
        SetLe16(&r[12], c.cid());
        SetLe16(&r[14], static_cast<uint16_t>(((status & 0xFF) << 1) | ((status >> 8) & 0x7) << 9));
        return r;
    }
};

inline constexpr char kDiscoveryNqn[] = "nqn.2014-08.org.nvmexpress.discovery";
inline constexpr char kTestHostNqn[] = "nqn.2014-08.org.nvmexpress:uuid:host-a";

// The driver's machine with the fake NDK in place of the adapter's, a route to the
// controller's address, and a pump that lets the controller answer on the test thread.
class NvmfControllerTest : public NvmfDriverTest {
protected:
    void SetUp() override
    {
        NvmfDriverTest::SetUp();
        if (HasFatalFailure()) return;
        g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("10.1.0.5"), 24);
        g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.9"),
                         g7::NeighbourReachable({0x02, 0, 0, 0, 0, 0x09}));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        machine_.Drain();
        ASSERT_EQ(ext_->NdkInterfaceIndex, if_index_);
        fake_ = std::make_unique<fakendk::FakeNdk>(machine_);
        fake_->Install();
    }
    void TearDown() override
    {
        machine_.Drain();
        if (adapter_ != nullptr) Remove();
        machine_.Drain();
        if (fake_ != nullptr) {
            EXPECT_EQ(fake_->Live(), 0) << "NDK objects left open";
        }
        fake_.reset();
        NvmfDriverTest::TearDown();
    }

    // A registration the driver made, as the peer's adapter would resolve its key.
    struct Region {
        uint64_t base;
        uint64_t length;
        std::vector<uint64_t> pages;
    };
    std::map<uint32_t, Region> regions_;

    // The host memory of `length` bytes at `address` under `key`: copied in or out page
    // by page; false when the key does not cover them.
    bool Access(uint32_t key, uint64_t address, uint8_t* bytes, uint32_t length, bool to_host)
    {
        auto it = regions_.find(key);
        if (it == regions_.end()) return false;
        const Region& r = it->second;
        if (address < r.base || address + length > r.base + r.length) return false;
        uint64_t offset = (address - r.base) + (r.base & 0xFFF);
        for (uint32_t done = 0; done < length;) {
            const size_t page = static_cast<size_t>(offset / 4096);
            const uint32_t in_page = static_cast<uint32_t>(offset % 4096);
            const uint32_t n = std::min<uint32_t>(length - done, 4096 - in_page);
            if (page >= r.pages.size()) return false;
            auto* host = reinterpret_cast<uint8_t*>(r.pages[page] + in_page);
            if (to_host)
                memcpy(host, bytes + done, n);
            else
                memcpy(bytes + done, host, n);
            done += n;
            offset += n;
        }
        return true;
    }

    // A request the driver posted, as the controller takes it: a fast-register's region
    // is recorded; a send of 64 bytes is a capsule, with the data of its keyed SGL read
    // from the host when the command carries data to the controller (*Read false when
    // the key did not cover it). Nothing for anything else.
    std::optional<Capsule> ReadCapsule(const fakendk::Posted& p, bool* read)
    {
        if (p.kind == NdkSockRequestFastRegister) {
            const auto* fr = static_cast<const NdkSockRequest*>(p.context);
            Region r{p.base, p.length, {}};
            for (ULONG i = 0; i < p.page_count; i++) r.pages.push_back(fr->FastRegister.Pages[i]);
            regions_[p.mr->Dispatch->NdkGetRemoteTokenFromMr(p.mr)] = r;
            return std::nullopt;
        }
        if (p.kind != NdkSockRequestSend) return std::nullopt;
        Capsule c;
        for (const NDK_SGE& s : p.sges) {
            const auto* b = reinterpret_cast<const uint8_t*>(s.LogicalAddress);
            c.sqe.insert(c.sqe.end(), b, b + s.Length);
        }
        if (c.sqe.size() != 64) return std::nullopt;
        c.address = Le64(&c.sqe[24]);
        c.length = c.sqe[32] | c.sqe[33] << 8 | c.sqe[34] << 16;
        c.key = Le32(&c.sqe[35]);
        c.sgl_type = c.sqe[39];
        if (c.sgl_type == 0x4F && (c.opcode() == 0x7F ? (c.fctype() & 1) : (c.opcode() & 1)) != 0) {
            c.data.assign(c.length, 0);
            *read = Access(c.key, c.address, c.data.data(), c.length, false);
        }
        return c;
    }

    // One round: every posted capsule is read and answered (unless withheld), the sends
    // completed, the responses delivered, and machine time moves by `step`.
    void PumpOnce(g7::Ticks step = g7::Microseconds(200))
    {
        machine_.Advance(step);
        std::vector<fakendk::Posted> sends = fake_->TakeSends();
        if (sends.empty()) return;
        std::vector<std::vector<uint8_t>> responses;
        for (const fakendk::Posted& p : sends) {
            bool read = true;
            std::optional<Capsule> got = ReadCapsule(p, &read);
            if (!got) continue;
            EXPECT_TRUE(read) << "RDMA Read refused";
            const Capsule& c = *got;
            ctl.seen.push_back(c);
            if (ctl.withhold || c.opcode() == ctl.hold_opcode) {
                ctl.held.push_back(c);
                continue;
            }
            std::vector<uint8_t> to_host;
            responses.push_back(ctl.Answer(c, &to_host));
            if (!to_host.empty() && c.sgl_type == 0x4F) {
                EXPECT_TRUE(Access(c.key, c.address, to_host.data(),
                                   static_cast<uint32_t>(std::min<size_t>(to_host.size(), c.length)), true))
                    << "RDMA Write refused";
            }
        }
        fake_->CompleteSends(sends.size());
        fake_->NotifySend();
        for (const auto& r : responses) Deliver(r);
    }

    void Deliver(const std::vector<uint8_t>& bytes, ULONG type = NDK_OP_TYPE_RECEIVE, ULONG64 token = 0)
    {
        fake_->CompleteReceive(bytes.data(), static_cast<ULONG>(bytes.size()), STATUS_SUCCESS, type, token);
        fake_->NotifyReceive();
    }

    // Pumps until `done` holds or `rounds` pass.
    bool PumpUntil(const std::function<bool()>& done, int rounds = 4000)
    {
        for (int i = 0; i < rounds; i++) {
            if (done()) return true;
            PumpOnce();
        }
        return done();
    }

    // PumpUntil for a condition on what the driver's DPCs and work items write plainly:
    // it is read with the machine drained, never beside them.
    bool PumpUntilDrained(const std::function<bool()>& done, int rounds = 4000)
    {
        return PumpUntil(
            [&] {
                machine_.Drain();
                return done();
            },
            rounds);
    }

    // The pass-through request of an add (opcode 0xC1) for a controller at 10.1.0.9:4420.
    static std::vector<uint8_t> AddRequest(const std::string& subnqn, const std::string& hostnqn, ULONG queues)
    {
        std::vector<uint8_t> r(156 + sizeof(NvmeTargetDescriptor), 0);
        Header(r);
        r[52] = 0xC1;
        SetLe32(&r[152], static_cast<uint32_t>(r.size()));
        uint8_t* d = &r[156];
        SOCKADDR_INET a = g7::InetAddress("10.1.0.9", 4420);
        memcpy(d, &a.Ipv4, 16);
        memcpy(d + 28, subnqn.data(), subnqn.size() < 255 ? subnqn.size() : 255);
        memcpy(d + 284, hostnqn.data(), hostnqn.size() < 255 ? hostnqn.size() : 255);
        SetLe32(d + 544, queues);
        return r;
    }
    // The pass-through request of a removal (opcode 0xC3) of target index 0.
    static std::vector<uint8_t> RemoveRequest()
    {
        std::vector<uint8_t> r(156 + sizeof(NvmeTargetDescriptor), 0);
        Header(r);
        r[52] = 0xC3;
        SetLe32(&r[152], static_cast<uint32_t>(r.size()));
        return r;
    }
    static void Header(std::vector<uint8_t>& r)
    {
        SetLe32(&r[0], 28);
        memcpy(&r[4], "NvmeMini", 8);
        SetLe32(&r[12], 60);
        SetLe32(&r[16], NVME_IOCTL_PASS_THROUGH);
        SetLe32(&r[24], static_cast<uint32_t>(r.size() - 28));
    }

    g7::StorportTicket Submit(const std::vector<uint8_t>& request, UCHAR target = 0)
    {
        g7::StorportRequest q;
        q.function = SRB_FUNCTION_IO_CONTROL;
        q.target_id = target;
        q.data = request;
        return g7::StorportSubmit(adapter_, q);
    }

    // The targets' restart after a PnP stop, on processor 1 while this thread pumps: true
    // once it ended within ROUNDS (the thread is joined either way).
    bool RestartTargets(int rounds = 1000000)
    {
        std::atomic<bool> restarted{false}, began{false};
        std::thread resume([&] {
            g7::MachineScope scope(machine_, 1);
            began = true;
            NVMeRestartTargets(ext_);
            restarted = true;
        });
        // Time moves only once the restart is on the machine.
        while (!began.load()) std::this_thread::yield();
        const bool ended = PumpUntil([&] { return restarted.load(); }, rounds);
        resume.join();
        return ended;
    }

    // The adapter's PnP stop, as Storport sends it.
    g7::StorportTicket SubmitPnpStop()
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_PNP;
        r.pnp_action = StorStopDevice;
        r.srb_pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        return g7::StorportSubmit(adapter_, r);
    }

    // Pumps until the request of T ends: its result, or nothing when it never did.
    std::optional<g7::StorportResult> Finish(g7::StorportTicket t, int rounds = 4000)
    {
        PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, rounds);
        if (!g7::StorportEnded(adapter_, t)) return std::nullopt;
        return g7::StorportWait(adapter_, t, 0);
    }

    // Submits and pumps until the request ends.
    std::optional<g7::StorportResult> Run(const std::vector<uint8_t>& request, int rounds = 4000)
    {
        return Finish(Submit(request), rounds);
    }

    static uint32_t ReturnCode(const g7::StorportResult& r) { return r.data.size() >= 24 ? Le32(&r.data[20]) : 0xFFFFFFFF; }
    // Adds the controller as target 0 through the pass-through and lets the scan the add's
    // bus change starts end, so that a test may rewrite the records that scan reads.
    // False when the add failed.
    bool AddTargetAndSettle(const std::string& subnqn, const std::string& hostnqn)
    {
        auto added = Run(AddRequest(subnqn, hostnqn, 0));
        if (!added || ReturnCode(*added) != 0) return false;
        g7::StorportWaitForScans(adapter_);
        return true;
    }

    // Pumps an add of target 0 until its start has identified the controller and reached
    // the I/O queues' creation (true) or failed (false).
    bool StartReachesTheQueues()
    {
        NvmeTargetSlot* slot = &ext_->Targets[0];
        auto state = [&] { return __atomic_load_n(&slot->State, __ATOMIC_ACQUIRE); };
        PumpUntil([&] { return state() == NVME_STATE_CREATE_QUEUES || state() == NVME_STATE_FAILED; }, 200000);
        return state() == NVME_STATE_CREATE_QUEUES;
    }
    // Ends the add of T that reached the I/O queues' creation: the fake carries one
    // connection, so the I/O queues' are refused and the start ends.
    void EndAtTheQueues(g7::StorportTicket t)
    {
        g7::InjectFault(machine_, "FakeNdk.CreateCq", {0, 0, STATUS_INSUFFICIENT_RESOURCES});
        auto r = Finish(t, 400000);
        g7::ClearFaults(machine_);
        EXPECT_TRUE(r.has_value()) << "the add never ended";
        machine_.Drain();
    }

    // Target 0's free as the thread that claimed it runs it (a removal's, a failed
    // reconnect's), for a test that stands in for that thread: the start's timers and
    // threads stop, the requests in start I/O and those out end with an error, the
    // endpoints, rings and tables go, and the slot is given back. A target whose queues
    // are gone already gives back its slot alone.
    void FreeTargetAsItsThreadWould()
    {
        NvmeTargetSlot* slot = &ext_->Targets[0];
        NVMeStopTargetTimers(ext_, 0);
        NVMeEndTargetSubmissions(ext_, 0, SRB_STATUS_ERROR);
        NVMeFlushOutstandingCommands(ext_, TRUE, SRB_STATUS_ERROR, 0);
        NVMeFreeTargetResources(ext_, 0);
        FreeTargetInfo(ext_, slot);
    }

    // Set-up for a harness run outside a test (a fuzzer's): the controller added as
    // target 0 for HostNqn. False, with the failure recorded, when either step failed.
    bool SetUpWithTarget(const std::string& hostnqn)
    {
        SetUp();
        if (::testing::Test::HasFatalFailure()) return false;
        if (!AddTargetAndSettle(kDiscoveryNqn, hostnqn)) {
            ADD_FAILURE() << "the controller was not added";
            return false;
        }
        return true;
    }

    ScriptedController ctl;
    std::unique_ptr<fakendk::FakeNdk> fake_;
};

// The same with the controller added as target 0 and the scan its add started ended.
class NvmfConnectedTest : public NvmfControllerTest {
protected:
    void SetUp() override
    {
        NvmfControllerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn));
    }
};

}  // namespace nvmf_test

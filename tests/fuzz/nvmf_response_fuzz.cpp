// What a controller sends qvnvmfx64 back while a target comes up: response capsules of any
// length, command id, submission-queue head, status and invalidation, messages nobody
// asked for, and the data the start state machine parses (Identify Controller, the NSID
// lists, Identify Namespace, LBA Range Type, the Number of Queues answer). The tests'
// scripted controller over the fake NDK objects answers the add's admin commands; the
// input changes each answer. The start is followed until its namespaces are settled. The
// fake NDK carries one connection at a time, so a second one (the I/O queues') is refused
// and the start ends there. Whatever came: a target that got that far holds at most 128
// namespaces, each usable one with a block size of 512 B to 64 KiB and no metadata; the
// add ends within its bound; the target's removal, as a tool removes it, ends, frees the
// slot and leaves no NDK object open. The machine and the adapter stay up from one input
// to the next (a new machine every thousand inputs); as the fuzzing process exits the
// adapter is removed and the machine shut down: a leak or a verifier finding is a finding.
//
// Input: a byte of controller model (bits 0-1 the zero-based queues granted, bit 2
// namespace management, bit 3 Number of Queues answered as asked), then one item per
// answered capsule until the input ends (later capsules are answered as the model says):
// a byte of action (bits 0-2: 0 as is, 1 status from the next two bytes (SCT << 8 | SC),
// 2 only (next byte % 17) bytes sent, 3 command id from the next two bytes, 4 sent twice,
// 5 data patched by (next byte % 16) pairs of (two bytes offset, byte value), a success
// with 64 zero bytes when the command had no data, 6 a message of (next byte % 33) bytes
// from the input first, 7 SQHD from the next two bytes; bit 3 the response says its
// sender invalidated the key of the next four bytes).
//
// What the host sends is checked too: no capsule, nor data it hands over, carries pool
// memory the driver never wrote (a run of the pool's fill bytes); the region a command's
// key names lets the controller do only what the command's data direction needs (read
// host memory for data to the controller, write it for data to the host), so a
// controller cannot read what a command gets back. What the adapter keeps in pool does
// not grow as the same input runs again.
#include <cstring>
#include <map>
#include <memory>

#include "fuzz_input.h"
#include "scripted_controller.h"

namespace {

class KeptAdapter : public nvmf_test::NvmfControllerTest {
public:
    void TestBody() override {}
    // The machine, the driver and its adapter come up once for every input of the
    // process: each input adds its target and removes it, as a tool does on a running
    // host, so the next starts from an adapter with no target.
    void Begin()
    {
        SetUp();
        up_ = ext_ != nullptr && !::testing::Test::HasFailure();
        if (!up_) return;
        // The fake notifies the completion queues of the newest connection only: with a
        // second one, the first's flush would never be reaped and its close would wait
        // for ever.
        fake_->on_call = [this](const std::string& call) {
            if (call != "CreateCq") return;
            int cqs;
            {
                fakendk::FakeLock lk(fake_->mu);
                cqs = fake_->live_cqs;
            }
            if (cqs >= 2) g7::InjectFault(machine_, "FakeNdk.CreateCq", {0, 0, STATUS_INSUFFICIENT_RESOURCES});
        };
    }
    void Reset()
    {
        if (!up_) return;
        if (!::testing::Test::HasFailure()) {
            CheckSlot();
            EndAdd();
            Remove0();
        }
        g7::ClearFaults(machine_);
        machine_.Drain();
        // What the controller and the fake kept of this input.
        ctl = nvmf_test::ScriptedController{};
        regions_.clear();
        access_.clear();
        echoes_ = false;
        fake_->ClearCalls();
        (void)TakeEvents();
    }
    void End() { TearDown(); }
    g7::Machine* KeptMachine() { return up_ ? &machine_ : nullptr; }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (!up_) return;
        echoes_ = in.HasUnwrittenRun();
        const uint8_t model = in.Byte();
        ctl.nn = 3;
        ctl.oacs = (model & 0x4) != 0 ? 0x8 : 0;
        ctl.nq_granted = model & 0x3;
        ctl.namespaces = {{1, 2048, 9, 0}, {2, 512, 12, 0}, {3, 1024, 9, 8}};
        add_ = Submit(AddRequest("nqn.2026-12.io.qv.test:fuzz", "nqn.2026-12.io.qv.test:host", (model & 0x8) != 0 ? 1 : 0));
        adding_ = true;
        // Each round answers what the driver posted. The namespaces are settled once the
        // I/O queues are to be made.
        idle_step_ = g7::Milliseconds(1);
        for (int round = 0; round < 600 && !g7::StorportEnded(adapter_, add_); round++) {
            Round(in, g7::Milliseconds(64));
            machine_.Drain();
            // The driver's threads store the state atomically.
            if (__atomic_load_n(&ext_->Targets[0].State, __ATOMIC_ACQUIRE) == NVME_STATE_CREATE_QUEUES) break;
        }
    }

private:
    void Round(g7_fuzz::FuzzInput& in, g7::Ticks longest_idle_step)
    {
        // A step of the start state machine every 5 ms: a millisecond after an exchange
        // keeps the controller prompt; a round that finds nothing sent waits twice as long
        // next time, up to the longest step given, so an idle wait costs few rounds.
        machine_.Advance(idle_step_);
        std::vector<fakendk::Posted> sends = fake_->TakeSends();
        if (sends.empty()) {
            idle_step_ = std::min<g7::Ticks>(idle_step_ * 2, longest_idle_step);
            return;
        }
        idle_step_ = g7::Milliseconds(1);
        struct Out {
            std::vector<uint8_t> bytes;
            ULONG type;
            ULONG64 token;
        };
        std::vector<Out> out;
        for (const fakendk::Posted& p : sends) {
            if (p.kind == NdkSockRequestFastRegister)
                access_[p.mr->Dispatch->NdkGetRemoteTokenFromMr(p.mr)] =
                    static_cast<const NdkSockRequest*>(p.context)->FastRegister.Access;
            // A read the key does not cover leaves the data zero: the answer is the input's.
            bool read = true;
            std::optional<nvmf_test::Capsule> got = ReadCapsule(p, &read);
            if (!got) continue;
            const nvmf_test::Capsule& c = *got;
            CheckSent(c);
            std::vector<uint8_t> to_host;
            std::vector<uint8_t> r = ctl.Answer(c, &to_host);
            ULONG type = NDK_OP_TYPE_RECEIVE;
            ULONG64 token = 0;
            bool twice = false;
            if (!in.Empty()) {
                const uint8_t action = in.Byte();
                switch (action & 7) {
                case 1: {
                    const uint16_t status = in.U16();
                    nvmf_test::SetLe16(&r[14], static_cast<uint16_t>(((status & 0xFF) << 1) | ((status >> 8) & 0x7) << 9));
                    break;
                }
                case 2: r.resize(in.Byte() % 17); break;
                case 3: nvmf_test::SetLe16(&r[12], in.U16()); break;
                case 4: twice = true; break;
                case 5: {
                    if (to_host.empty() && c.sgl_type == 0x4F) {
                        to_host.assign(std::min<uint32_t>(c.length, 64), 0);
                        nvmf_test::SetLe16(&r[14], 0);
                    }
                    const int pairs = in.Byte() % 16;
                    for (int i = 0; i < pairs; i++) {
                        const uint16_t at = in.U16();
                        const uint8_t v = in.Byte();
                        if (!to_host.empty()) to_host[at % to_host.size()] = v;
                    }
                    break;
                }
                case 6: out.push_back({in.Bytes(in.Byte() % 33), NDK_OP_TYPE_RECEIVE, 0}); break;
                case 7: nvmf_test::SetLe16(&r[8], in.U16()); break;
                default: break;
                }
                if ((action & 8) != 0) {
                    type = NDK_OP_TYPE_RECEIVE_AND_INVALIDATE;
                    token = in.U32();
                }
            }
            if (!to_host.empty() && c.sgl_type == 0x4F)
                Access(c.key, c.address, to_host.data(), static_cast<uint32_t>(std::min<size_t>(to_host.size(), c.length)),
                       true);
            out.push_back({r, type, token});
            if (twice) out.push_back({r, type, token});
        }
        fake_->CompleteSends(sends.size());
        fake_->NotifySend();
        for (const Out& o : out) Deliver(o.bytes, o.type, o.token);
    }

    // What the host put on the wire for one capsule.
    void CheckSent(const nvmf_test::Capsule& c)
    {
        if (!echoes_ && (g7_fuzz::HasUnwrittenRun(c.sqe.data(), c.sqe.size()) ||
                         g7_fuzz::HasUnwrittenRun(c.data.data(), c.data.size())))
            ADD_FAILURE() << "capsule of opcode 0x" << std::hex << int(c.opcode())
                          << " carries pool memory the driver never wrote";
        if (c.sgl_type != 0x4F || c.length == 0) return;
        const auto it = access_.find(c.key);
        if (it == access_.end()) return;
        // Bits 0-1 of the opcode (of the fabrics command type for a fabrics command): data
        // to the controller, data to the host.
        const uint8_t direction = (c.opcode() == 0x7F ? c.fctype() : c.opcode()) & 3;
        const bool reads = (it->second & NDK_OP_FLAG_ALLOW_REMOTE_READ) != 0;
        const bool writes = (it->second & NDK_OP_FLAG_ALLOW_REMOTE_WRITE) != 0;
        if (reads && (direction & 1) == 0)
            ADD_FAILURE() << "the key of opcode 0x" << std::hex << int(c.opcode())
                          << " lets the controller read host memory it has no data to take from";
        if (writes && (direction & 2) == 0)
            ADD_FAILURE() << "the key of opcode 0x" << std::hex << int(c.opcode())
                          << " lets the controller write host memory it has no data for";
    }

    // The add ends by itself: at its bound, or, once the namespaces are settled, when the
    // I/O queues' connections are refused (the fake carries one connection at a time).
    void EndAdd()
    {
        if (!adding_) return;
        adding_ = false;
        ctl.withhold = false;
        ctl.next_status.clear();
        // As the model says from here. A start waiting for an answer that will not come
        // waits for its bound (the ready time-out and 500 s); rounds that find nothing
        // sent wait longer each time, so that it comes in a few hundred. A controller
        // that late gives up the commands the driver waits for (a second each), and the
        // paths of their late answers are taken too.
        g7_fuzz::FuzzInput none(nullptr, 0);
        for (int round = 0; round < 1000 && !g7::StorportEnded(adapter_, add_); round++) Round(none, g7::Seconds(2));
        EXPECT_TRUE(g7::StorportEnded(adapter_, add_)) << "the add did not end";
        if (g7::StorportEnded(adapter_, add_)) g7::StorportWait(adapter_, add_, 0);
    }

    // Removed as a tool removes it: its queues close while the controller answers. The
    // slot is then free and the adapter holds no NDK object for the next input.
    void Remove0()
    {
        if (ext_->TargetInfo[0].Flags != 0) {
            std::vector<uint8_t> r(156 + sizeof(NvmeTargetDescriptor), 0);
            Header(r);
            r[52] = 0xC3;
            nvmf_test::SetLe32(&r[152], static_cast<uint32_t>(r.size()));
            ctl.withhold = false;
            ctl.next_status.clear();
            EXPECT_TRUE(Run(r).has_value()) << "the removal did not end";
        }
        machine_.Drain();
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 0) << "the slot was not freed";
        EXPECT_EQ(fake_->Live(), 0) << "NDK objects left open after the removal";
    }

    // What a target that came up may hold, whatever the controller said.
    void CheckSlot()
    {
        machine_.Drain();
        const NvmeTargetSlot& slot = ext_->Targets[0];
        if (slot.State != NVME_STATE_CREATE_QUEUES && (!slot.Ready || slot.Failed)) return;
        EXPECT_LE(slot.UsableNamespaces, NVME_MAX_NAMESPACES);
        for (ULONG i = 0; i < NVME_MAX_NAMESPACES && slot.Namespaces[i] != nullptr; i++) {
            const NvmeNamespaceRecord* r = slot.Namespaces[i];
            if (r->UsableState != 1) continue;
            const ULONG lbads = NVMeNamespaceLbads(r);
            EXPECT_TRUE(lbads >= 9 && lbads <= 16) << "usable NSID " << r->Nsid << " with LBADS " << lbads;
            const ULONG format = r->Identify[NVME_IDNS_FLBAS] & 0xF;
            EXPECT_EQ(nvmf_test::Le16(&r->Identify[NVME_IDNS_LBAF + format * 4]), 0)
                << "usable NSID " << r->Nsid << " with metadata";
        }
    }

    bool up_ = false;
    bool adding_ = false;
    // The access each key was last registered with.
    std::map<uint32_t, ULONG> access_;
    // The input holds a run of the pool's fill bytes, which the controller may hand back.
    bool echoes_ = false;
    g7::Ticks idle_step_ = g7::Milliseconds(1);
    g7::StorportTicket add_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<KeptAdapter>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

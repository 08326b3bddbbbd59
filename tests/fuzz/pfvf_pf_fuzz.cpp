// What virtual functions write to the physical function and what the adapter sends for
// their connections, as the PF end of the PF-VF channel takes them: configuration-block
// chunks of any id and length, reads of any block, whole messages of every type with
// fuzzed fields (work requests for the checker among them) and adapter messages on the
// RDMA queue (firmware replies with any cookie). After each input the channels are torn
// down and the switch cleared; the adapter stays up for the next, and is halted as the
// fuzzing process exits: a leak, a verifier finding or an adapter fault is a finding.
//
// Input: records of a kind byte (low three bits) and then: 0 a chunk (VF id byte, u32
// block id, length byte, bytes); 1 a read (VF id byte, u32 block id, length byte); 2 a
// message (VF byte, type byte, op byte, kind byte, u16 length, bytes of the body from
// offset 24); 3 an adapter message (u16 length, bytes); 4 an init of a VF (VF byte).
//
// What a VF reads back (a block, a response) carries no pool memory the PF never wrote
// (a run of the pool's fill bytes), unless the input itself holds such a run; what the
// PF keeps in pool does not grow as the same input runs again.
#include "adapter_fixture.h"
#include "device_fixture.h"
#include "fuzz_input.h"
#include "pfvf_script.h"

#include <g7_formats.h>

#include "g7/adapter.h"
#include "iwarp/device_lookup.h"
#include "nic/tx_ofld.h"
#include "rdma/ndk_provider_seams.h"
#include "virt/pfvf_pf.h"
#include "virt/vswitch.h"

namespace {

class PfVfPfHarness : public nictest::NicAdapterTest {
public:
    void TestBody() override {}
    // The adapter and its iWARP device come up once for every input of the process.
    void Begin()
    {
        SetUp();
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
        a_ = AddBusAdapter(iwarptest::ChipConfig(0));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        if (InitializeAdapter(a_) != NDIS_STATUS_SUCCESS || xriw_adapter_to_dev(nic(a_)) == nullptr) {
            ADD_FAILURE() << "the adapter and its device did not come up";
            return;
        }
        n_ = nic(a_);
    }
    // What an input made goes: every VF's channel and iWARP state, the NIC switch.
    void Reset()
    {
        if (n_ == nullptr) return;
        for (ULONG v = 0; v < PFVF_MAX_VFS; v++) PfVf_Pf_Iwarp_Deinit(n_, v);
        Reclaim();
        std::memset(n_->VSwitch, 0, sizeof(*n_->VSwitch));
        n_->IsVSwitch = FALSE;
        for (const auto& f : sim(a_).Faults()) ADD_FAILURE() << "adapter fault: " << f;
    }
    void End()
    {
        DropAdapters();
        TearDown();
    }
    g7::Machine* KeptMachine() { return n_ != nullptr ? &machine() : nullptr; }
    // What the adapter finished goes back to its senders. The connection manager's
    // thread may still be sending when the machine drains (a refused request's release),
    // and a reclaim writes the sends that waited for room: so the machine settles and
    // the rings are reclaimed again until a pass finds nothing done. A send left in a
    // ring would be counted as kept by whichever input left it there.
    void Reclaim()
    {
        for (int pass = 0; pass < 64; pass++) {
            g7_fuzz::SettleMachine(machine());
            if (ReclaimRings() == 0) return;
        }
        ADD_FAILURE() << "the offload rings were still busy after 64 passes";
    }
    ULONG ReclaimRings()
    {
        ULONG done = 0;
        for (ULONG q : {G7NIC_TX_RDMA, G7NIC_TX_CTRL}) done += G7Nic_ReclaimTxOfldDesc(&n_->TxQue[q], nullptr);
        return done;
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (n_ == nullptr) return;
        n_->IsVSwitch = TRUE;
        // Each function attached to its own NDK-enabled VPort.
        for (ULONG v = 0; v < 4; v++) {
            vfs_[v] = {};
            vfs_[v].VfId = v;
            vfs_[v].VPortIndex = v + 1;
            vports_[v] = {};
            vports_[v].pVF = &vfs_[v];
            n_->VSwitch->VPorts[v + 1] = &vports_[v];
            n_->VSwitch->VPortNdkEnabled[v + 1] = 1;
            n_->VSwitch->VfTable[v] = &vfs_[v];
        }
        pfvftest::ScriptedVf first(n_, 0);
        (void)first.Init();
        const ULONG iq = n_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId;
        const bool echoes = in.HasUnwrittenRun();
        auto check = [echoes](const uint8_t* p, size_t n, const char* what) {
            if (!echoes && g7_fuzz::HasUnwrittenRun(p, n))
                ADD_FAILURE() << what << " gave the VF pool memory the PF never wrote";
        };
        for (int records = 0; !in.Empty() && records < 48; records++) {
            switch (in.Byte() & 7) {
            case 0: {
                const ULONG vf = in.Byte() % 34;
                const ULONG id = in.U32();
                const std::vector<uint8_t> b = in.Bytes(in.Byte() % 129);
                pfvftest::BlockOid oid(true, vf, id, b, (ULONG)b.size());
                (void)PfVf_Pf_WriteConfigBlock(n_, &oid.request);
                break;
            }
            case 1: {
                const ULONG vf = in.Byte() % 34;
                const ULONG id = in.U32();
                const ULONG length = in.Byte() % 129;
                pfvftest::BlockOid oid(false, vf, id, {}, length);
                if (PfVf_Pf_OidReadConfigBlock(n_, &oid.request) == NDIS_STATUS_SUCCESS)
                    check(oid.data(), length, "a block read");
                break;
            }
            case 2: {
                const ULONG vf = in.Byte() % 5;
                const USHORT type = in.Byte() % 8;
                const UCHAR op = in.Byte() % 4;
                const UCHAR kind = in.Byte() % 20;
                std::vector<uint8_t> m(16 + in.U16() % 1008, 0);
                PfVfBuildRequest(m.data(), (ULONG)std::min<size_t>(m.size(), 40), type, kind, op, in.U32());
                if (m.size() > 24) in.Fill(m.data() + 24, m.size() - 24);
                pfvftest::ScriptedVf(n_, vf).Send(m, type == PFVF_MSG_IWARP);
                break;
            }
            case 3: {
                const std::vector<uint8_t> m = in.Bytes(in.U16() % 1024 + 1);
                if (!m.empty()) (void)sim(a_).PostRdmaMessage(iq, m.data(), m.size());
                break;
            }
            case 4:
                (void)pfvftest::ScriptedVf(n_, in.Byte() % 5).Init();
                break;
            default:
                for (const pfvftest::Bytes& r : pfvftest::ScriptedVf(n_, in.Byte() % 5).Read())
                    check(r.data(), r.size(), "a response");
                break;
            }
            if (::testing::Test::HasFailure()) return;
            machine().Drain();
            ReclaimRings();
        }
    }

private:
    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    G7NIC_VF_CTX vfs_[4] = {};
    G7NIC_VPORT_CTX vports_[4] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<PfVfPfHarness>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

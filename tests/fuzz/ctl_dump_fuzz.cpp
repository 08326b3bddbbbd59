// Debug-detail requests as the bus passes them on, and a virtual function's debug
// requests as the physical function serves them: a running adapter with a NIC switch
// (one VPort, two VFs), asked for dumps of any kind with any 16-byte request, and for
// hardware contexts and RQT entries of any queue id, base and index. After each dump:
// the text ends inside the buffer, nothing follows its NUL, and a full buffer ends with
// the truncation mark. The machine, its adapter and the switch records stay up from one
// input to the next; as the fuzzing process exits the switch records are taken back and
// the adapter removed: a leak or verifier finding is a finding.
//
// Input: requests of a byte choosing what (value mod 6: 0-2 the dump kinds 3, 4 and 5,
// 3 a completion-queue context, 4 a queue context, 5 an RQT entry) then 16 bytes: the
// dump request as the bus hands it, or two little-endian words (queue id; RQT base and
// index) and padding.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl/hw_context.h"
#include "ctl_fixture.h"
#include "fuzz_input.h"
#include "nic_kept_adapter.h"
#include "g7/bus.h"
#include "virt/vswitch.h"

namespace {

constexpr size_t kBufferSize = 0xA00000;
const char kMark[] = "\n***Debug details truncated *** \n";

class DumpHarness : public ctltest::ControlDeviceTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        if (::testing::Test::HasFailure()) return;
        {
            g7_fuzz::TracesOff quiet;
            std::vector<std::pair<std::string, ULONG>> keywords = g7_fuzz::kSmallestRings;
            keywords.emplace_back("*NumRSSQueues", 2);
            a_ = Up(g7::ChipGeneration::G9, keywords);
            machine().Drain();
        }
        if (::testing::Test::HasFailure()) return;
        n_ = nic(a_);
        n_->IsVSwitch = TRUE;
        vport_.Params.NumQueuePairs = 2;
        vport_.RxQueues[0] = &n_->RespQue[0];
        vport_.TxQueues[1] = &n_->TxQue[0];
        vfs_[1].Params.VMName.NameLength = 0xFFFF;  // a length past the name's record
        n_->VSwitch->VPorts[3] = &vport_;
        n_->VSwitch->VfTable[0] = &vfs_[0];
        n_->VSwitch->VfTable[5] = &vfs_[1];
    }
    // A dump only reads: what an input leaves is work still queued. A second passes, as
    // it did between inputs when each booted its own machine, so the context reports'
    // limit per second opens again.
    void Reset()
    {
        machine().Drain();
        machine().Advance(g7::Milliseconds(1000));
    }
    void End()
    {
        if (n_ != nullptr) {
            n_->VSwitch->VPorts[3] = nullptr;
            n_->VSwitch->VfTable[0] = nullptr;
            n_->VSwitch->VfTable[5] = nullptr;
            n_->IsVSwitch = FALSE;
        }
        g7_fuzz::TracesOff quiet;
        TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (n_ == nullptr) return;
        for (int requests = 0; !in.Empty() && requests < 8; requests++) {
            const uint8_t what = in.Byte() % 6;
            uint8_t request[16];
            in.Fill(request, sizeof(request));
            ULONG w[4];
            memcpy(w, request, sizeof(w));
            switch (what) {
            case 3: DisplayCQ(n_, "CQ", w[0]); break;
            case 4: DisplayQP(n_, "SQ", w[0]); break;
            case 5: dump_rqt(n_, w[0], w[1]); break;
            default: Dump(a_, 3 + what, w[1], w[2]); break;
            }
            if (::testing::Test::HasFailure()) return;
        }
        machine().Drain();
    }

private:
    // The bus's request as g7::BusDebugDumpBuffer makes it (the request's words at the
    // start, PASSIVE_LEVEL), into one buffer kept for every dump of the process: a fresh
    // 10 MiB a dump costs its pages' faults, most of an input's time. A mark at the start
    // of every page shows a callback that did not clear the buffer, as the mark filling
    // a fresh one would; what the previous dump wrote shows where the new text is shorter.
    void Dump(size_t a, ULONG kind, ULONG selector, ULONG argument)
    {
        const std::optional<g7::BusEventRegistration> callback = bus(a).EventCallback(kind);
        ASSERT_TRUE(callback.has_value() && callback->fn != nullptr) << "no dump callback of kind " << kind;
        std::vector<char>* b = &buffer_;
        if (b->empty()) b->assign(kBufferSize, '\xEE');
        for (size_t at = 0; at < b->size(); at += 4096) (*b)[at] = '\xEE';
        const ULONG request[4] = {0, selector, argument, 0};
        memcpy(b->data(), request, sizeof(request));
        callback->fn(kind, callback->context, b->data());
        const size_t length = strnlen(b->data(), b->size());
        ASSERT_LT(length, kBufferSize) << "no NUL in the buffer";
        if (length == kBufferSize - 2) {
            EXPECT_EQ(std::string(b->data() + length - 33, 33), kMark);
        }
        // A block at a time against zeros, the byte only once a block differs: the
        // buffer is 10 MB, and byte by byte the unoptimised harness would make a call
        // per element access, and the fuzzer's coverage a call per comparison.
        static const char kZeros[4096] = {};
        const char* const text = b->data();
        const size_t size = b->size();
        for (size_t at = length; at < size; at += sizeof(kZeros)) {
            const size_t n = std::min(sizeof(kZeros), size - at);
            if (memcmp(text + at, kZeros, n) == 0) continue;
            size_t i = at;
            while (text[i] == 0) i++;
            ADD_FAILURE() << "kind " << kind << " selector " << selector << ": byte " << i << " after the text";
            break;
        }
    }

    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    G7NIC_VPORT_CTX vport_{};
    G7NIC_VF_CTX vfs_[2]{};
    std::vector<char> buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<DumpHarness>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}

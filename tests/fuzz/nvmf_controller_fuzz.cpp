// The NVMe over Fabrics test controller's model fed what a host under test may send:
// the RDMA request data of a queue and any capsules, on a controller brought up (or not)
// by a well-behaved admin queue first. The checks: nothing crashes, and data goes to the
// host only where the command's admission said so and within its length.
//
// Input: profile (0 rich, 1 nvmet, 2 discovery, 3 mqes63) | flags (bit 0: leave the
// controller disabled) | 32 bytes of request data for queue 1, then records of
// queue (bit 0: 0 admin, 1 queue 1) | 64-byte entry | data length u16 (LE) | data.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "controller_model.h"
#include "fuzz_input.h"

using namespace nvmfctl;

namespace {

void Run(ControllerModel& m, QueueState& q, const uint8_t* e, const std::vector<uint8_t>& in, uint64_t now)
{
    const Admission a = m.Admit(q, e, now);
    if (a.refused) {
        m.Finish(q, e, a.status, a.dw0, 0, !a.cid_conflict);
        return;
    }
    std::vector<uint8_t> data = in;
    if (a.direction == Direction::FromHost) data.resize(a.length);
    const Outcome o = m.Execute(q, e, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), now);
    if (!o.data.empty() && (a.direction != Direction::ToHost || o.data.size() > a.length)) abort();
    m.Finish(q, e, o.status, o.dw0, o.dw1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzInput in(data, size);
    Profile p;
    switch (in.Byte() % 4) {
    case 0: p = RichProfile(); break;
    case 1: p = NvmetLikeProfile(); break;
    case 2: p = DiscoveryProfile(); break;
    default: p = Mqes63Profile(); break;
    }
    const uint8_t flags = in.Byte();
    ControllerModel m(p);
    uint64_t now = 1000;
    QueueState admin;
    admin.qid = 0;
    admin.hsqsize = 31;
    admin.hrqsize = 32;
    uint8_t e[kSqeSize];
    BuildConnect(e, 1, ConnectFields{0, 31, 0, 0});
    WriteKeyedSgl(e, 0x1000, kConnectDataSize, 1, true);
    std::vector<uint8_t> cd(kConnectDataSize);
    const uint8_t hostid[16] = {1};
    BuildConnectData(cd.data(), hostid, 0xFFFF, p.subnqn, "nqn.2026-12.io.qv.test:fuzz");
    Run(m, admin, e, cd, now);
    if ((flags & 1) == 0) {
        BuildPropertySet(e, 2, kPropCc, 0x460001);
        Run(m, admin, e, {}, now);
        now += 1000000;
    }
    uint8_t request[kPrivateDataSize];
    in.Fill(request, sizeof(request));
    RdmaRequest r;
    QueueState io;
    if (m.CheckRequest(request, sizeof(request), &r) == 0) {
        io.qid = r.qid;
        io.hsqsize = r.hsqsize;
        io.hrqsize = r.hrqsize;
    }
    while (!in.Empty()) {
        QueueState& q = (in.Byte() & 1) != 0 && io.hsqsize != 0 ? io : admin;
        in.Fill(e, kSqeSize);
        const size_t n = std::min<size_t>(in.U16(), 8192);
        const std::vector<uint8_t> payload = in.Bytes(n);
        Run(m, q, e, payload, now);
        now += 1000;
    }
    return 0;
}

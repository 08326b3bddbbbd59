// The capsules whose bytes the controller's codec is held to: the RDMA request data of
// an admin and an I/O queue, Connect with a 300-character subsystem NQN, the properties,
// a read with a keyed SGL, a Flush with no data, and the answers. Each is written by the
// codec's builders; the golden test compares them with bytes laid out by hand from the
// published formats, and the external test has tshark decode them wrapped as NVMe/TCP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nvme_wire.h"

namespace nvmfctltest {

using namespace nvmfctl;

inline const std::array<uint8_t, 16> kGoldenHostId = {0x51, 0x76, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20,
                                                      0x68, 0x6f, 0x73, 0x74, 0x00, 0x00, 0x00, 0x01};
inline const std::string kGoldenHostNqn = "nqn.2026-12.io.qv.test:host-a";

// "nqn.2026-12.io.qv.test:" and 'x' up to 300 characters in all.
inline std::string LongSubNqn()
{
    std::string n = "nqn.2026-12.io.qv.test:";
    n.resize(300, 'x');
    return n;
}

struct Golden {
    std::vector<uint8_t> admin_request, io_request;  // RDMA connection request data
    std::vector<uint8_t> connect_admin, connect_io;  // entries
    std::vector<uint8_t> connect_data_admin, connect_data_io;
    std::vector<uint8_t> prop_set_cc, prop_get_csts, prop_get_cap;
    std::vector<uint8_t> read, flush;
    std::vector<uint8_t> connect_answer, read_error, prop_get_answer;
};

inline Golden MakeGolden()
{
    Golden g;
    g.admin_request.resize(kPrivateDataSize);
    WriteRdmaRequest(g.admin_request.data(), RdmaRequest{0, 0, 32, 31});
    g.io_request.resize(kPrivateDataSize);
    WriteRdmaRequest(g.io_request.data(), RdmaRequest{0, 3, 128, 127});

    g.connect_admin.resize(kSqeSize);
    BuildConnect(g.connect_admin.data(), 1, ConnectFields{0, 31, 0, 0});
    WriteKeyedSgl(g.connect_admin.data(), 0xDEAD1000ull, 1024, 0x11223344, true);
    g.connect_data_admin.resize(kConnectDataSize);
    BuildConnectData(g.connect_data_admin.data(), kGoldenHostId.data(), 0xFFFF, LongSubNqn(), kGoldenHostNqn);

    g.connect_io.resize(kSqeSize);
    BuildConnect(g.connect_io.data(), 2, ConnectFields{1, 127, 0, 0});
    WriteKeyedSgl(g.connect_io.data(), 0xDEAD2000ull, 1024, 0x11223345, true);
    g.connect_data_io.resize(kConnectDataSize);
    BuildConnectData(g.connect_data_io.data(), kGoldenHostId.data(), 1, LongSubNqn(), kGoldenHostNqn);

    g.prop_set_cc.resize(kSqeSize);
    BuildPropertySet(g.prop_set_cc.data(), 3, kPropCc, 0x460001);
    g.prop_get_csts.resize(kSqeSize);
    BuildPropertyGet(g.prop_get_csts.data(), 4, kPropCsts, false);
    g.prop_get_cap.resize(kSqeSize);
    BuildPropertyGet(g.prop_get_cap.data(), 5, kPropCap, true);

    g.read.resize(kSqeSize);
    BuildCommand(g.read.data(), kOpRead, 6, 1);
    PutLe64(g.read.data() + sqe::kCdw10, 0x100);
    SetCdw(g.read.data(), sqe::kCdw12, 7);
    WriteKeyedSgl(g.read.data(), 0x7F0012340000ull, 4096, 0xAABBCCDD, true);
    g.flush.resize(kSqeSize);
    BuildCommand(g.flush.data(), kOpFlush, 7, 1);

    g.connect_answer.resize(kCqeSize);
    WriteCqe(g.connect_answer.data(), Cqe{1, 0, 1, 0, 1, kScSuccess, false});
    g.read_error.resize(kCqeSize);
    WriteCqe(g.read_error.data(), Cqe{0, 0, 2, 1, 6, kScUnrecoveredRead, true});
    g.prop_get_answer.resize(kCqeSize);
    WriteCqe(g.prop_get_answer.data(), Cqe{0x0F01007F, 0x00000020, 3, 0, 5, kScSuccess, false});
    return g;
}

}  // namespace nvmfctltest

// The controller codec's golden capsules decoded by a dissector written by others: each
// entry and answer (and the Connect data, in the capsule) re-wrapped as an NVMe/TCP PDU,
// one TCP flow per queue on port 4420, in a raw-IP capture; tshark's nvme dissector must
// read back every field as the capsules mean it, and find nothing malformed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../test/golden_capsules.h"
#include "command_output.h"

namespace {

using namespace nvmfctl;
using nvmfctltest::Golden;
using nvmfctltest::MakeGolden;

// Big-endian, as IP and TCP headers need, where PutLe16 serves the NVMe fields. The vector must
// already hold at + 2 bytes, since nothing here grows it.
void Put16Be(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
void Put32Be(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    Put16Be(v, at, static_cast<uint16_t>(x >> 16));
    Put16Be(v, at + 2, static_cast<uint16_t>(x));
}
// Ones' complement sum of big-endian 16-bit words, with the carries folded back in before
// inverting: 0x4500 + 0xC000 = 0x10500 folds to 0x0501 and returns 0xFAFE. The checksum field
// inside the range must still be zero. A caller can seed sum with words that lie outside the
// range, as Segment does for the TCP pseudo-header.
uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a zero-padded word, so 0xAB adds 0xAB00.
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A raw-IP capture of TCP flows between 10.9.0.1 (host) and 10.9.0.2 (controller).
class Capture {
public:
    // One TCP connection, whose state Segment advances, so the same object must be passed for all
    // its segments. The capture holds no handshake, so the starting sequence numbers are
    // arbitrary.
    struct Flow {
        uint16_t host_port;
        uint32_t seq[2] = {1000, 500000};  // host, controller
    };

    // Appends one frame: a 20-byte IPv4 header, a 20-byte TCP header and the payload. The total
    // length is a 16-bit field, so a payload can be at most 65495 bytes. Both checksums depend on
    // fields written before them, so the order of the steps matters.
    void Segment(Flow& f, bool from_host, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> p(40 + payload.size(), 0);
        // IP version 4 and a header of five 32-bit words, which is 20 bytes without options.
        p[0] = 0x45;
        Put16Be(p, 2, static_cast<uint16_t>(p.size()));
        Put16Be(p, 4, id_++);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        const uint8_t host[4] = {10, 9, 0, 1}, ctl[4] = {10, 9, 0, 2};
        std::memcpy(&p[12], from_host ? host : ctl, 4);
        std::memcpy(&p[16], from_host ? ctl : host, 4);
        // Runs once the length, id, protocol and addresses are in place and while bytes 10-11 are
        // still zero.
        Put16Be(p, 10, Checksum(p.data(), 20));
        Put16Be(p, 20, from_host ? f.host_port : 4420);
        Put16Be(p, 22, from_host ? 4420 : f.host_port);
        Put32Be(p, 24, f.seq[from_host ? 0 : 1]);
        // The acknowledgment is the other side's next sequence number, so each segment
        // acknowledges everything the peer has sent so far.
        Put32Be(p, 28, f.seq[from_host ? 1 : 0]);
        p[32] = 0x50;
        p[33] = 0x18;  // PSH, ACK
        Put16Be(p, 34, 0xFFFF);
        std::memcpy(&p[40], payload.data(), payload.size());
        // The pseudo-header, then the segment.
        uint32_t sum = 0;
        // Bytes 12-19 are the two IP addresses. With the protocol number and the TCP length added
        // below, they form the pseudo-header that the TCP checksum covers.
        for (int i = 12; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        sum += 6 + static_cast<uint32_t>(20 + payload.size());
        Put16Be(p, 36, Checksum(&p[20], 20 + payload.size(), sum));
        // Advances only after the header is written, since a segment carries the number of its
        // first byte. The host's 128-byte ICReq moves 1000 to 1128, which the controller's ICResp
        // then acknowledges.
        f.seq[from_host ? 0 : 1] += static_cast<uint32_t>(payload.size());
        frames_.push_back(p);
    }

    bool Write(const std::string& path)
    {
        FILE* out = fopen(path.c_str(), "wb");
        if (out == nullptr) return false;
        // Written in the machine's own byte order, which a reader detects from the magic number.
        // On a little-endian machine the second word reads as major version 2, then minor version
        // 4.
        const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};  // raw IP
        fwrite(header, sizeof(header), 1, out);
        uint32_t usec = 0;
        for (const auto& f : frames_) {
            // Frames are stamped 10 microseconds apart, at 10, 20, 30 and so on within second 1.
            // Captured and original length are equal because no frame is cut.
            const uint32_t record[4] = {1, usec += 10, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size())};
            fwrite(record, sizeof(record), 1, out);
            fwrite(f.data(), f.size(), 1, out);
        }
        return fclose(out) == 0;
    }

private:
    std::vector<std::vector<uint8_t>> frames_;
    uint16_t id_ = 1;
};

// NVMe/TCP PDUs: the common header (type, flags, HLEN, PDO, PLEN), then the type's own.
std::vector<uint8_t> Pdu(uint8_t type, uint8_t hlen, const std::vector<uint8_t>& specific,
                         const std::vector<uint8_t>& data = {})
{
    std::vector<uint8_t> p(hlen, 0);
    p[0] = type;
    p[2] = hlen;
    // The data offset equals the header length because data follows with no padding or digest; it
    // is 0 when there is no data.
    p[3] = data.empty() ? 0 : hlen;
    // PLEN counts header and data together: a Connect command is 72 + 1024 = 1096 bytes.
    PutLe32(&p[4], static_cast<uint32_t>(hlen + data.size()));
    // The type's own part starts after the 8-byte common header and is clipped to what hlen
    // leaves. A shorter or empty one leaves the remaining header bytes zero.
    if (!specific.empty()) std::memcpy(&p[8], specific.data(), std::min<size_t>(specific.size(), hlen - 8u));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}
std::vector<uint8_t> IcReq() { return Pdu(0x00, 128, {}); }
std::vector<uint8_t> IcResp()
{
    std::vector<uint8_t> s(8, 0);
    // Offset 4 here lands at byte 12 of the PDU, after the 8-byte common header.
    PutLe32(&s[4], 0x20000);  // MAXH2CDATA
    return Pdu(0x01, 128, s);
}
std::vector<uint8_t> Command(const std::vector<uint8_t>& sqe, const std::vector<uint8_t>& data = {})
{
    // 72 is the 8-byte common header plus the 64-byte submission entry; Answer's 24 is likewise 8
    // + 16.
    return Pdu(0x04, 72, sqe, data);
}
std::vector<uint8_t> Answer(const std::vector<uint8_t>& cqe) { return Pdu(0x05, 24, cqe); }
// Successful completion. The parameters start with cid, while Cqe's members run dw0, dw1, sqhd,
// sqid, cid, so the initializer below reorders them.
std::vector<uint8_t> Cqe16(uint16_t cid, uint16_t sqhd, uint16_t sqid, uint32_t dw0 = 0)
{
    std::vector<uint8_t> c(kCqeSize);
    WriteCqe(c.data(), nvmfctl::Cqe{dw0, 0, sqhd, sqid, cid, kScSuccess, false});
    return c;
}

TEST(TcpCapsuleDecode, TsharkReadsTheGoldenCapsulesAsMeant)
{
    if (!g7test::TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const Golden g = MakeGolden();
    Capture cap;
    // Separate host ports make tshark follow two TCP streams, one for each queue.
    Capture::Flow admin{50000}, io{50001};
    cap.Segment(admin, true, IcReq());
    cap.Segment(admin, false, IcResp());
    // Each command goes ahead of its answer in the same flow, because a completion doesn't say
    // which command or property it belongs to; the dissector has to match it to the command by its
    // id.
    cap.Segment(admin, true, Command(g.connect_admin, g.connect_data_admin));
    cap.Segment(admin, false, Answer(g.connect_answer));
    cap.Segment(admin, true, Command(g.prop_get_cap));
    cap.Segment(admin, false, Answer(g.prop_get_answer));
    cap.Segment(admin, true, Command(g.prop_set_cc));
    cap.Segment(admin, false, Answer(Cqe16(3, 3, 0)));
    cap.Segment(admin, true, Command(g.prop_get_csts));
    // DW0 carries the property value: 1 is the ready bit, expected below as csts.rdy.
    cap.Segment(admin, false, Answer(Cqe16(4, 4, 0, 1)));
    cap.Segment(io, true, IcReq());
    cap.Segment(io, false, IcResp());
    cap.Segment(io, true, Command(g.connect_io, g.connect_data_io));
    // DW0 of a Connect answer holds the controller id, so 1 is expected below as cntrlid 0x0001.
    cap.Segment(io, false, Answer(Cqe16(2, 1, 1, 1)));
    cap.Segment(io, true, Command(g.read));
    cap.Segment(io, false, Answer(g.read_error));
    cap.Segment(io, true, Command(g.flush));
    cap.Segment(io, false, Answer(Cqe16(7, 3, 1)));
    const std::string pcap =
        (std::filesystem::temp_directory_path() / ("nvmf_capsules_" + std::to_string(getpid()) + ".pcap")).string();
    ASSERT_TRUE(cap.Write(pcap));

    // The -d option forces the NVMe/TCP dissector onto port 4420.
    const std::string tshark = "tshark -r " + pcap + " -d tcp.port==4420,nvme-tcp ";
    std::string out;
    // Nothing malformed, no expert error.
    ASSERT_TRUE(g7test::RunCommand(tshark + "-Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null", &out));
    EXPECT_EQ(out, "") << out;

    struct Field {
        const char* name;
        std::vector<std::string> values;  // in frame order, frames that have the field
    };
    // The Connect data carries at most 223 characters of an NQN, so the expected name is cut to
    // that length.
    const std::string long_nqn = nvmfctltest::LongSubNqn().substr(0, 223);
    const Field fields[] = {
        {"nvme.fabrics.cmd.fctype", {"0x01", "0x04", "0x00", "0x04", "0x01"}},
        {"nvme.fabrics.cmd.connect.qid", {"0", "1"}},
        {"nvme.fabrics.cmd.connect.sqsize", {"31", "127"}},
        {"nvme.fabrics.cmd.connect.kato", {"0", "0"}},
        {"nvme.fabrics.cmd.connect.data.cntrlid", {"0xffff", "0x0001"}},
        {"nvme.fabrics.cmd.connect.data.subnqn", {long_nqn, long_nqn}},
        {"nvme.fabrics.cmd.connect.data.hostnqn", {nvmfctltest::kGoldenHostNqn, nvmfctltest::kGoldenHostNqn}},
        {"nvme.fabrics.cmd.prop_get_set.offset", {"0x00000000", "0x00000014", "0x0000001c"}},
        {"nvme.fabrics.prop_get_set.cc.en", {"0x00000001"}},
        {"nvme.fabrics.prop_get_set.cc.iosqes", {"6"}},
        {"nvme.fabrics.prop_get_set.cc.iocqes", {"4"}},
        {"nvme.fabrics.prop_get.ccap.mqes", {"127"}},
        {"nvme.fabrics.prop_get.ccap.to", {"15"}},
        {"nvme.fabrics.prop_get_set.csts.rdy", {"0x00000001"}},
        {"nvme.fabrics.cqe.connect.cntrlid", {"0x0001", "0x0001"}},
        {"nvme.cmd.opc", {"0x02", "0x00"}},
        {"nvme.cmd.slba", {"0x0000000000000100"}},
        {"nvme.cmd.nlb", {"8"}},
        // The Fabrics commands' descriptors: the two Connects'.
        {"nvme.cmd.sgl.type", {"0x04", "0x04", "0x04", "0x04"}},
        {"nvme.cmd.sgl.subtype", {"0x0f", "0x0f", "0x0f", "0x00"}},
        {"nvme.cmd.sgl1.key", {"0x11223344", "0x11223345", "0xaabbccdd", "0x00000000"}},
        {"nvme.cmd.sgl1.len", {"1024", "1024", "4096", "0"}},
        {"nvme.cqe.cid", {"0x0001", "0x0005", "0x0003", "0x0004", "0x0002", "0x0006", "0x0007"}},
        {"nvme.cqe.status.sct", {"0x0000", "0x0000", "0x0000", "0x0000", "0x0000", "0x0002", "0x0000"}},
        {"nvme.cqe.status.sc", {"0x0000", "0x0000", "0x0000", "0x0000", "0x0000", "0x0081", "0x0000"}},
        {"nvme.cqe.status.dnr", {"0", "0", "0", "0", "0", "1", "0"}},
    };
    // One run for all the fields: a line per frame, a column per field.
    std::string command = tshark + "-T fields -E separator=/t -E occurrence=a";
    // The -e options follow the order of fields, so column i of the output belongs to fields[i].
    for (const Field& f : fields) command += std::string(" -e ") + f.name;
    ASSERT_TRUE(g7test::RunCommand(command + " 2>/dev/null", &out));
    std::vector<std::vector<std::string>> got(std::size(fields));
    // A frame without a field leaves its column empty and adds nothing. Several occurrences in one
    // frame arrive joined by commas and become separate values, so a value with a comma of its own
    // would be split too.
    for (const std::string& line : g7test::Split(out, '\n')) {
        const std::vector<std::string> columns = g7test::Split(line, '\t');
        for (size_t i = 0; i < columns.size() && i < got.size(); i++)
            if (!columns[i].empty())
                for (const std::string& v : g7test::Split(columns[i], ',')) got[i].push_back(v);
    }
    // Whole lists are compared, so a missing, extra or reordered value fails as well as a wrong
    // one. EXPECT_EQ lets the loop go on to the remaining fields and to the removal of the
    // capture.
    for (size_t i = 0; i < std::size(fields); i++) {
        SCOPED_TRACE(fields[i].name);
        EXPECT_EQ(got[i], fields[i].values);
    }
    std::filesystem::remove(pcap);
}

}  // namespace

// The iSER test target's own parser and protocol core: messages as an initiator sends
// them (iSER header, BHS, data), through framing, login, negotiation, CHAP and the full
// feature phase, with RDMA that always succeeds on zero-filled memory.
//
// Input: one byte of options (bit 0: the target asks for CHAP; bit 1: a login without
// authentication runs first, so the rest meets the full feature phase; bit 2: the target
// answers in Login Responses of at most 32 bytes of text, a longer answer in parts), then
// messages, each a little-endian 16-bit length and that many bytes.
#include "fuzz_input.h"

#include <cstring>

#include "target_core.h"

namespace {

using namespace isertgt;

struct ZeroIo : ConnectionIo {
    bool Send(const std::vector<uint8_t>& m, uint32_t) override { return m.size() >= kMessageHeaderSize; }
    bool RdmaWrite(uint32_t, uint64_t, const uint8_t*, size_t n) override { return n <= (1u << 20); }
    bool RdmaRead(uint32_t, uint64_t, uint8_t* p, size_t n) override
    {
        if (n > (1u << 20)) return false;
        std::memset(p, 0, n);
        return true;
    }
    void Disconnect() override {}
};

std::vector<uint8_t> LoginMessage(uint8_t csg, uint8_t nsg, const std::vector<KeyValue>& keys)
{
    Pdu p;
    p.bhs.set_opcode(kLoginRequest, true);
    p.bhs.b[1] = uint8_t(kLoginTransit | csg << 2 | nsg);
    p.bhs.b[8] = 0x40;
    p.bhs.set_u32(off::kItt, 1);
    p.bhs.set_u32(off::kCmdSn, 1);
    p.data = FormatKeys(keys);
    return BuildMessage(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzInput in(data, size);
    const uint8_t options = in.Byte();
    TargetConfig cfg;
    cfg.name = "iqn.2026-12.com.example.g7:fuzz";
    cfg.luns = {{0, 64}, {1, 8}};
    cfg.chap = (options & 1) != 0;
    cfg.initiators = {{"iqn.fuzz:host", "fuzz-secret-1"}};
    cfg.target_chap_secret = "fuzz-secret-2";
    if ((options & 4) != 0) cfg.login_response_segment = 32;
    TargetCore core(cfg);
    ZeroIo io;
    const int conn = core.Opened(&io, true);
    uint64_t now = 1;
    if ((options & 2) != 0 && !cfg.chap) {
        for (const auto& m : {LoginMessage(0, 1, {{"InitiatorName", "iqn.fuzz:host"}, {"TargetName", cfg.name},
                                                  {"AuthMethod", "None"}}),
                              LoginMessage(1, 3, {{"RDMAExtensions", "Yes"}})})
            core.Receive(conn, m.data(), m.size(), now);
    }
    while (!in.Empty()) {
        const uint16_t n = in.U16();
        const std::vector<uint8_t> m = in.Bytes(n);
        core.Receive(conn, m.data(), m.size(), now);
        now += 10'000;
        core.Poll(now);
    }
    now += 100'000'000;
    core.Poll(now);
    core.Closed(conn);
    return 0;
}

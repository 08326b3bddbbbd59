// The target's protocol core with a transport of the test: sends are kept, RDMA Reads
// and Writes go to buffers the test names by STag. No NDK, no machine: what the core
// decides shows directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "target_core.h"

namespace isertgt_test {

using namespace isertgt;

struct FakeIo : ConnectionIo {
    struct Sent {
        std::vector<uint8_t> bytes;
        uint32_t invalidate_stag;
    };
    std::vector<Sent> sent;
    std::map<uint32_t, std::pair<uint64_t, std::vector<uint8_t>>> regions;  // STag -> base offset, bytes
    bool disconnected = false;
    bool lost = false;  // what Lost() answers: the connection went away under a failed operation
    int rdma_ops = 0;

    bool Send(const std::vector<uint8_t>& m, uint32_t stag) override
    {
        sent.push_back({m, stag});
        return true;
    }
    uint8_t* At(uint32_t stag, uint64_t offset, size_t n)
    {
        auto it = regions.find(stag);
        if (it == regions.end() || offset < it->second.first || offset - it->second.first + n > it->second.second.size())
            return nullptr;
        return it->second.second.data() + (offset - it->second.first);
    }
    bool RdmaWrite(uint32_t stag, uint64_t offset, const uint8_t* p, size_t n) override
    {
        rdma_ops++;
        uint8_t* at = At(stag, offset, n);
        if (at != nullptr) std::memcpy(at, p, n);
        return at != nullptr;
    }
    bool RdmaRead(uint32_t stag, uint64_t offset, uint8_t* p, size_t n) override
    {
        rdma_ops++;
        uint8_t* at = At(stag, offset, n);
        if (at != nullptr) std::memcpy(p, at, n);
        return at != nullptr;
    }
    void Disconnect() override { disconnected = true; }
    bool Lost() const override { return lost; }
};

inline constexpr char kTargetName[] = "iqn.2026-12.com.example.g7:ram0";
inline constexpr char kHostName[] = "iqn.2026-12.com.example:host";

inline Pdu Login(uint8_t csg, uint8_t nsg, bool transit, const std::vector<KeyValue>& keys, uint16_t tsih = 0,
                 uint32_t itt = 0x10, uint32_t cmdsn = 1)
{
    Pdu p;
    p.bhs.set_opcode(kLoginRequest, true);
    p.bhs.b[1] = uint8_t((transit ? kLoginTransit : 0) | csg << 2 | (transit ? nsg : 0));
    const uint8_t isid[6] = {0x40, 0x00, 0x01, 0x37, 0x00, 0x01};
    std::memcpy(&p.bhs.b[off::kIsid], isid, 6);
    p.bhs.set_u16(off::kTsih, tsih);
    p.bhs.set_u32(off::kItt, itt);
    p.bhs.set_u16(off::kCid, 1);
    p.bhs.set_u32(off::kCmdSn, cmdsn);
    p.data = FormatKeys(keys);
    return p;
}

inline std::vector<KeyValue> FirstKeys(const std::string& auth = "None")
{
    return {{"InitiatorName", kHostName}, {"TargetName", kTargetName}, {"SessionType", "Normal"}, {"AuthMethod", auth}};
}

inline std::vector<KeyValue> OperationalKeys()
{
    return {{"RDMAExtensions", "Yes"}, {"HeaderDigest", "None"}, {"DataDigest", "None"},
            {"InitiatorRecvDataSegmentLength", "8192"}, {"ImmediateData", "Yes"}};
}

inline uint16_t StatusOf(const Pdu& p) { return uint16_t(p.bhs.b[off::kStatusClass] << 8 | p.bhs.b[off::kStatusDetail]); }

inline std::string Key(const Pdu& p, const std::string& key)
{
    std::vector<KeyValue> keys;
    std::string why;
    EXPECT_TRUE(ParseKeys(p.data.data(), p.data.size(), &keys, &why)) << why;
    for (const KeyValue& kv : keys)
        if (kv.key == key) return kv.value;
    return "<absent>";
}

class CoreTest : public ::testing::Test {
protected:
    // The test target (its portal unless `cfg` names others) on a connection through
    // `io` (the fixture's own unless a test brings an adapter of its own), iSER unless
    // `tcp`, nothing sent yet.
    void Make(TargetConfig cfg = {}, FakeIo* io = nullptr, bool tcp = false)
    {
        cfg.name = kTargetName;
        if (cfg.addresses.empty()) cfg.addresses = {"10.9.0.2:3260,1"};
        wire_ = io != nullptr ? io : &io_;
        taken_ = 0;
        core_ = std::make_unique<TargetCore>(cfg);
        conn_ = core_->Opened(wire_, true, tcp);
    }
    // A new target on a fresh connection, nothing sent yet: each case of a table starts here.
    void Remake(TargetConfig cfg = {})
    {
        io_ = FakeIo();
        Make(std::move(cfg));
    }
    // A fresh connection to the same target.
    void Reopen()
    {
        io_ = FakeIo();
        wire_ = &io_;
        taken_ = 0;
        conn_ = core_->Opened(&io_, true);
    }
    void Send(const Pdu& p, bool pad = true) { SendBytes(BuildMessage(p, pad)); }
    void SendBytes(const std::vector<uint8_t>& m)
    {
        core_->Receive(conn_, m.data(), m.size(), now_);
        core_->Poll(now_);
    }
    // The target's answers since the last call.
    std::vector<Pdu> Answers()
    {
        std::vector<Pdu> out;
        for (size_t i = taken_; i < wire_->sent.size(); i++) {
            Pdu p;
            EXPECT_EQ(ParseMessage(wire_->sent[i].bytes.data(), wire_->sent[i].bytes.size(), &p), FrameError::kNone);
            out.push_back(p);
        }
        taken_ = wire_->sent.size();
        return out;
    }
    std::optional<Pdu> Answer()
    {
        auto a = Answers();
        EXPECT_LE(a.size(), 1u);
        if (a.empty()) return std::nullopt;
        return a.back();
    }
    void LoginToFullFeature(std::vector<KeyValue> op = OperationalKeys())
    {
        Send(Login(0, 1, true, FirstKeys()));
        auto a = Answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(StatusOf(*a), 0);
        Send(Login(1, 3, true, op));
        a = Answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(StatusOf(*a), 0) << (core_->Refusals().empty() ? "" : core_->Refusals().back().detail);
        tsih_ = a->bhs.u16(off::kTsih);
    }
    std::vector<std::string> RefusalKinds()
    {
        std::vector<std::string> k;
        for (const Refusal& r : core_->Refusals()) k.push_back(r.kind);
        return k;
    }

    FakeIo io_;
    FakeIo* wire_ = &io_;  // the connection's adapter
    std::unique_ptr<TargetCore> core_;
    int conn_ = 0;
    size_t taken_ = 0;
    uint64_t now_ = 1000;
    uint16_t tsih_ = 0;
};

}  // namespace isertgt_test

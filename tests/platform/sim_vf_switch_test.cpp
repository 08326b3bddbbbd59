// The adapter's switch between port 0 and its virtual functions: a function gets the
// frames for its address (and every broadcast) of its VLAN, with its tag, and the adapter's
// own VIs not the unicast ones; a function's frames leave by the port with its VLAN.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::array<uint8_t, 6> kFunctionMac{0x02, 0x47, 0x37, 0x00, 0x10, 0x00};
constexpr std::array<uint8_t, 6> kOtherMac{0x02, 0x47, 0x37, 0x00, 0x20, 0x00};
constexpr std::array<uint8_t, 6> kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Protocol and payload length are fixed, so equal arguments should give equal bytes; the tests
// rebuild a frame this way to compare it with what was delivered. An empty vlan leaves the frame
// untagged.
Bytes Frame(const std::array<uint8_t, 6>& dst, std::optional<uint16_t> vlan)
{
    g7::FrameFields f;
    f.dst_mac = dst;
    f.vlan_tci = vlan;
    f.l4 = g7::kIpProtoUdp;
    f.payload_length = 80;
    return g7::BuildFrame(f);
}

class SimVfSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g7::MachineScope scope(machine_);
        g7::SimAdapterConfig config{};
        config.chip = g7::ChipGeneration::G9;
        adapter_ = std::make_unique<g7::SimAdapter>(machine_, config);
        // The bytes are copied under mu_, so a test can look at them after the handler has
        // returned.
        adapter_->SetPortTransmitHandler(0, [this](ULONG, const uint8_t* frame, size_t length) {
            std::lock_guard<std::mutex> lk(mu_);
            on_wire_.emplace_back(frame, frame + length);
        });
    }
    void TearDown() override
    {
        {
            g7::MachineScope scope(machine_);
            // Faults are read before reset() destroys the adapter, which has to happen inside the
            // scope and ahead of machine_.Shutdown(). front() is evaluated only when the check
            // fails, so it is not called on an empty list.
            const auto faults = adapter_->Faults();
            EXPECT_TRUE(faults.empty()) << faults.front();
            adapter_.reset();
        }
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    void Attach(USHORT vlan)
    {
        adapter_->AttachVirtualFunction(0, kFunctionMac.data(), vlan, [this](const uint8_t* frame, size_t length) {
            std::lock_guard<std::mutex> lk(mu_);
            to_function_.emplace_back(frame, frame + length);
        });
    }
    uint64_t PortFrames() { return adapter_->ReceiveCounters().frames; }

    g7::Machine machine_{g7::MachineConfig{}};
    std::unique_ptr<g7::SimAdapter> adapter_;
    // The adapter's handlers use mu_ and the two vectors, which are declared after adapter_ and so
    // would be destroyed before it; the reset in TearDown ends the adapter while they still exist.
    std::mutex mu_;
    std::vector<Bytes> to_function_, on_wire_;
};

TEST_F(SimVfSwitchTest, FunctionGetsItsAddressAndBroadcastsOfItsVlan)
{
    // The two results are separate because a matching broadcast goes to both sides, while a
    // unicast frame goes to just one. With function VLAN 7, a frame to kFunctionMac tagged 8
    // misses the function and counts at the adapter instead.
    struct Row {
        const char* what;
        USHORT function_vlan;
        std::array<uint8_t, 6> dst;
        std::optional<uint16_t> tag;
        bool to_function;
        bool to_adapter;
    } rows[] = {
        {"its address, no VLAN", 0, kFunctionMac, std::nullopt, true, false},
        {"another address", 0, kOtherMac, std::nullopt, false, true},
        {"broadcast", 0, kBroadcast, std::nullopt, true, true},
        {"tagged, function without VLAN", 0, kFunctionMac, 7, false, true},
        {"its VLAN", 7, kFunctionMac, 7, true, false},
        {"another VLAN", 7, kFunctionMac, 8, false, true},
        {"untagged, function with VLAN", 7, kFunctionMac, std::nullopt, false, true},
        {"broadcast of its VLAN", 7, kBroadcast, 7, true, true},
    };
    g7::MachineScope scope(machine_);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Attach(row.function_vlan);
        to_function_.clear();
        // The counter runs on across the rows, so each row checks only its own difference.
        const uint64_t before = PortFrames();
        const Bytes frame = Frame(row.dst, row.tag);
        adapter_->ReceiveFromPort(0, frame.data(), frame.size());
        EXPECT_EQ(PortFrames() - before, row.to_adapter ? 1u : 0u);
        // A mismatch ends the test here, so to_function_[0] below is sure to exist.
        ASSERT_EQ(to_function_.size(), row.to_function ? 1u : 0u);
        if (row.to_function) {
            EXPECT_EQ(to_function_[0], Frame(row.dst, row.tag));
        }
        adapter_->DetachVirtualFunction(0);
    }
    // A function gone gets nothing.
    to_function_.clear();
    // Same frame as in the first row, which reached the function while it was attached.
    const Bytes frame = Frame(kFunctionMac, std::nullopt);
    adapter_->ReceiveFromPort(0, frame.data(), frame.size());
    EXPECT_TRUE(to_function_.empty());
}

TEST_F(SimVfSwitchTest, FunctionsFramesLeaveByThePortWithItsVlan)
{
    g7::MachineScope scope(machine_);
    Attach(0);
    const Bytes plain = Frame(kOtherMac, std::nullopt);
    adapter_->TransmitFromVirtualFunction(0, plain.data(), plain.size());
    // The VLAN changes while the function stays attached; the same untagged bytes sent again must
    // then leave with tag 12.
    adapter_->SetVirtualFunctionVlan(0, 12);
    adapter_->TransmitFromVirtualFunction(0, plain.data(), plain.size());
    // Not attached (or removed): nothing leaves.
    adapter_->TransmitFromVirtualFunction(1, plain.data(), plain.size());
    // Three sends but two frames: the one from function 1, which was never attached, is dropped.
    ASSERT_EQ(on_wire_.size(), 2u);
    EXPECT_EQ(on_wire_[0], plain);
    EXPECT_EQ(on_wire_[1], Frame(kOtherMac, 12));
    EXPECT_EQ(adapter_->VirtualFunctionPortCounters(0).from_function, 2u);
}

}  // namespace

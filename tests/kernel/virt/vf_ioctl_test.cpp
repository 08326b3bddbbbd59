// The virtual function's control-device requests, reached as a tool reaches them: the
// adapter's DeviceIoctl operation is the virtual function's form for the case.
#include <gtest/gtest.h>

#include "kernel/ctl/ctl_fixture.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"
#include "virt/vf_mode.h"

namespace {

using ctltest::Answer;
using ctltest::Bytes;

// Sends control requests through an adapter whose DeviceIoctl entry is swapped for Vf_DeviceIoctl,
// then checks the status, the byte count and the effect on registers or trace settings. SetUp
// copies the adapter's operations table, replaces that one entry and points the adapter at the
// copy, so the other operations stay as they were. The register cases take their limits from the
// adapter's own window length rather than a fixed size. TearDown undoes the swap and restores the
// global trace level and flags, which one case overwrites.
class VfIoctlTest : public ctltest::ControlDeviceTest {
protected:
    void SetUp() override
    {
        ControlDeviceTest::SetUp();
        savedLevel_ = WindbgTraceLevel;
        savedFlags_ = WindbgTraceFlags;
        a_ = Up();
        n_ = nic(a_);
        saved_ = n_->NicModeOps;
        ops_ = *saved_;
        ops_.DeviceIoctl = Vf_DeviceIoctl;
        n_->NicModeOps = &ops_;
    }
    void TearDown() override
    {
        // ops_ dies with the fixture, so the adapter must stop pointing at it first. n_ is still
        // null if SetUp ended before setting it.
        if (n_ != nullptr) n_->NicModeOps = saved_;
        WindbgTraceLevel = savedLevel_;
        WindbgTraceFlags = savedFlags_;
        ControlDeviceTest::TearDown();
    }
    ULONG Window() const { return n_->ChildRecord.RegisterLength; }

    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    const NIC_MODE_OPS* saved_ = nullptr;
    NIC_MODE_OPS ops_{};
    ULONG savedLevel_ = 0, savedFlags_ = 0;
};

TEST_F(VfIoctlTest, RegisterAccessStaysInsideTheFunctionsWindow)
{
    const ULONG w = Window();
    // Keeps w - 4, w - 8 and w - 16 from wrapping below zero, since ULONG is unsigned.
    ASSERT_GE(w, 64u);
    // The whole access must fit, not just its start: 4 bytes at w - 2 would end at w + 2. In 32
    // bits 0xFFFFFFFE + 4 wraps to 2, which a check of the sum alone would accept.
    struct Row {
        const char* what;
        ULONG code;
        ULONG offset;
        ULONG out;
        NTSTATUS status;
    } rows[] = {
        {"32-bit read of the last 4 bytes", G7NIC_IOCTL_READ_REG32, w - 4, 32, STATUS_SUCCESS},
        {"32-bit read at the window size", G7NIC_IOCTL_READ_REG32, w, 32, STATUS_INVALID_PARAMETER},
        {"32-bit read at size - 2", G7NIC_IOCTL_READ_REG32, w - 2, 32, STATUS_INVALID_PARAMETER},
        {"64-bit read at size - 4", G7NIC_IOCTL_READ_REG64, w - 4, 32, STATUS_INVALID_PARAMETER},
        {"64-bit read at size - 8", G7NIC_IOCTL_READ_REG64, w - 8, 32, STATUS_SUCCESS},
        {"offset that wraps", G7NIC_IOCTL_READ_REG32, 0xFFFFFFFE, 32, STATUS_INVALID_PARAMETER},
        {"16-byte output", G7NIC_IOCTL_READ_REG32, 0, 16, (NTSTATUS)NDIS_STATUS_BUFFER_TOO_SHORT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Answer ans = Ioctl(a_, r.code, Bytes(32, {{0, r.offset}}), r.out);
        EXPECT_EQ(ans.status, r.status);
        EXPECT_EQ(ans.bytes, r.status == STATUS_SUCCESS ? 32u : 0u);
    }
}

// A write stores byte 24's value (32 or 64 bits) into the register inside the window,
// where a read finds it, and answers 32 bytes; a refused one leaves the registers as
// they were. (The fence after the store cannot be seen from here: the simulated adapter
// takes each store as it comes.)
TEST_F(VfIoctlTest, RegisterWritesLandInsideTheWindowAndRefusedOnesChangeNothing)
{
    const ULONG w = Window();
    // Room for a 64-bit write (w - 16 to w - 9) that stays clear of w - 4, which must still read
    // zero at the end.
    const ULONG reg = w - 16;
    auto read32 = [&](ULONG offset) { return Ioctl(a_, G7NIC_IOCTL_READ_REG32, Bytes(32, {{0, offset}}), 32).U32(24); };
    Answer written = Ioctl(a_, G7NIC_IOCTL_WRITE_REG32, Bytes(32, {{0, reg}, {24, 0x12345678}}), 0);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.bytes, 0u);  // nothing comes back into a tool's empty output
    EXPECT_EQ(read32(reg), 0x12345678u);
    // Little-endian halves: bytes 24 to 27 go to reg and bytes 28 to 31 to reg + 4, which the two
    // reads below confirm.
    written = Ioctl(a_, G7NIC_IOCTL_WRITE_REG64, Bytes(32, {{0, reg}, {24, 0x55667788}, {28, 0x11223344}}), 32);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.bytes, 32u);
    EXPECT_EQ(Ioctl(a_, G7NIC_IOCTL_READ_REG64, Bytes(32, {{0, reg}}), 32).U64(24), 0x1122334455667788ull);
    EXPECT_EQ(read32(reg + 4), 0x11223344u);

    struct Row {
        const char* what;
        ULONG code;
        ULONG offset;
        ULONG in;
        NTSTATUS status;
    } rows[] = {
        {"32-bit write at the window size", G7NIC_IOCTL_WRITE_REG32, w, 32, STATUS_INVALID_PARAMETER},
        {"32-bit write at size - 2", G7NIC_IOCTL_WRITE_REG32, w - 2, 32, STATUS_INVALID_PARAMETER},
        {"64-bit write at size - 4", G7NIC_IOCTL_WRITE_REG64, w - 4, 32, STATUS_INVALID_PARAMETER},
        {"offset that wraps", G7NIC_IOCTL_WRITE_REG64, 0xFFFFFFFC, 32, STATUS_INVALID_PARAMETER},
        {"16-byte request", G7NIC_IOCTL_WRITE_REG32, reg, 16, (NTSTATUS)NDIS_STATUS_BUFFER_TOO_SHORT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both halves carry the marker, so a refused write of either width would show if it
        // landed. Cutting the request to 16 bytes removes the value at byte 24 altogether.
        std::vector<uint8_t> in = Bytes(32, {{0, r.offset}, {24, 0xDEADBEEF}, {28, 0xDEADBEEF}});
        in.resize(r.in);
        Answer ans = Ioctl(a_, r.code, in, 32);
        EXPECT_EQ(ans.status, r.status);
        EXPECT_EQ(ans.bytes, 0u);
    }
    // The low half of the earlier 64-bit write, at the register the short request named.
    EXPECT_EQ(read32(reg), 0x55667788u);
    EXPECT_EQ(read32(w - 4), 0u);
    for (const auto& f : sim(a_).Faults()) ADD_FAILURE() << "adapter fault: " << f;
}

TEST_F(VfIoctlTest, OnlyTheFunctionsCodesAreServed)
{
    EXPECT_EQ(Ioctl(a_, G7NIC_IOCTL_MDIO, Bytes(16), 16).status, STATUS_NOT_SUPPORTED);
    // Another transfer method than buffered.
    EXPECT_EQ(Ioctl(a_, G7NIC_IOCTL_READ_REG32 | 1, Bytes(32), 32).status, STATUS_NOT_SUPPORTED);
    Answer ids = Ioctl(a_, G7NIC_IOCTL_GET_TID_INFO, {}, 60);
    EXPECT_EQ(ids.status, STATUS_SUCCESS);
}

TEST_F(VfIoctlTest, TraceParametersSetOrRestoreTheGates)
{
    EXPECT_EQ(Ioctl(a_, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(12, {{0, 0}, {4, 15}, {8, 0xFFFE}}), 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(WindbgTraceLevel, 15u);
    EXPECT_EQ(WindbgTraceFlags, 0xFFFEu);
    // Flags of 0xFFFF bring back level 4 and flags 0x2189; the level of 15 sent along is ignored.
    EXPECT_EQ(Ioctl(a_, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(12, {{0, 0}, {4, 15}, {8, 0xFFFF}}), 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(WindbgTraceLevel, 4u);
    EXPECT_EQ(WindbgTraceFlags, 0x2189u);
    // Eight bytes: logged as invalid, nothing changed, success.
    WindbgTraceLevel = 3;
    // The request ends before the flags at byte 8. Level 3 differs from both the 5 sent and the
    // restored 4, so either change would be noticed.
    EXPECT_EQ(Ioctl(a_, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(8, {{0, 0}, {4, 5}}), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(WindbgTraceLevel, 3u);
}

}  // namespace

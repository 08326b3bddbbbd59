// A tool's handle to a device: opened by its Win32 name as its security descriptor
// allows, requests that carry the file object from user mode, buffered answers copied
// back no further than the driver reported (and never past the tool's buffer), and the
// address-to-text routines tools' answers are printed with.
#include "g7/tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/security.h"
#include <ip2string.h>

namespace {

// SetUp publishes one device under a symbolic link, and its handler notes in seen_ what each
// create, cleanup, close and device control request carried. The handle tests open that device
// through g7::ToolHandle::Open as some account, then compare what the tool got back with what
// reached the driver. report_ sets the byte count the handler claims, so a test can put it below
// or above the size of the tool's buffer. The descriptor table calls the SDDL functions directly,
// and the address text test needs neither machine nor device.
constexpr ULONG kIoctl = CTL_CODE(0x12, 0x901, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// Copied out of the IRP before it is completed, because the IRP must not be read afterwards. The
// file pointer carries no reference: compare it, but do not dereference it once the handle is
// closed.
struct Seen {
    UCHAR major;
    PFILE_OBJECT file;
    KPROCESSOR_MODE mode;
};

class ToolHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scope is entered before the device is made and left after the device is gone, so the
        // kernel calls here and in TearDown run within it.
        scope_ = std::make_unique<g7::MachineScope>(machine_);
        device_ = std::make_unique<g7::PlatformDevice>("\\Device\\Tool0", FILE_DEVICE_NETWORK);
        UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\Tool0");
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\Tool0");
        ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
            device_->OnMajor(major, [this](PDEVICE_OBJECT, PIRP irp) {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
                // Recorded ahead of IoCompleteRequest, so the entry is there by the time the
                // tool's call returns.
                seen_.push_back({stack->MajorFunction, stack->FileObject, irp->RequestorMode});
                ULONG_PTR information = 0;
                if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                    // Answers the input's first byte + 1 in every output byte, and reports
                    // `report` bytes.
                    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
                    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
                    // Input and output share SystemBuffer in a buffered request, so the first
                    // input byte is read before memset overwrites it. An input of 0x41 answers
                    // 0x42, and no input answers 0.
                    const UCHAR value = buffer != nullptr && stack->Parameters.DeviceIoControl.InputBufferLength != 0
                                            ? static_cast<UCHAR>(buffer[0] + 1)
                                            : 0;
                    // Fills the whole output length even when report_ is smaller, so a copy that
                    // ignored the reported count would show up in the tool's buffer.
                    if (buffer != nullptr) memset(buffer, value, out);
                    information = report_ == ~0u ? out : report_;
                }
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = information;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            });
        }
    }
    // Undoes SetUp in reverse: the link, then the device, then the scope. Shutdown comes last
    // because whatever still exists by then becomes a finding, and each finding fails the test.
    void TearDown() override
    {
        UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\Tool0");
        IoDeleteSymbolicLink(&link);
        device_.reset();
        scope_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    std::unique_ptr<g7::PlatformDevice> device_;
    std::vector<Seen> seen_;
    ULONG report_ = ~0u;  // all of the output
};

TEST_F(ToolHandleTest, OpensAsTheDescriptorAllowsAndClosesWithCleanupAndClose)
{
    // Full access for SY and BA with no entry for anyone else: the User case is refused because
    // nothing grants it, not because an entry denies it.
    ASSERT_EQ(g7::SetDeviceSecurity(device_->device(), u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"), STATUS_SUCCESS);
    struct Case {
        g7::Account account;
        NTSTATUS status;
    };
    for (const Case& c : {Case{g7::Account::LocalSystem, STATUS_SUCCESS}, Case{g7::Account::Administrator, STATUS_SUCCESS},
                          Case{g7::Account::User, STATUS_ACCESS_DENIED}}) {
        SCOPED_TRACE(g7::AccountName(c.account));
        // Drops the previous account's requests, so that indexes 0 to 2 below belong to this open
        // alone.
        seen_.clear();
        std::unique_ptr<g7::ToolHandle> tool;
        ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\Tool0", c.account, &tool), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(tool, nullptr);
            EXPECT_TRUE(seen_.empty()) << "a refused open reaches the driver";
            continue;
        }
        EXPECT_EQ(tool->device(), device_->device());
        EXPECT_EQ(tool->Close(), STATUS_SUCCESS);
        ASSERT_EQ(seen_.size(), 3u);
        EXPECT_EQ(seen_[0].major, IRP_MJ_CREATE);
        EXPECT_EQ(seen_[1].major, IRP_MJ_CLEANUP);
        EXPECT_EQ(seen_[2].major, IRP_MJ_CLOSE);
        for (const Seen& s : seen_) {
            EXPECT_NE(s.file, nullptr);
            EXPECT_EQ(s.file, seen_[0].file) << "one file object from open to close";
            EXPECT_EQ(s.mode, UserMode);
        }
    }
    std::unique_ptr<g7::ToolHandle> tool;
    // LocalSystem would pass the descriptor, so this failure comes from the missing name and not
    // from an access check.
    EXPECT_EQ(g7::ToolHandle::Open("\\\\.\\Tool9", g7::Account::LocalSystem, &tool), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ToolHandleTest, DescriptorsGrantByAccountAndOrder)
{
    // The three account flags tell whether that account gets read and write together; one of the
    // two counts as false.
    struct Case {
        const char16_t* sddl;
        bool valid;
        bool system, admin, user;
    };
    // Entries are taken in order and grants add up: GR and then GW for BU together give a user
    // both rights. In the deny row, User and Administrator match BU and lose GW before the WD
    // entry is reached, while LocalSystem is outside BU and gets everything from WD. D:P has a
    // list with no entries, which grants nobody. The malformed rows expect false for each account,
    // so a string that does not parse must refuse and not fall open.
    const Case cases[] = {
        {u"", true, true, true, true},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", true, true, true, false},
        {u"D:P(A;;GA;;;WD)", true, true, true, true},
        {u"D:P", true, false, false, false},
        {u"O:BAG:SYD:(A;;GR;;;BU)(A;;GW;;;BU)", true, false, true, true},  // LocalSystem is not in BU
        {u"D:(A;;GR;;;BU)", true, false, false, false},  // read alone is not read and write
        {u"D:(D;;GW;;;BU)(A;;GA;;;WD)", true, true, false, false},
        {u"D:(A;;0x10000000;;;S-1-5-32-544)", true, false, false, false},  // a SID string names no alias here
        {u"D:(A;;0x10000000;;;BA)", true, true, true, false},
        {u"D:(A;;GA;;;XX)", false, false, false, false},
        {u"D:(A;;QQ;;;SY)", false, false, false, false},
        {u"D:(A;;GA;;SY)", false, false, false, false},
        {u"S:(AU;;GA;;;SY)", false, false, false, false},
        {u"D:(A;;GA;;;SY", false, false, false, false},
    };
    const ULONG desired = GENERIC_READ | GENERIC_WRITE;
    for (const Case& c : cases) {
        // Narrows each char16_t to char for the trace text, which loses nothing as the strings in
        // the table are plain ASCII.
        SCOPED_TRACE(std::string(c.sddl, c.sddl + std::char_traits<char16_t>::length(c.sddl)));
        EXPECT_EQ(g7::SddlValid(c.sddl), c.valid);
        EXPECT_EQ(g7::SddlGrants(c.sddl, g7::Account::LocalSystem, desired), c.system);
        EXPECT_EQ(g7::SddlGrants(c.sddl, g7::Account::Administrator, desired), c.admin);
        EXPECT_EQ(g7::SddlGrants(c.sddl, g7::Account::User, desired), c.user);
    }
    EXPECT_EQ(g7::SetDeviceSecurity(device_->device(), u"D:(A;;GA;;;XX)"), STATUS_INVALID_PARAMETER);
}

TEST_F(ToolHandleTest, BufferedAnswersComeBackAsFarAsReported)
{
    std::unique_ptr<g7::ToolHandle> tool;
    ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\Tool0", g7::Account::User, &tool), STATUS_SUCCESS);
    UCHAR in[4] = {0x41, 0, 0, 0};
    // Twice the 8 bytes the tool is told about; the 0xEE bytes in the upper half reveal a write
    // past the stated length.
    std::vector<UCHAR> out(16, 0xEE);
    g7::ToolResult r = tool->DeviceIoControl(kIoctl, in, sizeof(in), out.data(), 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(out, (std::vector<UCHAR>{0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                       0xEE, 0xEE, 0xEE}));
    ASSERT_EQ(seen_.back().major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seen_.back().file, seen_.front().file);
    EXPECT_EQ(seen_.back().mode, UserMode);
    // The handler still writes 0x42 to all 8 bytes of the system buffer but reports 3. So out[2]
    // changes and out[3] keeps 0xEE only if the copy back goes by the reported count.
    report_ = 3;
    out.assign(16, 0xEE);
    r = tool->DeviceIoControl(kIoctl, in, sizeof(in), out.data(), 8);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_EQ(out[2], 0x42);
    EXPECT_EQ(out[3], 0xEE) << "copied back beyond what the driver reported";
    EXPECT_EQ(tool->Close(), STATUS_SUCCESS);
    EXPECT_EQ(tool->DeviceIoControl(kIoctl, in, sizeof(in), out.data(), 8).status, STATUS_INVALID_HANDLE);
}

using ToolHandleDeathTest = ToolHandleTest;

// EXPECT_DEATH runs the request in a child process, which the finding ends; the parent never sends
// it and tears down normally. The DeathTest suffix makes GoogleTest run this suite ahead of
// ordinary ones. A report of 9 against an 8-byte buffer is the smallest excess.
TEST_F(ToolHandleDeathTest, ADriverReportingMoreThanTheOutputHoldsIsAVerifierFinding)
{
    std::unique_ptr<g7::ToolHandle> tool;
    ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\Tool0", g7::Account::User, &tool), STATUS_SUCCESS);
    report_ = 9;
    UCHAR in[4] = {1, 2, 3, 4};
    UCHAR out[8];
    EXPECT_DEATH(tool->DeviceIoControl(kIoctl, in, sizeof(in), out, sizeof(out)), "above its output length 8");
    report_ = ~0u;
}

// The address texts: RFC 5952's recommended forms.
TEST(AddressToString, Ipv4AndIpv6TextsInTheirRecommendedForms)
{
    struct Case {
        std::vector<UCHAR> bytes;
        const char* text;
    };
    // Stores each group high byte first, the order an IN6_ADDR holds in memory: 0x2001 becomes
    // 0x20, 0x01.
    auto v6 = [](std::initializer_list<USHORT> groups) {
        std::vector<UCHAR> b;
        for (USHORT g : groups) {
            b.push_back(UCHAR(g >> 8));
            b.push_back(UCHAR(g));
        }
        return b;
    };
    // The number of bytes picks the routine below: 4 for IPv4, otherwise 16 for IPv6. In the last
    // row the groups 0xc000 and 0x0280 are the bytes 192, 0, 2 and 128, printed dotted after the
    // ffff group.
    const Case cases[] = {
        {{192, 168, 7, 1}, "192.168.7.1"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {v6({0x2001, 0xdb8, 0, 0, 0, 0, 2, 1}), "2001:db8::2:1"},
        {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},      // the first of equal runs
        {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},             // the longest run
        {v6({0x2001, 0xDB8, 0xAAAA, 0, 0, 0, 0, 0xBBBB}), "2001:db8:aaaa::bbbb"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
        {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280}), "::ffff:192.0.2.128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char text[INET6_ADDRSTRLEN];
        // With no zero bytes in the buffer beforehand, EXPECT_STREQ also proves that the routine
        // wrote the terminator.
        memset(text, 'x', sizeof(text));
        char* end;
        if (c.bytes.size() == 4) {
            IN_ADDR a;
            memcpy(&a, c.bytes.data(), 4);
            end = RtlIpv4AddressToStringA(&a, text);
        } else {
            IN6_ADDR a;
            memcpy(&a, c.bytes.data(), 16);
            end = RtlIpv6AddressToStringA(&a, text);
        }
        EXPECT_STREQ(text, c.text);
        // The routines return the address of the terminator, not the start of the text.
        EXPECT_EQ(end, text + strlen(c.text));
    }
    // The Ex forms with a port and a scope, and their room.
    IN6_ADDR a{};
    a.u.Byte[0] = 0xfe;
    a.u.Byte[1] = 0x80;
    a.u.Byte[15] = 1;
    char text[INET6_ADDRSTRLEN];
    ULONG room = sizeof(text);
    // The port is passed in network byte order, hence the swap. room goes in as the buffer's size
    // and comes back as the characters used, terminator included: 16 + 1 = 17 here.
    EXPECT_EQ(RtlIpv6AddressToStringExA(&a, 4, RtlUshortByteSwap(4791), text, &room), STATUS_SUCCESS);
    EXPECT_STREQ(text, "[fe80::1%4]:4791");
    EXPECT_EQ(room, strlen(text) + 1);
    // Too small for the text, so the call fails but still sets room to the 17 characters it needs.
    room = 5;
    EXPECT_EQ(RtlIpv6AddressToStringExA(&a, 4, RtlUshortByteSwap(4791), text, &room), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(room, 17u);
    IN_ADDR v4;
    // On a little-endian machine this value lies in memory as 0a 00 00 01, which is network order.
    v4.s_addr = 0x0100000a;  // 10.0.0.1
    // room still holds 17 from the failed call, so it is set back to the real size of the buffer.
    room = sizeof(text);
    EXPECT_EQ(RtlIpv4AddressToStringExA(&v4, RtlUshortByteSwap(80), text, &room), STATUS_SUCCESS);
    EXPECT_STREQ(text, "10.0.0.1:80");
}

}  // namespace

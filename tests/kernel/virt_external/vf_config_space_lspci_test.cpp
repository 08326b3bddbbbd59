// A virtual function's configuration space as the host's NDIS reads it through the
// physical function (the bus's configuration read, with the vendor id the driver puts in
// for the function's 0xFFFF) is decoded by a PCI tool written by others (lspci reading a
// dump file): the vendor is the substituted one, and its capability chain is walked to
// the PCI Express capability with nothing broken or looping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "command_output.h"
#include "g7/ndis_oid.h"
#include "switch_request.h"
#include "virt/sriov_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using virttest::NdisHeader;
using virttest::PutField;

bool LspciInstalled() { return system("command -v lspci >/dev/null 2>&1") == 0; }

// The dump `lspci -x` writes and `lspci -F` reads: a slot line, then 16 bytes a line,
// each line headed by its offset.
std::string Dump(const Bytes& config)
{
    std::string text = "00:01.0 Ethernet controller: function\n";
    char cell[8];
    for (size_t row = 0; row < config.size(); row += 16) {
        snprintf(cell, sizeof(cell), "%02x:", static_cast<unsigned>(row & 0xF0));
        text += cell;
        for (size_t i = row; i < row + 16 && i < config.size(); i++) {
            snprintf(cell, sizeof(cell), " %02x", config[i]);
            text += cell;
        }
        text += "\n";
    }
    return text + "\n";
}

class VfConfigSpaceLspciTest : public nictest::NicAdapterTest {
protected:
    static g7::BusChildConfig SriovChild()
    {
        g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        c.capability_flags |= VBD_CAP_SRIOV;
        c.vf_count = 2;
        c.vf_device_word = 0x1F340000;
        c.max_vis = 16;
        return c;
    }

    NDIS_STATUS Oid(size_t a, NDIS_REQUEST_TYPE type, NDIS_OID oid, Bytes* b, std::optional<ULONG> input = std::nullopt)
    {
        g7::NdisOidOptions o;
        o.input_length = input;
        return g7::NdisOidRequest(ndis(a), type, oid, b, o).status;
    }
};

TEST_F(VfConfigSpaceLspciTest, LspciDecodesTheFunctionsConfigSpace)
{
    if (!LspciInstalled()) GTEST_SKIP() << "lspci is not installed (scripts/setup.sh test)";
    g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
    g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
    const size_t a = AddBusAdapter(SriovChild());
    SetAdapterDword(a, "*SRIOV", 1);
    SetAdapterDword(a, "*SriovPreferred", 1);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    Bytes sw = virttest::CreateSwitchRequest();
    ASSERT_EQ(Oid(a, NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &sw), NDIS_STATUS_SUCCESS);
    Bytes vf = NdisHeader(G7NIC_VF_PARAMS_SIZE);
    const UCHAR mac[6] = {0x02, 0x16, 0x3e, 0x11, 0x22, 0x33};
    std::memcpy(vf.data() + G7NIC_VF_PARAMS_PERM_MAC, mac, 6);
    ASSERT_EQ(Oid(a, NdisRequestMethod, OID_NIC_SWITCH_ALLOCATE_VF, &vf), NDIS_STATUS_SUCCESS);
    USHORT id;
    std::memcpy(&id, vf.data() + G7NIC_VF_PARAMS_VF_ID, sizeof(id));

    // All 256 bytes in one read, as NDIS asks for them.
    constexpr ULONG kHeader = 20, kSpace = 256;
    Bytes read = NdisHeader(kHeader + kSpace);
    PutField<USHORT>(read, 4, id);
    PutField<ULONG>(read, 8, 0);
    PutField<ULONG>(read, 12, kSpace);
    PutField<ULONG>(read, 16, kHeader);
    ASSERT_EQ(Oid(a, NdisRequestMethod, OID_SRIOV_READ_VF_CONFIG_SPACE, &read, kHeader), NDIS_STATUS_SUCCESS);
    const Bytes config(read.begin() + kHeader, read.begin() + kHeader + kSpace);

    char path[] = "/tmp/g7-vf-config-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << Dump(config);
    std::string out;
    const bool ran = g7test::RunCommand(std::string("lspci -F ") + path + " -vvv -nn 2>&1", &out);
    unlink(path);
    ASSERT_TRUE(ran) << out;

    char vendor[16];
    snprintf(vendor, sizeof(vendor), "[%04x:1f34]", G7NIC_PCI_VENDOR_ID);
    EXPECT_NE(out.find(vendor), std::string::npos) << "vendor and device ids:\n" << out;
    EXPECT_NE(out.find("[0200]"), std::string::npos) << "an Ethernet controller:\n" << out;
    // The chain from 0x34: power management, MSI-X, then the PCI Express capability.
    EXPECT_NE(out.find("Capabilities: [40] Power Management"), std::string::npos) << out;
    EXPECT_NE(out.find("Capabilities: [50] MSI-X"), std::string::npos) << out;
    EXPECT_NE(out.find("Capabilities: [70] Express"), std::string::npos) << out;
    EXPECT_NE(out.find("FLReset+"), std::string::npos) << "function-level reset offered:\n" << out;
    EXPECT_EQ(out.find("chain broken"), std::string::npos) << out;
    EXPECT_EQ(out.find("chain looped"), std::string::npos) << out;

    Bytes del = NdisHeader(12);
    EXPECT_EQ(Oid(a, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &del), NDIS_STATUS_SUCCESS);
}

}  // namespace

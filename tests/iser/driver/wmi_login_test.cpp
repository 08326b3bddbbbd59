// LoginToTarget through WMI, as the system's iSCSI service asks for it, against the
// scripted target of the login fixture: the request stays pending until the login ends.
#include <cstring>

#include "driver/wmi_methods.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

void Put32(std::vector<UCHAR>& in, ULONG offset, ULONG v) { std::memcpy(in.data() + offset, &v, 4); }

void PutCounted(std::vector<UCHAR>& in, ULONG offset, const char* text)
{
    const USHORT bytes = static_cast<USHORT>(2 * std::strlen(text));
    std::memcpy(in.data() + offset, &bytes, 2);
    for (size_t i = 0; text[i] != 0; i++) in[offset + 2 + 2 * i] = static_cast<UCHAR>(text[i]);
}

class IserWmiLoginTest : public IserLoginTest {
protected:
    std::vector<UCHAR> Input(ULONG sessionType)
    {
        std::vector<UCHAR> in(ISER_LOGIN_INPUT_MINIMUM, 0);
        Put32(in, ISER_LOGIN_SESSION_TYPE, sessionType);
        Put32(in, 48, 1);
        Put32(in, 52, V4("10.1.0.9"));
        Put32(in, 600, 3260);
        PutCounted(in, 620, kHost);
        PutCounted(in, 1580, kTarget);
        Put32(in, 2032, 0xFFFFFFFF);
        Put32(in, 2036, 0xFFFFFFFF);
        return in;
    }

    g7::StorportTicket Submit(const std::vector<UCHAR>& input)
    {
        g7::StorportRequest r = Request(SRB_FUNCTION_WMI, 0, static_cast<ULONG>(input.size()), 120);
        r.wmi_sub_function = IRP_MN_EXECUTE_METHOD;
        r.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
        r.wmi_guid = *ext_->WmiLibContext.GuidList[0].Guid;
        r.wmi_item_or_method_id = ISCSI_WMI_LOGIN_TO_TARGET;
        r.wmi_input_size = static_cast<ULONG>(input.size());
        std::memcpy(r.data.data(), input.data(), input.size());
        return g7::StorportSubmit(adapter_, r);
    }

    static ULONG U32(const g7::StorportResult& r, size_t at = 0)
    {
        ULONG v = 0;
        std::memcpy(&v, r.data.data() + at, 4);
        return v;
    }
    static ULONG64 U64(const g7::StorportResult& r, size_t at)
    {
        ULONG64 v = 0;
        std::memcpy(&v, r.data.data() + at, 8);
        return v;
    }
};

TEST_F(IserWmiLoginTest, ALoginReachesTheTargetAndIsAnsweredWithItsSession)
{
    const auto ticket = Submit(Input(2));
    ASSERT_TRUE(WaitForSends(1));
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << "pending while the login runs";
    const SentMessage request = Sends().back();
    EXPECT_NE(ValueOf(std::string(reinterpret_cast<const char*>(request.bytes.data()) + 76,
                                  request.bytes.size() - 76),
                      "TargetName"),
              "");
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    machine_.Drain();
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result->data_transfer_length, 24u);
    EXPECT_EQ(U32(*result), 0u);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(U64(*result, 8), reinterpret_cast<ULONG64>(connection->osock.login));
    EXPECT_EQ(U64(*result, 16), reinterpret_cast<ULONG64>(connection));
    EXPECT_STREQ(static_cast<plogin*>(connection->osock.login)->TargetName, kTarget);
    EXPECT_EQ(ext_->pendingWMI, 0);
    PeerDisconnects();
}

TEST_F(IserWmiLoginTest, AFailedLoginIsAnsweredWithItsDiscoveryStatus)
{
    const auto ticket = Submit(Input(2));
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage request = Sends().back();
    CompletePosted();
    // Status class 2, detail 1: authentication failure.
    Deliver(LoginResponse(request, 0x87, "", 2, 1));
    machine_.Drain();
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(U32(*result), 0xEFFF0009u);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) EXPECT_EQ(ext_->targetIdSlots[id].flags, 0) << id;
    machine_.Drain();
}

TEST(IserWmiLoginStatus, ReasonsMapToTheirDiscoveryStatuses)
{
    const std::pair<ULONG, ULONG> table[] = {{0, 0},           {2, 0xEFFF0003}, {3, 0xEFFF0014}, {4, 0xEFFF0009},
                                             {5, 0xEFFF0008}, {6, 0xEFFF0012}, {9, 0xEFFF0002}, {17, 0xEFFF000A},
                                             {15, static_cast<ULONG>(STATUS_UNSUCCESSFUL)}};
    for (const auto& [reason, status] : table) EXPECT_EQ(WmiStatusOfLoginReason(reason), status) << reason;
}

}  // namespace
}  // namespace iser_test

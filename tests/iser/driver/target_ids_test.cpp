// Target id slots: reservations at start and for persistent targets being added, the
// lookup by name, and their bounds.
#include "driver/logical_units.h"
#include "driver/login.h"
#include "iser_fixture.h"

namespace iser_test {
namespace {

// Fills, queries and clears the adapter's target id slots directly, with no login sent by the
// tests themselves. Each test starts from a started adapter whose start-up events have been taken,
// because later checks compare the whole event list. Slots a test reserves are given back through
// UnMarkPLTargetId or by freeing the login record that holds them.
class IserTargetIdTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Start();
        TakeEvents();
    }
};

TEST_F(IserTargetIdTest, The67thTemporaryReservationFails)
{
    for (ULONG i = 0; i < ISER_MAX_TARGETS; i++) {
        ULONG id = 99;
        // The same name is passed each time and still gets a new slot: temporary reservations are
        // not matched by name, and ids are handed out lowest first.
        ASSERT_EQ(TemporarilyReserveTargetId(ext_, &id, "iqn.2024-01.com.example:t"), STATUS_SUCCESS);
        EXPECT_EQ(id, i);
        EXPECT_EQ(ext_->targetIdSlots[i].flags, TARGET_ID_TEMPORARY);
    }
    ULONG id = 99;
    EXPECT_EQ(TemporarilyReserveTargetId(ext_, &id, "iqn.2024-01.com.example:t"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(id, 99u);
    // The last event is still that of the last success, id 65 of slots 0 to 65, so the refused
    // call logs nothing.
    EXPECT_EQ(TakeEvents().back(), "Target id 65 temporarily reserved");
    for (ULONG i = 0; i < ISER_MAX_TARGETS; i++) UnMarkPLTargetId(ext_, i);
}

TEST_F(IserTargetIdTest, TheNewestGenerationOfANameWinsAndTemporaryOnesNever)
{
    const char* name = "iqn.2024-01.com.example:disk9";
    plogin* first = AllocTargetLoginInfo(ext_, TRUE, name);
    // A second record under the same name takes its own slot, which leaves two candidates for the
    // lookup below.
    plogin* second = AllocTargetLoginInfo(ext_, TRUE, name);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ULONG id = 99;
    ASSERT_EQ(QueryTargetId(ext_, &id, name), STATUS_SUCCESS);
    EXPECT_EQ(id, second->TargetId);
    ULONG temporary = 99;
    ASSERT_EQ(TemporarilyReserveTargetId(ext_, &temporary, "iqn.2024-01.com.example:other"), STATUS_SUCCESS);
    EXPECT_EQ(QueryTargetId(ext_, &id, "iqn.2024-01.com.example:other"), STATUS_UNSUCCESSFUL)
        << "a temporary reservation has no generation";
    EXPECT_EQ(QueryTargetId(ext_, &id, "iqn.2024-01.com.example:none"), STATUS_UNSUCCESSFUL);
    UnMarkPLTargetId(ext_, temporary);
    FreeTargetLoginInfo(ext_, first);
    FreeTargetLoginInfo(ext_, second);
}

TEST_F(IserTargetIdTest, StoredIdsOutOfBoundOrInConflictAreRefusedWithTheirWarnings)
{
    // 70 lies past the last slot, 65.
    EXPECT_EQ(ReserveTargetId(ext_, 70, "iqn.a"), STATUS_SUCCESS) << "warned, nothing reserved";
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Target id out of bound/invalid!!"});
    EXPECT_EQ(ReserveTargetId(ext_, 3, "iqn.a"), STATUS_SUCCESS);
    EXPECT_EQ(ext_->targetIdSlots[3].flags, TARGET_ID_PERSISTENT);
    EXPECT_EQ(ReserveTargetId(ext_, 3, "iqn.b"), STATUS_UNSUCCESSFUL);
    // Exactly two events: the successful reservation of slot 3 before the conflict logged none.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Target id conflict in persistent login",
                                                      "Try recreating persistent logins"}));
    EXPECT_STREQ(ext_->targetIdSlots[3].name, "iqn.a");
    UnMarkPLTargetId(ext_, 70);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Target id out of bound/invalid!!"});
    UnMarkPLTargetId(ext_, 3);
    EXPECT_EQ(ext_->targetIdSlots[3].flags, 0);
}

}  // namespace
}  // namespace iser_test

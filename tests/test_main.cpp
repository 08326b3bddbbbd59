// Test entry shared by every test program.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Machines run threads; death tests must re-run the test binary rather than fork
    // a process that holds only the forking thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}

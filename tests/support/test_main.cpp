// The main of every test program: GoogleTest's, except that a run in which some test was
// skipped (GTEST_SKIP: a privilege, a program or an address this machine lacks) and none
// failed ends with MARROWDALE_TEST_SKIPPED_STATUS, which ctest shows as skipped instead of
// passed (see marrowdale_add_test). A failure still ends with 1, whatever else was skipped.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        return MARROWDALE_TEST_SKIPPED_STATUS;
    }
    return status;
}

// Directory registration: nothing to do unless configured; configured
// without a directory client, the start-up is reported in the error log and
// the server runs on.
#include "server/AppRegistration.h"

#include <string>

#include <gtest/gtest.h>

#include "database/dbbasics.h"
#include "tests/support/vordad_fixture.h"

namespace {

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = VordadProtocol::db_data_dir;
        VordadProtocol::db_data_dir = const_cast<char*>(dir_.path().c_str());
        VordadProtocol::settings.clear();
    }
    void TearDown() override {
        VordadProtocol::db_data_dir = saved_;
        VordadProtocol::settings.clear();
    }
    std::string errorLog() const { return vordatest::readFileText(dir_.path() + "/error_log.txt"); }

    vordatest::TempDir dir_{"registration"};
    char* saved_ = nullptr;
};

TEST_F(RegistrationTest, UnconfiguredStartupSucceedsAndWritesNothing) {
    bool another = false;
    EXPECT_FALSE(AppRegistration::isHRVConfigured());
    EXPECT_TRUE(AppRegistration::startup(another));
    EXPECT_FALSE(another);
    AppRegistration::updateBaseURL();
    AppRegistration::shutdown();
    EXPECT_FALSE(vordatest::fileExists(dir_.path() + "/error_log.txt"));
}

TEST_F(RegistrationTest, ConfiguredWithoutADirectoryClientFailsWithoutStoppingTheServer) {
    // Any value, even "False", turns registration on.
    VordadProtocol::settings["hrvEnabled"] = "False";
    bool another = false;
    EXPECT_TRUE(AppRegistration::isHRVConfigured());
    EXPECT_FALSE(AppRegistration::startup(another));
    EXPECT_FALSE(another);   // so the server runs on unregistered
    const std::string log = errorLog();
    EXPECT_NE(log.find(": Failed to initialize CWN library\n"), std::string::npos) << log;
}

TEST_F(RegistrationTest, LogMessageAppendsTimedLines) {
    AppRegistration::logMessage("first");
    AppRegistration::logMessage("second");
    const std::string log = errorLog();
    const size_t first = log.find(": first\n");
    const size_t second = log.find(": second\n");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
    EXPECT_GT(first, 0u);   // the time comes first

    // A data directory that cannot take the file is no failure.
    VordadProtocol::db_data_dir = const_cast<char*>("/nonexistent-vorda-dir");
    AppRegistration::logMessage("lost");
}

}  // namespace

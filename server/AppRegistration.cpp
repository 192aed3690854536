/*
 * Loads the notification settings into shared static fields at start-up and, when registration is
 * configured, logs one failure line to a text file in the data directory and returns false, which
 * leaves directoryConfigured false so that the shutdown and URL calls return at once.
 */
#include "server/AppRegistration.h"

#include "database/dbbasics.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"

bool AppRegistration::currentErnEnabled = false;
DataChangeNotifications::DcnEnableState AppRegistration::currentDcnState =
    DataChangeNotifications::NoProducer;
std::string AppRegistration::currentDcnBrokerUri;
std::string AppRegistration::currentDcnChannelName;
bool AppRegistration::directoryConfigured = false;

namespace {
const char DB_error_log_file[] = "error_log";
const char DB_text_ext[] = "txt";
}  // namespace

bool AppRegistration::startup(bool&) {
    // Runs before the configuration check, so the notification settings are filled in for an
    // unregistered server too.
    DataChangeNotifications::getNotificationSettings(currentErnEnabled, currentDcnState,
                                                     currentDcnBrokerUri, currentDcnChannelName);
    if (!isHRVConfigured()) return true;
    // No directory-server client is available to this server.
    directoryConfigured = false;
    logMessage("Failed to initialize CWN library");
    return false;
}

void AppRegistration::shutdown() {
    if (!isHRVConfigured() || !directoryConfigured) return;
}

void AppRegistration::updateBaseURL() {
    if (!directoryConfigured) return;
}

bool AppRegistration::isHRVConfigured() {
    std::string value;
    return VordadProtocol::getOptionValue("hrvEnabled", value);
}

std::string AppRegistration::fullFilename(const std::string& baseName) {
    // A std::string must not be built from a null pointer, so an unset data directory counts as
    // empty text and "error_log" becomes "/error_log.txt".
    std::string path(VordadProtocol::db_data_dir ? VordadProtocol::db_data_dir : "");
    path += '/';
    path += baseName;
    path += '.';
    path += DB_text_ext;
    return path;
}

void AppRegistration::logMessage(const std::string& text) {
    FILE* file = nullptr;
    if (sys_unix_open_file(fullFilename(DB_error_log_file).c_str(), SAppend, &file) || !file)
        return;
    char when[1000];
    timestamp_str(when, timestamp());
    // The text is passed as an argument, not as the format, so percent signs in it are printed
    // unchanged.
    fprintf(file, "%s: %s\n", when, text.c_str());
    sys_unix_close_file(file);
}

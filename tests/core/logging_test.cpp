/*
 * Checks the console format and the severity filter in a single test, because set-up holds for the
 * whole process and only the first call counts.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts how often a Counted is streamed, which shows whether a dropped record was still
// formatted.
int g_formatted = 0;

struct Counted {};
std::ostream& operator<<(std::ostream& out, const Counted&) {
    ++g_formatted;
    return out << "counted";
}

TEST(Logging, ErrorLinesAreMessageOnlyAndLowerSeveritiesAreDroppedUnformatted) {
    // Records before set-up are dropped (when this test runs first in its process).
    if (!strell::logging::enabled(strell::Severity::error)) {
        // Skipped when an earlier test in the process has already set the logger up.
        testing::internal::CaptureStderr();
        STRELL_LOG_ERROR << "before set-up";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

    strell::init_plog_all_statically_message_only_console_cerr(2);
    strell::init_plog_all_statically_message_only_console_cerr(6);  // later calls change nothing

    testing::internal::CaptureStderr();
    STRELL_LOG_ERROR << "Bad magic " << 42;
    STRELL_LOG(fatal) << "fatal";
    g_formatted = 0;
    STRELL_LOG_WARNING << Counted{};
    STRELL_LOG_INFO << Counted{};
    STRELL_LOG(verbose) << Counted{};
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad magic 42\nfatal\n");
    EXPECT_EQ(g_formatted, 0);
    EXPECT_TRUE(strell::logging::enabled(strell::Severity::error));
    EXPECT_FALSE(strell::logging::enabled(strell::Severity::warning));
    // none is a threshold and not a level for records, so it stays disabled.
    EXPECT_FALSE(strell::logging::enabled(strell::Severity::none));
}

}  // namespace

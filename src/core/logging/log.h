// The core's diagnostics: one process-wide logger writing message-only lines
// to the process's standard error. Records written before the set-up call, or
// above the logger's maximum severity, are dropped without being formatted.
#pragma once

#include <sstream>
#include <string>

namespace strell {

// Severity scale: a record is written when its severity is at most the
// logger's maximum severity.
enum class Severity : int {
    none = 0,
    fatal = 1,
    error = 2,
    warning = 3,
    info = 4,
    debug = 5,
    verbose = 6,
};

// Sets the logger up (first call only; later calls change nothing): one
// plain standard-error sink, message-only lines, the given maximum severity.
void init_plog_all_statically_message_only_console_cerr(int maxSeverity);

namespace logging {

// True when a record of this severity would be written now.
bool enabled(Severity severity) noexcept;

// Hands one finished record to the sink. Never throws.
void write(Severity severity, const char* function, int line, const std::string& message) noexcept;

// Collects one record's message and writes it when the statement ends.
class Record {
public:
    Record(Severity severity, const char* function, int line)
        : severity_(severity), function_(function), line_(line) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // The text is copied out here, which may fail to allocate: the record is
    // then dropped (an exception leaving a destructor ends the process).
    ~Record() {
        try {
            write(severity_, function_, line_, stream_.str());
        } catch (...) {
        }
    }

    template <typename T>
    Record& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    Record& operator<<(const char* text) {
        stream_ << (text ? text : "(null)");
        return *this;
    }

private:
    Severity severity_;
    const char* function_;
    int line_;
    std::ostringstream stream_;
};

}  // namespace logging
}  // namespace strell

// STRELL_LOG(error) << "text " << value;  — the severity test comes first, so a
// dropped record costs no formatting.
#define STRELL_LOG(sev)                                                        \
    if (!::strell::logging::enabled(::strell::Severity::sev)) {                \
    } else                                                                     \
        ::strell::logging::Record(::strell::Severity::sev, __func__, __LINE__)

#define STRELL_LOG_ERROR STRELL_LOG(error)
#define STRELL_LOG_WARNING STRELL_LOG(warning)
#define STRELL_LOG_INFO STRELL_LOG(info)

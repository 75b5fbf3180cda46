#include "logging/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace strell {
namespace {

spdlog::level::level_enum toSpdlog(Severity severity) {
    switch (severity) {
        case Severity::none: return spdlog::level::off;
        case Severity::fatal: return spdlog::level::critical;
        case Severity::error: return spdlog::level::err;
        case Severity::warning: return spdlog::level::warn;
        case Severity::info: return spdlog::level::info;
        case Severity::debug: return spdlog::level::debug;
        case Severity::verbose: return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

// The logger lives until process exit; it is published once, after set-up.
std::atomic<spdlog::logger*> g_logger{nullptr};

spdlog::logger* createLogger(int maxSeverity) {
    static std::shared_ptr<spdlog::logger> logger = [maxSeverity] {
        // A logger of our own, not registered globally, so that a host process
        // using spdlog itself is left alone.
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto made = std::make_shared<spdlog::logger>("strell", std::move(sink));
        made->set_pattern("%v");
        int clamped = maxSeverity < 0 ? 0 : (maxSeverity > 6 ? 6 : maxSeverity);
        made->set_level(toSpdlog(static_cast<Severity>(clamped)));
        made->flush_on(spdlog::level::trace);
        return made;
    }();
    return logger.get();
}

}  // namespace

void init_plog_all_statically_message_only_console_cerr(int maxSeverity) {
    if (g_logger.load(std::memory_order_acquire) != nullptr) return;
    g_logger.store(createLogger(maxSeverity), std::memory_order_release);
    STRELL_LOG_INFO << "Init plog";
}

namespace logging {

bool enabled(Severity severity) noexcept {
    spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && severity != Severity::none && logger->should_log(toSpdlog(severity));
}

void write(Severity severity, const char* /*function*/, int /*line*/, const std::string& message) noexcept {
    spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    try {
        logger->log(toSpdlog(severity), "{}", message);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace logging
}  // namespace strell

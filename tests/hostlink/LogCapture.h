// Captures log4cplus records of the library's loggers for exact comparison in tests.
#ifndef TESTS_HOSTLINK_LOGCAPTURE_H
#define TESTS_HOSTLINK_LOGCAPTURE_H

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

// One log event copied into plain strings and a level, so that it stays readable after log4cplus
// has finished with the event.
struct LogRecord {
    std::string logger;
    log4cplus::LogLevel level;
    std::string message;
    std::string file;
    std::string function;
};

// Appender that keeps every event it is handed in memory. Tests read the events back with
// records() or messages() and reset them between steps with clear().
class CapturingAppender : public log4cplus::Appender {
public:
    CapturingAppender() { setName(LOG4CPLUS_TEXT("capture")); }
    // Calls destructorImpl here, while this class's overrides still exist, which is how log4cplus
    // expects a derived appender to end.
    ~CapturingAppender() override { destructorImpl(); }
    // There is nothing to release, because the records live only in memory.
    void close() override {}

    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy taken under the lock, so the caller can iterate it while another thread
        // keeps logging.
        return m_records;
    }
    std::vector<std::string> messages(log4cplus::LogLevel level) {
        std::vector<std::string> out;
        // Filters a snapshot, so the lock is not held while filtering. The level must match
        // exactly; "at or above" does not count.
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

protected:
    // The base class calls this for each event that reaches the appender. The lock guards the
    // vector against loggers used from several threads.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({event.getLoggerName(), event.getLogLevel(), event.getMessage(),
                             event.getFile(), event.getFunction()});
    }

private:
    std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

// Attaches a capturing appender to one logger for the lifetime of the object, with the
// logger's own level set as given (TRACE by default) and restored afterwards.
class LogCapture {
public:
    // The saved level is read before setLogLevel changes it, so the destructor can put it back.
    // TRACE as the default lets every record through to the appender.
    explicit LogCapture(const char* loggerName,
                        log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL)
        : m_logger(log4cplus::Logger::getInstance(loggerName)),
          m_savedLevel(m_logger.getLogLevel()),
          m_appender(new CapturingAppender) {
        m_logger.setLogLevel(level);
        m_logger.addAppender(m_appender);
    }
    ~LogCapture() {
        // The appender comes off the logger first, so nothing logged while the level is being
        // restored is captured.
        m_logger.removeAppender(m_appender);
        m_logger.setLogLevel(m_savedLevel);
    }
    // The static_cast holds because m_appender only ever holds the CapturingAppender made in the
    // constructor.
    CapturingAppender& operator*() { return *static_cast<CapturingAppender*>(m_appender.get()); }
    CapturingAppender* operator->() { return static_cast<CapturingAppender*>(m_appender.get()); }

private:
    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_savedLevel;
    // Ownership is shared with the logger, so the appender lives until both have let it go.
    log4cplus::SharedAppenderPtr m_appender;
};

#endif

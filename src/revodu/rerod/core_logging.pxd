cdef extern from "logging/log.h" namespace "strell":
    void init_plog_all_statically_message_only_console_cerr(int max_severity) except +

// The activity log: one "time:pid:0:text" line per event, appended to ./ozu.log by default.
#pragma once

int log_set_file(const char* name);
const char* log_file_name();
int log_append(const char* text);
int log_debug(const char* text);
int log_warning(const char* text);
int log_failure(const char* text);
int log_transaction(const char* text);

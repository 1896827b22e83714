// Diagnostic switches consulted by the whole library and the dispatch of diagnostic texts.
// Texts reach the activity log only when bit 0 of log_mode is set, which this tool never does.
#pragma once

extern int log_mode;
constexpr int log_mode_file = 1;

int check_verbose();
int check_debug();
int check_rest_debug();
int log_message(const char* text);
// printf into a 1024-byte area (longer texts are cut), then log_message.
int log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
int rest_message(const char* text);

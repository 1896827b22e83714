// Diagnostic switches consulted by the whole library and the dispatch of diagnostic texts.
// Texts reach the activity log only when bit 0 of log_mode is set, which this tool never does.
#pragma once

extern int log_mode;
constexpr int log_mode_file = 1;

int check_verbose();
int check_debug();
// --debug itself (debug 1): received bodies are kept for a look afterwards. The debug output that
// --check switches on (debug 2) keeps nothing, so a check leaves no file behind.
constexpr int debug_requested = 1;
int check_keep_bodies();
int check_rest_debug();
int log_message(const char* text);
// printf into a 1024-byte area (longer texts are cut), then log_message.
int log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
int rest_message(const char* text);

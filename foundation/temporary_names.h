// Names for files the library writes for itself: a fresh version 4 UUID below the "rest" directory,
// which the caller has created. Any module may need one, so they live below all of them.
#pragma once

// A new UUID as 36 lower-case hexadecimal characters with hyphens (allocated text), or null.
char* rest_uuid();
// "rest/" + UUID + "." + extension ("tmp" when null), allocated; null when memory runs out.
char* rest_temporary_name(const char* extension);

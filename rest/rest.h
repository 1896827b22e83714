// HTTP library: message records, body files, transfer and client requests.
#pragma once

// A new UUID as 36 lower-case hexadecimal characters with hyphens (allocated text), or null.
char* rest_uuid();
// "rest/" + UUID + "." + extension ("tmp" when null), allocated; null when memory runs out.
char* rest_temporary_name(const char* extension);

// Header lists inside the module: a fresh unlinked header and the append shared by requests and responses.
// Not part of what the module offers; only rest/ includes it.
#pragma once

#include "rest/rest.h"

rest_header* rest_blank_header();

// Links header at the end of the record's list and answers it (null stays null).
template <class Record> rest_header* rest_append_header(Record* record, rest_header* header)
{
    if (record == nullptr || header == nullptr) return header;
    header->previous = record->last_header;
    header->next = nullptr;
    if (record->last_header != nullptr)
        record->last_header->next = header;
    else
        record->first_header = header;
    record->last_header = header;
    return header;
}

// Answers of the service: the member "auth" of a JSON document in a file, the Accept header that asks
// for one, and the removal of the files the answers arrived in.
#include "service/service.h"

#include "foundation/memory.h"
#include "json/json.h"
#include "platform/platform.h"
#include "rest/rest.h"

char* service_read_answer(const char* file, rest_response* response)
{
    json_node* document = file != nullptr ? json_load_document(file) : nullptr;
    const json_node* auth = document != nullptr ? json_find(document, "auth") : nullptr;
    char* answer = auth != nullptr && auth->value != nullptr ? allocate_string(auth->value) : nullptr;
    // The file first: the response owns its name.
    service_remove_file(file);
    rest_drop_response(response);
    json_free(document);
    return answer;
}

rest_header* service_accept_header() { return rest_create_header("Accept", "application/json"); }

void service_remove_file(const char* file)
{
    if (file != nullptr) platform_remove_file(file);
}

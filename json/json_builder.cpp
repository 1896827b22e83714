// Document builder: members collected in a tree bound to a file name with the building operations,
// and written to that file when the builder is closed.
#include "json/json_internal.h"

json_stream* json_create(const char* file_name)
{
    json_stream* stream = json_stream_open(file_name, json_mode_builder, nullptr);
    if (stream == nullptr) return nullptr;
    stream->root = json_node_make(JSON_NONE, nullptr, nullptr);
    stream->level_nodes[0] = stream->root;
    if (stream->root == nullptr || json_open_anonymous(stream, JSON_OBJECT) != 1) return json_close(stream);
    return stream;
}

int json_include_document(json_stream* stream, const char* name, const char* file_name)
{
    if (stream == nullptr || file_name == nullptr) return 0;
    if (json_open_object(stream, name) != 1) return 0;
    json_node* document = json_load_document(file_name);
    // On failure the new member stays the current level; the caller leaves it as usual.
    if (document == nullptr) return 0;
    json_node* target = stream->level_nodes[stream->depth];
    json_node* top = document->first_child;
    if (top != nullptr && top->kind == JSON_OBJECT) {
        while (top->first_child != nullptr) {
            json_node* member = top->first_child;
            json_detach(top, member);
            json_place_member(target, member);
        }
    }
    json_free(document);
    return 1;
}

json_stream* json_close(json_stream* stream)
{
    if (stream == nullptr) return nullptr;
    if (stream->mode == json_mode_writer) return json_writer_close(stream);
    while (stream->depth > 0)
        json_close_level(stream);
    if (stream->file != nullptr) {
        std::fclose(stream->file);
        stream->file = nullptr;
    }
    // A builder that cannot open its file writes nothing.
    if (stream->mode == json_mode_builder && stream->root != nullptr) json_save_node(stream->root, stream->path);
    stream->root = json_free(stream->root);
    return json_stream_release(stream);
}

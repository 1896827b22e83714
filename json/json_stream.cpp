// The life of a json_stream (made with its file name and open file, released with its own areas),
// and the module flags that every stream consults.
#include "json/json_internal.h"

#include "foundation/memory.h"
#include "platform/platform.h"

// Makes and tears down the stream record shared by the readers, the builder and the streaming
// writer. Opening fills it step by step, and a failed step hands the partial record to the
// release, which relies on the record starting zeroed. The flags word belongs to no stream:
// element placement reads it at each call, so a change also affects documents already being built.
std::uint32_t json_flags = 0;

namespace {

bool json_stream_is_reader(std::uint32_t mode)
{
    return mode == json_mode_pull || mode == json_mode_document;
}

}  // namespace

json_stream* json_stream_open(const char* file_name, std::uint32_t mode, const char* open_mode)
{
    if (file_name == nullptr) return nullptr;
    auto* stream = static_cast<json_stream*>(allocate(sizeof(json_stream), "unknown"));
    if (stream == nullptr) return nullptr;
    stream->mode = mode;
    stream->path = allocate_string(file_name);
    if (stream->path == nullptr) return json_stream_release(stream);
    if (json_stream_is_reader(mode)) {
        stream->block = static_cast<unsigned char*>(allocate(static_cast<int>(json_block_size), "unknown"));
        if (stream->block == nullptr) return json_stream_release(stream);
    }
    // Null for the builder, which needs its file only at closing, and for a pull reader fed by a
    // source function.
    if (open_mode != nullptr) {
        stream->file = platform_open_file(file_name, open_mode);
        if (stream->file == nullptr) return json_stream_release(stream);
    }
    return stream;
}

// Free or take over root before this call, otherwise the tree is lost.
json_stream* json_stream_release(json_stream* stream)
{
    if (stream == nullptr) return nullptr;
    if (stream->file != nullptr) std::fclose(stream->file);
    stream->path = liberate(stream->path);
    stream->block = liberate(stream->block);
    stream->token = liberate(stream->token);
    return liberate(stream);
}

// Gives back the old word so that a caller can restore it.
std::uint32_t json_set_flags(std::uint32_t flags)
{
    std::uint32_t previous = json_flags;
    json_flags = flags;
    return previous;
}

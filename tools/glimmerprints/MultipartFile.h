#pragma once
// Reads a multipart/form-data body from a file with MultipartReader, feeding it the file in
// chunks, so that neither the body nor a part is ever held whole in memory.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "MultipartReader.h"

namespace glimmer {

// True when `content_type` is multipart/form-data with a valid boundary parameter.
bool IsMultipartFormData(std::string_view content_type);

// Hands the file `path` to `take` in pieces, from its start, until its end or until `take`
// returns false. The error of opening or reading it; none when `take` stopped.
std::error_code ReadFileInPieces(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view piece)>& take);

// Runs the body in `body_file` through the reader, with the boundary taken from
// `content_type`. True when the body is a complete multipart document (close delimiter
// included) and no callback said stop.
bool ReadMultipartFile(const std::filesystem::path& body_file, std::string_view content_type,
                       const MultipartCallbacks& callbacks);

}  // namespace glimmer

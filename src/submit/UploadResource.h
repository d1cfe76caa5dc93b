#pragma once
// The fields of resumable uploads (the HTTP working group's "Resumable Uploads for HTTP"):
// the upload resource a service names in its interim answer, and the Structured Field values
// of its offset and completeness.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ServiceAddress;

// The Location value of an interim answer's head (the text the HTTP layer reports with
// INTERNET_STATUS_INTERMEDIATE_RESPONSE) when it is a 104 (Upload Resumption Supported);
// none for any other head.
std::optional<std::string> UploadLocationOf(std::string_view interimHead);

// The object name of the upload resource at `location` on `service`: a path ("/uploads/x"),
// or an absolute address of the same scheme, host and port. None for a resource elsewhere
// (the body never goes to another server) or for a value that is no plain path: printable
// ASCII without blanks, at most kMaxUploadResource bytes.
inline constexpr std::size_t kMaxUploadResource = 512;
std::optional<std::string> UploadResourceOf(std::string_view location,
                                            const ServiceAddress& service);

// A Structured Field integer that can be an offset: 1 to 15 digits, blanks around it.
std::optional<std::uint64_t> SfOffsetOf(std::string_view value);
// A Structured Field boolean: "?1" or "?0", blanks around it.
std::optional<bool> SfBooleanOf(std::string_view value);
